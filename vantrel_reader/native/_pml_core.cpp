// The Python module: VantrelReaderCore over one VantrelReader.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pml_arrow.h"
#include "pml_columns.h"
#include "pml_consts.h"
#include "pml_detail.h"
#include "pml_detail_common.h"
#include "pml_format.h"
#include "pml_siem_export.h"
#include "pml_text_export.h"
#include "pml_utils.h"
#include "pml_zone.h"
#include "vantrel_reader.h"

using namespace vantrel;

namespace py = pybind11;

namespace {

// A Python str from text that may hold lone surrogates or stray bytes; never
// fails on content.
py::str to_py_str(std::string_view s) {
    // ASCII when no byte has its top bit set, tested eight bytes at a time.
    uint64_t bits = 0;
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        bits |= word;
    }
    for (; i < s.size(); ++i) bits |= static_cast<unsigned char>(s[i]);
    const bool ascii = (bits & 0x8080808080808080ULL) == 0;
    PyObject* obj;
    if (ascii) {
        obj = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
        if (obj != nullptr && !s.empty()) std::memcpy(PyUnicode_1BYTE_DATA(obj), s.data(), s.size());
    } else {
        const std::u32string cps = decode_utf8_lossless(s);
        obj = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, cps.data(), static_cast<Py_ssize_t>(cps.size()));
    }
    if (obj == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(obj);
}

// Converts a Python filter tree (dicts with one key AND, OR or NOT; leaves
// [field, op, value]) into RawFilterNodes. `depth` is the level of `obj`,
// the root being at 1; deeper trees than MAX_FILTER_DEPTH are refused
// before anything recurses into them.
RawFilterNode parse_filter_tree(const py::handle& obj, int depth = 1) {
    if (depth > MAX_FILTER_DEPTH)
        throw FilterInvalid("Filter tree is nested deeper than " + std::to_string(MAX_FILTER_DEPTH) + " levels");
    if (obj.is_none()) throw FilterInvalid("Unexpected None in filter tree node");
    RawFilterNode node;
    if (PyDict_Check(obj.ptr())) {
        const py::dict d = py::reinterpret_borrow<py::dict>(obj);
        if (d.size() != 1) throw FilterInvalid("Filter dict must have exactly one key: 'AND', 'OR', or 'NOT'");
        // Owned references and a snapshot of the children: str() of a key
        // runs the caller's code, which may change the dict or the lists.
        const auto item = *d.begin();
        const py::object key_obj = py::reinterpret_borrow<py::object>(item.first);
        const py::object value = py::reinterpret_borrow<py::object>(item.second);
        const std::string key = ascii_upper(py::str(key_obj).cast<std::string>());
        if (key == "AND" || key == "OR") {
            if (!PyList_Check(value.ptr())) throw FilterInvalid("'" + key + "' value must be a list");
            const py::tuple children(value);
            if (children.size() < 2) throw FilterInvalid("'" + key + "' requires at least 2 children");
            node.type = key == "AND" ? RawFilterNode::AND : RawFilterNode::OR;
            node.children.reserve(children.size());
            for (const py::handle& child : children) node.children.push_back(parse_filter_tree(child, depth + 1));
        } else if (key == "NOT") {
            node.type = RawFilterNode::NOT;
            node.children.push_back(parse_filter_tree(value, depth + 1));
        } else {
            throw FilterInvalid("Unknown filter key: '" + key + "'. Expected 'AND', 'OR', or 'NOT'");
        }
        return node;
    }
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        const size_t n = py::len(obj);
        if (n != 3) throw FilterInvalid("Leaf rule must be [field, op, value] (3 elements), got " + std::to_string(n));
        const py::sequence seq = py::reinterpret_borrow<py::sequence>(obj);
        node.type = RawFilterNode::LEAF;
        node.field_name = seq[0].cast<std::string>();
        node.op = seq[1].cast<std::string>();
        const py::object value = seq[2];
        if (PyBool_Check(value.ptr())) {
            node.value_is_bool = true;
            node.value_bool = value.ptr() == Py_True;
            node.value_str = node.value_bool ? "True" : "False";
        } else if (PyLong_Check(value.ptr())) {
            node.value_num = value.cast<double>();
            node.value_str = std::to_string(value.cast<int64_t>());
            node.value_is_num = true;
        } else if (PyFloat_Check(value.ptr())) {
            node.value_num = value.cast<double>();
            char b[512];  // "%f" of the largest double has 309 digits before the point
            std::snprintf(b, sizeof b, "%f", node.value_num);
            node.value_str = b;
            node.value_is_num = true;
        } else {
            node.value_str = value.cast<std::string>();
        }
        return node;
    }
    throw FilterInvalid("Filter element must be a dict, list, or tuple");
}

// Converts the package's typed filter (tuples: ("and", [..]), ("or", [..]),
// ("not", x), ("const", bool), ("tree", core tree), ("leaf", field, op,
// [values], key or None)) into a TypedFilter, refusing deeper ones than
// MAX_FILTER_DEPTH before recursing.
TypedFilter parse_typed_filter(const py::handle& obj, int depth = 1) {
    if (depth > MAX_FILTER_DEPTH)
        throw FilterInvalid("Filter tree is nested deeper than " + std::to_string(MAX_FILTER_DEPTH) + " levels");
    if (!PyTuple_Check(obj.ptr()) || py::len(obj) < 2) throw FilterInvalid("A typed filter node must be a tuple");
    const py::tuple t = py::reinterpret_borrow<py::tuple>(obj);
    const std::string kind = t[0].cast<std::string>();
    TypedFilter node;
    if (kind == "and" || kind == "or") {
        node.kind = kind == "and" ? TypedFilter::AND : TypedFilter::OR;
        const py::tuple children(t[1]);  // a snapshot of the caller's list
        for (const py::handle& c : children) node.children.push_back(parse_typed_filter(c, depth + 1));
    } else if (kind == "not") {
        node.kind = TypedFilter::NOT;
        node.children.push_back(parse_typed_filter(t[1], depth + 1));
    } else if (kind == "const") {
        node.kind = TypedFilter::CONST;
        node.value = PyObject_IsTrue(t[1].ptr()) == 1;
    } else if (kind == "tree") {
        node.kind = TypedFilter::TREE;
        node.tree = std::make_shared<const RawFilterNode>(parse_filter_tree(t[1], depth));
    } else if (kind == "leaf") {
        if (t.size() != 5) throw FilterInvalid("A typed leaf is (\"leaf\", field, op, values, key)");
        node.kind = TypedFilter::LEAF;
        node.field = t[1].cast<std::string>();
        if (!parse_typed_op(t[2].cast<std::string>(), node.op))
            throw FilterInvalid("Unknown operator: '" + t[2].cast<std::string>() + "'");
        const py::tuple values(t[3]);
        for (const py::handle& v : values) {
            if (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) {
                const unsigned long long u = PyLong_AsUnsignedLongLong(v.ptr());
                if (PyErr_Occurred()) {
                    PyErr_Clear();
                    throw FilterInvalid("A whole number of a filter must lie in 0 .. 2**64-1");
                }
                node.ints.push_back(u);
            } else if (PyBool_Check(v.ptr())) {
                node.ints.push_back(v.ptr() == Py_True ? 1 : 0);
            } else {
                node.texts.push_back(v.cast<std::string>());
            }
        }
        if (!t[4].is_none()) {
            node.has_key = true;
            node.key = t[4].cast<std::string>();
        }
    } else {
        throw FilterInvalid("Unknown typed filter node: '" + kind + "'");
    }
    return node;
}

