// The file-system and registry handler cases of tests/data/detail_cases.json,
// which the Python suites read as well; the build turns the table into
// C++ initialisers (detail_cases.inc, by tests/native/make_fixtures.py).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "test_bytes.h"

// One row of the handler table. The decoder is handed the first
// (detail size - cut) bytes of the detail and, when there is one, the extra
// region: `region_size` is its stated size (-1: the length of `extra`) and
// `file_bytes` the bytes of the file from its first byte on (-2: the length
// of `extra`; -1: unknown).
struct DetailCase {
    const char* cls;
    const char* group;
    const char* name;
    int pointer_size;  // 0 for registry rows, which do not depend on it
    uint16_t operation;
    const char* detail_hex;
    int cut;
    bool has_extra;
    const char* extra_hex;
    int region_size;
    int file_bytes;
    int tz_offset;
    const char* expected;

    Bytes detail() const { return cut_tail(from_hex(detail_hex), static_cast<size_t>(cut)); }
    Bytes extra() const { return from_hex(extra_hex); }

    static Bytes from_hex(const char* hex) {
        auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        Bytes b;
        for (const char* p = hex; p[0] && p[1]; p += 2)
            b.push_back(static_cast<uint8_t>(nibble(p[0]) << 4 | nibble(p[1])));
        return b;
    }
    static Bytes cut_tail(Bytes b, size_t n) {
        b.resize(b.size() - std::min(n, b.size()));
        return b;
    }
};

inline const std::vector<DetailCase>& detail_table() {
    static const std::vector<DetailCase> rows = {
#include "detail_cases.inc"
    };
    return rows;
}

// The rows of one class, and of one of its groups (and pointer size, for the
// file-system rows) when given.
inline std::vector<const DetailCase*> detail_cases(const std::string& cls, const std::string& group = "",
                                                   int pointer_size = 0) {
    std::vector<const DetailCase*> out;
    for (const DetailCase& c : detail_table())
        if (cls == c.cls && (group.empty() || group == c.group) &&
            (pointer_size == 0 || pointer_size == c.pointer_size))
            out.push_back(&c);
    return out;
}
