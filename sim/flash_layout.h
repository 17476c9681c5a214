// What the flash simulator's parts share about the chip's layout.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "flash_chip.h"

namespace sim::flash {

inline constexpr char kDirectoryName[] = "FIS Directory";
// A RedBoot FIS directory entry: 256 bytes, name first.
inline constexpr size_t kEntrySize = 256;
inline constexpr size_t kNameSize = 16;
inline constexpr size_t kFlashBaseAt = 16;
inline constexpr size_t kMemBaseAt = 20;
inline constexpr size_t kSizeAt = 24;
inline constexpr size_t kEntryPointAt = 28;
inline constexpr size_t kDataLengthAt = 32;

uint32_t ChipSize(const Flash &flash);
// Where the index-th partition starts, from the chip's first byte.
uint32_t PartitionOffset(const Flash &flash, size_t index);
// The partition that holds the directory, or -1.
int DirectoryDevice(const Flash &flash);
// The old contents of a chip byte that the scenario leaves unset.
uint8_t OldByte(uint32_t offset);

}  // namespace sim::flash