// Builds an event's detail object as a dict, pair by pair as the decoders
// write it: the dict equals what json.loads gives for the object's JSON
// text (texts decoded as to_py_str decodes them, bare numbers as ints, a
// repeated key keeping its first place and its last value). Keys repeat from
// event to event, so their str objects (with their hashes) are kept for the
// whole call.
class PyDetailSink : public DetailSink {
public:
    py::dict dict;

    void text(std::string_view key, std::string_view value) override { put(key, to_py_str(value).release().ptr()); }
    void number(std::string_view key, uint64_t value) override { put(key, PyLong_FromUnsignedLongLong(value)); }
    void flag(std::string_view key, bool value) override { put(key, (value ? true_ : false_).inc_ref().ptr()); }

private:
    void put(std::string_view key, PyObject* value) {
        if (value == nullptr) throw py::error_already_set();
        const py::object owned = py::reinterpret_steal<py::object>(value);
        key_.assign(key.data(), key.size());
        auto it = keys_.find(key_);
        if (it == keys_.end()) it = keys_.emplace(key_, to_py_str(key)).first;
        if (PyDict_SetItem(dict.ptr(), it->second.ptr(), owned.ptr()) != 0) throw py::error_already_set();
    }

    std::string key_;
    std::unordered_map<std::string, py::object> keys_;
    py::object true_ = py::str("True");
    py::object false_ = py::str("False");
};

// Keeps the cyclic garbage collector off for a scope, if it was on.
class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable() != 0) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    bool was_enabled_;
};

// Python strs for the texts of one listing, one object per distinct text:
// process and module texts are views into the reader's strings table, and
// many records may name the same (possibly long) string.
class SharedStrs {
public:
    py::object get(std::string_view s) {
        auto key = std::make_pair(s.data(), s.size());
        auto it = strs_.find(key);
        if (it == strs_.end()) it = strs_.emplace(key, to_py_str(s)).first;
        return it->second;
    }

private:
    struct KeyHash {
        size_t operator()(const std::pair<const char*, size_t>& k) const {
            return std::hash<const char*>()(k.first) ^ (k.second * 0x9E3779B97F4A7C15ULL);
        }
    };

    std::unordered_map<std::pair<const char*, size_t>, py::object, KeyHash> strs_;
};

// The processes of a table in order of process index.
std::vector<const PmlProcessInfo*> by_process_index(const ProcessTable& table) {
    std::vector<const PmlProcessInfo*> procs;
    procs.reserve(table.size());
    for (const auto& kv : table) procs.push_back(&kv.second);
    std::sort(procs.begin(), procs.end(),
              [](const PmlProcessInfo* a, const PmlProcessInfo* b) { return a->process_index < b->process_index; });
    return procs;
}

// The eight texts of a process into its dict.
void put_process_texts(py::dict& d, SharedStrs& strs, const PmlProcessInfo& p) {
    d["integrity"] = strs.get(p.integrity);
    d["user"] = strs.get(p.user);
    d["process_name"] = strs.get(p.process_name);
    d["image_path"] = strs.get(p.image_path);
    d["command_line"] = strs.get(p.command_line);
    d["company"] = strs.get(p.company);
    d["version"] = strs.get(p.version);
    d["description"] = strs.get(p.description);
}

// One module as a dict.
py::dict module_dict(SharedStrs& strs, const PmlModuleInfo& m) {
    py::dict d;
    d["base_address"] = m.base_address;
    d["size"] = m.size;
    d["path"] = strs.get(m.path);
    d["version"] = strs.get(m.version);
    d["company"] = strs.get(m.company);
    d["description"] = strs.get(m.description);
    d["timestamp"] = m.timestamp;
    return d;
}

class PyVantrelReader {
public:
    explicit PyVantrelReader(const std::string& file_path, bool salvage = false)
        : reader_(std::make_shared<VantrelReader>(file_path, salvage ? OpenMode::SALVAGE : OpenMode::STRICT)) {}

    // ---- what a saved capture is made of -----------------------------------
    // The file header's fields as stored.
    py::dict header_fields() const {
        reader_->check_mapping();
        const PmlReader* pml = reader_->pml();
        if (pml == nullptr) throw std::invalid_argument("the capture is closed");
        const PmlHeader& h = pml->header();
        py::dict d;
        d["is_64bit"] = h.is_64bit;
        d["computer_name"] = to_py_str(h.computer_name);
        d["system_root"] = to_py_str(h.system_root);
        d["windows_major_number"] = h.windows_major_number;
        d["windows_minor_number"] = h.windows_minor_number;
        d["windows_build_number"] = h.windows_build_number;
        d["windows_build_number_after_decimal"] = h.windows_build_number_after_decimal;
        d["service_pack_name"] = to_py_str(h.service_pack_name);
        d["number_of_logical_processors"] = h.number_of_logical_processors;
        d["ram_memory_size"] = h.ram_memory_size;
        return d;
    }

    // Every process record with its raw values (times as FILETIME ticks),
    // by process index; the processes whose index is in `with_modules`
    // also carry "modules": those of their module records that lie whole
    // in the process table. CaptureError when the chosen processes name
    // more module records than the table can hold (records that overlap to
    // share them), which no capture's own processes do.
    py::list process_records(const std::vector<uint32_t>& with_modules) const {
        reader_->check_mapping();
        const PmlReader* pml = reader_->pml();
        if (pml == nullptr) throw std::invalid_argument("the capture is closed");
        SharedStrs strs;
        const std::unordered_set<uint32_t> chosen(with_modules.begin(), with_modules.end());
        int64_t budget = pml->module_capacity();
        const std::vector<const PmlProcessInfo*> procs = by_process_index(reader_->read_process_table());
        py::list result;
        for (const PmlProcessInfo* p : procs) {
            py::dict d;
            d["process_index"] = p->process_index;
            d["process_id"] = p->process_id;
            d["parent_process_id"] = p->parent_process_id;
            d["parent_process_index"] = p->parent_process_index;
            d["authentication_id"] = p->authentication_id;
            d["session_number"] = p->session_number;
            d["start_time"] = p->start_time;
            d["end_time"] = p->end_time;
            d["is_virtualized"] = p->is_virtualized;
            d["is_64bit"] = static_cast<int>(p->is_64bit);
            put_process_texts(d, strs, *p);
            if (chosen.count(p->process_index) != 0) {
                PmlProcessInfo whole = *p;
                whole.module_count = pml->whole_modules(*p);
                budget -= whole.module_count;
                if (budget < 0)
                    throw CaptureDamaged("The process records name more module records than the process table holds.");
                py::list mods;
                for (const PmlModuleInfo& m : pml->process_modules(whole)) mods.append(module_dict(strs, m));
                d["modules"] = mods;
            }
            result.append(std::move(d));
        }
        reader_->check_mapping();
        return result;
    }

