/*
 * Turns column data read by the reader into Arrow C data interface structures: schemas, arrays and
 * a stream of batches. Column builders collect values into 64-byte aligned Buffers. Each finish()
 * moves those buffers into an ArrayHolder that the exported ArrowArray owns through private_data,
 * and resets the builder for the next batch. export_batch gathers every column as a child of one
 * struct array. export_stream wraps a BatchSource in callbacks that turn C++ exceptions into errno
 * codes plus a stored message. Each release callback first releases the children and dictionary,
 * then deletes the holder that owns their storage.
 */
#include "pml_arrow.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>

#include "pml_utils.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantrel {

namespace pml_arrow {

namespace {

// Used as the allocation alignment, as the smallest capacity a Buffer grows to, and as the storage
// given to empty mandatory buffers.
constexpr size_t ALIGNMENT = 64;

// ---------------------------------------------------------------------------
// Schemas
// ---------------------------------------------------------------------------

struct SchemaHolder {
    // The format and name strings live here so the c_str() pointers placed in the ArrowSchema stay
    // valid until release.
    std::string format;
    std::string name;
    // The unique_ptrs keep each child ArrowSchema at a fixed address while the vectors grow.
    // `children` is the pointer array exposed as schema->children.
    std::vector<std::unique_ptr<ArrowSchema>> child_storage;
    std::vector<ArrowSchema*> children;
    std::unique_ptr<ArrowSchema> dictionary;
};

// A null release marks a released schema, so a second call does nothing. Children and the
// dictionary are released before the holder that owns their memory is deleted.
void release_schema(ArrowSchema* schema) {
    if (schema == nullptr || schema->release == nullptr) return;
    auto* holder = static_cast<SchemaHolder*>(schema->private_data);
    for (ArrowSchema* child : holder->children)
        if (child->release != nullptr) child->release(child);
    if (holder->dictionary && holder->dictionary->release != nullptr)
        holder->dictionary->release(holder->dictionary.get());
    delete holder;
    schema->release = nullptr;
}

// Fills `out` (format, name, flags); children and dictionary are added by
// the caller through the holder, which `out` owns from here on.
SchemaHolder* make_schema(ArrowSchema* out, std::string format, std::string name, int64_t flags) {
    auto* holder = new SchemaHolder{};
    holder->format = std::move(format);
    holder->name = std::move(name);
    out->format = holder->format.c_str();
    out->name = holder->name.c_str();
    out->metadata = nullptr;
    out->flags = flags;
    out->n_children = 0;
    out->children = nullptr;
    out->dictionary = nullptr;
    out->release = &release_schema;
    out->private_data = holder;
    return holder;
}

// The child's release is cleared first, so that release_schema skips a child that was never
// filled. parent->children is set again on every call because push_back may move the vector's
// data.
ArrowSchema* add_child(SchemaHolder* holder, ArrowSchema* parent) {
    holder->child_storage.push_back(std::make_unique<ArrowSchema>());
    ArrowSchema* child = holder->child_storage.back().get();
    child->release = nullptr;
    holder->children.push_back(child);
    parent->n_children = static_cast<int64_t>(holder->children.size());
    parent->children = holder->children.data();
    return child;
}

// There are three shapes: a dictionary column, whose own format is the index type and whose
// unnamed dictionary schema holds the value format; a list column with a single "item" child; or a
// plain column.
void column_schema(const ColumnSchema& col, ArrowSchema* out) {
    const int64_t flags = col.nullable ? ARROW_FLAG_NULLABLE : 0;
    if (!col.dictionary_format.empty()) {
        SchemaHolder* holder = make_schema(out, col.format, col.name, flags);
        holder->dictionary = std::make_unique<ArrowSchema>();
        make_schema(holder->dictionary.get(), col.dictionary_format, "", 0);
        out->dictionary = holder->dictionary.get();
    } else if (!col.child_format.empty()) {
        SchemaHolder* holder = make_schema(out, col.format, col.name, flags);
        // the item is flagged nullable as Arrow's list types are by default
        make_schema(add_child(holder, out), col.child_format, "item", ARROW_FLAG_NULLABLE);
    } else {
        make_schema(out, col.format, col.name, flags);
    }
}

// ---------------------------------------------------------------------------
// Arrays
// ---------------------------------------------------------------------------

struct ArrayHolder {
    // `buffers` owns the memory, and `pointers` is the array exposed as array->buffers, one entry
    // per buffer in the same order.
    std::vector<Buffer> buffers;
    std::vector<const void*> pointers;
    std::vector<std::unique_ptr<ArrowArray>> child_storage;
    std::vector<ArrowArray*> children;
    std::unique_ptr<ArrowArray> dictionary;
};

// Mirrors release_schema: children and the dictionary go first, then the holder, and release is
// cleared so a repeated call returns at once.
void release_array(ArrowArray* array) {
    if (array == nullptr || array->release == nullptr) return;
    auto* holder = static_cast<ArrayHolder*>(array->private_data);
    for (ArrowArray* child : holder->children)
        if (child->release != nullptr) child->release(child);
    if (holder->dictionary && holder->dictionary->release != nullptr)
        holder->dictionary->release(holder->dictionary.get());
    delete holder;
    array->release = nullptr;
}

// Fills `out` with these buffers; a buffer left empty at position 0 is the
// absent validity bitmap (no nulls), any other is given storage so that no
// mandatory buffer pointer is null.
ArrayHolder* make_array(ArrowArray* out, int64_t length, int64_t null_count, std::vector<Buffer> buffers) {
    auto* holder = new ArrayHolder{};
    holder->buffers = std::move(buffers);
    for (size_t i = 0; i < holder->buffers.size(); ++i) {
        Buffer& b = holder->buffers[i];
        // An empty validity buffer becomes a null pointer, which Arrow reads as "no nulls".
        if (i == 0 && b.size() == 0) {
            holder->pointers.push_back(nullptr);
            continue;
        }
        // A mandatory buffer with no allocation, such as the data buffer of a string column with
        // no rows, is given 64 bytes so its pointer is not null.
        if (b.data() == nullptr) b.reserve(ALIGNMENT);
        holder->pointers.push_back(b.data());
    }
    out->length = length;
    out->null_count = null_count;
    // Builders always start each batch at row 0, so no offset is ever needed.
    out->offset = 0;
    out->n_buffers = static_cast<int64_t>(holder->pointers.size());
    out->n_children = 0;
    out->buffers = holder->pointers.data();
    out->children = nullptr;
    out->dictionary = nullptr;
    out->release = &release_array;
    out->private_data = holder;
    return holder;
}

ArrowArray* add_child(ArrayHolder* holder, ArrowArray* parent) {
    holder->child_storage.push_back(std::make_unique<ArrowArray>());
    ArrowArray* child = holder->child_storage.back().get();
    child->release = nullptr;
    holder->children.push_back(child);
    parent->n_children = static_cast<int64_t>(holder->children.size());
    parent->children = holder->children.data();
    return child;
}

// Moves each buffer into the vector in the order Arrow expects, with validity first.
std::vector<Buffer> buffers_of(Buffer a, Buffer b) {
    std::vector<Buffer> v;
    v.push_back(std::move(a));
    v.push_back(std::move(b));
    return v;
}

std::vector<Buffer> buffers_of(Buffer a, Buffer b, Buffer c) {
    std::vector<Buffer> v = buffers_of(std::move(a), std::move(b));
    v.push_back(std::move(c));
    return v;
}

// True when the text is well-formed UTF-8 without surrogates (what Arrow
// accepts as it is).
bool strict_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        auto cont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
        // A lead byte of at least C2 is required, because C0 and C1 could only start overlong
        // two-byte forms.
        if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
            i += 2;
        } else if (b >= 0xE0 && b <= 0xEF && cont(i + 1) && cont(i + 2)) {
            // After E0, a second byte below A0 would be an overlong form. After ED, a second byte
            // of A0 or above encodes U+D800 to U+DFFF; for example, ED A0 80 is U+D800 and is
            // rejected.
            if (b == 0xE0 && p[i + 1] < 0xA0) return false;
            if (b == 0xED && p[i + 1] >= 0xA0) return false;  // surrogate
            i += 3;
        } else if (b >= 0xF0 && b <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
            // After F0, a second byte below 90 is overlong. After F4, a second byte above 8F would
            // go past U+10FFFF.
            if (b == 0xF0 && p[i + 1] < 0x90) return false;
            if (b == 0xF4 && p[i + 1] > 0x8F) return false;
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

// Appends only as many bytes as utf8_encode reports writing into the four-byte scratch array.
void put_utf8(Buffer& out, char32_t cp) {
    char b[4];
    out.append(b, utf8_encode(cp, b));
}

// The text as Python reads it, with every surrogate written as "\uXXXX"
// (lower-case hex), as the text exports escape them.
void append_escaped(Buffer& out, std::string_view text) {
    static const char HEX[] = "0123456789abcdef";
    for (const char32_t cp : decode_utf8_lossless(text)) {
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            const char esc[6] = {'\\',         'u', HEX[(cp >> 12) & 0xF], HEX[(cp >> 8) & 0xF], HEX[(cp >> 4) & 0xF],
                                 HEX[cp & 0xF]};
            out.append(esc, sizeof esc);
        } else {
            put_utf8(out, cp);
        }
    }
}

// ---------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------

struct StreamHolder {
    // `error` keeps the message that get_last_error returns a pointer to. `ended` makes later
    // get_next calls report the end again without calling the source.
    std::unique_ptr<BatchSource> source;
    std::string error;
    bool ended = false;
};

// Exceptions must not cross the C callback boundary. Out of memory maps to ENOMEM, any other
// failure to EIO, and the message is kept for get_last_error.
int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    auto* holder = static_cast<StreamHolder*>(stream->private_data);
    try {
        export_schema(holder->source->schema(), out);
        return 0;
    } catch (const std::bad_alloc&) {
        holder->error = "out of memory";
        return ENOMEM;
    } catch (const std::exception& e) {
        holder->error = e.what();
        return EIO;
    }
}

