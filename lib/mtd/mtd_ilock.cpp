#include "mtd/mtd_device.h"

extern "C" int TARQMTDILock(const char *device, int lock) {
    if (device == nullptr) {
        TARQ_MTD_LOG("parameter error");
        return -1;
    }
    struct mtd_info_user info;
    tarq::UniqueFd fd = tarq::mtd::OpenWithInfo(__func__, device, info);
    if (!fd) return -1;
    // Only 1 locks: any other value leaves the device writable, as callers
    // that pass a flag of their own expect.
    struct erase_info_user range = {0, info.size};
    if (ioctl(fd.get(), lock == 1 ? MEMLOCK : MEMUNLOCK, &range) == -1) {
        syslog(LOG_ERR, "Could not lock/unlock MTD device: %s, errno = %d\n", device, errno);
        return -1;
    }
    return 0;
}
