/*
 * Gives back the boot lock, logging a failed give; always returns 1.
 */
#include "boot/boot_lock.h"

extern "C" int TARQBootUnlock(void) {
    if (!TARQBootSemSignal()) syslog(LOG_ERR, "Signal fail");
    return 1;
}
