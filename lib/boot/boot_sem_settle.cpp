#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "boot/boot_lock.h"

namespace {

constexpr char kSourceFile[] = "boot/boot_lock";

// A creator sets the value microseconds after creating the set; a set still
// uninitialised after this long has lost its creator.
constexpr auto kCreatorGrace = std::chrono::seconds(2);
constexpr useconds_t kPollMicros = 10000;

// No operation ever succeeded on the set (every take and give sets the
// operation time; the creator's initial SETVAL does not, but leaves 1) and it
// is still at 0: nobody holds it and nobody ever set it free.
bool Uninitialised(int semId) {
    struct semid_ds ds {};
    TarqBootSemun arg{};
    arg.buf = &ds;
    if (semctl(semId, 0, IPC_STAT, arg) != 0) return false;
    if (ds.sem_otime != 0) return false;
    return semctl(semId, 0, GETVAL) == 0;
}

}  // namespace

namespace tarq::boot {

void SettleUninitialised(int semId) {
    const auto deadline = std::chrono::steady_clock::now() + kCreatorGrace;
    while (Uninitialised(semId)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // Only from 0 to 1, in one step: should anyone have set it free
            // meanwhile, the wait for 0 fails and nothing changes. No undo:
            // the value is the set's, not this process's.
            struct sembuf ops[2] = {{0, 0, IPC_NOWAIT}, {0, 1, 0}};
            if (semop(semId, ops, 2) == 0) {
                TARQ_BOOT_LOG("boot semaphore %d was left uninitialised; set it free", semId);
            }
            return;
        }
        usleep(kPollMicros);
    }
}

}  // namespace tarq::boot
