/*
 * Gives the source file of the last recorded error, nullptr before any.
 */
#include "error/last_error.h"

extern "C" const char *VORNErrorFileGet(void) { return gVornLastError.file.load(std::memory_order_relaxed); }