// A batch left half built by a failure is released, never handed out.
void drop(ArrowArray* out) {
    if (out->release != nullptr) out->release(out);
    out->release = nullptr;
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
    auto* holder = static_cast<StreamHolder*>(stream->private_data);
    // Cleared up front, so a caller that gets 0 after the end, or an error code, finds a released
    // array.
    out->release = nullptr;
    if (holder->ended) return 0;
    try {
        if (!holder->source->next(out)) {
            // The C stream interface signals the end by returning 0 with a released array.
            out->release = nullptr;  // the end of the stream
            holder->ended = true;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        drop(out);
        holder->error = "out of memory";
        return ENOMEM;
    } catch (const std::invalid_argument& e) {
        drop(out);
        holder->error = e.what();
        return EINVAL;
    } catch (const std::exception& e) {
        drop(out);
        holder->error = e.what();
        return EIO;
    }
}

const char* stream_last_error(ArrowArrayStream* stream) {
    auto* holder = static_cast<StreamHolder*>(stream->private_data);
    // Returns nullptr until some callback has failed. After that, the last failure's message is
    // returned.
    return holder->error.empty() ? nullptr : holder->error.c_str();
}

void stream_release(ArrowArrayStream* stream) {
    if (stream == nullptr || stream->release == nullptr) return;
    // Deleting the holder also destroys the BatchSource it owns.
    delete static_cast<StreamHolder*>(stream->private_data);
    stream->release = nullptr;
}

}  // namespace

