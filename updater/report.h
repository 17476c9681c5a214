// System-log lines of the update program. Each source file defines
// `kSourceFile`, the name its messages carry ("updater", "updater_util").
#pragma once

#include <syslog.h>

#include "tarqsdk/error.h"

// cppcheck 2.10 cannot expand __VA_OPT__, so it reads the caller's format and
// arguments without the prefix, which is the part worth checking.
#ifdef __CPPCHECK__
#define UPDT_LOG(...) syslog(LOG_ERR, __VA_ARGS__)
#else
#define UPDT_LOG(fmt, ...) syslog(LOG_ERR, "%s:%d " fmt, kSourceFile, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#endif

// The library's last failure as its messages print it: "[0x%04X %s:%d]".
#define UPDT_LAST_ERROR_ARGS VORNErrorCodeGet(), UPDTLastErrorFile(), VORNErrorLineGet()

// The last-error record's file name, never NULL (a record not yet written
// holds none).
inline const char *UPDTLastErrorFile() {
    const char *file = VORNErrorFileGet();
    return file != nullptr ? file : "(null)";
}
