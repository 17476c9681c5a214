// The appliance's boot flash: one NOR chip whose partitions "/dev/mtd0".."/dev/mtdN"
// are windows that a RedBoot FIS directory, kept in the chip itself,
// describes. The sandbox serves it as files of a FUSE file system bound at
// those paths; the MTD requests and the two requests of the appliance's flash
// driver arrive as ioctls on them.
//
// The other kind, an MSys flash, has no directory: its driver divides the
// chip into eight partitions back to back and reports and changes that
// division through three requests on "/dev/mtd0" that a FUSE file cannot
// carry; the sandbox answers those from a seccomp supervisor.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace sim {

// One partition, in flash order: the n-th becomes "/dev/mtd<n>" and the
// partitions lie one after another from the chip's base.
struct FlashPartition {
    std::string name;         // its FIS name ("RedBoot", "FIS Directory")
    uint32_t size = 0;        // bytes, whole erase blocks
    uint32_t dataLength = 0;  // the FIS entry's data length
    std::string content;      // the partition's first bytes
    // What follows the content: -1 old, non-blank contents (so that an erase
    // that silently failed shows in a read-back), else this byte value.
    int fill = -1;
};

enum class FlashKind { Nor, MSys };

enum class FlashOp { Erase, Lock, Unlock, Resize, FisEntry, Write, GetInfo, MSysInfo, MSysFormat, MSysPartition };

// The calls numbered first..last (from 1, counted per device and kind of
// request) fail with `error` and change nothing.
struct FlashFault {
    int device = -1;  // n of "/dev/mtd<n>"; -1: every device, each counted apart
    FlashOp op = FlashOp::Erase;
    int first = 1;
    int last = 1;
    int error = 5;  // EIO
};

// The reads numbered first..last among those of `device` that cover the
// partition's byte `offset` return that byte with its bits inverted; the
// flash itself keeps it.
struct FlashCorruption {
    int device = 0;
    uint32_t offset = 0;
    int first = 1;
    int last = 1;
};

struct Flash {
    // An MSys flash is rewritten in place (no erase, no locks); its division
    // is the partitions' sizes, and their data lengths are what the driver
    // reports until a write reaches further or a format clears them.
    FlashKind kind = FlashKind::Nor;
    uint32_t baseAddress = 0x50000000;  // the flash base of the chip's first byte
    uint32_t eraseSize = 0x10000;
    uint32_t chipSize = 0;  // 0: the partitions' sizes added up
    std::vector<FlashPartition> partitions;
    bool locked = true;  // every block starts locked
    std::vector<FlashFault> faults;
    std::vector<FlashCorruption> corruptions;
};

// The appliance's usual layout, small enough for tests: "RedBoot",
// "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory" as
// "/dev/mtd0".."/dev/mtd5", each holding old data.
Flash DefaultFlash();

// An MSys flash of 967 blocks of 16384 bytes in eight partitions, "RedBoot",
// "zImage", "rd.gz", "zImage.rescue", "rd.rescue", "vendor",
// "RedBoot Config" and "spare", filling the chip and holding old data.
Flash MSysFlash();
inline constexpr uint32_t kMSysBlockSize = 16384;
inline constexpr uint32_t kMSysBlocks = 967;

struct FisEntry {
    std::string name;
    uint32_t flashBase = 0;
    uint32_t memBase = 0;
    uint32_t size = 0;
    uint32_t entryPoint = 0;
    uint32_t dataLength = 0;
    bool operator==(const FisEntry &) const = default;
};

// The chip as the scenario lays it out, before anything runs.
std::string FlashChipImage(const Flash &flash);

// What the flash held when the sandbox ended.
struct FlashState {
    std::string chip;  // every byte of the chip
    struct Window {
        uint32_t offset;  // from the chip's first byte
        uint32_t size;
        bool operator==(const Window &) const = default;
    };
    std::vector<Window> windows;        // per device
    std::vector<std::string> requests;  // "mtd1 MEMERASE 0x0 0x80000 = 0", in order
    std::vector<uint32_t> dataLengths;  // per device, as an MSys driver reports them

    bool Present() const { return !chip.empty(); }
    std::string Partition(int device) const;  // the bytes its window shows
};

// The directory entries up to the end marker, read from the partition of
// that name (the chip image's layout is the one of `flash`).
std::vector<FisEntry> ReadFisDirectory(const std::string &chip, const Flash &flash);

}  // namespace sim
