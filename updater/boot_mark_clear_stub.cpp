// TODO(merge): stands in for the eMMC side's TARQBootMarkClear; delete with
// boot_mark_clear_stub.h.
#include "boot_mark_clear_stub.h"

int TARQBootMarkClear(void) { return 0; }
