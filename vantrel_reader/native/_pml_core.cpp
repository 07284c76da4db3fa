// The Python module: VantrelReaderCore over one VantrelReader.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <string>
#include <vector>

#include "pml_format.h"
#include "pml_utils.h"
#include "vantrel_reader.h"

namespace py = pybind11;

namespace {

// A Python str from text that may hold lone surrogates or stray bytes; never
// fails on content.
py::str to_py_str(std::string_view s) {
    bool ascii = true;
    for (unsigned char c : s) {
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    }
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

// Parses the flat JSON objects that the detail decoders write ({"key":
// "text", "key": 123, ...}) into a dict, giving exactly what json.loads gives
// for them. Returns null (with no Python error set) for anything else, which
// then goes to json.loads.
PyObject* parse_flat_json(std::string_view text) {
    size_t i = 0;
    const size_t n = text.size();
    std::string buf;
    auto skip_ws = [&] {
        while (i < n && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == '\r')) ++i;
    };
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // A JSON string at text[i] (the opening quote) as a Python str. Escapes
    // are plain ASCII, so the raw runs between them decode on their own.
    auto read_string = [&]() -> PyObject* {
        ++i;
        std::u32string out;
        size_t run = i;
        auto flush = [&](size_t end) {
            if (end > run) {
                const std::u32string part = decode_utf8_lossless(text.substr(run, end - run));
                out += part;
            }
        };
        while (i < n) {
            const char c = text[i];
            if (c == '"') {
                flush(i);
                ++i;
                return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(),
                                                 static_cast<Py_ssize_t>(out.size()));
            }
            if (static_cast<unsigned char>(c) < 0x20) return nullptr;  // json.loads refuses these
            if (c != '\\') {
                ++i;
                continue;
            }
            flush(i);
            if (i + 1 >= n) return nullptr;
            const char e = text[i + 1];
            char32_t cp;
            switch (e) {
                case '"': cp = '"'; break;
                case '\\': cp = '\\'; break;
                case '/': cp = '/'; break;
                case 'b': cp = '\b'; break;
                case 'f': cp = '\f'; break;
                case 'n': cp = '\n'; break;
                case 'r': cp = '\r'; break;
                case 't': cp = '\t'; break;
                case 'u': {
                    if (i + 6 > n) return nullptr;
                    int v = 0;
                    for (size_t k = i + 2; k < i + 6; ++k) {
                        const int h = hex(text[k]);
                        if (h < 0) return nullptr;
                        v = v * 16 + h;
                    }
                    // surrogate pairs written as two escapes are left to json.loads
                    if (v >= 0xD800 && v <= 0xDFFF) return nullptr;
                    cp = static_cast<char32_t>(v);
                    i += 4;
                    break;
                }
                default: return nullptr;
            }
            out.push_back(cp);
            i += 2;
            run = i;
        }
        return nullptr;
    };
    if (n < 2 || text[0] != '{') return nullptr;
    i = 1;
    py::dict dict;
    skip_ws();
    if (i < n && text[i] == '}') return ++i == n ? dict.release().ptr() : nullptr;
    while (i < n) {
        skip_ws();
        if (i >= n || text[i] != '"') return nullptr;
        PyObject* key = read_string();
        if (key == nullptr) {
            PyErr_Clear();
            return nullptr;
        }
        py::object key_obj = py::reinterpret_steal<py::object>(key);
        skip_ws();
        if (i >= n || text[i] != ':') return nullptr;
        ++i;
        skip_ws();
        if (i >= n) return nullptr;
        py::object value;
        if (text[i] == '"') {
            PyObject* v = read_string();
            if (v == nullptr) {
                PyErr_Clear();
                return nullptr;
            }
            value = py::reinterpret_steal<py::object>(v);
        } else if (text[i] >= '0' && text[i] <= '9') {
            const size_t start = i;
            while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
            if (i < n && (text[i] == '.' || text[i] == 'e' || text[i] == 'E')) return nullptr;
            if (text[start] == '0' && i - start > 1) return nullptr;  // json.loads refuses 01
            if (i - start > 19) return nullptr;
            value = py::reinterpret_steal<py::object>(
                PyLong_FromUnsignedLongLong(std::stoull(std::string(text.substr(start, i - start)))));
        } else {
            return nullptr;
        }
        if (PyDict_SetItem(dict.ptr(), key_obj.ptr(), value.ptr()) != 0) throw py::error_already_set();
        skip_ws();
        if (i >= n) return nullptr;
        if (text[i] == ',') {
            ++i;
            continue;
        }
        if (text[i] == '}') return ++i == n ? dict.release().ptr() : nullptr;
        return nullptr;
    }
    return nullptr;
}

