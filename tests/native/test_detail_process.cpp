// Process-class detail: process create/start/exit, thread create/exit and
// image loads, built byte by byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "pml_detail_process.h"
#include "test_bytes.h"

using namespace vantrel;

namespace {

constexpr uint16_t ASCII = 0x8000;

// Decodes from an exactly sized heap copy, so an overread is a real one.
std::string decode(const Bytes& bytes, uint16_t op, uint32_t tid = 0, int pvoid_size = 8) {
    const ExactBytes e(bytes);
    // tid matters only for Thread Exit and pvoid_size only for Load Image; every other operation
    // here is decoded with the defaults 0 and 8.
    return extract_process_detail_json(e.data(), e.size(), op, tid, pvoid_size);
}

// Process Create/Defined: pid at 4, block lengths at 44/45, size words at
// 46/48, then 2 + a + b bytes, then the image path and command line bodies.
Bytes create_record(uint32_t pid, uint8_t a, uint8_t b, uint16_t image_word, const Bytes& image, uint16_t cmd_word,
                    const Bytes& cmd) {
    // Offsets: the two u32s end at 8, 36 zeros reach 44, a and b fill 44 and 45, the words fill 46
    // to 49, and 2 + a + b zeros put the image path at 52 + a + b (60 for a = 3, b = 5); the
    // command line follows the image bytes.
    return Bytes()
        .u32(0)
        .u32(pid)
        .zeros(36)
        .u8(a)
        .u8(b)
        .u16(image_word)
        .u16(cmd_word)
        .zeros(2u + a + b)
        .raw(image)
        .raw(cmd);
}

// Process Start: parent pid, two size words, environment length, bodies.
Bytes start_record(uint32_t ppid, uint16_t cmd_word, uint16_t dir_word, uint32_t env_units, const Bytes& tail) {
    // The 12-byte header is followed by the command line, the current directory and the
    // environment, each body sized by its word or unit count.
    return Bytes().u32(ppid).u16(cmd_word).u16(dir_word).u32(env_units).raw(tail);
}

}  // namespace

