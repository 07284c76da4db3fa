// The detail object as the table and CSV show it, "Key: value, Key: value",
// and single values of it by key: two more sinks over the same decoding as
// the JSON text (pml_detail.h), so every form shows the same values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pml_detail.h"
#include "pml_detail_common.h"

namespace vantrel {

// Writes "Key: value" pairs separated by ", " into a buffer that the caller
// may reuse from event to event; texts are written as they are (no quotes,
// no escapes), numbers in decimal.
class DetailTextBuilder : public DetailSink {
public:
    // Writes into `target` (its old content is dropped, its storage kept).
    explicit DetailTextBuilder(std::string& target) : out_(&target) { target.clear(); }
    DetailTextBuilder(const DetailTextBuilder&) = delete;
    DetailTextBuilder& operator=(const DetailTextBuilder&) = delete;

    void text(std::string_view key, std::string_view value) override;
    void number(std::string_view key, uint64_t value) override;
    void hex(std::string_view key, uint64_t value) override;
    void decimal(std::string_view key, uint64_t value) override;
    void decimal_signed(std::string_view key, int64_t value) override;
    void flag(std::string_view key, bool value) override;
    void local_time(std::string_view key, uint64_t filetime, int tz_offset_seconds, bool allow_epoch) override;
    void seconds(std::string_view key, uint64_t ticks, bool with_unit) override;

protected:
    DetailTextBuilder() = default;  // for a subclass that sets out_
    virtual void key(std::string_view key);
    std::string* out_ = nullptr;
    bool first_ = true;
};

// The "Key: value" text of the detail as an object keeps it: a key that
// comes again keeps its first place and takes its last value (the cell the
// CSV export writes). Reused from event to event: begin() starts an event's
// text in `target`, end() completes it.
class DetailCellBuilder : public DetailTextBuilder {
public:
    DetailCellBuilder() = default;
    void begin(std::string& target);
    void end();

protected:
    void key(std::string_view key) override;

private:
    struct Pair {
        size_t key, key_len, value;  // offsets in the target
    };
    std::vector<Pair> pairs_;
    bool repeated_ = false;
    std::string scratch_;
};

// The event's detail as "Key: value, Key: value" text in `out`, whose
// storage is reused; empty when there are no detail bytes in the file.
void write_detail_text(const DetailEvent& event, std::string& out);

// The value of one key of an event's detail as text (its last value when
// the key repeats, as the detail object keeps it).
class DetailValueFinder : public DetailSink {
public:
    explicit DetailValueFinder(std::string_view key) : key_(key) {}

    void text(std::string_view key, std::string_view value) override;
    void number(std::string_view key, uint64_t value) override;

    bool found = false;
    std::string value;

private:
    std::string_view key_;
};

// True when the text is a whole number: decimal digits, or 0x and
// hexadecimal digits, fitting 64 bits. The number goes to `out`.
bool detail_number(std::string_view text, uint64_t& out);

}  // namespace vantrel
