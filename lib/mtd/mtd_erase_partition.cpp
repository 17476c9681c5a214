/*
 * Erases a whole MTD device: opens it read-write, reads its size from the driver, then erases from
 * offset 0 across that size, returning 0 or -1.
 */
#include "mtd/mtd_device.h"

extern "C" int TARQMTDErasePartition(const char *device) {
    if (device == nullptr) {
        TARQ_MTD_LOG("parameter error");
        return -1;
    }
    struct mtd_info_user info;
    tarq::UniqueFd fd = tarq::mtd::OpenWithInfo(__func__, device, info);
    if (!fd) return -1;
    struct erase_info_user range = {0, info.size};
    if (ioctl(fd.get(), MEMERASE, &range) == -1) {
        syslog(LOG_ERR, "Could not erase MTD device: %s, errno = %d\n", device, errno);
        return -1;
    }
    return 0;
}
