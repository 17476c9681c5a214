/*
 * Runs MountSet with operation 0; any value but TARQ_BOOT_OP_MOUNT unmounts.
 */
#include "boot/boot_lock.h"

extern "C" int TARQBootPartitionUmount(void) { return TARQBootPartitionMountSet(TARQ_BOOT_DEVICE, 0); }
