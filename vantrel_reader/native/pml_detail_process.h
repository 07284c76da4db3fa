// Process-class detail: process create/start/exit, thread create/exit and
// image loads. The entry point is declared in pml_detail.h.
#pragma once

#include <cstdint>

#include "pml_detail.h"

namespace vantrel {

// Process-class operation codes.
enum ProcessOp : uint16_t {
    PROC_OP_PROCESS_DEFINED = 0,
    PROC_OP_PROCESS_CREATE = 1,
    PROC_OP_PROCESS_EXIT = 2,
    PROC_OP_THREAD_CREATE = 3,
    PROC_OP_THREAD_EXIT = 4,
    PROC_OP_LOAD_IMAGE = 5,
    PROC_OP_THREAD_PROFILE = 6,
    PROC_OP_PROCESS_START = 7,
    PROC_OP_PROCESS_STATISTICS = 8,
    PROC_OP_SYSTEM_STATISTICS = 9,
};

}  // namespace vantrel
