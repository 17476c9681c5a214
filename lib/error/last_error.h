// The process-wide last-error record, shared by its setter and accessors.
#pragma once

#include "tarqsdk/error.h"

extern "C" __attribute__((visibility("hidden"))) VORN_LAST_ERROR gVornLastError;
