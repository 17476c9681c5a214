// What the operations on the MTD character devices share.
//
// Their messages name the operation and the source line ("%s(%d): "), not the
// source file, and none of them touches the last-error record: callers see
// -1 and the system log.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <syslog.h>

#include "internal/guard.h"
#include "tarqsdk/mtd.h"

// Logs at error priority, prefixed with the calling operation and line.
// cppcheck 2.10 cannot expand __VA_OPT__, so it reads the caller's format and
// arguments without the prefix, which is the part worth checking.
#ifdef __CPPCHECK__
#define TARQ_MTD_LOG(...) syslog(LOG_ERR, __VA_ARGS__)
#else
#define TARQ_MTD_LOG(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#endif

namespace tarq::mtd {

// Opens the device read-write and asks the driver for its geometry, as the
// operations on a whole device or a range of it do before their request.
// On failure the message names `operation` and the caller's line, and the
// result holds no descriptor. The line comes from the builtin rather than
// std::source_location, which clang cannot give with this standard library.
inline UniqueFd OpenWithInfo(const char *operation, const char *device, mtd_info_user &info,
                             int line = __builtin_LINE()) {
    UniqueFd fd(open(device, O_RDWR | O_CLOEXEC));
    if (!fd) {
        syslog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", operation, line, device, errno);
        return fd;
    }
    memset(&info, 0, sizeof info);
    if (ioctl(fd.get(), MEMGETINFO, &info) != 0) {
        syslog(LOG_ERR, "%s(%d): Could not get MTD device info for %s, errno = %d", operation, line, device, errno);
        fd.reset();
    }
    return fd;
}

}  // namespace tarq::mtd