    // The host-name table {16 address bytes: name} and the port table
    // {2 * port + 1 for TCP: name}.
    py::tuple host_and_port_names() const {
        reader_->check_mapping();
        const PmlReader* pml = reader_->pml();
        py::dict hosts, ports;
        if (pml != nullptr) {
            for (const auto& [key, name] : pml->hostnames()) hosts[py::bytes(key)] = to_py_str(name);
            for (const auto& [key, name] : pml->ports()) ports[py::int_(key)] = to_py_str(name);
        }
        return py::make_tuple(hosts, ports);
    }

    // The file offset, length and process index of each event's record, as
    // native int64 triples; ValueError for an index outside the capture,
    // CaptureError for a record that does not lie whole in the file.
    py::bytes record_spans(const py::buffer& indices) const {
        reader_->check_mapping();
        const PmlReader* pml = reader_->pml();
        if (pml == nullptr) throw std::invalid_argument("the capture is closed");
        const py::buffer_info info = indices.request();
        if (info.itemsize != 8 || info.ndim != 1) throw std::invalid_argument("indices must be int64");
        const auto* idx = static_cast<const int64_t*>(info.ptr);
        const int64_t n = static_cast<int64_t>(info.size);
        const std::vector<int64_t>& offsets = pml->event_offsets();
        const ByteView file(pml->mmap_data(), pml->mmap_size());
        std::string out(static_cast<size_t>(n) * 24, '\0');
        for (int64_t i = 0; i < n; ++i) {
            const int64_t e = idx[i];
            if (e < 0 || e >= static_cast<int64_t>(offsets.size()))
                throw std::invalid_argument("event index " + std::to_string(e) + " is outside the capture");
            const int64_t off = offsets[static_cast<size_t>(e)];
            const int64_t span[3] = {off, pml->record_extent(off),
                                     static_cast<int64_t>(file.u32_or0(off + EVT_PROCESS_INDEX))};
            if (span[1] == 0)
                throw CaptureDamaged("event " + std::to_string(e) + ": its record does not lie whole in the file");
            std::memcpy(&out[static_cast<size_t>(i) * 24], span, sizeof span);
        }
        reader_->check_mapping();
        return py::bytes(out);
    }

