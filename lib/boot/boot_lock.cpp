#include <errno.h>

#include "boot/boot_lock.h"

extern "C" int TARQBootLock(void) {
    int semId = -1;
    if (!TARQBootSemGet(&semId)) {
        syslog(LOG_ERR, "TARQBootSemGet fail\n");
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    // With undo, the kernel gives the lock back should this process end
    // while holding it.
    struct sembuf take = {0, -1, SEM_UNDO};
    if (semop(semId, &take, 1) != 0) {
        const int error = errno;
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, error);
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    tarq::boot::NoteTaken();
    return 1;
}
