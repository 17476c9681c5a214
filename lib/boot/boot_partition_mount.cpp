/*
 * Mounts the default boot device at the boot mount point.
 */
#include "boot/boot_lock.h"

extern "C" int TARQBootPartitionMount(void) { return TARQBootPartitionMountSet(TARQ_BOOT_DEVICE, TARQ_BOOT_OP_MOUNT); }
