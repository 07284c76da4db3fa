// Arbitrary bytes as a capture file: opening either succeeds or fails with
// one of the reader's own errors.
#include <cstdint>
#include <stdexcept>

#include "fuzz_input.h"
#include "vantrel_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzFile file(data, size);
    try {
        VantrelReader reader(file.path());
        reader.close();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