    // The bytes of the records of spans [start, stop) (triples as
    // record_spans gives them) back to back.
    py::bytes read_spans(const py::buffer& spans, int64_t start, int64_t stop) const {
        reader_->check_mapping();
        const PmlReader* pml = reader_->pml();
        if (pml == nullptr) throw std::invalid_argument("the capture is closed");
        const py::buffer_info info = spans.request();
        if (info.itemsize != 8 || info.ndim != 1 || info.size % 3 != 0)
            throw std::invalid_argument("spans must be int64 triples");
        const auto* s = static_cast<const int64_t*>(info.ptr);
        const int64_t n = static_cast<int64_t>(info.size / 3);
        if (start < 0 || stop > n || start > stop) throw std::invalid_argument("span range outside the spans");
        const ByteView file(pml->mmap_data(), pml->mmap_size());
        int64_t total = 0;
        for (int64_t i = start; i < stop; ++i) {
            if (!file.fits(s[3 * i], s[3 * i + 1])) throw CaptureDamaged("a record span lies outside the file");
            total += s[3 * i + 1];
        }
        py::bytes out = py::reinterpret_steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, total));
        if (!out) throw py::error_already_set();
        char* dst = PyBytes_AS_STRING(out.ptr());
        for (int64_t i = start; i < stop; ++i) {
            std::memcpy(dst, file.data() + s[3 * i], static_cast<size_t>(s[3 * i + 1]));
            dst += s[3 * i + 1];
        }
        reader_->check_mapping();  // zeros read from a file that shrank
        return out;
    }

    // What a salvaging open found, as a dict; None after a strict open.
    py::object salvage_report() const {
        const SalvageReport* rep = reader_->salvage_report();
        if (rep == nullptr) return py::none();
        py::dict d;
        d["method"] = rep->method;
        d["events"] = reader_->event_count();
        d["header_events"] = rep->header_events;
        d["file_size"] = rep->file_size;
        d["expected_size"] = rep->expected_size;
        py::list ranges;
        for (const auto& [start, end] : rep->ranges) ranges.append(py::make_tuple(start, end));
        d["ranges"] = ranges;
        d["skipped_bytes"] = rep->skipped_bytes;
        d["dropped_entries"] = rep->dropped_entries;
        d["lost"] = rep->lost;
        d["partial"] = rep->partial;
        return d;
    }

    // Stops the filter scans of this object that are running (each ends with
    // ScanCancelled), waits for them without the interpreter lock, then
    // closes with the lock held, as every other member reads.
    void close() {
        {
            // columnar batches being filled finish first; later ones fail
            py::gil_scoped_release nogil;
            gate_->close_and_wait();
        }
        for (;;) {
            {
                // Scans that other threads start meanwhile are stopped too.
                py::gil_scoped_release nogil;
                std::unique_lock<std::mutex> lock(scans_mutex_);
                while (!active_scans_.empty()) {
                    for (ScanControl* control : active_scans_) control->stop(ScanCancelled::CLOSED);
                    scans_done_.wait_for(lock, SIGNAL_SLICE);
                }
            }
            std::lock_guard<std::mutex> lock(scans_mutex_);
            // A scan starts only with the interpreter lock, which this thread holds.
            if (active_scans_.empty()) {
                reader_->close();
                return;
            }
        }
    }

    // The scan runs on its own thread while this one waits without the
    // interpreter lock, taking it back every SIGNAL_SLICE to let Python see
    // Ctrl-C (the scan is then stopped and KeyboardInterrupt raised) and to
    // keep the time budget.
    // The matching indices as a list, or with `as_array` as an array('q') of
    // 8-byte integers: one copy of the native buffer, no int object per match.
    py::object filter_events(const py::object& filter_tree, int tz_offset_seconds, int num_threads,
                             const py::object& timeout, bool as_array) {
        std::unique_ptr<RawFilterNode> tree;
        if (!filter_tree.is_none()) tree = std::make_unique<RawFilterNode>(parse_filter_tree(filter_tree));
        return indices_object(scan(
                                  [&](const ScanControl* control) {
                                      return reader_->filter_events(tree.get(), tz_offset_seconds, num_threads,
                                                                    control);
                                  },
                                  timeout),
                              as_array);
    }

    // The events a typed filter of the package selects, in one scan, as an
    // array('q'); waits, stops and raises as filter_events does.
    py::object select_events(const py::object& typed, int tz_offset_seconds, int num_threads,
                             const py::object& timeout) {
        const TypedFilter filter = parse_typed_filter(typed);
        return indices_object(scan(
                                  [&](const ScanControl* control) {
                                      return reader_->select_events(filter, tz_offset_seconds, num_threads, control);
                                  },
                                  timeout),
                              true);
    }

    static py::object indices_object(const std::vector<int64_t>& indices, bool as_array) {
        if (as_array) {
            py::object result = py::module_::import("array").attr("array")("q");
            if (!indices.empty())
                result.attr("frombytes")(py::memoryview::from_memory(
                    indices.data(), static_cast<py::ssize_t>(indices.size() * sizeof(int64_t))));
            return result;
        }
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(indices.size()));
        if (list == nullptr) throw py::error_already_set();
        py::list result = py::reinterpret_steal<py::list>(list);
        for (size_t i = 0; i < indices.size(); ++i) {
            PyObject* v = PyLong_FromLongLong(indices[i]);
            if (v == nullptr) throw py::error_already_set();
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
        }
        return result;
    }

    template <typename Run>
    std::vector<int64_t> scan(const Run& run, const py::object& timeout) {
        using Clock = std::chrono::steady_clock;
        bool has_deadline = false;
        Clock::time_point deadline;
        if (!timeout.is_none()) {
            const double seconds = timeout.cast<double>();
            if (!(seconds >= 0)) throw py::value_error("timeout must be a number of seconds, not negative");
            has_deadline = true;
            deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(std::min(seconds, 1e9)));
        }
        ScanControl control;
        std::vector<int64_t> indices;
        std::exception_ptr error;
        bool interrupted = false;
        {
            ScanGuard guard(*this, control);
            std::mutex done_mutex;
            std::condition_variable done_cv;
            bool done = false;
            {
                py::gil_scoped_release nogil;
                std::thread runner([&] {
                    try {
                        indices = run(&control);
                    } catch (...) {
                        error = std::current_exception();
                    }
                    std::lock_guard<std::mutex> lock(done_mutex);
                    done = true;
                    done_cv.notify_all();
                });
                for (;;) {
                    std::unique_lock<std::mutex> lock(done_mutex);
                    if (done_cv.wait_for(lock, SIGNAL_SLICE, [&] { return done; })) break;
                    lock.unlock();
                    if (has_deadline && Clock::now() >= deadline) control.stop(ScanCancelled::TIMED_OUT);
                    if (interrupted) continue;  // stopped; waiting for the threads to leave
                    py::gil_scoped_acquire gil;
                    if (PyErr_CheckSignals() != 0) {
                        interrupted = true;  // the exception stays set for the raise below
                        control.stop(ScanCancelled::INTERRUPTED);
                    }
                }
                runner.join();
            }
        }
        if (interrupted) throw py::error_already_set();
        if (error) std::rethrow_exception(error);
        return indices;
    }

    uint32_t event_count() const { return reader_->event_count(); }

    // {label: count} of the reads that fell back in the last call that read
    // events or tables, labels in the order they were first met.
    py::dict read_fallbacks() const {
        const ReadFallbacks last = reader_->last_read_fallbacks();
        py::dict result;
        for (const auto& [label, count] : last.counts()) result[py::str(label)] = count;
        return result;
    }

    py::dict system_details() const {
        py::dict result;
        for (const auto& kv : reader_->system_details()) result[to_py_str(kv.first)] = to_py_str(kv.second);
        return result;
    }

    py::list processes(int tz_offset_seconds) const {
        py::list result = list_processes(tz_offset_seconds);
        reader_->check_mapping();  // texts are read from the mapping as they are converted
        return result;
    }

    py::list list_processes(int tz_offset_seconds) const {
        reader_->check_mapping();
        SharedStrs strs;
        const ProcessTable& table = reader_->read_process_table();
        const std::vector<const PmlProcessInfo*> procs = by_process_index(table);
        py::list result;
        for (const PmlProcessInfo* p : procs) {
            py::dict d;
            d["process_index"] = p->process_index;
            d["pid"] = p->process_id;
            d["parent_pid"] = p->parent_process_id;
            d["parent_process_index"] = p->parent_process_index;
            d["authentication_id"] = p->authentication_id;
            d["session"] = p->session_number;
            d["start_time"] = to_py_str(pml_fmt::format_timestamp(p->start_time, tz_offset_seconds));
            d["end_time"] = to_py_str(pml_fmt::format_timestamp(p->end_time, tz_offset_seconds));
            d["virtualized"] = p->is_virtualized;
            d["is_64_bit"] = p->is_64bit;
            put_process_texts(d, strs, *p);
            result.append(std::move(d));
        }
        return result;
    }

    py::list process_modules(uint32_t process_index) const {
        std::vector<PmlModuleInfo> modules;
        if (!reader_->process_modules(process_index, modules))
            throw std::out_of_range("process_index " + std::to_string(process_index) + " not found");
        SharedStrs strs;
        py::list result;
        for (const PmlModuleInfo& m : modules) result.append(module_dict(strs, m));
        return result;
    }

    py::list read_events_batch(const py::list& indices, const py::list& select_fields, int tz_offset_seconds) const {
        std::vector<int64_t> idx;
        idx.reserve(indices.size());
        for (const py::handle& h : indices) {
            // plain ints read directly; anything else as pybind11 converts it
            if (PyLong_CheckExact(h.ptr())) {
                int overflow = 0;
                const long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
                if (overflow == 0 && !(v == -1 && PyErr_Occurred())) {
                    idx.push_back(v);
                    continue;
                }
                PyErr_Clear();
            }
            idx.push_back(h.cast<int64_t>());
        }
        std::vector<std::string> fields;
        fields.reserve(select_fields.size());
        for (const py::handle& h : select_fields) fields.push_back(h.cast<std::string>());
        DictSink sink;
        {
            // Tens of thousands of new dicts would run the cyclic collector
            // many times over objects that cannot form cycles; it runs once
            // afterwards. The walk runs no Python code.
            GcPause pause;
            reader_->visit_events(idx, fields, tz_offset_seconds, sink);
        }
        return sink.finish();
    }

    // ---- columnar read (Arrow C stream interface) -------------------------
    // The events and fields of a columnar request, as arrow_stream takes them.
    static pml_columns::ColumnarRequest columnar_request(const py::object& indices, const py::list& fields) {
        pml_columns::ColumnarRequest req;
        if (indices.is_none()) {
            req.all_events = true;
        } else if (PyObject_CheckBuffer(indices.ptr())) {
            const py::buffer_info info = py::reinterpret_borrow<py::buffer>(indices).request();
            if (info.ndim != 1 || info.itemsize != 8 || (info.format != "q" && info.format != "l"))
                throw py::type_error("indices must be a one-dimensional buffer of int64");
            const auto* p = static_cast<const uint8_t*>(info.ptr);
            req.indices.resize(static_cast<size_t>(info.shape[0]));
            for (size_t i = 0; i < req.indices.size(); ++i)  // any stride
                std::memcpy(&req.indices[i], p + static_cast<ptrdiff_t>(i) * info.strides[0], 8);
        } else {
            for (const py::handle& h : indices) req.indices.push_back(h.cast<int64_t>());
        }
        for (const py::handle& h : fields) req.fields.push_back(h.cast<std::string>());
        return req;
    }

    // The selected fields of the given events (None: every event; else a
    // buffer of int64 such as array('q'), or a sequence of ints) as an
    // "arrow_array_stream" PyCapsule: typed record batches of batch_size
    // rows, filled on `threads` threads (0: one per core), in event order;
    // the detail as "Key: value" text when detail_as_text; the mapped pages
    // behind the read given back unless keep_pages.
    py::capsule arrow_stream(const py::object& indices, const py::list& fields, int tz_offset_seconds,
                             const std::string& tz_name, int64_t batch_size, int threads, bool detail_as_text,
                             bool keep_pages) const {
        pml_columns::ColumnarRequest req = columnar_request(indices, fields);
        req.detail_as_text = detail_as_text;
        req.give_back_pages = !keep_pages;
        req.tz_offset_seconds = tz_offset_seconds;
        req.tz_name = tz_name;
        req.batch_size = batch_size;
        req.threads = threads;
        auto stream = std::make_unique<ArrowArrayStream>();
        stream->release = nullptr;
        pml_arrow::export_stream(pml_columns::columnar_read(reader_, gate_, std::move(req)), stream.get());
        // The capsule owns the stream until a consumer moves it out (and
        // leaves its release callback null).
        py::capsule capsule(stream.get(), "arrow_array_stream", [](PyObject* cap) {
            auto* s = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(cap, "arrow_array_stream"));
            if (s == nullptr) {
                PyErr_Clear();
                return;
            }
            if (s->release != nullptr) s->release(s);
            delete s;
        });
        stream.release();
        return capsule;
    }
    // How often each combination of the fields' values occurs among the
    // given events (as arrow_stream takes them), counted on the values'
    // codes on `threads` threads: [(first position, event index, count)] per
    // combination of codes, in order of first appearance. The values are
    // those of the named event; combinations of equal value may repeat.
    py::list count_codes(const py::object& indices, const py::list& fields, int64_t batch_size, int threads) const {
        pml_columns::ColumnarRequest req = columnar_request(indices, fields);
        req.batch_size = batch_size;
        req.threads = threads;
        std::vector<pml_columns::CodeCount> counts;
        {
            py::gil_scoped_release nogil;
            counts = pml_columns::count_by_codes(reader_, gate_, std::move(req));
        }
        py::list out;
        for (const pml_columns::CodeCount& c : counts)
            out.append(py::make_tuple(c.first_position, c.event_index, c.count));
        return out;
    }

    // The rows of a record batch of the columnar read (any object with
    // __arrow_c_array__, such as a pyarrow.RecordBatch) as CSV or as JSON
    // lines: the named columns, in UTF-8 (see pml_text_export.h).
    using RowsWriter = void (*)(const ArrowSchema&, const ArrowArray&, const std::vector<std::string>&,
                                const pml_text_export::TextOptions&, pml_text_export::TextStore&);

    static py::bytes csv_batch(const py::object& batch, const std::vector<std::string>& names, int tz_offset_seconds,
                               bool raw) {
        pml_text_export::TextOptions options;
        options.tz_offset_seconds = tz_offset_seconds;
        options.csv_raw = raw;
        return batch_text(batch, names, options, static_cast<RowsWriter>(pml_text_export::csv_rows));
    }

    static py::bytes jsonl_batch(const py::object& batch, const std::vector<std::string>& names, int tz_offset_seconds,
                                 const std::string& tz_suffix, bool offset_per_event) {
        pml_text_export::TextOptions options;
        options.tz_offset_seconds = tz_offset_seconds;
        options.tz_suffix = tz_suffix;
        options.offset_per_event = offset_per_event;
        return batch_text(batch, names, options, static_cast<RowsWriter>(pml_text_export::jsonl_rows));
    }

    // The Timesketch ("timesketch") or ECS ("ecs") lines of a record batch
    // of the columnar read, in UTF-8 (see pml_siem_export.h): `context` a
    // dict of what the batch does not tell, made by siem.py: "tz_suffix",
    // "offset_per_event", "row_times" ({row: (stamp, zoned, utc, micros)}),
    // "host", "parent_names" ({process_index: name}), "addresses" ({text:
    // address}) and "rules" (the ECS tables, see EcsRules).
    static py::bytes siem_batch(const py::object& batch, const std::string& format, int tz_offset_seconds,
                                const py::dict& context) {
        if (format != "timesketch" && format != "ecs") throw py::value_error("unknown SIEM format '" + format + "'");
        pml_siem_export::SiemContext c;
        c.text.tz_offset_seconds = tz_offset_seconds;
        c.text.tz_suffix = context["tz_suffix"].cast<std::string>();
        c.text.offset_per_event = context["offset_per_event"].cast<bool>();
        for (const auto& [row, texts] :
             context["row_times"].cast<std::unordered_map<int64_t, std::array<std::string, 4>>>())
            c.row_times[row] = {texts[0], texts[1], texts[2], texts[3]};
        c.host = context["host"].cast<std::string>();
        c.parent_names = context["parent_names"].cast<std::unordered_map<int64_t, std::string>>();
        c.addresses = context["addresses"].cast<std::unordered_map<std::string, std::string>>();
        const py::dict rules = context["rules"];
        pml_siem_export::EcsRules& r = c.rules;
        r.category = rules["category"].cast<decltype(r.category)>();
        r.type_by_operation = rules["type_by_operation"].cast<decltype(r.type_by_operation)>();
        r.type_by_prefix = rules["type_by_prefix"].cast<decltype(r.type_by_prefix)>();
        r.type_by_category = rules["type_by_category"].cast<decltype(r.type_by_category)>();
        r.type_by_class = rules["type_by_class"].cast<decltype(r.type_by_class)>();
        r.type_default = rules["type_default"].cast<decltype(r.type_default)>();
        r.transports = rules["transports"].cast<decltype(r.transports)>();
        const bool ecs = format == "ecs";
        return batch_text(batch, [&](const ArrowSchema& schema, const ArrowArray& array, BytesStore& out) {
            if (ecs)
                pml_siem_export::ecs_rows(schema, array, c, out);
            else
                pml_siem_export::timesketch_rows(schema, array, c, out);
        });
    }

    template <typename Write>
    static py::bytes batch_text(const py::object& batch, const std::vector<std::string>& names,
                                const pml_text_export::TextOptions& options, Write write) {
        return batch_text(batch, [&](const ArrowSchema& schema, const ArrowArray& array, BytesStore& out) {
            write(schema, array, names, options, out);
        });
    }

    // write(schema, array, out) of a record batch, without the interpreter lock.
    template <typename Write>
    static py::bytes batch_text(const py::object& batch, Write write) {
        // the capsules own the exported batch and release it when dropped
        const py::tuple capsules = batch.attr("__arrow_c_array__")();
        if (capsules.size() != 2) throw py::type_error("__arrow_c_array__ must give a schema and an array");
        auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsules[0].ptr(), "arrow_schema"));
        auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsules[1].ptr(), "arrow_array"));
        if (schema == nullptr || array == nullptr) throw py::error_already_set();
        if (std::strcmp(schema->format, "+s") != 0) throw py::type_error("a record batch is needed");
        BytesStore out;
        {
            py::gil_scoped_release nogil;
            write(*schema, *array, out);
        }
        return out.take();
    }

    // A writer's text made in memory kept by the thread from call to call
    // (warm, and not cleared before it is written), then copied into a
    // Python bytes object; more than SCRATCH_KEPT bytes are let go after.
    class BytesStore : public pml_text_export::TextStore {
    public:
        static constexpr size_t SCRATCH_KEPT = size_t{16} << 20;
        BytesStore() = default;
        BytesStore(const BytesStore&) = delete;
        BytesStore& operator=(const BytesStore&) = delete;
        ~BytesStore() override {
            if (scratch().size > SCRATCH_KEPT) scratch() = Scratch();
        }
        char* grow(size_t used, size_t need, size_t& size) override {
            Scratch& s = scratch();
            if (need > s.size) {
                Scratch bigger{std::unique_ptr<char[]>(new char[need]), need};
                if (used != 0) std::memcpy(bigger.data.get(), s.data.get(), used);
                s = std::move(bigger);
            }
            size = s.size;
            return s.data.get();
        }
        void done(size_t used) override { used_ = used; }
        py::bytes take() const {
            const Scratch& s = scratch();
            return s.data == nullptr ? py::bytes() : py::bytes(s.data.get(), used_);
        }

    private:
        struct Scratch {
            std::unique_ptr<char[]> data;
            size_t size = 0;
        };
        static Scratch& scratch() {
            static thread_local Scratch s;
            return s;
        }
        size_t used_ = 0;
    };

    // The texts the event dicts give for typed column values: `kind` is
    // "timestamp" (int64 nanoseconds since 1970, UTC), "timestamp_offset"
    // (the same followed by the offset at that instant, "+02:00"), "duration" (int64
    // nanoseconds) or "authentication_id" (uint64); `values` a buffer of
    // 8-byte integers. Time stamps are shown shifted by tz_offset_seconds.
    py::list format_values(const std::string& kind, const py::buffer& values, int tz_offset_seconds) const {
        const py::buffer_info info = values.request();
        if (info.ndim != 1 || info.itemsize != 8)
            throw py::type_error("values must be a one-dimensional buffer of 8-byte integers");
        const auto* p = static_cast<const uint8_t*>(info.ptr);
        const int64_t n = info.shape[0];
        const int64_t stride = info.strides[0];
        enum { TS, TS_OFFSET, DUR, AUTH } k;
        if (kind == "timestamp")
            k = TS;
        else if (kind == "timestamp_offset")
            k = TS_OFFSET;
        else if (kind == "duration")
            k = DUR;
        else if (kind == "authentication_id")
            k = AUTH;
        else
            throw py::value_error("unknown kind of value '" + kind + "'");
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
        if (list == nullptr) throw py::error_already_set();
        py::list result = py::reinterpret_steal<py::list>(list);
        char text[pml_fmt::TIMESTAMP_TEXT_MAX];
        for (int64_t i = 0; i < n; ++i) {
            int64_t v;
            std::memcpy(&v, p + i * stride, 8);
            size_t len = 0;
            switch (k) {
                case TS:
                case TS_OFFSET:
                    // whole ticks since 1601 (the values are multiples of 100 ns)
                    len = pml_fmt::write_timestamp(text, static_cast<uint64_t>(v / 100 + pml_fmt::EPOCH_AS_FILETIME),
                                                   tz_offset_seconds);
                    // dates (not the tick counts of stamps at or before 1970)
                    // take the offset in force at their instant
                    if (k == TS_OFFSET && v > 0) {
                        const int64_t secs = v / 1000000000;
                        len += pml_fmt::write_utc_offset(text + len, pml_zone::offset_at(tz_offset_seconds, secs));
                    }
                    break;
                // the column already holds no duration where the event's
                // result says there is none
                case DUR: len = pml_fmt::write_duration(text, static_cast<uint64_t>(v / 100)); break;
                case AUTH: len = pml_fmt::write_auth_id(text, static_cast<uint64_t>(v)); break;
            }
            PyObject* s = PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(len));
            if (s == nullptr) throw py::error_already_set();
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), s);
        }
        return result;
    }
    // ---- end of the columnar read -----------------------------------------

