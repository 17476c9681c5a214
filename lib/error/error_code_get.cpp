/*
 * Gives the last recorded error code for the whole process, 0 before any.
 */
#include "error/last_error.h"

extern "C" int VORNErrorCodeGet(void) { return gVornLastError.code.load(std::memory_order_relaxed); }