class PyVantrelReader {
public:
    explicit PyVantrelReader(const std::string& file_path)
        : reader_(std::make_unique<VantrelReader>(file_path)) {}

    void close() { reader_->close(); }

    uint32_t event_count() const { return reader_->event_count(); }

    py::dict system_details() const {
        py::dict result;
        for (const auto& kv : reader_->system_details()) result[to_py_str(kv.first)] = to_py_str(kv.second);
        return result;
    }

    py::list processes(int tz_offset_seconds) const {
        const ProcessTable& table = reader_->process_table();
        std::vector<const PmlProcessInfo*> procs;
        procs.reserve(table.size());
        for (const auto& kv : table) procs.push_back(&kv.second);
        std::sort(procs.begin(), procs.end(), [](const PmlProcessInfo* a, const PmlProcessInfo* b) {
            return a->process_index < b->process_index;
        });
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
            d["integrity"] = to_py_str(p->integrity);
            d["user"] = to_py_str(p->user);
            d["process_name"] = to_py_str(p->process_name);
            d["image_path"] = to_py_str(p->image_path);
            d["command_line"] = to_py_str(p->command_line);
            d["company"] = to_py_str(p->company);
            d["version"] = to_py_str(p->version);
            d["description"] = to_py_str(p->description);
            result.append(std::move(d));
        }
        return result;
    }

    py::list process_modules(uint32_t process_index) const {
        std::vector<PmlModuleInfo> modules;
        if (!reader_->process_modules(process_index, modules))
            throw std::out_of_range("process_index " + std::to_string(process_index) + " not found");
        py::list result;
        for (const PmlModuleInfo& m : modules) {
            py::dict d;
            d["base_address"] = m.base_address;
            d["size"] = m.size;
            d["path"] = to_py_str(m.path);
            d["version"] = to_py_str(m.version);
            d["company"] = to_py_str(m.company);
            d["description"] = to_py_str(m.description);
            d["timestamp"] = m.timestamp;
            result.append(std::move(d));
        }
        return result;
    }

    py::list read_events_batch(const py::list& indices, const py::list& select_fields, int tz_offset_seconds) const {
        std::vector<int64_t> idx;
        idx.reserve(indices.size());
        for (const py::handle& h : indices) idx.push_back(h.cast<int64_t>());
        std::vector<std::string> fields;
        fields.reserve(select_fields.size());
        for (const py::handle& h : select_fields) fields.push_back(h.cast<std::string>());
        DictSink sink;
        sink.result = py::list(0);
        reader_->visit_events(idx, fields, tz_offset_seconds, sink);
        sink.loads = py::module_::import("json").attr("loads");
        return sink.finish();
    }

