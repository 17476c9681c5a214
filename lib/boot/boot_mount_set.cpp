#include <sys/mount.h>

#include "boot/boot_lock.h"

namespace tarq::boot {

int MountSet(const char *device, const char *directory, int operation) {
    if (operation == TARQ_BOOT_OP_MOUNT) {
        // A lock that cannot be taken has logged why; the mount goes on.
        TARQBootLock();
        if (TARQBootDeviceMount(device, directory) == 0) return 0;
        TARQBootUnlock();
        return -1;
    }
    // A link put in place of the mount point must not lead the unmount to
    // whatever is mounted at its target.
    umount2(directory, UMOUNT_NOFOLLOW);
    TARQBootUnlock();
    return 0;
}

}  // namespace tarq::boot
