// Guarded mappings. Reading a page of a mapped capture that lies past the
// end of its file (another process cut the file shorter while it was open)
// raises SIGBUS, which would end the interpreter. A process-wide SIGBUS
// handler, installed with the first guard, looks the faulting address up in a
// small lock-free table of live mappings; inside one, it replaces the pages
// from the faulting one to the end of that mapping with zero-filled anonymous
// memory and marks the mapping as faulted, and the read goes on with zeros.
// The call that made the read checks the mark when it ends and reports the
// capture as truncated. Faults anywhere else go to the handler that was in
// place before, so they end the process as they would have.
#pragma once

#include <cstddef>

namespace vantrel {

class MappingGuard {
public:
    // Registers the mapping [base, base + size). When every slot of the table
    // is taken the mapping stays unguarded (guarded() is false).
    MappingGuard(const void* base, size_t size);
    // Unregisters; the owner unmaps only afterwards, and only once no read of
    // the mapping is running.
    ~MappingGuard();
    MappingGuard(const MappingGuard&) = delete;
    MappingGuard& operator=(const MappingGuard&) = delete;

    bool guarded() const { return slot_ >= 0; }
    // True once a read of the mapping has faulted past the end of the file.
    bool faulted() const;

    // Mappings the table holds at once.
    static constexpr int SLOTS = 1024;

private:
    int slot_ = -1;
};

}  // namespace vantrel