// Create and Defined share one layout, so each case must decode the same under both operations;
// the PID key appears even as 0 when the record is too short to hold it.
TEST(ProcessDetail, CreateAndDefined) {
    const Bytes image = Bytes().wide(u"C:\\a.exe");
    struct Case {
        const char* name;
        Bytes rec;
        const char* want;
    };
    // ASCII | 5 counts five single bytes, while a plain word counts UTF-16 units, so the
    // eight-character wide image takes word 8 and 16 bytes. The command line key appears only when
    // its body fits after the image body; trailing zero bytes are cut, but the key stays even when
    // nothing is left.
    const Case cases[] = {
        {"utf16 command line", create_record(1234, 3, 5, 8, image, 10, Bytes().wide(u"a.exe \"x\"\t")),
         "{\"PID\": 1234, \"Command line\": \"a.exe \\\"x\\\"\\t\"}"},
        {"ascii command line", create_record(7, 0, 0, 8, image, ASCII | 5, Bytes().ascii("hello")),
         "{\"PID\": 7, \"Command line\": \"hello\"}"},
        {"ascii image path and command line",
         create_record(7, 1, 0, ASCII | 3, Bytes().ascii("x.y"), ASCII | 2, Bytes().ascii("ab")),
         "{\"PID\": 7, \"Command line\": \"ab\"}"},
        {"command line one byte short",
         [&] {
             const Bytes r = create_record(7, 0, 0, 8, image, ASCII | 5, Bytes().ascii("hello"));
             // Dropping the last byte leaves the command line one byte past the end, so the key is
             // left out rather than shown cut short.
             return cut(r, r.size() - 1);
         }(),
         "{\"PID\": 7}"},
        {"command line count 0", create_record(9, 0, 0, 8, image, 0, Bytes().ascii("zz")), "{\"PID\": 9}"},
        {"trailing zero bytes dropped", create_record(9, 0, 0, 0, Bytes(), ASCII | 4, Bytes().ascii("ab").zeros(2)),
         "{\"PID\": 9, \"Command line\": \"ab\"}"},
        {"all zero bytes still give the key", create_record(9, 0, 0, 0, Bytes(), ASCII | 3, Bytes().zeros(3)),
         "{\"PID\": 9, \"Command line\": \"\"}"},
        {"image path longer than the record", create_record(9, 0, 0, 500, image, ASCII | 1, Bytes().ascii("z")),
         "{\"PID\": 9}"},
        {"six bytes", Bytes().u32(0).u16(0x1234), "{\"PID\": 0}"},
        {"empty", Bytes(), "{\"PID\": 0}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode(c.rec, PROC_OP_PROCESS_CREATE), c.want) << c.name;
        EXPECT_EQ(decode(c.rec, PROC_OP_PROCESS_DEFINED), c.want) << c.name;
    }
}

// Exit and Statistics share a layout: a u32 status, kernel time, user time, then four u64 sizes,
// while the output puts user time first and the private sizes before the working sets.
TEST(ProcessDetail, ExitAndStatistics) {
    const Bytes full = Bytes()
                           .u32(0xC0000005)
                           .u64(20000000)     // kernel
                           .u64(12345678)     // user
                           .u64(4096)         // working set
                           .u64(8192)         // peak working set
                           .u64(1000)         // private bytes
                           .u64(UINT64_MAX);  // peak private bytes
    // Times are 100 ns ticks shown as seconds with seven decimals, so 12345678 gives 1.2345678;
    // the status prints as unsigned decimal and UINT64_MAX prints in full.
    const char* full_want =
        "{\"Exit Status\": 3221225477, \"User Time\": \"1.2345678 seconds\", "
        "\"Kernel Time\": \"2.0000000 seconds\", \"Private Bytes\": \"1000\", "
        "\"Peak Private Bytes\": \"18446744073709551615\", \"Working Set\": \"4096\", "
        "\"Peak Working Set\": \"8192\"}";
    // A 20-byte record that ends after the user time: kernel 5 gives 0.0000005, user 10000000
    // gives 1.0000000, and the four missing sizes read as 0.
    const Bytes short20 = Bytes().u32(3).u64(5).u64(10000000);
    const char* short_want =
        "{\"Exit Status\": 3, \"User Time\": \"1.0000000 seconds\", "
        "\"Kernel Time\": \"0.0000005 seconds\", \"Private Bytes\": \"0\", "
        "\"Peak Private Bytes\": \"0\", \"Working Set\": \"0\", \"Peak Working Set\": \"0\"}";
    for (uint16_t op : {PROC_OP_PROCESS_EXIT, PROC_OP_PROCESS_STATISTICS}) {
        EXPECT_EQ(decode(full, op), full_want);
        EXPECT_EQ(decode(short20, op), short_want);
    }
    // A value that does not fit reads as 0 and the next read starts there.
    EXPECT_EQ(decode(Bytes().u16(1), PROC_OP_PROCESS_EXIT),
              "{\"Exit Status\": 0, \"User Time\": \"0.0000000 seconds\", "
              "\"Kernel Time\": \"0.0000000 seconds\", \"Private Bytes\": \"0\", "
              "\"Peak Private Bytes\": \"0\", \"Working Set\": \"0\", "
              "\"Peak Working Set\": \"0\"}");
}

TEST(ProcessDetail, Threads) {
    EXPECT_EQ(decode(Bytes().u32(4242), PROC_OP_THREAD_CREATE), "{\"Thread ID\": 4242}");
    // Thread Create needs a whole u32 at offset 0; two bytes give Thread ID 0.
    EXPECT_EQ(decode(Bytes().u16(7), PROC_OP_THREAD_CREATE), "{\"Thread ID\": 0}");
    // Thread Exit takes the thread id from the event header.
    EXPECT_EQ(decode(Bytes().u32(99).u64(5).u64(10000000), PROC_OP_THREAD_EXIT, 77),
              "{\"Thread ID\": 77, \"User Time\": \"1.0000000\", \"Kernel Time\": \"0.0000005\"}");
    // Unlike Process Exit, thread times carry no " seconds" suffix. The record's first u32 (99
    // above) goes unused, and kernel ticks come before user ticks. An empty record still yields
    // all three keys.
    EXPECT_EQ(decode(Bytes(), PROC_OP_THREAD_EXIT, 77),
              "{\"Thread ID\": 77, \"User Time\": \"0.0000000\", \"Kernel Time\": \"0.0000000\"}");
}

// The base is pvoid_size bytes wide and a u32 size follows it; bytes after the size are ignored,
// and both values print as lowercase hex without padding.
TEST(ProcessDetail, LoadImagePointerSizes) {
    struct Case {
        int pvoid_size;
        Bytes rec;
        const char* want;
    };
    const Case cases[] = {
        {8, Bytes().u64(0x7FF612340000ull).u32(0x2000).u16(0),
         "{\"Image Base\": \"0x7ff612340000\", \"Image Size\": \"0x2000\"}"},
        {8, Bytes().u64(4096).u32(0x10), "{\"Image Base\": \"0x1000\", \"Image Size\": \"0x10\"}"},
        {4, Bytes().u32(0x00400000).u32(0x3000).u64(0xFFFFFFFF),
         "{\"Image Base\": \"0x400000\", \"Image Size\": \"0x3000\"}"},
        // Too short for the base: both read as 0 (the size read starts at 0 too).
        {8, Bytes().u32(0x1000), "{\"Image Base\": \"0x0\", \"Image Size\": \"0x1000\"}"},
        {4, Bytes(), "{\"Image Base\": \"0x0\", \"Image Size\": \"0x0\"}"},
    };
    for (const Case& c : cases) EXPECT_EQ(decode(c.rec, PROC_OP_LOAD_IMAGE, 0, c.pvoid_size), c.want) << c.want;
}

// env_units counts UTF-16 units: "A=1", NUL, "B=2", NUL, NUL make 9. Each entry is shown after a
// newline, newline, tab prefix.
TEST(ProcessDetail, Start) {
    const Bytes env_ab = Bytes().wide(u"A=1").u16(0).wide(u"B=2").u16(0).u16(0);
    struct Case {
        const char* name;
        Bytes rec;
        const char* want;
    };
    // A body whose size runs past the record is skipped without moving the read position. The next
    // body is then read where the skipped one began, so a 40-unit directory lets the environment
    // start right after "ab".
    const Case cases[] = {
        {"all parts",
         start_record(500, 4, ASCII | 3, 9,
                      Bytes().wide(u"a -x").ascii("C:\\").wide(u"A=1").u16(0).wide(u"B=2").u16(0).u16(0)),
         "{\"Parent PID\": 500, \"Command line\": \"a -x\", \"Current directory\": \"C:\\\\\", "
         "\"Environment\": \"\\n\\n\\tA=1\\n\\n\\tB=2\"}"},
        {"environment only", start_record(1, 0, 0, 9, env_ab),
         "{\"Parent PID\": 1, \"Environment\": \"\\n\\n\\tA=1\\n\\n\\tB=2\"}"},
        {"environment length 0", start_record(1, 0, 0, 0, env_ab), "{\"Parent PID\": 1}"},
        {"environment longer than the record", start_record(1, 0, 0, 10, env_ab), "{\"Parent PID\": 1}"},
        {"empty first entry ends the block", start_record(1, 0, 0, 4, Bytes().u16(0).wide(u"A=1")),
         "{\"Parent PID\": 1}"},
        {"entry cut off at the block end loses its last unit",
         start_record(1, 0, 0, 5, Bytes().wide(u"A=1").u16(0).wide(u"B")),
         "{\"Parent PID\": 1, \"Environment\": \"\\n\\n\\tA=1\"}"},
        {"unterminated entry", start_record(1, 0, 0, 3, Bytes().wide(u"XYZ")),
         "{\"Parent PID\": 1, \"Environment\": \"\\n\\n\\tXY\"}"},
        {"current directory too long: environment read after the command line",
         start_record(2, ASCII | 2, 40, 4, Bytes().ascii("ab").wide(u"E=1").u16(0)),
         "{\"Parent PID\": 2, \"Command line\": \"ab\", \"Environment\": \"\\n\\n\\tE=1\"}"},
        {"command line too long: directory read in its place",
         start_record(2, ASCII | 40, ASCII | 2, 0, Bytes().ascii("ab")),
         "{\"Parent PID\": 2, \"Current directory\": \"ab\"}"},
        {"short header", Bytes().u16(1), "{\"Parent PID\": 0}"},
    };
    // An entry that reaches the block end without its NUL loses its last unit: three units of
    // "XYZ" show "XY", and the single "B" at the end vanishes.
    for (const Case& c : cases) EXPECT_EQ(decode(c.rec, PROC_OP_PROCESS_START), c.want) << c.name;
}

// Thread Profile, System Statistics, operation code 10 and 0xFFFF all give an empty object for the
// same 16-byte record.
TEST(ProcessDetail, OperationsWithoutHandler) {
    const Bytes rec = Bytes().u32(1).u32(2).u32(3).u32(4);
    for (uint16_t op :
         {uint16_t{PROC_OP_THREAD_PROFILE}, uint16_t{PROC_OP_SYSTEM_STATISTICS}, uint16_t{10}, uint16_t{0xFFFF}})
        EXPECT_EQ(decode(rec, op), "{}") << op;
}
