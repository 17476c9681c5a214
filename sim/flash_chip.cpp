// The boot flash's layout: the chip as a scenario describes it, its RedBoot
// FIS directory, and the reading of both after a run.
#include "flash_chip.h"

#include <string.h>
#include <strings.h>

#include "flash_layout.h"

namespace sim {

Flash DefaultFlash() {
    Flash flash;
    flash.partitions = {
        {"RedBoot", 0x40000, 0x30000},
        {"zImage", 0x200000, 0x180000},
        {"rd.gz", 0x300000, 0x250000},
        {"vendor", 0x40000, 0x20000},
        {"RedBoot Config", 0x10000, 0x1000},
        {"FIS Directory", 0x10000, 0x10000},
    };
    return flash;
}

Flash MSysFlash() {
    Flash flash;
    flash.kind = FlashKind::MSys;
    flash.baseAddress = 0;
    flash.eraseSize = kMSysBlockSize;
    flash.locked = false;
    const uint32_t b = kMSysBlockSize;
    flash.partitions = {
        {"RedBoot", 16 * b, 0x30000},
        {"zImage", 128 * b, 0x180000},
        {"rd.gz", 384 * b, 0x500000},
        {"zImage.rescue", 128 * b, 0x180000},
        {"rd.rescue", 256 * b, 0x3e0000},
        {"vendor", 4 * b, 0x8000},
        {"RedBoot Config", 1 * b, 0x1000},
        {"spare", 50 * b, 0},
    };
    return flash;
}

namespace flash {

uint32_t ChipSize(const Flash &flash) {
    if (flash.chipSize != 0) return flash.chipSize;
    uint64_t total = 0;
    for (const auto &p : flash.partitions) total += p.size;
    return uint32_t(total);
}

uint32_t PartitionOffset(const Flash &flash, size_t index) {
    uint64_t offset = 0;
    for (size_t i = 0; i < index && i < flash.partitions.size(); ++i) offset += flash.partitions[i].size;
    return uint32_t(offset);
}

int DirectoryDevice(const Flash &flash) {
    for (size_t i = 0; i < flash.partitions.size(); ++i) {
        if (strcasecmp(flash.partitions[i].name.c_str(), kDirectoryName) == 0) return int(i);
    }
    return -1;
}

uint8_t OldByte(uint32_t offset) {
    // Varied, reproducible and seldom all ones, as data a partition held.
    uint32_t x = offset * 2654435761u;
    return uint8_t((x >> 24) ^ (offset >> 9) ^ 0x5a);
}

}  // namespace flash

namespace {

void PutWord(std::string &chip, size_t at, uint32_t value) { memcpy(&chip[at], &value, sizeof value); }

uint32_t GetWord(const std::string &chip, size_t at) {
    uint32_t value = 0;
    if (at + sizeof value <= chip.size()) memcpy(&value, &chip[at], sizeof value);
    return value;
}

// Load and entry addresses as RedBoot would hold them; nothing reads them
// but the directory's readers.
uint32_t MemBase(const std::string &name) {
    if (strcasecmp(name.c_str(), "zImage") == 0) return 0x00008000;
    if (strcasecmp(name.c_str(), "rd.gz") == 0) return 0x00800000;
    return 0;
}

}  // namespace

std::string FlashChipImage(const Flash &flash) {
    uint32_t size = flash::ChipSize(flash);
    std::string chip(size, '\0');
    for (uint32_t i = 0; i < size; ++i) chip[i] = char(flash::OldByte(i));
    for (size_t n = 0; n < flash.partitions.size(); ++n) {
        const FlashPartition &p = flash.partitions[n];
        uint32_t start = flash::PartitionOffset(flash, n);
        if (start >= size) break;
        uint32_t length = std::min<uint32_t>(p.size, size - start);
        size_t content = std::min<size_t>(p.content.size(), length);
        memcpy(&chip[start], p.content.data(), content);
        if (p.fill >= 0) memset(&chip[start + content], p.fill, length - content);
    }

    // A directory partition without content of its own gets the directory of
    // the layout, then erased flash.
    int dir = flash::DirectoryDevice(flash);
    if (dir < 0 || !flash.partitions[size_t(dir)].content.empty()) return chip;
    uint32_t dirStart = flash::PartitionOffset(flash, size_t(dir));
    uint32_t dirSize = std::min<uint32_t>(flash.partitions[size_t(dir)].size, size - dirStart);
    memset(&chip[dirStart], 0xff, dirSize);
    for (size_t n = 0; n < flash.partitions.size() && (n + 1) * flash::kEntrySize <= dirSize; ++n) {
        const FlashPartition &p = flash.partitions[n];
        size_t at = dirStart + n * flash::kEntrySize;
        memset(&chip[at], 0, flash::kEntrySize);
        memcpy(&chip[at], p.name.data(), std::min<size_t>(p.name.size(), flash::kNameSize));
        PutWord(chip, at + flash::kFlashBaseAt, flash.baseAddress + flash::PartitionOffset(flash, n));
        PutWord(chip, at + flash::kMemBaseAt, MemBase(p.name));
        PutWord(chip, at + flash::kSizeAt, p.size);
        PutWord(chip, at + flash::kEntryPointAt, MemBase(p.name));
        PutWord(chip, at + flash::kDataLengthAt, p.dataLength);
    }
    return chip;
}

std::vector<FisEntry> ReadFisDirectory(const std::string &chip, const Flash &flash) {
    std::vector<FisEntry> entries;
    int dir = flash::DirectoryDevice(flash);
    if (dir < 0) return entries;
    size_t start = flash::PartitionOffset(flash, size_t(dir));
    size_t end = std::min<size_t>(chip.size(), start + flash.partitions[size_t(dir)].size);
    for (size_t at = start; at + flash::kEntrySize <= end; at += flash::kEntrySize) {
        if (uint8_t(chip[at]) == 0xff) break;
        FisEntry e;
        e.name = std::string(chip.data() + at, strnlen(chip.data() + at, flash::kNameSize));
        e.flashBase = GetWord(chip, at + flash::kFlashBaseAt);
        e.memBase = GetWord(chip, at + flash::kMemBaseAt);
        e.size = GetWord(chip, at + flash::kSizeAt);
        e.entryPoint = GetWord(chip, at + flash::kEntryPointAt);
        e.dataLength = GetWord(chip, at + flash::kDataLengthAt);
        entries.push_back(e);
    }
    return entries;
}

std::string FlashState::Partition(int device) const {
    if (device < 0 || size_t(device) >= windows.size()) return "";
    const Window &w = windows[size_t(device)];
    if (w.offset >= chip.size()) return "";
    return chip.substr(w.offset, w.size);
}

}  // namespace sim