private:
    static constexpr std::chrono::milliseconds SIGNAL_SLICE{50};

    // Lists a running scan from before the interpreter lock is released
    // until after the scan has ended, however it ends.
    struct ScanGuard {
        PyVantrelReader& owner;
        ScanControl* control;
        ScanGuard(PyVantrelReader& o, ScanControl& c) : owner(o), control(&c) {
            std::lock_guard<std::mutex> lock(owner.scans_mutex_);
            owner.active_scans_.push_back(control);
        }
        ~ScanGuard() {
            {
                std::lock_guard<std::mutex> lock(owner.scans_mutex_);
                auto& v = owner.active_scans_;
                v.erase(std::find(v.begin(), v.end(), control));
            }
            owner.scans_done_.notify_all();
        }
        ScanGuard(const ScanGuard&) = delete;
        ScanGuard& operator=(const ScanGuard&) = delete;
    };

    // Python objects kept by key for one call, one per slot of a
    // direct-mapped table: a slot holds the object last made for a key that
    // maps to it.
    template <typename Key>
    class ObjectCache {
    public:
        struct Slot {
            Key key{};
            PyObject* obj = nullptr;  // owned
        };
        explicit ObjectCache(size_t bits) : shift_(64 - bits), slots_(size_t{1} << bits) {}
        ~ObjectCache() {
            for (Slot& s : slots_) Py_XDECREF(s.obj);
        }
        ObjectCache(const ObjectCache&) = delete;
        ObjectCache& operator=(const ObjectCache&) = delete;

        // The object kept for key, made by make() (a new reference, or
        // null with a Python error set) when the slot holds another key.
        template <typename Make>
        PyObject* get(const Key& key, uint64_t hash, Make make) {
            Slot& s = slots_[(hash * 0x9E3779B97F4A7C15ULL) >> shift_];
            if (s.obj == nullptr || !(s.key == key)) {
                PyObject* obj = make();
                if (obj == nullptr) throw py::error_already_set();
                Py_XDECREF(s.obj);
                s.obj = obj;
                s.key = key;
            }
            return s.obj;
        }

    private:
        unsigned shift_;
        std::vector<Slot> slots_;
    };

    // Builds one dict per event. Each event's dict starts as a copy of the
    // last dict made for an event of the same process, or else of the dict
    // before it (the first, of a dict with every key and None): copying
    // clones the key table in one go, keeps the key order and never grows
    // the table, and a value that is the very object the dict already holds
    // (the process's texts and numbers, a name that repeats) is not set
    // again. Keys are interned strs made once per call; names from the
    // tables are shared by where they are stored, process texts by process
    // index, integers by value. The detail is decoded straight
    // into a dict of its own.
    struct DictSink {
        py::list result;
        Py_ssize_t filled = 0;
        struct Field {
            py::object key;
            bool repeated = false;  // a field named twice writes once, through its last spec
        };
        std::vector<Field> fields;
        // The last dict of a process, by process index in a direct-mapped
        // table, and the objects it holds by field (borrowed: the dict, kept
        // in `result`, holds them), BASE_SLOTS rows of one per field.
        struct Base {
            uint32_t process_index = 0;
            PyObject* dict = nullptr;  // borrowed from `result`
        };
        static constexpr uint32_t BASE_SLOTS = 256;
        std::vector<Base> bases{BASE_SLOTS};
        std::vector<PyObject*> base_held;
        std::vector<PyObject*> shape_held;  // every field None
        // The objects the dict being built holds (its base's row), and those
        // of the dict before it.
        PyObject** held = nullptr;
        PyObject** previous_held = nullptr;
        uint32_t process_index = 0;
        py::object event_index_key;
        PyDetailSink detail_sink;
        py::object empty_str = py::str("");
        py::dict shape;
        PyObject* previous = nullptr;  // borrowed: `shape`, then the last dict in `result`
        py::object current;

        struct TextKey {
            const char* data = nullptr;
            size_t size = 0;
            bool operator==(const TextKey& o) const { return data == o.data && size == o.size; }
        };
        ObjectCache<TextKey> names{9};
        ObjectCache<uint64_t> process_texts{10};
        ObjectCache<int64_t> ints{10};

        static py::object interned(const std::string& name) {
            PyObject* s = PyUnicode_InternFromString(name.c_str());
            if (s == nullptr) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(s);
        }

        void begin(size_t n_events, const std::vector<VantrelReader::FieldSpec>& specs) {
            PyObject* list = PyList_New(static_cast<Py_ssize_t>(n_events));
            if (list == nullptr) throw py::error_already_set();
            result = py::reinterpret_steal<py::list>(list);
            event_index_key = interned("event_index");
            if (PyDict_SetItem(shape.ptr(), event_index_key.ptr(), Py_None) != 0) throw py::error_already_set();
            fields.resize(specs.size());
            shape_held.assign(specs.size(), Py_None);
            base_held.assign(specs.size() * BASE_SLOTS, Py_None);
            previous_held = shape_held.data();
            for (size_t k = 0; k < specs.size(); ++k) {
                Field& f = fields[k];
                f.key = interned(specs[k].name);
                for (size_t later = k + 1; later < specs.size(); ++later)
                    if (specs[later].name == specs[k].name) f.repeated = true;
                // event_index is set first by every event; a field that
                // writes no value (none does today) must not appear either.
                if (specs[k].field_id != pml_pre::FID_EVENT_INDEX &&
                    PyDict_SetItem(shape.ptr(), f.key.ptr(), Py_None) != 0)
                    throw py::error_already_set();
            }
            previous = shape.ptr();
        }
        // obj: a borrowed reference.
        void put(size_t spec, PyObject* obj) {
            const Field& f = fields[spec];
            if (obj == held[spec] || f.repeated) return;
            if (PyDict_SetItem(current.ptr(), f.key.ptr(), obj) != 0) throw py::error_already_set();
            held[spec] = obj;
        }
        // obj: a new reference (or null with a Python error set), given to the dict.
        void set(size_t spec, PyObject* obj) {
            if (obj == nullptr) throw py::error_already_set();
            const py::object owned = py::reinterpret_steal<py::object>(obj);
            const Field& f = fields[spec];
            if (f.repeated) return;
            if (PyDict_SetItem(current.ptr(), f.key.ptr(), obj) != 0) throw py::error_already_set();
            held[spec] = obj;
        }
        void begin_event(int64_t index, uint32_t event_process_index) {
            process_index = event_process_index;
            const uint32_t slot = process_index % BASE_SLOTS;
            const Base& base = bases[slot];
            PyObject* from = base.dict;
            held = base_held.data() + static_cast<size_t>(slot) * fields.size();
            if (base.dict == nullptr || base.process_index != process_index) {
                // another process's (or no) dict here: start from the one before
                from = previous;
                if (held != previous_held) std::copy(previous_held, previous_held + fields.size(), held);
            }
            current = py::reinterpret_steal<py::object>(PyDict_Copy(from));
            if (!current) throw py::error_already_set();
            PyObject* v = PyLong_FromLongLong(index);
            if (v == nullptr) throw py::error_already_set();
            const int rc = PyDict_SetItem(current.ptr(), event_index_key.ptr(), v);
            Py_DECREF(v);
            if (rc != 0) throw py::error_already_set();
        }
        void value(size_t spec, std::string_view v) {
            if (v.empty()) return put(spec, empty_str.ptr());
            set(spec, to_py_str(v).release().ptr());
        }
        void detail(size_t spec, const DetailEvent& event) {
            detail_sink.dict = py::dict();
            decode_detail(event, detail_sink);
            set(spec, detail_sink.dict.release().ptr());
        }
        void value_ascii(size_t spec, std::string_view v) {
            if (v.empty()) return put(spec, empty_str.ptr());
            PyObject* obj = PyUnicode_New(static_cast<Py_ssize_t>(v.size()), 127);
            if (obj != nullptr) std::memcpy(PyUnicode_1BYTE_DATA(obj), v.data(), v.size());
            set(spec, obj);
        }
        void stable(size_t spec, std::string_view v) {
            if (v.empty()) return put(spec, empty_str.ptr());
            const TextKey key{v.data(), v.size()};
            put(spec, names.get(key, reinterpret_cast<uintptr_t>(v.data()) ^ v.size(),
                                [&] { return to_py_str(v).release().ptr(); }));
        }
        void process_text(size_t spec, uint32_t process_index, const PmlText& text) {
            const uint64_t key = (static_cast<uint64_t>(process_index) << 16) | (spec & 0xFFFF);
            if (spec > 0xFFFF) return set(spec, to_py_str(text.view()).release().ptr());
            put(spec, process_texts.get(key, key, [&] { return to_py_str(text.view()).release().ptr(); }));
        }
        void value(size_t spec, int64_t v) {
            put(spec, ints.get(v, static_cast<uint64_t>(v), [v] { return PyLong_FromLongLong(v); }));
        }
        void value(size_t spec, bool v) { put(spec, v ? Py_True : Py_False); }
        void value(size_t spec, const std::vector<uint64_t>& v) {
            py::list l(v.size());
            for (size_t k = 0; k < v.size(); ++k) l[k] = py::int_(v[k]);
            set(spec, l.release().ptr());
        }
        void end_event() {
            PyObject* d = current.release().ptr();
            PyList_SET_ITEM(result.ptr(), filled++, d);  // takes the reference
            previous = d;
            previous_held = held;
            Base& base = bases[process_index % BASE_SLOTS];
            base.process_index = process_index;
            base.dict = d;
        }

        py::list finish() { return result; }
    };

    std::shared_ptr<VantrelReader> reader_;
    std::shared_ptr<pml_columns::ReadGate> gate_ = std::make_shared<pml_columns::ReadGate>();
    std::mutex scans_mutex_;
    std::condition_variable scans_done_;
    std::vector<ScanControl*> active_scans_;
};

}  // namespace

