#include "mtd/mtd_device.h"

extern "C" int TARQMTDGetDeviceInfo(const char *device, struct mtd_info_user *info, unsigned int size) {
    // A smaller buffer could not take the driver's whole record.
    if (device == nullptr || info == nullptr || size < sizeof(struct mtd_info_user)) {
        TARQ_MTD_LOG("parameter error");
        return -1;
    }
    // The caller's buffer may be larger than the record: nothing of its
    // earlier content may pass for a field the driver did not fill.
    memset(info, 0, size);
    tarq::UniqueFd fd(open(device, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        TARQ_MTD_LOG("fail to open mtd device, errno = %d", errno);
        return -1;
    }
    if (ioctl(fd.get(), MEMGETINFO, info) != 0) {
        TARQ_MTD_LOG("fail to get mtd size, errno = %d", errno);
        return -1;
    }
    return 0;
}
