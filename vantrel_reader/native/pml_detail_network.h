// Network-class and profiling-class detail. The entry points are declared in
// pml_detail.h.
#pragma once

#include <cstdint>

#include "pml_detail.h"

namespace vantrel {

// Network-class operation codes.
enum NetworkOp : uint16_t {
    NET_OP_UNKNOWN = 0,
    NET_OP_OTHER = 1,
    NET_OP_SEND = 2,
    NET_OP_RECEIVE = 3,
    NET_OP_ACCEPT = 4,
    NET_OP_CONNECT = 5,
    NET_OP_DISCONNECT = 6,
    NET_OP_RECONNECT = 7,
    NET_OP_RETRANSMIT = 8,
    NET_OP_TCP_COPY = 9,
};

// The layout of network and profiling detail records is in pml_types.h.

}  // namespace vantrel
