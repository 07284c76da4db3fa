#include "pml_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace vantrel {

namespace {

// One mapping. `state` is FREE, CLAIMED while its owner fills or empties it,
// and LIVE while the handler may act on it.
struct Slot {
    static constexpr int FREE = 0, CLAIMED = 1, LIVE = 2;
    std::atomic<int> state{FREE};
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
    std::atomic<int> faulted{0};
};

static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free flags");
static_assert(std::atomic<uintptr_t>::is_always_lock_free, "the handler needs lock-free addresses");

Slot g_slots[MappingGuard::SLOTS];
struct sigaction g_previous;
uintptr_t g_page_size = 4096;

// Hands the signal to the handler that was installed before ours. With the
// default action (or none), the default is put back: a fault of the hardware
// then recurs when the access is retried and ends the process as usual, and a
// signal sent by another process is raised again, to be delivered once this
// handler returns.
void chain(int sig, siginfo_t* info, void* context) {
    if ((g_previous.sa_flags & SA_SIGINFO) != 0) {
        if (g_previous.sa_sigaction != nullptr) g_previous.sa_sigaction(sig, info, context);
        return;
    }
    if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(sig);
        return;
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    if (info == nullptr || info->si_code <= 0) raise(sig);
}

void on_sigbus(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    // si_code above 0: raised by the kernel for this thread's own access.
    if (info != nullptr && info->si_code > 0) {
        const uintptr_t addr = reinterpret_cast<uintptr_t>(info->si_addr);
        for (Slot& slot : g_slots) {
            if (slot.state.load(std::memory_order_acquire) != Slot::LIVE) continue;
            const uintptr_t begin = slot.begin.load(std::memory_order_relaxed);
            const uintptr_t end = slot.end.load(std::memory_order_relaxed);
            if (addr < begin || addr >= end) continue;
            // Every page from the faulting one on lies past the file's new end.
            const uintptr_t from = addr & ~(g_page_size - 1);
            void* p = mmap(reinterpret_cast<void*>(from), end - from, PROT_READ,
                           MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            slot.faulted.store(1, std::memory_order_release);
            if (p != MAP_FAILED) {
                errno = saved_errno;
                return;  // the access is retried and reads zeros
            }
            break;
        }
    }
    errno = saved_errno;
    chain(sig, info, context);
}

void install_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        const long page = sysconf(_SC_PAGESIZE);
        if (page > 0) g_page_size = static_cast<uintptr_t>(page);
        struct sigaction sa {};
        sa.sa_sigaction = on_sigbus;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGBUS, &sa, &g_previous);
    });
}

}  // namespace

MappingGuard::MappingGuard(const void* base, size_t size) {
    install_handler();
    for (int i = 0; i < SLOTS; ++i) {
        int expected = Slot::FREE;
        if (!g_slots[i].state.compare_exchange_strong(expected, Slot::CLAIMED, std::memory_order_acq_rel)) continue;
        const uintptr_t begin = reinterpret_cast<uintptr_t>(base);
        g_slots[i].begin.store(begin, std::memory_order_relaxed);
        g_slots[i].end.store(begin + size, std::memory_order_relaxed);
        g_slots[i].faulted.store(0, std::memory_order_relaxed);
        g_slots[i].state.store(Slot::LIVE, std::memory_order_release);
        slot_ = i;
        return;
    }
}

MappingGuard::~MappingGuard() {
    if (slot_ < 0) return;
    g_slots[slot_].state.store(Slot::CLAIMED, std::memory_order_release);
    g_slots[slot_].begin.store(0, std::memory_order_relaxed);
    g_slots[slot_].end.store(0, std::memory_order_relaxed);
    g_slots[slot_].state.store(Slot::FREE, std::memory_order_release);
}

bool MappingGuard::faulted() const { return slot_ >= 0 && g_slots[slot_].faulted.load(std::memory_order_acquire) != 0; }

}  // namespace vantrel
