// A loop device over an anonymous memory file: the appliance's disks and
// partitions in the simulation. The device detaches itself once nothing holds
// it any more (its descriptor closed and no mount left), so a sandbox that
// ends in any way frees it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "sandbox.h"

namespace sim {

class LoopDevice {
public:
    // Makes the backing file, writes a file system of `fs` into it (None:
    // zeros), filled with the contents of the host directory `contents` when
    // one is named, and attaches it to a free loop device. With `freeBytes`
    // (an ext kind and a directory) files of filler join the contents in
    // that directory, so that exactly that many bytes are left free.
    LoopDevice(unsigned long long sizeBytes, FsKind fs, const std::string &contents = "",
               std::optional<unsigned long long> freeBytes = std::nullopt);
    LoopDevice(const LoopDevice &) = delete;
    LoopDevice &operator=(const LoopDevice &) = delete;
    ~LoopDevice();

    dev_t Rdev() const { return rdev_; }

private:
    int backing_ = -1;
    int device_ = -1;
    dev_t rdev_ = 0;
};

// The mount(2) type name of an ext kind ("ext4"), or "" for the others.
const char *ExtTypeName(FsKind fs);

}  // namespace sim
