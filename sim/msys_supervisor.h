// The three driver requests of an MSys flash on "/dev/mtd0" pass a value
// where a pointer belongs and records larger than their request numbers say,
// which a FUSE file cannot carry. A seccomp filter in the sandbox's worker
// hands these requests to a supervisor process that answers them from the
// flash simulator's state and the caller's memory, so the product still
// issues its real ioctls.
#pragma once

#include "flash_device.h"

namespace sim {

// In the sandbox's init, after the flash has started: starts the supervisor
// as a child that lives until it is killed. Returns the descriptor through
// which InstallMSysFilter hands it the filter; throws std::runtime_error.
int StartMSysSupervisor(FlashDevice &flash);

// In the worker, before the body: routes the three requests, for the worker
// and everything it starts, to the supervisor behind `supervisor`, which it
// closes. False when the filter could not be installed or handed over.
bool InstallMSysFilter(int supervisor);

}  // namespace sim
