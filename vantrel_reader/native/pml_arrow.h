// Apache Arrow's C data and C stream interfaces, declared here to the
// published ABI layout (nothing links an Arrow library): the three structs,
// builders that fill Arrow buffers (validity bitmaps, fixed-width values,
// UTF-8 texts with 32-bit offsets, dictionary-encoded texts, lists of
// unsigned 64-bit values), and the release callbacks that hand ownership of
// those buffers to whoever imports the arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

extern "C" {

struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    int64_t flags;
    int64_t n_children;
    struct ArrowSchema** children;
    struct ArrowSchema* dictionary;
    void (*release)(struct ArrowSchema*);
    void* private_data;
};

struct ArrowArray {
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void** buffers;
    struct ArrowArray** children;
    struct ArrowArray* dictionary;
    void (*release)(struct ArrowArray*);
    void* private_data;
};

}  // extern "C"

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

extern "C" {

struct ArrowArrayStream {
    int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
    int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
    const char* (*get_last_error)(struct ArrowArrayStream*);
    void (*release)(struct ArrowArrayStream*);
    void* private_data;
};

}  // extern "C"

#endif  // ARROW_C_STREAM_INTERFACE

namespace vantrel {

namespace pml_arrow {

// ---------------------------------------------------------------------------
// Schemas
// ---------------------------------------------------------------------------

// What one column looks like: an Arrow format string ("u", "I", "tsn:UTC",
// ...), whether it may hold nulls, and for dictionary columns the format of
// the index ("i") with the values' format in `dictionary_format`; for lists
// ("+l") the child's format in `child_format`.
struct ColumnSchema {
    std::string name;
    std::string format;
    bool nullable = false;
    std::string dictionary_format;  // non-empty: dictionary-encoded column
    std::string child_format;       // non-empty: list column, child "item"
};

// Fills `out` with a struct schema ("+s") of these columns; the caller owns
// it and calls its release callback.
void export_schema(const std::vector<ColumnSchema>& columns, ArrowSchema* out);

// ---------------------------------------------------------------------------
// Buffers and builders
// ---------------------------------------------------------------------------

// A growable byte buffer, 64-byte aligned as Arrow recommends. Its storage
// moves into the exported array.
class Buffer {
public:
    Buffer() = default;
    ~Buffer();
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    void reserve(size_t n);
    void resize(size_t n);  // new bytes are zero
    void append(const void* p, size_t n);
    template <typename T>
    void push(T v) {
        if (size_ + sizeof(T) > capacity_) grow(size_ + sizeof(T));
        std::memcpy(data_ + size_, &v, sizeof(T));
        size_ += sizeof(T);
    }
    void clear() { size_ = 0; }

private:
    void grow(size_t need);
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// Validity bits, one per value; allocated only once the first null comes.
class Validity {
public:
    void append(bool valid) {
        if (valid && nulls_ == 0) {  // no bitmap yet: a count is enough
            ++length_;
            return;
        }
        append_bit(valid);
    }
    void append_valid(size_t n) {
        if (nulls_ == 0) {
            length_ += static_cast<int64_t>(n);
            return;
        }
        for (size_t k = 0; k < n; ++k) append_bit(true);
    }
    int64_t null_count() const { return nulls_; }
    int64_t length() const { return length_; }
    // The bitmap (moved out), or an empty buffer when nothing is null.
    Buffer take();

private:
    void append_bit(bool valid);
    Buffer bits_;
    int64_t length_ = 0;
    int64_t nulls_ = 0;
};

// One column of one batch. finish() moves the buffers into `out`, which
// then owns them (released through its callback).
class ColumnBuilder {
public:
    virtual ~ColumnBuilder() = default;
    virtual void finish(ArrowArray* out) = 0;
};

// Fixed-width values (uint32, uint64, int64, time stamps and durations as
// int64), with optional nulls.
template <typename T>
class FixedBuilder : public ColumnBuilder {
public:
    void reserve(int64_t n) { values_.reserve(static_cast<size_t>(n) * sizeof(T)); }
    void append(T v) {
        values_.push(v);
        validity_.append(true);
    }
    void append_null() {
        values_.push(T{});
        validity_.append(false);
    }
    void append_all(const T* values, size_t n) {
        values_.append(values, n * sizeof(T));
        validity_.append_valid(n);
    }
    void finish(ArrowArray* out) override;
    Buffer& values() { return values_; }

private:
    Buffer values_;
    Validity validity_;
};

// Bools, bit-packed, with optional nulls.
class BoolBuilder : public ColumnBuilder {
public:
    void append(bool v);
    void append_null();
    void finish(ArrowArray* out) override;

private:
    Buffer bits_;
    int64_t length_ = 0;
    Validity validity_;
};

// Raised when a text column of one batch outgrows 32-bit offsets.
class TooLarge : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// UTF-8 texts with 32-bit offsets. Text that is not valid UTF-8 (lone
// surrogates in their three-byte form, stray bytes) is written with the
// escapes the text exports use: "\udc80" for a stray byte 0x80, "\ud800"
// for a lone surrogate.
class StringBuilder : public ColumnBuilder {
public:
    StringBuilder() { offsets_.push<int32_t>(0); }
    void reserve(int64_t n, int64_t bytes);
    void append(std::string_view text);
    void finish(ArrowArray* out) override;
    int64_t length() const { return length_; }
    // Bytes of text stored so far.
    int64_t bytes() const { return static_cast<int64_t>(data_.size()); }
    // The i-th text as stored (after escaping).
    std::string_view at(int64_t i) const;

private:
    Buffer offsets_;
    Buffer data_;
    int64_t length_ = 0;
};

// Dictionary-encoded texts: 32-bit indices into a dictionary of distinct
// texts, built per batch. append_keyed() takes a caller's dense key (for
// example the position of a text in a table known before the read) and
// skips hashing for texts already seen.
class DictBuilder : public ColumnBuilder {
public:
    explicit DictBuilder(size_t key_count = 0) : by_key_(key_count, -1) {}
    void reserve(int64_t n) { indices_.reserve(static_cast<size_t>(n) * 4); }
    // `stable`: the text stays at this address with this content for the
    // whole batch (a name table entry), so a repeat is found by address.
    void append(std::string_view text, bool stable = false);
    void append_keyed(size_t key, std::string_view text);
    // Appends the text already stored under `key`; false when there is none.
    bool append_cached(size_t key) {
        if (key >= by_key_.size() || by_key_[key] < 0) return false;
        indices_.push<int32_t>(by_key_[key]);
        ++length_;
        return true;
    }
    // Appends the text of a code (a result code, an event class): text_of(code)
    // is asked only when the code is not among those recently seen.
    template <typename TextOf>
    void append_coded(uint64_t code, TextOf text_of) {
        Coded& slot = coded_[(code ^ (code >> 7)) % CODED];
        if (!(slot.index >= 0 && slot.code == code)) {
            slot.code = code;
            slot.index = index_of(text_of(code), false);
        }
        indices_.push<int32_t>(slot.index);
        ++length_;
    }
    void finish(ArrowArray* out) override;

private:
    int32_t index_of(std::string_view text, bool stable);

