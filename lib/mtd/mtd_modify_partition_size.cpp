/*
 * Asks the MTD driver to change a partition's size by opening the device read-write and sending
 * one request; failures return -1 and are logged.
 */
#include <stdint.h>

#include "mtd/mtd_device.h"

extern "C" int TARQMTDModifyPartitionSize(const char *device, uint32_t flashBase, uint32_t size) {
    if (device == nullptr) {
        TARQ_MTD_LOG("parameter error");
        return -1;
    }
    tarq::UniqueFd fd(open(device, O_RDWR | O_CLOEXEC));
    if (!fd) {
        TARQ_MTD_LOG("fail to open mtd device %s, errno = %d", device, errno);
        return -1;
    }
    // Both values go to the driver as given; no geometry is read first.
    MTD_PARTITION_SIZE_REQ request = {flashBase, size};
    if (ioctl(fd.get(), MTD_REQ_PARTITION_SIZE, &request) == -1) {
        syslog(LOG_ERR, "Failed to set the mtd info of %s by ioctl, errno = %d\n", device, errno);
        return -1;
    }
    return 0;
}