namespace {

// The package's error classes (vantrel_reader.errors), looked up once when
// the module is imported and kept to the end of the process.
struct ErrorTypes {
    py::object capture, filter, pattern, cancelled, timeout, open_error;
};

ErrorTypes* g_errors = nullptr;

void set_error(const py::object& type, const char* message) { PyErr_SetObject(type.ptr(), to_py_str(message).ptr()); }

void translate_errors(std::exception_ptr p) {
    try {
        if (p) std::rethrow_exception(p);
    } catch (const CaptureOpenFailed& e) {
        const py::object exc = g_errors->open_error(to_py_str(e.what()), e.error_number);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    } catch (const CaptureDamaged& e) {
        set_error(g_errors->capture, e.what());
    } catch (const PatternFailed& e) {
        set_error(g_errors->pattern, e.what());
    } catch (const FilterInvalid& e) {
        set_error(g_errors->filter, e.what());
    } catch (const ScanCancelled& e) {
        set_error(e.reason == ScanCancelled::TIMED_OUT ? g_errors->timeout : g_errors->cancelled, e.what());
    }
}

}  // namespace

PYBIND11_MODULE(_pml_core, m) {
    const py::module_ errors = py::module_::import("vantrel_reader.errors");
    g_errors = new ErrorTypes{errors.attr("CaptureError"),  errors.attr("FilterError"), errors.attr("PatternError"),
                              errors.attr("ScanCancelled"), errors.attr("ScanTimeout"), errors.attr("open_error")};
    py::register_exception_translator(translate_errors);
    m.def(
        "field_schema",
        [] {
            py::list out;
            for (const pml_pre::FieldInfo& f : pml_pre::field_schema()) {
                py::dict d;
                d["name"] = f.name;
                d["id"] = f.meta.field_id;
                d["value_kind"] = pml_pre::value_kind_name(f.kind);
                d["title"] = f.title;
                d["filterable"] = f.meta.filterable;
                d["comparison"] = f.meta.allows_comparison;
                d["regex"] = f.meta.allows_regex;
                out.append(std::move(d));
            }
            return out;
        },
        "The public fields in output order: name, id, value_kind (text, dict_text, timestamp, duration, "
        "u32, u64, i64, bool, opt_bool, addr_list), title, filterable, and whether comparisons and "
        "regex apply.");
    m.def(
        "name_tables",
        [] {
            // keyed (high, low) as the tables are: (class, operation) for operations
            // and categories, (operation, sub-operation) for sub-operations
            const auto pairs = [](const NameLut& lut) {
                py::dict d;
                for (const auto& [key, name] : lut) d[py::make_tuple(key >> 16, key & 0xFFFFu)] = name;
                return d;
            };
            py::dict results;
            for (const auto& [code, name] : build_error_lut()) results[py::int_(code)] = name;
            py::dict classes;
            for (uint32_t c = 0; c <= EC_NETWORK; ++c) classes[py::int_(c)] = pml_fmt::format_event_class(c);
            py::dict out;
            out["event_classes"] = classes;
            out["operations"] = pairs(build_operation_lut());
            out["sub_operations"] = pairs(build_sub_operation_lut());
            out["results"] = results;
            out["categories"] = pairs(build_category_lut());
            return out;
        },
        "The reader's fixed name tables: event_classes {class: name}, operations {(class, operation): "
        "name}, sub_operations {(operation, sub-operation): name}, results {code: name}, categories "
        "{(class, operation): category}.");
    m.def("register_zone", &pml_zone::register_zone, py::arg("transitions"),
          "The code of a named time zone, to pass where a time-zone offset in seconds goes: transitions "
          "are (first UTC second since 1970, offset in seconds east of UTC) in order of time, the first "
          "offset also holding before its instant. The same table gives the same code.");
    m.def(
        "truncation_estimate",
        [](const std::string& file_path) {
            const auto [size, expected] = PmlReader::truncation_estimate(file_path);
            return py::make_tuple(size, expected);
        },
        py::arg("file_path"),
        "(file size, expected size) of a capture whose header is whole: the expected size is the least "
        "the header's offsets call for when that is more than the file holds (the file was most likely "
        "cut short), else 0.");
    m.doc() =
        "Vantrel reader core: the native PML capture reader, bound for Python.\n"
        "Provides PML file reading, filtering, and formatted event output.\n";
    py::class_<PyVantrelReader>(m, "VantrelReaderCore")
        .def(py::init<const std::string&, bool>(), py::arg("file_path"), py::arg("salvage") = false)
        .def("close", &PyVantrelReader::close)
        .def("salvage_report", &PyVantrelReader::salvage_report)
        .def("header_fields", &PyVantrelReader::header_fields)
        .def("process_records", &PyVantrelReader::process_records, py::arg("with_modules") = std::vector<uint32_t>())
        .def("host_and_port_names", &PyVantrelReader::host_and_port_names)
        .def("record_spans", &PyVantrelReader::record_spans, py::arg("indices"))
        .def("read_spans", &PyVantrelReader::read_spans, py::arg("spans"), py::arg("start"), py::arg("stop"))
        .def("system_details", &PyVantrelReader::system_details)
        .def("processes", &PyVantrelReader::processes, py::arg("tz_offset_seconds"))
        .def("process_modules", &PyVantrelReader::process_modules, py::arg("process_index"))
        .def_property_readonly("event_count", &PyVantrelReader::event_count)
        .def("read_fallbacks", &PyVantrelReader::read_fallbacks)
        .def("filter_events", &PyVantrelReader::filter_events, py::arg("filter_tree"), py::arg("tz_offset_seconds"),
             py::arg("num_threads") = 0, py::arg("timeout") = py::none(), py::arg("as_array") = false)
        .def("select_events", &PyVantrelReader::select_events, py::arg("typed_filter"), py::arg("tz_offset_seconds"),
             py::arg("num_threads") = 0, py::arg("timeout") = py::none())
        .def("read_events_batch", &PyVantrelReader::read_events_batch, py::arg("indices"), py::arg("select_fields"),
             py::arg("tz_offset_seconds"))
        .def("format_values", &PyVantrelReader::format_values, py::arg("kind"), py::arg("values"),
             py::arg("tz_offset_seconds"))
        .def("arrow_stream", &PyVantrelReader::arrow_stream, py::arg("indices"), py::arg("fields"),
             py::arg("tz_offset_seconds"), py::arg("tz_name") = "UTC", py::arg("batch_size") = 65536,
             py::arg("threads") = 1, py::arg("detail_as_text") = false, py::arg("keep_pages") = false)
        .def_static("csv_batch", &PyVantrelReader::csv_batch, py::arg("batch"), py::arg("names"),
                    py::arg("tz_offset_seconds"), py::arg("raw") = false)
        .def_static("jsonl_batch", &PyVantrelReader::jsonl_batch, py::arg("batch"), py::arg("names"),
                    py::arg("tz_offset_seconds"), py::arg("tz_suffix"), py::arg("offset_per_event") = false)
        .def_static("siem_batch", &PyVantrelReader::siem_batch, py::arg("batch"), py::arg("format"),
                    py::arg("tz_offset_seconds"), py::arg("context"))
        .def("count_codes", &PyVantrelReader::count_codes, py::arg("indices"), py::arg("fields"),
             py::arg("batch_size") = 65536, py::arg("threads") = 1)
        .def_static("code_countable", &pml_columns::code_countable, py::arg("field"),
                    "Whether count_codes counts this field.");
}
