// The process-wide last-error record, shared by its setter and accessors.
#pragma once

#include <stdint.h>

#include <atomic>

#include "tarqsdk/error.h"

namespace tarq {
// The fields of VORN_LAST_ERROR, each read on its own by its accessor while
// another thread may be recording; atomic, so a reader gets a value that was
// stored, never part of one.
struct LastError {
    std::atomic<int32_t> code{0};
    std::atomic<const char *> file{nullptr};
    std::atomic<int32_t> line{0};
};
}  // namespace tarq

extern __attribute__((visibility("hidden"))) tarq::LastError gVornLastError;
