#include <stdint.h>

#include "mtd/mtd_device.h"

extern "C" int TARQMTDErasePartitionRange(const char *device, uint32_t start, uint32_t length) {
    if (device == nullptr || length == 0) {
        TARQ_MTD_LOG("parameter error");
        return -1;
    }
    struct mtd_info_user info;
    tarq::UniqueFd fd = tarq::mtd::OpenWithInfo(__func__, device, info);
    if (!fd) return -1;
    const uint32_t deviceSize = info.size;
    // The end is summed in 64 bits: in 32 bits a range running past the end
    // of a large device wraps around and would pass for one inside it.
    if (length > deviceSize || start >= deviceSize || uint64_t{start} + length > deviceSize) {
        TARQ_MTD_LOG("parameter error");
        return -1;
    }
    struct erase_info_user range = {start, length};
    if (ioctl(fd.get(), MEMERASE, &range) == -1) {
        syslog(LOG_ERR, "Could not erase MTD device: %s, errno = %d\n", device, errno);
        return -1;
    }
    return 0;
}
