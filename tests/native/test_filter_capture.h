// A small capture writer for the filter tests: processes, events with
// detail bytes, and the layout a reader expects (header, records, offset
// index, process table, strings table, empty host and port tables).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "vantrel_reader.h"

namespace filter_test {

using Bytes = std::vector<uint8_t>;

inline void put(Bytes& b, size_t at, uint64_t v, int width) {
    if (b.size() < at + width) b.resize(at + width);
    for (int i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void append(Bytes& b, uint64_t v, int width) { put(b, b.size(), v, width); }

inline Bytes utf16(const std::string& ascii) {
    Bytes out;
    for (unsigned char c : ascii) {
        out.push_back(c);
        out.push_back(0);
    }
    return out;
}

// File-system detail: sub-operation byte, the fixed block up to the path
// descriptor at 5p + 24, the UTF-16 path, then `tail`.
inline Bytes fs_detail(const std::string& path, int p = 8, uint8_t sub_op = 0, const Bytes& tail = {}) {
    Bytes d(static_cast<size_t>(5 * p + 24), 0);
    d[0] = sub_op;
    append(d, path.size(), 2);
    append(d, 0, 2);
    const Bytes body = utf16(path);
    d.insert(d.end(), body.begin(), body.end());
    d.insert(d.end(), tail.begin(), tail.end());
    return d;
}

// Registry detail with a one-byte-per-character key path (RegOpenKey: 6
// bytes between the descriptor and the body).
inline Bytes reg_open_detail(const std::string& path) {
    Bytes d;
    append(d, 0x8000 | path.size(), 2);
    d.resize(d.size() + 6, 0);
    d.insert(d.end(), path.begin(), path.end());
    return d;
}

// Network detail: flags (IPv4 both ways, TCP when asked), addresses, ports.
inline Bytes net_detail(bool tcp, uint8_t last_octet, uint16_t sport, uint16_t dport) {
    Bytes d(44, 0);
    put(d, 0, 3 | (tcp ? 4 : 0), 2);
    d[8] = 10, d[11] = last_octet;
    d[24] = 10, d[27] = 1;
    put(d, 40, sport, 2);
    put(d, 42, dport, 2);
    return d;
}

struct Proc {
    uint32_t index = 0;
    uint32_t pid = 0;
    uint32_t session = 0;
    uint64_t auth_id = 0x3E7;
    std::string name;
};

struct Event {
    uint32_t proc = 0;
    uint32_t tid = 0;
    uint32_t event_class = 3;
    uint16_t operation = 0;
    uint64_t duration = 0;
    uint64_t timestamp = 0;
    uint32_t result = 0;
    uint16_t stack_depth = 0;
    Bytes detail;
    Bytes extra;  // extra-details data; written after a 16-bit size when not empty
};

class Capture {
public:
    std::vector<Proc> procs;
    std::vector<Event> events;
    std::vector<size_t> unreadable;  // events whose offset points past the end of the file
    bool is_64bit = true;

    std::string write(const std::string& name) const {
        const int p = is_64bit ? 8 : 4;
        Bytes b(936, 0);
        std::vector<uint64_t> offsets;
        for (const Event& e : events) {
            const size_t at = b.size();
            offsets.push_back(at);
            b.resize(at + 52, 0);
            put(b, at + 0, e.proc, 4);
            put(b, at + 4, e.tid, 4);
            put(b, at + 8, e.event_class, 4);
            put(b, at + 12, e.operation, 2);
            put(b, at + 20, e.duration, 8);
            put(b, at + 28, e.timestamp, 8);
            put(b, at + 36, e.result, 4);
            put(b, at + 40, e.stack_depth, 2);
            put(b, at + 44, e.detail.size(), 4);
            b.resize(b.size() + static_cast<size_t>(e.stack_depth) * p, 0x11);
            b.insert(b.end(), e.detail.begin(), e.detail.end());
            if (!e.extra.empty()) {
                put(b, at + 48, b.size() - at, 4);
                append(b, e.extra.size(), 2);
                b.insert(b.end(), e.extra.begin(), e.extra.end());
            }
        }
        const size_t index_at = b.size();
        for (size_t i = 0; i < offsets.size(); ++i) append(b, offsets[i], 5);

        // Strings: one per process name.
        const size_t proc_at = b.size();
        const size_t rec_size = 100 + p + 4;
        Bytes table;
        append(table, procs.size(), 4);
        for (const Proc& pr : procs) append(table, pr.index, 4);
        const size_t first_rec = 4 + 8 * procs.size();
        for (size_t i = 0; i < procs.size(); ++i) append(table, first_rec + i * rec_size, 4);
        for (size_t i = 0; i < procs.size(); ++i) {
            const Proc& pr = procs[i];
            Bytes rec(rec_size, 0);
            put(rec, 0, pr.index, 4);
            put(rec, 4, pr.pid, 4);
            put(rec, 16, pr.auth_id, 8);
            put(rec, 24, pr.session, 4);
            for (int s = 56; s <= 84; s += 4) put(rec, s, procs.size(), 4);  // the empty string
            put(rec, 64, i, 4);                                             // process name
            table.insert(table.end(), rec.begin(), rec.end());
        }
        table.resize(std::max<size_t>(table.size(), 8), 0);
        b.insert(b.end(), table.begin(), table.end());

        const size_t strings_at = b.size();
        Bytes st;
        append(st, procs.size() + 1, 4);
        const size_t bodies = 4 + 4 * (procs.size() + 1);
        Bytes body_area;
        for (size_t i = 0; i <= procs.size(); ++i) {
            append(st, bodies + body_area.size(), 4);
            const Bytes text = i < procs.size() ? utf16(procs[i].name) : Bytes{};
            append(body_area, text.size(), 4);
            body_area.insert(body_area.end(), text.begin(), text.end());
        }
        st.insert(st.end(), body_area.begin(), body_area.end());
        b.insert(b.end(), st.begin(), st.end());

        const size_t icon_at = b.size();
        b.resize(b.size() + 8, 0);
        const size_t hosts_at = b.size();
        b.resize(b.size() + 8, 0);  // no host names, no ports

        for (size_t i : unreadable) put(b, index_at + 5 * i, b.size() - 51, 4);

        b[0] = 'P', b[1] = 'M', b[2] = 'L', b[3] = '_';
        put(b, 4, 9, 4);
        put(b, 8, is_64bit ? 1 : 0, 4);
        put(b, 564, events.size(), 4);
        put(b, 576, 936, 8);
        put(b, 584, index_at, 8);
        put(b, 592, proc_at, 8);
        put(b, 600, strings_at, 8);
        put(b, 608, icon_at, 8);
        put(b, 920, 936, 8);
        put(b, 928, hosts_at, 8);

        // ctest runs each test in a process of its own, several at once.
        const std::string path =
            ::testing::TempDir() + "filter_" + name + "_" + std::to_string(::getpid()) + ".pml";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
        return path;
    }
};

// Opens the written capture; the file is removed at once (the mapping stays).
inline std::unique_ptr<VantrelReader> open_capture(const Capture& c, const std::string& name) {
    const std::string path = c.write(name);
    auto reader = std::make_unique<VantrelReader>(path);
    std::remove(path.c_str());
    return reader;
}

}  // namespace filter_test
