#include <pthread.h>

#include <atomic>

#include "boot/boot_lock.h"

namespace {

// Takes of the boot lock not yet given back by this process. It is 0 or 1
// for a process that keeps to mount-then-unmount; a count keeps threads that
// wait on each other from losing a take when one gives while another wakes.
std::atomic<int> gHeld{0};

void ForgetHeld() { gHeld.store(0, std::memory_order_relaxed); }

__attribute__((constructor)) void RegisterForgetHeld() { pthread_atfork(nullptr, nullptr, ForgetHeld); }

}  // namespace

namespace tarq::boot {

void NoteTaken() { gHeld.fetch_add(1, std::memory_order_acq_rel); }

bool ClaimHeld() {
    int held = gHeld.load(std::memory_order_acquire);
    while (held > 0) {
        if (gHeld.compare_exchange_weak(held, held - 1, std::memory_order_acq_rel)) return true;
    }
    return false;
}

void UnclaimHeld() { NoteTaken(); }

}  // namespace tarq::boot
