// Arbitrary bytes as a capture file: opening (header, offset index, strings,
// process, host and port tables) either succeeds or fails with one of the
// reader's own errors. The container is opened directly; the name tables of
// the full reader do not depend on the file.
#include <cstdint>
#include <stdexcept>

#include "fuzz_input.h"
#include "pml_reader.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzFile file(data, size);
    try {
        PmlReader reader(file.path());
        reader.close();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
