/*
 * Writes the system disk's device path into the caller's buffer: "/dev/md0" when RAID is
 * supported, else the first partition of the first disk.
 */
#include <stdio.h>

#include "internal/report.h"
#include "tarqsdk/conf.h"
#include "tarqsdk/fs.h"

namespace {
constexpr char kSourceFile[] = "disk/disk_sys_device_path_get";
}

extern "C" int TARQDiskSysDevicePathGet(char *buffer, int size) {
    const int raid = TARQConfSupportRaid();
    // A negative size would become a huge length for the formatter.
    if (buffer == nullptr || size <= 0) {
        VORN_LOG(LOG_ERR, "out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    if (raid) {
        snprintf(buffer, size, "%s", "/dev/md0");
    } else {
        // This gives "/dev/sda1". A small buffer gets a cut, NUL-terminated path and still returns
        // 0.
        snprintf(buffer, size, "%s/%sa1", "/dev", "sd");
    }
    return 0;
}
