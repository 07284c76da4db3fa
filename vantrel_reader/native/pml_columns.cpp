/*
 * Reads the events of an opened capture into Arrow record batches, one builder per requested
 * field, and counts combinations of field values without building texts. ColumnarSource sorts each
 * requested field by where its value comes from: the event's position in the read, the record
 * header, the process table reached through the header's process index, or the reader's event
 * walk, which feeds WalkSink. Each batch is filled in chunks of CHUNK events, first from the
 * headers and then from the walk, inside in_batch(), which holds the ReadGate open and merges the
 * batch's fallback counts. With more than one thread, workers fill batches ahead into a map and
 * next() hands them out strictly in batch order. count() instead spreads batches over threads and
 * merges per-thread tallies keyed by value codes.
 */
#include "pml_columns.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <limits>
#include <map>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "pml_detail.h"
#include "pml_detail_text.h"
#include "pml_filter_core.h"
#include "pml_format.h"
#include "pml_preprocess.h"
#include "vantrel_reader.h"

namespace vantrel {

namespace pml_columns {

using namespace pml_pre;
using pml_arrow::BoolBuilder;
using pml_arrow::ColumnBuilder;
using pml_arrow::ColumnSchema;
using pml_arrow::DictBuilder;
using pml_arrow::FixedBuilder;
using pml_arrow::StringBuilder;
using pml_arrow::U64ListBuilder;

// Scans the field schema linearly for the id; an id it does not list is treated as plain text.
ValueKind value_kind(int field_id) {
    for (const FieldInfo& f : field_schema())
        if (f.meta.field_id == field_id) return f.kind;
    return ValueKind::Text;
}

// Admits one reader of the capture unless close_and_wait() has already run; each true return must
// be paired with exactly one leave().
bool ReadGate::enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    ++active_;
    return true;
}

// Notifies after the lock is released, so a thread woken in close_and_wait() can take the mutex at
// once; every leave wakes the waiters, whose predicate rechecks the count.
void ReadGate::leave() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --active_;
    }
    idle_.notify_all();
}

// Refuses new entries first, then blocks until every reader already admitted has left; after it
// returns, enter() returns false.
void ReadGate::close_and_wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    idle_.wait(lock, [this] { return active_ == 0; });
}

