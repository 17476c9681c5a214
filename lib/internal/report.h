// Failure reporting shared by the library's source files.
//
// Each source file defines `kSourceFile`, the name the system knows it by
// ("file_set_key_value", "boot/boot_lock"); the last-error record and the
// log lines carry that name, not the build's path.
#pragma once

#include <syslog.h>

#include "tarqsdk/error.h"

#define VORN_RECORD(code) VORNErrorSet((code), kSourceFile, __LINE__)

// Messages begin with the source file's name and the line, as every
// diagnostic of the library does.
// cppcheck 2.10 cannot expand __VA_OPT__, so it reads the caller's format and
// arguments without the prefix, which is the part worth checking.
#ifdef __CPPCHECK__
#define VORN_LOG(priority, ...) syslog((priority), __VA_ARGS__)
#else
#define VORN_LOG(priority, fmt, ...) \
    syslog((priority), "%s:%d " fmt, kSourceFile, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#endif

// A refused argument: the condition that failed is logged as text with its
// value, which is always 0 at that point.
#define VORN_CHECK_ARG(cond)                                                          \
    (!(cond) ? (syslog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", kSourceFile, \
                       __LINE__, #cond, 0),                                           \
                false)                                                                \
             : true)