// The top level is a struct schema ("+s") with one child per column, in the order of `columns`.
void export_schema(const std::vector<ColumnSchema>& columns, ArrowSchema* out) {
    SchemaHolder* holder = make_schema(out, "+s", "", 0);
    for (const ColumnSchema& col : columns) column_schema(col, add_child(holder, out));
}

// ---------------------------------------------------------------------------
// Buffer
// ---------------------------------------------------------------------------

Buffer::~Buffer() { std::free(data_); }

// The source is left empty, so its destructor frees a null pointer.
Buffer::Buffer(Buffer&& other) noexcept : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        std::free(data_);
        data_ = other.data_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }
    return *this;
}

// Starts from 64, or the current capacity if larger, and doubles until `need` fits; for example,
// need 100 from capacity 0 gives 128, and need 200 from 128 gives 256. Only the first size_ bytes
// are copied over. A doubling that would overflow size_t throws bad_alloc instead.
void Buffer::grow(size_t need) {
    size_t cap = capacity_ < ALIGNMENT ? ALIGNMENT : capacity_;
    while (cap < need) {
        if (cap > std::numeric_limits<size_t>::max() / 2) throw std::bad_alloc();
        cap *= 2;
    }
    // aligned_alloc wants a multiple of the alignment
    cap = (cap + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT;
    void* p = std::aligned_alloc(ALIGNMENT, cap);
    if (p == nullptr) throw std::bad_alloc();
    if (size_ != 0) std::memcpy(p, data_, size_);
    std::free(data_);
    data_ = static_cast<uint8_t*>(p);
    capacity_ = cap;
}

void Buffer::reserve(size_t n) {
    if (n > capacity_) grow(n);
}

void Buffer::resize(size_t n) {
    if (n > capacity_) grow(n);
    // Growing zero-fills the newly exposed bytes. Shrinking only lowers size_ and keeps the
    // allocation.
    if (n > size_) std::memset(data_ + size_, 0, n - size_);
    size_ = n;
}

void Buffer::append(const void* p, size_t n) {
    if (n == 0) return;
    // Grows to at least the new total, which `grow` rounds up to a power-of-two multiple of 64.
    if (size_ + n > capacity_) grow(size_ + n);
    std::memcpy(data_ + size_, p, n);
    size_ += n;
}

// ---------------------------------------------------------------------------
// Builders
// ---------------------------------------------------------------------------

void Validity::append_bit(bool valid) {
    // No bitmap exists until the first null. For example, after 10 valid values a null sizes the
    // bitmap to 10/8+1 = 2 bytes of 0xFF, and then bit 2 of byte 1 is cleared.
    if (!valid && nulls_ == 0) {
        // the first null: every value before it was valid
        bits_.resize(static_cast<size_t>(length_ / 8 + 1));
        std::memset(bits_.data(), 0xFF, bits_.size());
    }
    if (nulls_ != 0 || !valid) {
        const size_t byte = static_cast<size_t>(length_ / 8);
        // After the first null, each new byte is zeroed by resize. Valid bits are then set by OR
        // and null bits cleared by AND.
        if (byte >= bits_.size()) bits_.resize(byte + 1);
        const uint8_t mask = static_cast<uint8_t>(1u << (length_ % 8));
        if (valid)
            bits_.data()[byte] |= mask;
        else
            bits_.data()[byte] &= static_cast<uint8_t>(~mask);
    }
    if (!valid) ++nulls_;
    ++length_;
}

Buffer Validity::take() {
    // With no nulls, an empty Buffer is returned, which make_array exports as a null validity
    // pointer. All state is reset for the next batch.
    Buffer out = nulls_ != 0 ? std::move(bits_) : Buffer();
    bits_ = Buffer();
    length_ = nulls_ = 0;
    return out;
}

template <typename T>
void FixedBuilder<T>::finish(ArrowArray* out) {
    // The row count is derived from the byte size; for example, 24 bytes of uint64_t give 3 rows.
    const int64_t length = static_cast<int64_t>(values_.size() / sizeof(T));
    const int64_t nulls = validity_.null_count();
    make_array(out, length, nulls, buffers_of(validity_.take(), std::move(values_)));
}

// The template's member is defined in this file, so each element type used elsewhere is
// instantiated here.
template class FixedBuilder<uint32_t>;
template class FixedBuilder<uint64_t>;
template class FixedBuilder<int64_t>;

void BoolBuilder::append(bool v) {
    // A zeroed byte is added at every eighth row. A null row keeps its data bit 0 and is marked
    // only in the validity bitmap.
    if (length_ % 8 == 0) bits_.push<uint8_t>(0);
    if (v) bits_.data()[length_ / 8] |= static_cast<uint8_t>(1u << (length_ % 8));
    ++length_;
    validity_.append(true);
}

void BoolBuilder::append_null() {
    if (length_ % 8 == 0) bits_.push<uint8_t>(0);
    ++length_;
    validity_.append(false);
}

void BoolBuilder::finish(ArrowArray* out) {
    const int64_t nulls = validity_.null_count();
    make_array(out, length_, nulls, buffers_of(validity_.take(), std::move(bits_)));
}

void StringBuilder::reserve(int64_t n, int64_t bytes) {
    // One 4-byte offset per row, plus the leading offset.
    offsets_.reserve(static_cast<size_t>(n + 1) * 4);
    data_.reserve(static_cast<size_t>(bytes));
}

// True when no byte has its top bit set; 32 bytes at a time.
static bool all_ascii(std::string_view s) {
    const char* p = s.data();
    const size_t n = s.size();
    size_t i = 0;
#if defined(__SSE2__)
    // All 32-byte chunks are ORed together, and movemask then checks the top bit of every byte at
    // once.
    __m128i acc = _mm_setzero_si128();
    for (; i + 32 <= n; i += 32)
        acc = _mm_or_si128(acc, _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)),
                                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16))));
    if (_mm_movemask_epi8(acc) != 0) return false;