    struct Coded {
        uint64_t code = 0;
        int32_t index = -1;
    };
    static constexpr size_t CODED = 256;
    Coded coded_[CODED];
    // The dictionary index of the last text looked up by content: texts
    // that are not in a table (network ends, empty for other events) often
    // repeat from one event to the next.
    int32_t last_ = -1;

    Buffer indices_;
    int64_t length_ = 0;
    StringBuilder dict_;
    std::vector<std::string> stored_;  // escaped texts, for lookups
    std::vector<int32_t> slots_;       // open addressing: dictionary index + 1
    std::vector<uint64_t> hashes_;     // per dictionary entry
    std::vector<int32_t> by_key_;      // caller key -> dictionary index
    // Stable texts recently appended, by address: a direct-mapped cache.
    struct Recent {
        const char* ptr = nullptr;
        size_t len = 0;
        int32_t index = -1;
    };
    static constexpr size_t RECENT = 64;
    Recent recent_[RECENT];
};

// Lists of uint64 (stack traces): 32-bit offsets and a uint64 child.
class U64ListBuilder : public ColumnBuilder {
public:
    U64ListBuilder() { offsets_.push<int32_t>(0); }
    void append(const std::vector<uint64_t>& values);
    void finish(ArrowArray* out) override;

private:
    Buffer offsets_;
    FixedBuilder<uint64_t> child_;
    int64_t length_ = 0;
    int64_t child_length_ = 0;
};

// A record batch: a struct array ("+s") of the finished columns, all of
// `length` rows. Takes ownership of the columns' buffers.
void export_batch(std::vector<std::unique_ptr<ColumnBuilder>>& columns, int64_t length, ArrowArray* out);

// ---------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------

// What a stream reads from. next() fills `out` with the next batch and
// returns true, or returns false at the end; an exception becomes the
// stream's error (EIO, or EINVAL for std::invalid_argument) with its message
// as the last error.
class BatchSource {
public:
    virtual ~BatchSource() = default;
    virtual std::vector<ColumnSchema> schema() const = 0;
    virtual bool next(ArrowArray* out) = 0;
};

// Fills `out` with a stream over the source, which it then owns.
void export_stream(std::unique_ptr<BatchSource> source, ArrowArrayStream* out);

}  // namespace pml_arrow

}  // namespace vantrel
