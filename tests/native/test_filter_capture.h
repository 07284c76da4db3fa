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

#include "test_bytes.h"
#include "vantrel_reader.h"

using namespace vantrel;

namespace filter_test {

// File-system detail: sub-operation byte, the fixed block up to the path
// descriptor at 5p + 24, the UTF-16 path, then `tail`.
inline Bytes fs_detail(const std::string& path, int p = 8, uint8_t sub_op = 0, const Bytes& tail = {}) {
    Bytes d(static_cast<size_t>(5 * p + 24), 0);
    d[0] = sub_op;
    return d.u16(path.size()).u16(0).wide(path).raw(tail);
}

// Registry detail with a one-byte-per-character key path (RegOpenKey: 6
// bytes between the descriptor and the body).
inline Bytes reg_open_detail(const std::string& path) {
    return Bytes().u16(0x8000 | path.size()).zeros(6).ascii(path);
}

// Network detail: flags (IPv4 both ways, TCP when asked), addresses, ports.
inline Bytes net_detail(bool tcp, uint8_t last_octet, uint16_t sport, uint16_t dport) {
    Bytes d(44, 0);
    put_le(d, 0, 3 | (tcp ? 4 : 0), 2);
    d[8] = 10, d[11] = last_octet;
    d[24] = 10, d[27] = 1;
    put_le(d, 40, sport, 2);
    put_le(d, 42, dport, 2);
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
            put_le(b, at + 0, e.proc, 4);
            put_le(b, at + 4, e.tid, 4);
            put_le(b, at + 8, e.event_class, 4);
            put_le(b, at + 12, e.operation, 2);
            put_le(b, at + 20, e.duration, 8);
            put_le(b, at + 28, e.timestamp, 8);
            put_le(b, at + 36, e.result, 4);
            put_le(b, at + 40, e.stack_depth, 2);
            put_le(b, at + 44, e.detail.size(), 4);
            b.fill(static_cast<size_t>(e.stack_depth) * p, 0x11).raw(e.detail);
            if (!e.extra.empty()) {
                put_le(b, at + 48, b.size() - at, 4);
                b.u16(e.extra.size()).raw(e.extra);
            }
        }
        const size_t index_at = b.size();
        for (uint64_t offset : offsets) b.le(offset, 5);

        // Strings: one per process name.
        const size_t proc_at = b.size();
        const size_t rec_size = 100 + p + 4;
        Bytes table;
        table.u32(procs.size());
        for (const Proc& pr : procs) table.u32(pr.index);
        const size_t first_rec = 4 + 8 * procs.size();
        for (size_t i = 0; i < procs.size(); ++i) table.u32(first_rec + i * rec_size);
        for (size_t i = 0; i < procs.size(); ++i) {
            const Proc& pr = procs[i];
            Bytes rec(rec_size, 0);
            put_le(rec, 0, pr.index, 4);
            put_le(rec, 4, pr.pid, 4);
            put_le(rec, 16, pr.auth_id, 8);
            put_le(rec, 24, pr.session, 4);
            for (int s = 56; s <= 84; s += 4) put_le(rec, s, procs.size(), 4);  // the empty string
            put_le(rec, 64, i, 4);                                             // process name
            table.raw(rec);
        }
        table.resize(std::max<size_t>(table.size(), 8), 0);
        b.raw(table);

        const size_t strings_at = b.size();
        Bytes st;
        st.u32(procs.size() + 1);
        const size_t bodies = 4 + 4 * (procs.size() + 1);
        Bytes body_area;
        for (size_t i = 0; i <= procs.size(); ++i) {
            st.u32(bodies + body_area.size());
            const Bytes text = i < procs.size() ? Bytes().wide(procs[i].name) : Bytes{};
            body_area.u32(text.size()).raw(text);
        }
        st.raw(body_area);
        b.raw(st);

        const size_t icon_at = b.size();
        b.resize(b.size() + 8, 0);
        const size_t hosts_at = b.size();
        b.resize(b.size() + 8, 0);  // no host names, no ports

        for (size_t i : unreadable) put_le(b, index_at + 5 * i, b.size() - 51, 4);

        b[0] = 'P', b[1] = 'M', b[2] = 'L', b[3] = '_';
        put_le(b, 4, 9, 4);
        put_le(b, 8, is_64bit ? 1 : 0, 4);
        put_le(b, 564, events.size(), 4);
        put_le(b, 576, 936, 8);
        put_le(b, 584, index_at, 8);
        put_le(b, 592, proc_at, 8);
        put_le(b, 600, strings_at, 8);
        put_le(b, 608, icon_at, 8);
        put_le(b, 920, 936, 8);
        put_le(b, 928, hosts_at, 8);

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
