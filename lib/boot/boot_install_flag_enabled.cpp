#include "boot/boot_lock.h"

// The boot lock is the semaphore alone: no install flag goes with it.
extern "C" int TARQBootInstallFlagEnabled(void) { return 0; }