namespace {

// Where a column's values come from.
enum class Source {
    Index,    // the event index itself
    Header,   // the record header (raw values)
    Process,  // the process table, through the record's process index
    Walk,     // the reader's event walk (names, path, category, detail, stack)
};

// Any field not named here and not a network field is taken from the process table, so a new
// header or walk field must be added to this switch or it will be read as a process value.
Source source_of(int fid) {
    switch (fid) {
        case FID_EVENT_INDEX: return Source::Index;
        case FID_TIMESTAMP:
        case FID_DURATION:
        case FID_TID:
        case FID_PROCESS_INDEX:
        case FID_EVENT_CLASS:   // texts that follow from the header (and the
        case FID_RESULT_REGEX:  // operation from its first detail bytes)
        case FID_OPERATION_REGEX: return Source::Header;
        case FID_PATH:
        case FID_CATEGORY:
        case FID_DETAIL:
        case FID_STACKTRACE: return Source::Walk;
        default: return is_network_field(fid) ? Source::Walk : Source::Process;
    }
}

// Whether the count on codes takes the field: values of the record header
// (but the duration, whose value depends on the result too) or the process.
bool countable(int fid) {
    // Index and walk fields never count, because count_range() only builds codes from headers and
    // process rows.
    const Source s = source_of(fid);
    return (s == Source::Header && fid != FID_DURATION) || s == Source::Process;
}

// A requested field as resolved once in the constructor; its position in columns_ is also its
// position in the batch and in the schema.
struct Column {
    std::string name;
    int fid = 0;
    ValueKind kind = ValueKind::Text;
    Source source = Source::Index;
};

// One process of the table with the values the columns take from it. Slot
// 0 stands for a record whose process index names no process: empty texts,
// zeros, false (as the event dicts give them).
struct ProcRow {
    // Points into the reader's process table, which stays alive while reader_ holds the reader;
    // null only in slot 0.
    const PmlProcessInfo* info = nullptr;
    uint32_t pid = 0, parent_pid = 0, session = 0;
    uint64_t authentication_id = 0;
    int virtualized = 0;  // 0, 1, or -1 for unknown
    bool is_64_bit = false;
};

// Timestamps and durations in the headers count 100 ns ticks; each tick value is multiplied by
// this to give nanoseconds.
constexpr int64_t NS_PER_TICK = 100;
// Events per pass of the header loop and the walk within a batch.
constexpr int64_t CHUNK = 1024;
// How many events ahead load_headers() asks the CPU to prefetch a record header.
constexpr int64_t PREFETCH_AHEAD = 8;
// Upper bound on worker and count threads, whatever the request or the hardware reports.
constexpr int MAX_THREADS = 64;
// Width of a CodeKey, and so the most fields count() accepts.
constexpr size_t MAX_COUNT_FIELDS = 4;

// FILETIME (100 ns ticks since 1601) as nanoseconds since 1970, when that
// fits 64 signed bits.
bool filetime_ns(uint64_t filetime, int64_t& out) {
    // Rejects values above the signed maximum first, so the cast below cannot wrap; the caller
    // turns a false return into a null timestamp.
    if (filetime > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    const int64_t ticks = static_cast<int64_t>(filetime) - pml_fmt::EPOCH_AS_FILETIME;
    // Checks the multiplication before doing it; for example a FILETIME one tick after the 1970
    // epoch gives ticks = 1 and 100 ns.
    if (ticks > std::numeric_limits<int64_t>::max() / NS_PER_TICK ||
        ticks < std::numeric_limits<int64_t>::min() / NS_PER_TICK)
        return false;
    out = ticks * NS_PER_TICK;
    return true;
}

// Builders of one batch, with typed views of them.
struct Batch {
    // Owns the builders in column order; export_batch() takes their buffers from here.
    std::vector<std::unique_ptr<ColumnBuilder>> owned;
    // Raw views of owned in the same order, so as<>() can cast without touching the unique_ptrs.
    std::vector<ColumnBuilder*> at;
};

template <typename B>
B& as(Batch& batch, size_t col) {
    // Unchecked downcast: B must be the builder make_batch() created for that column's kind.
    return *static_cast<B*>(batch.at[col]);
}

// Hands the values of the reader's walk to the columns of one batch.
struct WalkSink {
    // Set per batch by fill_range(); the sink writes only through this batch's builders.
    Batch* batch = nullptr;
    const std::vector<Column>* columns = nullptr;
    std::vector<size_t> column_of;  // walk field number -> column number

    // The walk's per-batch and per-event hooks need no work here, since every value goes straight
    // to a builder.
    void begin(size_t, const std::vector<VantrelReader::FieldSpec>&) {}
    void begin_event(int64_t, uint32_t) {}
    void end_event() {}
    // Dispatches on the column's kind: dictionary columns receive the stable flag so repeats of a
    // table text are matched by address, plain text columns copy the bytes.
    void text(size_t spec, std::string_view v, bool stable) {
        const size_t col = column_of[spec];
        if ((*columns)[col].kind == ValueKind::DictText)
            as<DictBuilder>(*batch, col).append(v, stable);
        else
            as<StringBuilder>(*batch, col).append(v);
    }
    void value(size_t spec, std::string_view v) { text(spec, v, false); }
    void value_ascii(size_t spec, std::string_view v) { text(spec, v, false); }
    void stable(size_t spec, std::string_view v) { text(spec, v, true); }
    // Process texts are passed as stable, relying on the process table keeping them in place for
    // the whole batch.
    void process_text(size_t spec, uint32_t, const PmlText& v) { text(spec, v.view(), true); }
    void value(size_t spec, const std::vector<uint64_t>& v) { as<U64ListBuilder>(*batch, column_of[spec]).append(v); }
    void value(size_t spec, int64_t v) {  // the ports, the walk's only numbers
        const size_t col = column_of[spec];
        // Guards the cast below, since only a U32 column has a FixedBuilder<uint32_t>; the value
        // is truncated to 32 bits.
        if ((*columns)[col].kind != ValueKind::U32) throw std::logic_error("number from the walk for a text column");
        as<FixedBuilder<uint32_t>>(*batch, col).append(static_cast<uint32_t>(v));
    }
    // Bools are never accepted from the walk; any call is reported as a logic error.
    void value(size_t, bool) { throw std::logic_error("bool from the walk for a text column"); }
    // The detail, written into a buffer kept from event to event.
    void detail(size_t spec, const DetailEvent& event) {
        // Either decodes the detail into readable text through cell or writes it as JSON; both
        // reuse scratch, so its capacity carries over from event to event.
        if (detail_as_text) {
            cell.begin(scratch);
            decode_detail(event, cell);
            cell.end();
            as<StringBuilder>(*batch, column_of[spec]).append(scratch);
        } else {
            as<StringBuilder>(*batch, column_of[spec]).append(write_detail_json_in(event, scratch));
        }
    }

    // Copied from the request in fill_range().
    bool detail_as_text = false;
    DetailCellBuilder cell;
    std::string scratch;
};

// Both the BatchSource behind an Arrow stream and the engine behind count_by_codes(); one instance
// serves one read.
class ColumnarSource : public pml_arrow::BatchSource {
public:
    // Validates the whole request before anything is read: batch size and field names throw
    // invalid_argument, event indices out_of_range.
    ColumnarSource(std::shared_ptr<const VantrelReader> reader, std::shared_ptr<ReadGate> gate, ColumnarRequest req)
        : reader_(std::move(reader)), gate_(std::move(gate)), req_(std::move(req)) {
        if (req_.batch_size < 1) throw std::invalid_argument("batch_size must be at least 1");
        for (const std::string& name : req_.fields) {
            const FieldMeta* meta = get_field_meta(name);
            if (meta == nullptr) throw std::invalid_argument("unknown field '" + name + "'");
            Column c;
            c.name = name;
            c.fid = meta->field_id;
            c.kind = value_kind(c.fid);
            c.source = source_of(c.fid);
            // Walk columns are remembered by position and by name, in request order, so WalkSink
            // can map the walk's field number back to its column.
            if (c.source == Source::Walk) {
                walk_column_of_.push_back(columns_.size());
                walk_names_.push_back(name);
            } else if (c.source != Source::Index) {
                needs_header_ = true;
                header_columns_.push_back(columns_.size());
                if (c.source == Source::Process) needs_process_ = true;
            }
            columns_.push_back(std::move(c));
        }
        // A closed reader counts as an empty capture here, so any explicit index fails the range
        // check.
        const int64_t n_total = reader_->is_open() ? static_cast<int64_t>(reader_->event_count()) : 0;
        // Explicit indices are checked even when all_events is set and only then discarded;
        // duplicates and any order are accepted.
        for (const int64_t i : req_.indices)
            if (i < 0 || i >= n_total)
                throw std::out_of_range("event index " + std::to_string(i) + " out of range [0, " +
                                        std::to_string(n_total) + ")");
        if (req_.all_events) req_.indices.clear();
        count_ = req_.all_events ? n_total : static_cast<int64_t>(req_.indices.size());
        const int64_t n = count_;
        // Ceiling division: for example 2500 events at batch_size 1000 give 3 batches, the last of
        // 500 events.
        n_batches_ = (n + req_.batch_size - 1) / req_.batch_size;
        // Zero or less means one thread per hardware thread; the result is clamped to [1,
        // MAX_THREADS] and then to the batch count, so 8 threads over 3 batches become 3, and an
        // empty read keeps 1.
        threads_ = req_.threads > 0 ? req_.threads : static_cast<int>(std::thread::hardware_concurrency());
        if (threads_ < 1) threads_ = 1;
        threads_ = std::min(threads_, MAX_THREADS);
        if (threads_ > n_batches_) threads_ = static_cast<int>(std::max<int64_t>(n_batches_, 1));
        // Process rows are built only when a header or process column exists and there are events;
        // otherwise rows_ stays empty.
        if (needs_header_ && n > 0) build_process_rows();
        // One byte-size hint per column, zero until a batch of at least 1024 events has been
        // filled.
        text_bytes_ = std::make_unique<std::atomic<int64_t>[]>(columns_.size());
        for (size_t c = 0; c < columns_.size(); ++c) text_bytes_[c] = 0;
    }

    // Stops the workers, waits for them, then releases every batch filled ahead that next() never
    // handed out; a batch whose fill threw keeps a null release and is skipped.
    ~ColumnarSource() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (std::thread& t : workers_) t.join();
        for (auto& kv : done_)
            if (kv.second.array.release != nullptr) kv.second.array.release(&kv.second.array);
    }

    // Must agree with the builders make_batch() picks: DictText gives int32 indices over UTF-8
    // values, Timestamp and Duration are nullable nanoseconds, and Bool and OptBool share the bit
    // format, differing only in nullability.
    std::vector<ColumnSchema> schema() const override {
        std::vector<ColumnSchema> out;
        for (const Column& c : columns_) {
            ColumnSchema s;
            s.name = c.name;
            switch (c.kind) {
                case ValueKind::Text: s.format = "u"; break;
                case ValueKind::DictText:
                    s.format = "i";
                    s.dictionary_format = "u";
                    break;
                case ValueKind::Timestamp:
                    s.format = "tsn:" + req_.tz_name;
                    s.nullable = true;
                    break;
                case ValueKind::Duration:
                    s.format = "tDn";
                    s.nullable = true;
                    break;
                case ValueKind::U32: s.format = "I"; break;
                case ValueKind::U64: s.format = "L"; break;
                case ValueKind::I64: s.format = "l"; break;
                case ValueKind::Bool: s.format = "b"; break;
                case ValueKind::OptBool:
                    s.format = "b";
                    s.nullable = true;
                    break;
                case ValueKind::AddrList:
                    s.format = "+l";
                    s.child_format = "L";
                    break;
            }
            out.push_back(std::move(s));
        }
        return out;
    }

    // Once a batch has failed, every later call rethrows the same error; at the end of the read,
    // or on an error, the fallback counts go to the reader once.
    bool next(ArrowArray* out) override {
        if (failure_) std::rethrow_exception(failure_);
        if (next_emit_ >= n_batches_) {
            keep_fallbacks();
            return false;
        }
        // With one thread each batch is filled on the caller's thread and no worker is ever
        // started.
        if (threads_ <= 1) {
            try {
                fill(next_emit_++, out);
            } catch (...) {
                keep_fallbacks();
                throw;
            }
            return true;
        }
        // Workers start on the first call, not in the constructor, so a source that is only
        // counted or dropped spawns no threads.
        if (workers_.empty())
            for (int t = 0; t < threads_; ++t) workers_.emplace_back([this] { work(); });
        Done d;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Batches are handed out strictly in order: a later batch that finished first waits in
            // done_ until its turn.
            changed_.wait(lock, [this] { return done_.count(next_emit_) != 0; });
            auto it = done_.find(next_emit_);
            d = it->second;
            done_.erase(it);
            ++next_emit_;
            // An error halts the workers; batches they already finished stay in done_ until the
            // destructor releases them.
            if (d.error) stop_ = true;
        }
        // Wakes workers blocked on the look-ahead limit, which moved with next_emit_.
        changed_.notify_all();
        if (d.error) {
            failure_ = d.error;
            keep_fallbacks();
            std::rethrow_exception(d.error);
        }
        *out = d.array;
        return true;
    }

private:
    struct Done {
        ArrowArray array{};
        std::exception_ptr error;
    };

