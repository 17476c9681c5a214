#include <errno.h>

#include "boot/boot_lock.h"

extern "C" int TARQBootSemGet(int *semId) {
    if (semId == nullptr) return 0;
    int id = semget(TARQ_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | TARQ_BOOT_SEM_PERM);
    if (id >= 0) {
        TarqBootSemun arg{};
        arg.val = 1;
        // Should this fail, the set stays at 0; the next process to find it
        // sets it free once it is clear that nobody will.
        if (semctl(id, 0, SETVAL, arg) != 0) return 0;
    } else {
        if (errno != EEXIST) return 0;
        id = semget(TARQ_BOOT_SEM_KEY, 1, TARQ_BOOT_SEM_PERM);
        if (id < 0) return 0;
        tarq::boot::SettleUninitialised(id);
    }
    *semId = id;
    return 1;
}
