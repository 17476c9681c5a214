// TODO(merge): stands in for the declaration that boot_patch.h brings; delete
// this file, its .cpp and its include in run.cpp.
#pragma once

// Clears the mark of this run's eMMC backup, if it set one; 0 or -1.
int TARQBootMarkClear(void);