    // Claims the next unfilled batch number under the lock, fills it outside the lock, then posts
    // the array or the error under that number.
    void work() {
        for (;;) {
            int64_t b;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // Workers stay less than 2 × threads_ batches ahead of the consumer: with 4
                // threads and next_emit_ at 10, batches up to 17 may be claimed, and batch 18
                // waits.
                changed_.wait(lock, [this] {
                    return stop_ || next_fill_ >= n_batches_ || next_fill_ < next_emit_ + 2 * threads_;
                });
                if (stop_ || next_fill_ >= n_batches_) return;
                b = next_fill_++;
            }
            Done d;
            // Keeps the destructor from releasing an array that fill() never completed.
            d.array.release = nullptr;
            try {
                fill(b, &d.array);
            } catch (...) {
                d.error = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                done_[b] = d;
            }
            changed_.notify_all();
        }
    }

    // Maps a position in the read to an event index: the position itself for all events, otherwise
    // the requested index at that position.
    int64_t index_at(int64_t k) const { return req_.all_events ? k : req_.indices[static_cast<size_t>(k)]; }

    // The whole read is one call: the fallbacks of every batch, on whichever
    // thread filled it, are kept as the reader's last call's when the stream
    // ends or fails (batches filled ahead of a failure are counted too).
    void keep_fallbacks() {
        // Guarded so the totals reach the reader only once, whichever of the end, an error or
        // count() comes first.
        if (fallbacks_kept_) return;
        fallbacks_kept_ = true;
        ReadFallbacks all;
        {
            // Copied under the lock because worker threads may still be merging their batches'
            // counts.
            std::lock_guard<std::mutex> lock(fallbacks_mutex_);
            all = fallbacks_;
        }
        reader_->keep_read_fallbacks(all);
    }

    // Slot 0 is the empty row; each table entry gets the next slot, so slots run 1 to the table
    // size, reached from process indices through a vector or a map.
    void build_process_rows() {
        const ProcessTable& table = reader_->process_table();
        rows_.assign(1, ProcRow{});
        uint32_t max_index = 0;
        for (const auto& kv : table) max_index = std::max(max_index, kv.first);
        // A vector indexed by process index is used when it is not much larger than the table: 100
        // processes with a highest index of 500 give 500 < 4496 and a 501-entry vector, while a
        // highest index of a million uses the map.
        const bool dense = static_cast<uint64_t>(max_index) < 4 * static_cast<uint64_t>(table.size()) + 4096;
        if (dense) dense_slot_.assign(static_cast<size_t>(max_index) + 1, 0);
        for (const auto& kv : table) {
            const PmlProcessInfo& pi = kv.second;
            ProcRow r;
            r.info = &pi;
            r.pid = static_cast<uint32_t>(get_proc_int(pi, FID_PID));
            r.parent_pid = static_cast<uint32_t>(get_proc_int(pi, FID_PARENT_PID));
            r.session = static_cast<uint32_t>(get_proc_int(pi, FID_SESSION));
            r.authentication_id = static_cast<uint64_t>(get_proc_int(pi, FID_AUTHENTICATION_ID));
            const int64_t v = get_proc_int(pi, FID_VIRTUALIZED);
            // Any stored value other than 0 or 1 is kept as -1 and later shown as null.
            r.virtualized = v == 0 || v == 1 ? static_cast<int>(v) : -1;
            r.is_64_bit = get_proc_int(pi, FID_IS_64_BIT) != 0;
            const uint32_t slot = static_cast<uint32_t>(rows_.size());
            rows_.push_back(r);
            if (dense)
                dense_slot_[kv.first] = slot;
            else
                sparse_slot_.emplace(kv.first, slot);
        }
    }

    // An index with no process, out of range or unmapped, resolves to slot 0; with an empty table
    // both containers are empty and every index goes to slot 0.
    uint32_t slot_of(uint32_t process_index) const {
        if (!dense_slot_.empty() || sparse_slot_.empty())
            return process_index < dense_slot_.size() ? dense_slot_[process_index] : 0;
        auto it = sparse_slot_.find(process_index);
        return it == sparse_slot_.end() ? 0 : it->second;
    }

    // One builder per column, chosen by kind; this mapping must agree with schema(), with the
    // as<>() casts in the fill functions and with WalkSink.
    Batch make_batch(int64_t n) const {
        Batch batch;
        for (const Column& c : columns_) {
            std::unique_ptr<ColumnBuilder> b;
            switch (c.kind) {
                case ValueKind::Text: {
                    // room for as many bytes per event as the last batch
                    // filled needed, and an eighth more
                    auto t = std::make_unique<StringBuilder>();
                    const int64_t per_event = text_bytes_[&c - columns_.data()].load(std::memory_order_relaxed);
                    // The hint is bytes per 1024 events: for n = 5000 and a hint of 40000 this
                    // asks for 5000/1024 = 4 units, 160000 bytes, 180000 with the eighth, plus
                    // 4096; with no hint it asks for no text bytes.
                    t->reserve(n, per_event > 0 ? n / 1024 * per_event * 9 / 8 + 4096 : 0);
                    b = std::move(t);
                    break;
                }
                case ValueKind::DictText: {
                    // Process text columns are keyed by process slot, so the key table needs one
                    // entry per row, slot 0 included.
                    auto d = std::make_unique<DictBuilder>(c.source == Source::Process ? rows_.size() : 0);
                    d->reserve(n);
                    b = std::move(d);
                    break;
                }
                case ValueKind::U32: {
                    auto f = std::make_unique<FixedBuilder<uint32_t>>();
                    f->reserve(n);
                    b = std::move(f);
                    break;
                }
                case ValueKind::U64: {
                    auto f = std::make_unique<FixedBuilder<uint64_t>>();
                    f->reserve(n);
                    b = std::move(f);
                    break;
                }
                case ValueKind::I64:
                case ValueKind::Timestamp:
                case ValueKind::Duration: {
                    auto f = std::make_unique<FixedBuilder<int64_t>>();
                    f->reserve(n);
                    b = std::move(f);
                    break;
                }
                case ValueKind::Bool:
                case ValueKind::OptBool: b = std::make_unique<BoolBuilder>(); break;
                case ValueKind::AddrList: b = std::make_unique<U64ListBuilder>(); break;
            }
            batch.at.push_back(b.get());
            batch.owned.push_back(std::move(b));
        }
        return batch;
    }

    // Fills batch number b into `out`.
    // Runs body(begin, end) over the events of batch number b with the
    // capture held open, counting the batch's fallbacks into the read's
    // however it ends, and checking afterwards that the file did not shrink
    // meanwhile (a page past the end of a shorter file reads as zeros).
    template <typename Body>
    void in_batch(int64_t b, Body body) {
        // Entering the gate before checking is_open() means a close waiting on the gate cannot
        // finish while this batch reads the mapping.
        if (!gate_->enter()) throw std::runtime_error("operation on a closed capture");
        // Leaves the gate on every exit path, including exceptions thrown by the body.
        struct Leave {
            ReadGate& gate;
            ~Leave() { gate.leave(); }
        } leave{*gate_};
        if (!reader_->is_open()) throw std::runtime_error("operation on a closed capture");
        // Collects the batch's fallbacks locally and merges them into the read's total in the
        // destructor, so a batch that throws is counted too; counts is declared before scope so it
        // outlives it.
        struct Count {
            ColumnarSource& source;
            ReadFallbacks counts;
            FallbackScope scope{&counts};
            explicit Count(ColumnarSource& s) : source(s) {}
            ~Count() {
                std::lock_guard<std::mutex> lock(source.fallbacks_mutex_);
                source.fallbacks_.merge(counts);
            }
        } count{*this};
        reader_->check_mapping();
        // Batch b covers positions [b × batch_size, min((b + 1) × batch_size, count_)), so only
        // the last batch can be short.
        const int64_t begin = b * req_.batch_size;
        body(begin, std::min<int64_t>(begin + req_.batch_size, count_));
        reader_->check_mapping();
    }

    void fill(int64_t b, ArrowArray* out) {
        // Shared by both next() paths; out is written only when fill_range() reaches its export.
        in_batch(b, [&](int64_t begin, int64_t end) { fill_range(begin, end, out); });
    }

    void fill_range(int64_t begin, int64_t end, ArrowArray* out) {
        // n is at least 1, since only batch numbers below n_batches_ are ever filled.
        const int64_t n = end - begin;
        Batch batch = make_batch(n);

        // Relies on make_batch() having built a FixedBuilder<int64_t>, which it does for the I64,
        // Timestamp and Duration kinds; the value is the event index, not the position.
        for (size_t c = 0; c < columns_.size(); ++c)
            if (columns_[c].source == Source::Index)
                for (int64_t k = begin; k < end; ++k) as<FixedBuilder<int64_t>>(batch, c).append(index_at(k));

        // In chunks small enough that the records the header pass brought
        // into the cache are still there for the walk.
        WalkSink sink;
        sink.batch = &batch;
        sink.columns = &columns_;
        // Copied per batch because each batch, possibly on another thread, has its own sink.
        sink.column_of = walk_column_of_;
        sink.detail_as_text = req_.detail_as_text;
        std::vector<int64_t> slice;
        const PmlReader* pml = reader_->pml();
        const int64_t* offsets = pml->event_offsets_data();
        PagesBehind behind(pml);
        for (int64_t from = begin; from < end; from += CHUNK) {
            const int64_t to = std::min(from + CHUNK, end);
            // Each column has a single source, so filling the headers first and the walk second
            // still gives every builder its values in read order.
            if (needs_header_) fill_from_headers(batch, from, to);
            if (!walk_names_.empty()) {
                slice.clear();
                for (int64_t k = from; k < to; ++k) slice.push_back(index_at(k));
                // The walk receives the chunk's event indices in read order and appends through
                // sink, one call per chunk.
                reader_->visit_events(slice, walk_names_, req_.tz_offset_seconds, sink);
            }
            // Only when asked and when the file was actually touched: each chunk reports its event
            // count and a way to find each event's file offset.
            if (req_.give_back_pages && (needs_header_ || !walk_names_.empty()))
                behind.done(static_cast<size_t>(to - from),
                            [&](size_t j) { return offsets[index_at(from + static_cast<int64_t>(j))]; });
        }
        // Stores bytes per 1024 events as the next batch's reserve hint; batches under 1024 events
        // leave the previous hint in place. For example 3000 events that stored 120000 bytes give
        // 120000 / 2 = 60000.
        for (size_t c = 0; c < columns_.size(); ++c)
            if (columns_[c].kind == ValueKind::Text && n >= 1024)
                text_bytes_[c].store(as<StringBuilder>(batch, c).bytes() / (n / 1024), std::memory_order_relaxed);
        // The builders in batch are destroyed afterwards, once export_batch() has taken their
        // buffers.
        pml_arrow::export_batch(batch.owned, n, out);
    }

    // The header and process columns of events [begin, end) (at most CHUNK):
    // the records' headers are found and checked once, then each column is
    // filled in one loop over them.
    using Headers = std::array<FixedBytes<EVT_HEADER_SIZE>, CHUNK>;
    using Offsets = std::array<int64_t, CHUNK>;
    using Slots = std::array<uint32_t, CHUNK>;

    // The checked record headers of events [begin, end) (at most CHUNK),
    // their offsets, and their rows of rows_ when process columns need them.
    void load_headers(int64_t begin, int64_t end, Headers& evts, Offsets& at, Slots& slots) const {
        const PmlReader* pml = reader_->pml();
        const uint8_t* buf = pml->mmap_data();
        const int64_t buf_len = pml->mmap_size();
        const ByteView file(buf, buf_len);
        const int64_t* offsets = pml->event_offsets_data();
        const size_t n = static_cast<size_t>(end - begin);
        // Every header is copied into evts after a bounds check, so the column loops read only
        // checked copies.
        for (size_t j = 0; j < n; ++j) {
            const int64_t k = begin + static_cast<int64_t>(j);
            // the record header a few events ahead, whose load would stall
            if (k + PREFETCH_AHEAD < count_) {
                const int64_t ahead = offsets[index_at(k + PREFETCH_AHEAD)];
                if (ahead >= 0 && ahead <= buf_len - EVT_HEADER_SIZE) __builtin_prefetch(buf + ahead);
            }
            const int64_t i = index_at(k);
            at[j] = offsets[i];
            evts[j] = file.fixed<EVT_HEADER_SIZE>(at[j]);
            // An offset whose header does not fit in the file aborts the batch, with the event
            // index in the message.
            if (!evts[j].ok()) throw std::runtime_error("event " + std::to_string(i) + " has invalid offset");
        }
        // Process slots are resolved once per chunk and shared by every process column.
        if (needs_process_)
            for (size_t j = 0; j < n; ++j) slots[j] = slot_of(evts[j].u32<EVT_PROCESS_INDEX>());
    }

    // One code per shown operation text: class, operation, sub-operation and
    // protocol (the last two read from the first detail bytes).
    struct OperationCode {
        uint64_t code;
        OperationDetail detail;
    };
    // Packs the parts into one number: event class from bit 27, operation from bit 11,
    // sub-operation + 1 from bit 2, protocol in the low two bits. For example class 3, operation
    // 4, sub-operation 0 and protocol 1 give 402653184 + 8192 + 4 + 1 = 402661381. The parts stay
    // apart only while sub-operation + 1 fits 9 bits and protocol 2 bits.
    OperationCode operation_code(const FixedBytes<EVT_HEADER_SIZE>& evt, int64_t at) const {
        const PmlReader* pml = reader_->pml();
        const uint32_t event_class = evt.u32<EVT_EVENT_CLASS>();
        const uint16_t operation = evt.u16<EVT_OPERATION>();
        // Sub-operation and protocol come from the first detail bytes in the mapping, which is why
        // the stack depth, details size and pointer size are passed along.
        const OperationDetail od =
            read_operation_detail(pml->mmap_data(), pml->mmap_size(), at, event_class, evt.u16<EVT_STACKTRACE_DEPTH>(),
                                  evt.u32<EVT_DETAILS_SIZE>(), reader_->pvoid_size());
        const uint64_t code = (uint64_t{event_class} << 27) | (uint64_t{operation} << 11) |
                              (static_cast<uint64_t>(od.sub_operation + 1) << 2) | static_cast<uint64_t>(od.protocol);
        return {code, od};
    }

    void fill_from_headers(Batch& batch, int64_t begin, int64_t end) {
        const size_t n = static_cast<size_t>(end - begin);
        Headers evts;
        Offsets at;
        Slots slots;
        load_headers(begin, end, evts, at, slots);

        // Each header column is filled in its own loop over the chunk's checked headers.
        for (const size_t c : header_columns_) {
            const Column& col = columns_[c];
            switch (col.fid) {
                case FID_EVENT_CLASS: {
                    auto& out = as<DictBuilder>(batch, c);
                    // Event class texts are cached by code, so the formatter runs only for a class
                    // not among the builder's recent codes.
                    for (size_t j = 0; j < n; ++j)
                        out.append_coded(evts[j].u32<EVT_EVENT_CLASS>(), [](uint64_t code) {
                            return pml_fmt::format_event_class(static_cast<uint32_t>(code));
                        });
                    break;
                }
                case FID_RESULT_REGEX: {
                    auto& out = as<DictBuilder>(batch, c);
                    for (size_t j = 0; j < n; ++j)
                        out.append_coded(evts[j].u32<EVT_RESULT>(), [](uint64_t code) {
                            return pml_fmt::format_result(static_cast<uint32_t>(code));
                        });
                    break;
                }
                // Cached by the packed operation code, so the text is formatted only on a miss; a
                // sub-operation is passed on only for file system operations that have one.
                case FID_OPERATION_REGEX: {
                    auto& out = as<DictBuilder>(batch, c);
                    for (size_t j = 0; j < n; ++j) {
                        const FixedBytes<EVT_HEADER_SIZE>& evt = evts[j];
                        const uint32_t event_class = evt.u32<EVT_EVENT_CLASS>();
                        const uint16_t operation = evt.u16<EVT_OPERATION>();
                        const OperationCode oc = operation_code(evt, at[j]);
                        const OperationDetail& od = oc.detail;
                        out.append_coded(oc.code, [&](uint64_t) {
                            pml_fmt::NameBuffer name;
                            return std::string(
                                pml_fmt::operation_text(event_class, operation, od.sub_operation,
                                                        event_class == EC_FILE_SYSTEM && fs_has_sub_op(operation),
                                                        od.protocol, pml_fmt::OperationForm::OUTPUT, name));
                        });
                    }
                    break;
                }
                case FID_TIMESTAMP: {
                    auto& out = as<FixedBuilder<int64_t>>(batch, c);
                    for (size_t j = 0; j < n; ++j) {
                        int64_t ns;
                        // Times that do not fit signed nanoseconds since 1970 become nulls rather
                        // than wrapping.
                        if (filetime_ns(evts[j].u64<EVT_DATE_FILETIME>(), ns))
                            out.append(ns);
                        else
                            out.append_null();
                    }
                    break;
                }
                case FID_DURATION: {
                    auto& out = as<FixedBuilder<int64_t>>(batch, c);
                    // whether the last result code seen has a duration, and which it was
                    uint32_t last_result = 0;
                    // Seeded for result 0 so the first event with that result needs no lookup; the
                    // lookup reruns only when the result differs from the previous event's.
                    bool last_has_duration = pml_fmt::result_has_duration(0);
                    for (size_t j = 0; j < n; ++j) {
                        const uint32_t result = evts[j].u32<EVT_RESULT>();
                        if (result != last_result) {
                            last_result = result;
                            last_has_duration = pml_fmt::result_has_duration(result);
                        }
                        const uint64_t ticks = evts[j].u64<EVT_DURATION>();
                        // A duration is shown only for results that have one, and becomes null if
                        // its nanoseconds would overflow int64.
                        if (last_has_duration &&
                            ticks <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / NS_PER_TICK))
                            out.append(static_cast<int64_t>(ticks) * NS_PER_TICK);
                        else
                            out.append_null();
                    }
                    break;
                }
                case FID_TID: {
                    auto& out = as<FixedBuilder<uint32_t>>(batch, c);
                    for (size_t j = 0; j < n; ++j) out.append(evts[j].u32<EVT_THREAD_ID>());
                    break;
                }
                case FID_PROCESS_INDEX: {
                    auto& out = as<FixedBuilder<uint32_t>>(batch, c);
                    for (size_t j = 0; j < n; ++j) out.append(evts[j].u32<EVT_PROCESS_INDEX>());
                    break;
                }
                // Slot 0 yields 0 for records whose process index names no process.
                case FID_PID: fill_process_u32(batch, c, slots, n, &ProcRow::pid); break;
                case FID_PARENT_PID: fill_process_u32(batch, c, slots, n, &ProcRow::parent_pid); break;
                case FID_SESSION: fill_process_u32(batch, c, slots, n, &ProcRow::session); break;
                case FID_AUTHENTICATION_ID: {
                    auto& out = as<FixedBuilder<uint64_t>>(batch, c);
                    for (size_t j = 0; j < n; ++j) out.append(rows_[slots[j]].authentication_id);
                    break;
                }
                case FID_VIRTUALIZED: {
                    auto& out = as<BoolBuilder>(batch, c);
                    for (size_t j = 0; j < n; ++j) {
                        const int v = rows_[slots[j]].virtualized;
                        // -1, stored for any value other than 0 or 1, becomes null.
                        if (v < 0)
                            out.append_null();
                        else
                            out.append(v == 1);
                    }
                    break;
                }
                case FID_IS_64_BIT: {
                    auto& out = as<BoolBuilder>(batch, c);
                    for (size_t j = 0; j < n; ++j) out.append(rows_[slots[j]].is_64_bit);
                    break;
                }
                // Cached per process slot: the first event of a process stores its text, later
                // events of that process reuse the index; slot 0 gives the empty text.
                default: {  // the process texts
                    auto& out = as<DictBuilder>(batch, c);
                    for (size_t j = 0; j < n; ++j) {
                        const uint32_t slot = slots[j];
                        if (!out.append_cached(slot)) {
                            const ProcRow& proc = rows_[slot];
                            out.append_keyed(slot, proc.info ? get_proc_str(*proc.info, col.fid) : std::string_view());
                        }
                    }
                    break;
                }
            }
        }
    }

