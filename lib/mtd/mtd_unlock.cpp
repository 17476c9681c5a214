/*
 * Unlocks a whole MTD device by calling the lock operation with 0.
 */
#include "tarqsdk/mtd.h"

extern "C" int TARQMTDUnlock(const char *device) { return TARQMTDILock(device, 0); }
