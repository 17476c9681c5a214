// System-log lines of the update program. Each source file defines
// `kSourceFile`, the name its messages carry ("updater", "updater_util").
#pragma once

#include <syslog.h>

#include "tarqsdk/error.h"

#define UPDT_LOG(fmt, ...) syslog(LOG_ERR, "%s:%d " fmt, kSourceFile, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// The library's last failure as its messages print it: "[0x%04X %s:%d]".
#define UPDT_LAST_ERROR_ARGS VORNErrorCodeGet(), UPDTLastErrorFile(), VORNErrorLineGet()

// The last-error record's file name, never NULL (a record not yet written
// holds none).
inline const char *UPDTLastErrorFile() {
    const char *file = VORNErrorFileGet();
    return file != nullptr ? file : "(null)";
}
