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

private:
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
        .def_property_readonly("event_count", &PyVantrelReader::event_count);
}
