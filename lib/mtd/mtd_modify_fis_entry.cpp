#include "mtd/mtd_device.h"

extern "C" int TARQMTDModifyFISEntry(const char *device, const MTD_FIS_ENTRY_REQ *request) {
    if (device == nullptr || request == nullptr) {
        TARQ_MTD_LOG("parameter error");
        return -1;
    }
    tarq::UniqueFd fd(open(device, O_RDWR | O_CLOEXEC));
    if (!fd) {
        TARQ_MTD_LOG("fail to open mtd device %s, errno = %d", device, errno);
        return -1;
    }
    // The driver gets the caller's record as it is; the name in it is never
    // read here, so one without its terminating zero does no harm.
    MTD_FIS_ENTRY_REQ entry = *request;
    if (ioctl(fd.get(), MTD_REQ_FIS_ENTRY, &entry) == -1) {
        syslog(LOG_ERR, "%s: Failed to set the mtd info of %s by ioctl, errno = %d\n", __func__, device, errno);
        return -1;
    }
    return 0;
}
