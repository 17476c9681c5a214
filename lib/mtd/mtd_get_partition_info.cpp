#include <limits.h>

#include "mtd/mtd_device.h"
#include "tarqsdk/proc.h"

extern "C" int TARQMTDGetPartitionInfo(const char *device, FIS_IMAGE_DESC *buffer, int size, int *bytes) {
    // Either only count (no buffer, size 0) or count and copy.
    const bool query = buffer == nullptr && size == 0;
    const bool fill = buffer != nullptr && size > 0;
    if (device == nullptr || bytes == nullptr || !(query || fill)) {
        TARQ_MTD_LOG("parameter error");
        return -1;
    }
    tarq::UniqueFd fd(open(device, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        TARQ_MTD_LOG("fail to open mtd device, errno = %d", errno);
        return -1;
    }
    int count = 0;
    int total = 0;
    for (;;) {
        FIS_IMAGE_DESC entry;
        memset(&entry, 0, sizeof entry);
        // The retrying read hands errno back as it found it, so its own
        // error cannot be shown; cleared first, the message says 0 rather
        // than an older error that has nothing to do with this read.
        errno = 0;
        if (VORNProcRead(fd.get(), &entry, sizeof entry) != ssize_t{sizeof entry}) {
            TARQ_MTD_LOG("failed to read from %s(errno = %d)", device, errno);
            return -1;
        }
        // Erased flash ends the directory; the names before it are taken
        // as they are and never read as strings here.
        if (static_cast<unsigned char>(entry.name[0]) == FIS_DIRECTORY_END) {
            *bytes = total;
            return count;
        }
        // A directory whose byte count an int cannot hold fits no caller's
        // buffer either.
        if (total > INT_MAX - int{sizeof entry}) {
            TARQ_MTD_LOG("not enough memory");
            return -1;
        }
        total += int{sizeof entry};
        ++count;
        if (fill) {
            if (size < total) {
                TARQ_MTD_LOG("not enough memory");
                return -1;
            }
            memcpy(&buffer[count - 1], &entry, sizeof entry);
        }
    }
}
