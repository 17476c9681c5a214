#include "error/last_error.h"

extern "C" int VORNErrorLineGet(void) { return gVornLastError.line; }