private:
    // Builds one dict per event; keys are created once per call, and texts
    // that stay in place for the whole call (names from the tables and the
    // process table) are converted once and shared. A "detail" text that
    // looks like an object is parsed: flat objects of strings and integers as
    // the decoders write them are read here, anything else goes through
    // json.loads, and stays text when that fails. json.loads is looked up
    // after the native read, once per call.
    struct DictSink {
        py::list result;
        std::vector<py::str> keys;
        std::vector<bool> is_detail;
        py::str event_index_key = py::str("event_index");
        std::unordered_map<const char*, py::object> stable_cache;
        py::object empty_str = py::str("");
        py::object loads;
        std::vector<std::pair<py::dict, size_t>> pending_details;
        std::vector<std::string> pending_texts;
        py::dict current;

        void begin(size_t, const std::vector<VantrelReader::FieldSpec>& specs) {
            for (const auto& spec : specs) {
                keys.push_back(to_py_str(spec.name));
                is_detail.push_back(spec.name == "detail");
            }
        }
        void set(size_t spec, PyObject* obj) {
            if (obj == nullptr) throw py::error_already_set();
            const int rc = PyDict_SetItem(current.ptr(), keys[spec].ptr(), obj);
            Py_DECREF(obj);
            if (rc != 0) throw py::error_already_set();
        }
        void begin_event(int64_t index) {
            current = py::reinterpret_steal<py::dict>(PyDict_New());
            if (!current) throw py::error_already_set();
            PyObject* v = PyLong_FromLongLong(index);
            if (v == nullptr) throw py::error_already_set();
            const int rc = PyDict_SetItem(current.ptr(), event_index_key.ptr(), v);
            Py_DECREF(v);
            if (rc != 0) throw py::error_already_set();
        }
        void value(size_t spec, std::string_view v) {
            if (is_detail[spec] && !v.empty() && v.front() == '{' && v.back() == '}') {
                PyObject* parsed = parse_flat_json(v);
                if (parsed != nullptr) return set(spec, parsed);
                pending_details.emplace_back(current, spec);
            }
            set(spec, to_py_str(v).release().ptr());
        }
        void stable(size_t spec, std::string_view v) {
            if (v.empty()) return set(spec, empty_str.inc_ref().ptr());
            auto it = stable_cache.find(v.data());
            if (it == stable_cache.end()) it = stable_cache.emplace(v.data(), to_py_str(v)).first;
            set(spec, it->second.inc_ref().ptr());
        }
        void value(size_t spec, int64_t v) { set(spec, PyLong_FromLongLong(v)); }
        void value(size_t spec, bool v) { set(spec, py::bool_(v).release().ptr()); }
        void value(size_t spec, const std::vector<uint64_t>& v) {
            py::list l(v.size());
            for (size_t k = 0; k < v.size(); ++k) l[k] = py::int_(v[k]);
            set(spec, l.release().ptr());
        }
        void end_event() {
            if (PyList_Append(result.ptr(), current.ptr()) != 0) throw py::error_already_set();
        }

        py::list finish() {
            if (!loads) loads = py::module_::import("json").attr("loads");
            for (auto& [dict, spec] : pending_details) {
                const py::object text = dict[keys[spec]];
                if (!py::isinstance<py::str>(text)) continue;
                try {
                    dict[keys[spec]] = loads(text);
                } catch (py::error_already_set&) {
                    // not valid JSON: the text stays
                }
            }
            return result;
        }
    };

    std::unique_ptr<VantrelReader> reader_;
};

}  // namespace

PYBIND11_MODULE(_pml_core, m) {
    m.doc() =
        "Vantrel reader core: the native PML capture reader, bound for Python.\n"
        "Provides PML file reading, filtering, and formatted event output.\n";
    py::class_<PyVantrelReader>(m, "VantrelReaderCore")
        .def(py::init<const std::string&>(), py::arg("file_path"))
        .def("close", &PyVantrelReader::close)
        .def("system_details", &PyVantrelReader::system_details)
        .def("processes", &PyVantrelReader::processes, py::arg("tz_offset_seconds"))
        .def("process_modules", &PyVantrelReader::process_modules, py::arg("process_index"))
        .def_property_readonly("event_count", &PyVantrelReader::event_count)
        .def("read_events_batch", &PyVantrelReader::read_events_batch, py::arg("indices"), py::arg("select_fields"),
             py::arg("tz_offset_seconds"));
}
