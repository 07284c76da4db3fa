// Shared pieces of detail decoding: the sink the class decoders write to,
// its JSON text form, the PML string reader and the time, tick and number
// texts that the detail object shows.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "pml_utils.h"

namespace vantrel {

// The cursor over detail bytes is the core's one sequential reader.
using DetailReader = ByteCursor;

// Where a class decoder writes the pairs of one event's detail object, in
// the order they are shown. Keys and texts are UTF-8 as the capture gives
// them (lone surrogates in their three-byte form, stray bytes kept). The
// typed calls carry the raw value; by default each is shown as the text the
// detail object holds, so a sink that keeps raw values overrides them.
class DetailSink {
public:
    virtual ~DetailSink() = default;
    virtual void text(std::string_view key, std::string_view value) = 0;
    virtual void number(std::string_view key, uint64_t value) = 0;     // a bare number
    virtual void hex(std::string_view key, uint64_t value);            // "0x1f"
    virtual void decimal(std::string_view key, uint64_t value);        // "4096"
    virtual void decimal_signed(std::string_view key, int64_t value);  // "-12"
    virtual void flag(std::string_view key, bool value);               // "True" / "False"
    // A FILETIME shown as local "M/D/YYYY h:mm:ss AM"; 0 is "n/a" unless
    // allow_epoch.
    virtual void local_time(std::string_view key, uint64_t filetime, int tz_offset_seconds, bool allow_epoch);
    // 100 ns ticks shown as seconds with seven decimals, followed by
    // " seconds" when with_unit.
    virtual void seconds(std::string_view key, uint64_t ticks, bool with_unit);
};

// The detail object as JSON text: "{", then "key": value pairs separated by
// ", ", then "}". Keys and string values are escaped alike (option names in
// network events come from the capture and may hold quotes or
// backslashes); bytes from 0x7F up pass through unchanged. The text is
// written into a buffer that the caller may reuse from event to event.
class JsonBuilder : public DetailSink {
public:
    int count = 0;  // pairs written

    JsonBuilder() : out_(&own_) { start(); }
    // Writes into `target` (its old content is dropped, its storage kept).
    explicit JsonBuilder(std::string& target) : out_(&target) { start(); }
    // Writes into `room`, a buffer kept from object to object, without
    // cutting it to the text: view() gives the text.
    struct Room {};
    JsonBuilder(std::string& room, Room) : out_(&room), cut_(false) { start(); }
    ~JsonBuilder() override {
        if (!closed_ && cut_) out_->resize(len_);
    }
    JsonBuilder(const JsonBuilder&) = delete;
    JsonBuilder& operator=(const JsonBuilder&) = delete;

    void text(std::string_view key, std::string_view value) override;
    void number(std::string_view key, uint64_t value) override;
    void hex(std::string_view key, uint64_t value) override;
    void decimal(std::string_view key, uint64_t value) override;
    void decimal_signed(std::string_view key, int64_t value) override;
    void flag(std::string_view key, bool value) override;
    void local_time(std::string_view key, uint64_t filetime, int tz_offset_seconds, bool allow_epoch) override;
    void seconds(std::string_view key, uint64_t ticks, bool with_unit) override;

    // The object so far, closed ("{...}").
    std::string build() const {
        std::string s(out_->data(), len_);
        s += '}';
        return s;
    }
    // Closes the object in the target buffer, which then holds its text
    // (with a Room, the text is view()).
    void close() {
        put('}');
        if (cut_) out_->resize(len_);
        closed_ = true;
    }
    // The text written so far.
    std::string_view view() const { return std::string_view(out_->data(), len_); }

    // The former names of the calls.
    void add_str(std::string_view key, std::string_view value) { text(key, value); }
    void add_uint(std::string_view key, uint64_t value) { number(key, value); }
    void add_hex(std::string_view key, uint64_t value) { hex(key, value); }
    void add_bool_str(std::string_view key, bool value) { flag(key, value); }
    void add_dec(std::string_view key, uint64_t value) { decimal(key, value); }
    void add_dec_signed(std::string_view key, int64_t value) { decimal_signed(key, value); }

    // Appends s with JSON escaping; bytes from 0x7F up pass through unchanged.
    static void _esc(std::string& out, std::string_view s);

private:
    // The text is written at the front of *out_, len_ bytes so far; the
    // string's size is the room to write into (at least the last text's
    // length, so a reused buffer is not filled again each time), and
    // close() (or the destructor) cuts it to the text.
    void start() {
        if (out_->size() < 128) out_->resize(128);
        (*out_)[0] = '{';
        len_ = 1;
    }
    char* room(size_t n) {
        if (n > out_->size() - len_) grow(n);
        return out_->data() + len_;
    }
    void grow(size_t n);
    void put(char c) {
        *room(1) = c;
        ++len_;
    }
    void put(const char* p, size_t n) {
        std::memcpy(room(n), p, n);
        len_ += n;
    }
    void put_escaped(std::string_view s);
    void _key(std::string_view key);  // separator, quoted key, colon and space
    void _quoted(std::string_view value);

    std::string own_;
    std::string* out_;
    size_t len_ = 0;
    bool cut_ = true;
    bool closed_ = false;
};

// Text of a PML string whose body starts at data + offset, where max_bytes is
// the count of valid bytes from data. A body that does not fit gives "".
// One-byte strings lose their trailing zero bytes; UTF-16 strings end at
// their first NUL unit.
std::string read_pml_string(const uint8_t* data, int64_t offset, int64_t max_bytes, bool is_ascii, int64_t char_count);
// The same for the string described by `size` whose body starts at `body`
// in `bytes`.
std::string read_pml_string(ByteView bytes, int64_t body, PmlStringSize size);

// The texts below appended to `out` (no allocation beyond growing it): the
// hexadecimal, local time and seconds texts, the last followed by
// " seconds" when with_unit.
void append_hex(std::string& out, uint64_t v);
void append_filetime_local(std::string& out, uint64_t ft, int tz_offset_seconds, bool allow_epoch);
void append_cpu_ticks(std::string& out, uint64_t ticks, bool with_unit);

// Hexadecimal text "0x%llx" (decimal texts are in pml_utils).
std::string format_hex(uint64_t v);

// FILETIME as local "M/D/YYYY h:mm:ss AM"; "n/a" for 0 unless allow_epoch.
std::string format_filetime_local(uint64_t ft, int tz_offset_seconds, bool allow_epoch);
// 100 ns ticks as seconds with seven decimals ("1.2345678").
std::string format_cpu_ticks(uint64_t ticks);
// The same followed by " seconds".
std::string format_profiling_ticks(uint64_t ticks);

}  // namespace vantrel
