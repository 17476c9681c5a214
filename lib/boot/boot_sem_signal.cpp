#include <errno.h>

#include "boot/boot_lock.h"

extern "C" int TARQBootSemSignal(void) {
    // Nothing taken, nothing to give back: a give of a unit this process
    // never took would let a second process in beside the holder.
    if (!tarq::boot::ClaimHeld()) return 1;
    int semId = -1;
    if (!TARQBootSemGet(&semId)) {
        syslog(LOG_ERR, "TARQBootSemGet fail\n");
        tarq::boot::UnclaimHeld();
        return 0;
    }
    struct sembuf give = {0, 1, SEM_UNDO};
    if (semop(semId, &give, 1) != 0) {
        const int error = errno;
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, error);
        tarq::boot::UnclaimHeld();
        return 0;
    }
    return 1;
}
