// The captures the build writes with tests/native/make_fixtures.py, laid
// out by the project's writer (tests/pml_writer.py).
#pragma once

#include <string>

// Path of a capture written into the fixtures directory of the build.
inline std::string fixture_path(const std::string& name) { return std::string(VANTREL_FIXTURES_DIR) + "/" + name; }
