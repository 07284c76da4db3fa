// The Python module: VantrelReaderCore over one VantrelReader.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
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
        obj = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    } else {
        const std::u32string cps = decode_utf8_lossless(s);
        obj = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, cps.data(), static_cast<Py_ssize_t>(cps.size()));
    }
    if (obj == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(obj);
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
        reader_->visit_events(idx, fields, tz_offset_seconds, sink);
        sink.loads = py::module_::import("json").attr("loads");
        return sink.finish();
    }

private:
    // Builds one dict per event; keys are created once per call. A "detail"
    // text that looks like an object goes through json.loads, and stays text
    // when that fails. json.loads is looked up after the native read, once
    // per call; details are parsed in finish().
    struct DictSink {
        py::list result;
        std::vector<py::str> keys;
        std::vector<bool> is_detail;
        py::str event_index_key = py::str("event_index");
        py::object loads;
        std::vector<std::pair<py::dict, size_t>> pending_details;
        py::dict current;

        void begin(size_t n_events, const std::vector<VantrelReader::FieldSpec>& specs) {
            result = py::list(0);
            (void)n_events;
            for (const auto& spec : specs) {
                keys.push_back(to_py_str(spec.name));
                is_detail.push_back(spec.name == "detail");
            }
        }
        void begin_event(int64_t index) {
            current = py::dict();
            current[event_index_key] = py::int_(index);
        }
        void value(size_t spec, std::string_view v) {
            current[keys[spec]] = to_py_str(v);
            if (is_detail[spec] && !v.empty() && v.front() == '{' && v.back() == '}')
                pending_details.emplace_back(current, spec);
        }
        void value(size_t spec, int64_t v) { current[keys[spec]] = py::int_(v); }
        void value(size_t spec, bool v) { current[keys[spec]] = py::bool_(v); }
        void value(size_t spec, const std::vector<uint64_t>& v) {
            py::list l(v.size());
            for (size_t k = 0; k < v.size(); ++k) l[k] = py::int_(v[k]);
            current[keys[spec]] = std::move(l);
        }
        void end_event() { result.append(std::move(current)); }

        py::list finish() {
            if (!loads) loads = py::module_::import("json").attr("loads");
            for (auto& [dict, spec] : pending_details) {
                const py::object text = dict[keys[spec]];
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
