/*
 * Opens TARQ_BIOS_DEVICE_PATH read-write, closed across exec; it returns the descriptor or -1.
 */
#include <fcntl.h>

#include "tarqsdk/external.h"

extern "C" int TARQBiosOpen(void) { return open(TARQ_BIOS_DEVICE_PATH, O_RDWR | O_CLOEXEC); }
