/*
 * Gives the source line of the last recorded error, 0 before any.
 */
#include "error/last_error.h"

extern "C" int VORNErrorLineGet(void) { return gVornLastError.line.load(std::memory_order_relaxed); }