#endif
    uint64_t w_acc = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        w_acc |= w;
    }
    // For example, with n = 13 the word loop covers bytes 0 to 7, and this step reads bytes 5 to
    // 12 instead of looping byte by byte.
    if (i < n && n >= 8) {  // the last word, overlapping bytes already seen
        uint64_t w;
        std::memcpy(&w, p + n - 8, 8);
        w_acc |= w;
        i = n;
    }
    // Only inputs shorter than 8 bytes still reach this loop with bytes left.
    for (; i < n; ++i) w_acc |= static_cast<unsigned char>(p[i]);
    return (w_acc & 0x8080808080808080ULL) == 0;
}

void StringBuilder::append(std::string_view text) {
    // Text that is ASCII or strict UTF-8 is copied as is. Anything else is decoded and re-encoded
    // with its surrogates escaped.
    if (all_ascii(text) || strict_utf8(text))
        data_.append(text.data(), text.size());
    else
        append_escaped(data_, text);
    // Offsets are int32, so the column's text data for one batch must stay within INT32_MAX bytes.
    if (data_.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw TooLarge("the texts of one column exceed 2 GiB in one batch; read with a smaller batch_size");
    offsets_.push<int32_t>(static_cast<int32_t>(data_.size()));
    ++length_;
}

// Offsets i and i+1 bracket row i's bytes, so i must be below the row count.
std::string_view StringBuilder::at(int64_t i) const {
    int32_t a, b;
    std::memcpy(&a, offsets_.data() + i * 4, 4);
    std::memcpy(&b, offsets_.data() + (i + 1) * 4, 4);
    return std::string_view(reinterpret_cast<const char*>(data_.data()) + a, static_cast<size_t>(b - a));
}

void StringBuilder::finish(ArrowArray* out) {
    // The string column has no validity buffer and reports no nulls. Afterwards it restarts with
    // the single 0 offset that Arrow requires first.
    make_array(out, length_, 0, buffers_of(Buffer(), std::move(offsets_), std::move(data_)));
    offsets_ = Buffer();
    data_ = Buffer();
    offsets_.push<int32_t>(0);
    length_ = 0;
}

// When `stable` is set, a text is matched by its data pointer and length alone, so the caller must
// keep each address naming the same bytes until finish. Otherwise only the last looked-up text is
// rechecked by content. Misses fall through to open addressing with linear probing, where a slot
// holds index+1 so that 0 means empty.
int32_t DictBuilder::index_of(std::string_view text, bool stable) {
    Recent* recent = nullptr;
    if (stable) {
        recent = &recent_[(reinterpret_cast<uintptr_t>(text.data()) >> 3) % RECENT];
        // The null check stops a zeroed cache entry from matching an empty view whose data is
        // null.
        if (recent->ptr == text.data() && recent->len == text.size() && recent->ptr != nullptr) return recent->index;
    } else if (last_ >= 0 && stored_[static_cast<size_t>(last_)] == text) {
        return last_;
    }
    const uint64_t h = std::hash<std::string_view>()(text);
    if (slots_.empty()) slots_.assign(64, 0);
    size_t mask = slots_.size() - 1;
    // The table size is a power of two, so masking the hash picks the starting slot.
    size_t pos = static_cast<size_t>(h) & mask;
    int32_t found = -1;
    while (slots_[pos] != 0) {
        const int32_t idx = slots_[pos] - 1;
        if (hashes_[static_cast<size_t>(idx)] == h && stored_[static_cast<size_t>(idx)] == text) {
            found = idx;
            break;
        }
        pos = (pos + 1) & mask;
    }
    if (found < 0) {
        found = static_cast<int32_t>(stored_.size());
        stored_.emplace_back(text);
        hashes_.push_back(h);
        dict_.append(text);
        slots_[pos] = found + 1;
        // For example, the 33rd distinct text makes 66 > 64, so the table becomes 128 slots.
        // Stored hashes let it be rebuilt without hashing any text again.
        if (stored_.size() * 2 > slots_.size()) {
            // grow to keep the table at most half full
            std::vector<int32_t> bigger(slots_.size() * 2, 0);
            mask = bigger.size() - 1;
            for (size_t k = 0; k < stored_.size(); ++k) {
                size_t p = static_cast<size_t>(hashes_[k]) & mask;
                while (bigger[p] != 0) p = (p + 1) & mask;
                bigger[p] = static_cast<int32_t>(k) + 1;
            }
            slots_.swap(bigger);
        }
    }
    if (recent != nullptr)
        *recent = Recent{text.data(), text.size(), found};
    else
        last_ = found;
    return found;
}

void DictBuilder::append(std::string_view text, bool stable) {
    indices_.push<int32_t>(index_of(text, stable));
    ++length_;
}

void DictBuilder::append_keyed(size_t key, std::string_view text) {
    // Keys inside by_key_ remember their dictionary index for the batch. Keys outside it are
    // looked up by content every time.
    int32_t idx = key < by_key_.size() ? by_key_[key] : -1;
    if (idx < 0) {
        idx = index_of(text, false);
        if (key < by_key_.size()) by_key_[key] = idx;
    }
    indices_.push<int32_t>(idx);
    ++length_;
}

// All caches are reset as well, since the indices they hold refer only to this batch's dictionary.
void DictBuilder::finish(ArrowArray* out) {
    ArrayHolder* holder = make_array(out, length_, 0, buffers_of(Buffer(), std::move(indices_)));
    holder->dictionary = std::make_unique<ArrowArray>();
    dict_.finish(holder->dictionary.get());
    out->dictionary = holder->dictionary.get();
    indices_ = Buffer();
    length_ = 0;
    stored_.clear();
    hashes_.clear();
    slots_.clear();
    std::fill(by_key_.begin(), by_key_.end(), -1);
    for (Recent& r : recent_) r = Recent{};
    for (Coded& c : coded_) c = Coded{};
    last_ = -1;
}

// Offsets are cumulative child counts; for example, [1,2], [] and [3] give offsets 0, 2, 2, 3. The
// int32 check keeps the last offset representable.
void U64ListBuilder::append(const std::vector<uint64_t>& values) {
    child_.append_all(values.data(), values.size());
    child_length_ += static_cast<int64_t>(values.size());
    if (child_length_ > std::numeric_limits<int32_t>::max())
        throw TooLarge("the lists of one column exceed 2^31 values in one batch; read with a smaller batch_size");
    offsets_.push<int32_t>(static_cast<int32_t>(child_length_));
    ++length_;
}

void U64ListBuilder::finish(ArrowArray* out) {
    // The list has no validity buffer. Its values become the only child array.
    ArrayHolder* holder = make_array(out, length_, 0, buffers_of(Buffer(), std::move(offsets_)));
    child_.finish(add_child(holder, out));
    offsets_ = Buffer();
    offsets_.push<int32_t>(0);
    length_ = child_length_ = 0;
}

// The batch is a struct array with one null validity pointer and no nulls. Each column's finish
// fills its own child in column order, and `length` is taken from the caller.
void export_batch(std::vector<std::unique_ptr<ColumnBuilder>>& columns, int64_t length, ArrowArray* out) {
    std::vector<Buffer> validity;
    validity.emplace_back();
    ArrayHolder* holder = make_array(out, length, 0, std::move(validity));
    for (auto& col : columns) col->finish(add_child(holder, out));
}

// The holder owns the source until the consumer calls stream_release.
void export_stream(std::unique_ptr<BatchSource> source, ArrowArrayStream* out) {
    auto* holder = new StreamHolder{};
    holder->source = std::move(source);
    out->get_schema = &stream_get_schema;
    out->get_next = &stream_get_next;
    out->get_last_error = &stream_last_error;
    out->release = &stream_release;
    out->private_data = holder;
}

}  // namespace pml_arrow

}  // namespace vantrel
