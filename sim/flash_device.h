// The simulated flash chip and its driver: the chip's bytes and the driver's
// partition windows live in memory shared by the process that runs a sandbox
// and the file-system server inside it, so what the sandbox did to the flash
// can be read back after it has gone.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <utility>

#include "flash_chip.h"

namespace sim {

class FlashDevice {
public:
    // Lays the chip out as the scenario says. Throws std::runtime_error.
    explicit FlashDevice(const Flash &flash);
    ~FlashDevice();
    FlashDevice(const FlashDevice &) = delete;
    FlashDevice &operator=(const FlashDevice &) = delete;

    // Inside the sandbox: serves the devices as files "mtd0".. of a FUSE file
    // system mounted at mountPoint, from a child process that lives until it
    // is killed. Returns once the mount is in place; throws when it is not.
    void Start(const std::string &mountPoint);

    FlashState State() const;
    int DeviceCount() const { return int(flash_.partitions.size()); }

    // The driver's side of each request, as the file system hands it on.
    // Results are 0 or a byte count, or a negative errno.
    int GetInfo(int device, void *out);
    int Erase(int device, uint32_t start, uint32_t length);
    int Lock(int device, uint32_t start, uint32_t length, bool lock);
    int Resize(int device, uint32_t flashBase, uint32_t size);
    int RewriteFisEntry(int device, const void *data);
    long Read(int device, char *buf, size_t size, uint64_t offset);
    long Write(int device, const char *buf, size_t size, uint64_t offset);
    uint32_t WindowSize(int device) const;

    // An MSys flash's driver requests on "/dev/mtd0": the division as eight
    // (size, data length) pairs into 64 bytes, a format of the whole chip
    // (the argument is its block count), and a new division of eight block
    // counts. 0 or a negative errno.
    static constexpr size_t kMSysDevices = 8;
    int MSysInfo(void *out);
    int MSysFormat(uint64_t blocks);
    int MSysPartition(const uint32_t *counts);
    bool IsMSys() const { return flash_.kind == FlashKind::MSys; }

private:
    struct Shared;

    // A fault planned for this call, as a negative errno, or 0.
    int Fault(int device, FlashOp op);
    bool RangeInWindow(int device, uint32_t start, uint32_t length) const;
    bool AnyLocked(uint32_t chipOffset, uint32_t length) const;
    void Log(const std::string &line);

    Flash flash_;
    uint32_t chipSize_ = 0;
    size_t blocks_ = 0;
    size_t mappedSize_ = 0;
    Shared *shared_ = nullptr;
    unsigned char *locked_ = nullptr;  // one byte per erase block of the chip
    unsigned char *chip_ = nullptr;
    // Only the server touches these, in its own copy.
    std::map<std::pair<int, FlashOp>, int> calls_;
    std::map<size_t, int> coveringReads_;  // per corruption
};

}  // namespace sim