public:
    // Occurrences of each combination of the columns' values, counted on
    // codes (one per value) in the scan threads; see count_by_codes().
    std::vector<CodeCount> count() {
        // Only header and process fields qualify, since their codes come straight from headers and
        // rows_; at most four fit a CodeKey.
        const size_t n_fields = columns_.size();
        if (n_fields == 0 || n_fields > MAX_COUNT_FIELDS) throw std::invalid_argument("count needs 1 to 4 fields");
        for (const Column& c : columns_)
            if (!countable(c.fid)) throw std::invalid_argument("field '" + c.name + "' is not counted on codes");
        // process texts: equal texts of different processes share one code
        text_codes_.assign(n_fields, {});
        for (size_t c = 0; c < n_fields; ++c) {
            // Other columns keep an empty code list, which count_range() never reads.
            if (columns_[c].source != Source::Process || !is_process_str_field(columns_[c].fid)) continue;
            std::unordered_map<std::string_view, uint32_t> seen;
            for (const ProcRow& row : rows_) {
                const std::string_view text = row.info ? get_proc_str(*row.info, columns_[c].fid) : std::string_view();
                text_codes_[c].push_back(seen.emplace(text, static_cast<uint32_t>(seen.size())).first->second);
            }
        }
        // Each thread tallies into its own map, so no lock is taken while counting.
        std::vector<Tallies> per_thread(static_cast<size_t>(threads_));
        std::vector<std::exception_ptr> errors(static_cast<size_t>(threads_));
        std::atomic<int64_t> next_batch{0};
        std::atomic<bool> failed{false};
        auto run = [&](size_t t) {
            try {
                // Threads claim batches from a shared counter; after any failure the others stop
                // at their next claim.
                for (int64_t b; !failed.load() && (b = next_batch.fetch_add(1)) < n_batches_;)
                    in_batch(b, [&](int64_t begin, int64_t end) { count_range(begin, end, per_thread[t]); });
            } catch (...) {
                errors[t] = std::current_exception();
                failed = true;
            }
        };
        std::vector<std::thread> helpers;
        for (size_t t = 1; t < per_thread.size(); ++t) helpers.emplace_back(run, t);
        // The calling thread works as thread 0 instead of idling while the helpers run.
        run(0);
        for (std::thread& h : helpers) h.join();
        // Fallbacks are kept before any error is rethrown, so a failed count still reports them;
        // the error of the lowest-numbered thread is rethrown, not the earliest in time.
        keep_fallbacks();
        for (const std::exception_ptr& e : errors)
            if (e) std::rethrow_exception(e);
        // Merges into thread 0's map: counts add, and each group keeps the smallest first position
        // of the threads.
        Tallies& all = per_thread[0];
        for (size_t t = 1; t < per_thread.size(); ++t)
            for (const auto& kv : per_thread[t]) {
                Tally& into = all[kv.first];
                into.count += kv.second.count;
                into.first = std::min(into.first, kv.second.first);
            }
        std::vector<CodeCount> out;
        out.reserve(all.size());
        // first is a position in the read; index_at() turns it into the event index.
        for (const auto& kv : all) out.push_back({kv.second.first, index_at(kv.second.first), kv.second.count});
        // Each event falls in one group, so no two groups share a first position and the order is
        // total, whatever thread counted them.
        std::sort(out.begin(), out.end(),
                  [](const CodeCount& a, const CodeCount& b) { return a.first_position < b.first_position; });
        return out;
    }

