/*
 * Mounts or unmounts the boot mount point's device; a null device means TARQ_BOOT_DEVICE.
 */
#include <stdio.h>

#include "boot/boot_lock.h"

extern "C" int TARQBootPartitionMountSet(const char *device, int operation) {
    char path[4096];
    snprintf(path, sizeof path, "%s", device != nullptr ? device : TARQ_BOOT_DEVICE);
    return tarq::boot::MountSet(path, TARQ_BOOT_MOUNT_POINT, operation);
}
