/*
 * Mounts or unmounts the EFI device under the boot lock.
 */
#include "boot/boot_lock.h"

extern "C" int TARQBootEfiMountSet(int operation) {
    return tarq::boot::MountSet(TARQ_EFI_DEVICE, TARQ_EFI_MOUNT_POINT, operation);
}