private:
    using CodeKey = std::array<uint64_t, MAX_COUNT_FIELDS>;
    // Mixes all four slots in order; unused slots are zero in every key, so they never split
    // groups.
    struct CodeKeyHash {
        size_t operator()(const CodeKey& k) const {
            uint64_t h = 0x9E3779B97F4A7C15ull;
            for (const uint64_t v : k) h = (h ^ v) * 0xFF51AFD7ED558CCDull, h ^= h >> 32;
            return static_cast<size_t>(h);
        }
    };
    struct Tally {
        int64_t count = 0;
        int64_t first = std::numeric_limits<int64_t>::max();  // position of the first event
    };
    using Tallies = std::unordered_map<CodeKey, Tally, CodeKeyHash>;

    // Counts events [begin, end) into `tallies`: each column's codes for a
    // chunk, then one lookup per event, most of them in a small cache of the
    // keys recently met.
    void count_range(int64_t begin, int64_t end, Tallies& tallies) const {
        // A direct-mapped cache of 64 keys holding pointers into tallies; pointers to
        // unordered_map elements stay valid when it rehashes, so they remain usable while tallies
        // lives.
        struct Recent {
            CodeKey key;
            Tally* tally = nullptr;
        };
        std::array<Recent, 64> recent{};
        Headers evts;
        Offsets at;
        Slots slots;
        // Codes per column for one chunk, computed column by column before they are combined into
        // keys per event.
        std::array<std::array<uint64_t, CHUNK>, MAX_COUNT_FIELDS> codes;
        const size_t n_fields = columns_.size();
        for (int64_t from = begin; from < end; from += CHUNK) {
            const int64_t to = std::min(from + CHUNK, end);
            const size_t n = static_cast<size_t>(to - from);
            load_headers(from, to, evts, at, slots);
            for (size_t c = 0; c < n_fields; ++c) {
                uint64_t* code = codes[c].data();
                const int fid = columns_[c].fid;
                switch (fid) {
                    case FID_EVENT_CLASS:
                        for (size_t j = 0; j < n; ++j) code[j] = evts[j].u32<EVT_EVENT_CLASS>();
                        break;
                    case FID_RESULT_REGEX:
                        for (size_t j = 0; j < n; ++j) code[j] = evts[j].u32<EVT_RESULT>();
                        break;
                    case FID_OPERATION_REGEX:
                        for (size_t j = 0; j < n; ++j) code[j] = operation_code(evts[j], at[j]).code;
                        break;
                    // Counted on the raw FILETIME, so times that would show as null still form
                    // their own groups.
                    case FID_TIMESTAMP:
                        for (size_t j = 0; j < n; ++j) code[j] = evts[j].u64<EVT_DATE_FILETIME>();
                        break;
                    case FID_TID:
                        for (size_t j = 0; j < n; ++j) code[j] = evts[j].u32<EVT_THREAD_ID>();
                        break;
                    case FID_PROCESS_INDEX:
                        for (size_t j = 0; j < n; ++j) code[j] = evts[j].u32<EVT_PROCESS_INDEX>();
                        break;
                    case FID_PID:
                        for (size_t j = 0; j < n; ++j) code[j] = rows_[slots[j]].pid;
                        break;
                    case FID_PARENT_PID:
                        for (size_t j = 0; j < n; ++j) code[j] = rows_[slots[j]].parent_pid;
                        break;
                    case FID_SESSION:
                        for (size_t j = 0; j < n; ++j) code[j] = rows_[slots[j]].session;
                        break;
                    case FID_AUTHENTICATION_ID:
                        for (size_t j = 0; j < n; ++j) code[j] = rows_[slots[j]].authentication_id;
                        break;
                    case FID_VIRTUALIZED:
                        // Shifted by one so unknown (-1), false and true become 0, 1 and 2.
                        for (size_t j = 0; j < n; ++j) code[j] = static_cast<uint64_t>(rows_[slots[j]].virtualized + 1);
                        break;
                    case FID_IS_64_BIT:
                        for (size_t j = 0; j < n; ++j) code[j] = rows_[slots[j]].is_64_bit;
                        break;
                    default:  // the process texts
                        // Uses the per-row codes built in count(), so equal texts of different
                        // processes share a code.
                        for (size_t j = 0; j < n; ++j) code[j] = text_codes_[c][slots[j]];
                        break;
                }
            }
            for (size_t j = 0; j < n; ++j) {
                // Zero-initialised so slots beyond n_fields are equal in every key.
                CodeKey key{};
                for (size_t c = 0; c < n_fields; ++c) key[c] = codes[c][j];
                Recent& r = recent[CodeKeyHash{}(key) % recent.size()];
                // On a miss the cache slot is taken over; operator[] creates the tally with count
                // 0 when the key is new.
                if (r.tally == nullptr || r.key != key) {
                    r.key = key;
                    r.tally = &tallies[key];
                }
                ++r.tally->count;
                // The position recorded is from + j in the read, not the event index.
                r.tally->first = std::min(r.tally->first, from + static_cast<int64_t>(j));
            }
        }
    }

    std::vector<std::vector<uint32_t>> text_codes_;  // per process text column: row -> code

    // Reads one uint32 member of each event's row through a member pointer: pid, parent pid or
    // session.
    template <typename Slots>
    void fill_process_u32(Batch& batch, size_t c, const Slots& slots, size_t n, uint32_t ProcRow::*field) {
        auto& out = as<FixedBuilder<uint32_t>>(batch, c);
        for (size_t j = 0; j < n; ++j) out.append(rows_[slots[j]].*field);
    }

    // Held so the reader and its process table outlive every worker and every ProcRow pointer into
    // it.
    std::shared_ptr<const VantrelReader> reader_;
    std::shared_ptr<ReadGate> gate_;
    ColumnarRequest req_;
    std::vector<Column> columns_;
    std::vector<std::string> walk_names_;
    std::vector<size_t> walk_column_of_;
    std::vector<size_t> header_columns_;  // columns filled from the record headers
    bool needs_header_ = false;
    bool needs_process_ = false;  // some of them from the process table
    // Process rows by slot, slot 0 the empty row; written only in the constructor, so all threads
    // read it without locks.
    std::vector<ProcRow> rows_;
    // per column: text bytes per 1024 events of the last batch filled
    std::unique_ptr<std::atomic<int64_t>[]> text_bytes_;
    // Process index to slot when indices are dense; empty otherwise, and sparse_slot_ holds the
    // mapping.
    std::vector<uint32_t> dense_slot_;
    std::unordered_map<uint32_t, uint32_t> sparse_slot_;
    int64_t count_ = 0;  // events to read
    int64_t n_batches_ = 0;
    int threads_ = 1;

    // Guards done_, next_fill_, next_emit_ and stop_; changed_ signals any change to them.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread> workers_;
    // Finished batches by number, waiting for next() to take them in order.
    std::map<int64_t, Done> done_;
    // next_fill_ is the next batch a worker claims and next_emit_ the next batch next() hands out;
    // the wait in work() bounds the gap between them.
    int64_t next_fill_ = 0;
    int64_t next_emit_ = 0;
    bool stop_ = false;
    // Written only by the consuming thread, so later next() calls rethrow without locking.
    std::exception_ptr failure_;
    std::mutex fallbacks_mutex_;
    ReadFallbacks fallbacks_;      // of the batches filled so far
    bool fallbacks_kept_ = false;  // touched by the consuming thread only
};

}  // namespace

// True only for known fields that count_range() can turn into codes.
bool code_countable(const std::string& field) {
    const FieldMeta* meta = get_field_meta(field);
    return meta != nullptr && countable(meta->field_id);
}

// Counts on a source used only for this call; no batch is exported.
std::vector<CodeCount> count_by_codes(std::shared_ptr<const VantrelReader> reader, std::shared_ptr<ReadGate> gate,
                                      ColumnarRequest request) {
    ColumnarSource source(std::move(reader), std::move(gate), std::move(request));
    return source.count();
}

// Construction validates the request and builds the process rows; no batch is filled until next()
// is called.
std::unique_ptr<pml_arrow::BatchSource> columnar_read(std::shared_ptr<const VantrelReader> reader,
                                                      std::shared_ptr<ReadGate> gate, ColumnarRequest request) {
    return std::make_unique<ColumnarSource>(std::move(reader), std::move(gate), std::move(request));
}

}  // namespace pml_columns

}  // namespace vantrel
