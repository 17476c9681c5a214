// The two CRC-32 variants of the checksum tool. Both use the polynomial
// 0x04C11DB7; they differ in bit order and in their start and final values.
//
// Every running value here is kept complemented, the convention of zlib's
// crc32() and of ISA-L, so a value returned by one update can be passed to
// the next and the result of the last update is the finished checksum.
//
// Two implementations exist, chosen at build time: crc_isal.cpp (ISA-L,
// carry-less multiplication where the CPU has it) and crc_table.cpp
// (portable, table-driven, for targets ISA-L does not support).
#pragma once

#include <cstddef>
#include <cstdint>

namespace cksum {

// POSIX cksum: MSB-first, the CRC register starts at zero and is complemented
// once at the end. Complemented, a zero register is all ones.
inline constexpr uint32_t kPosixCrcStart = 0xFFFFFFFFu;

// The CRC of zlib and ISO/IEC 8802-3: LSB-first, register preset to all ones
// and complemented at the end; zlib starts from 0.
inline constexpr uint32_t kZlibCrcStart = 0;

uint32_t PosixCrcUpdate(uint32_t crc, const unsigned char *data, size_t length);
uint32_t ZlibCrcUpdate(uint32_t crc, const unsigned char *data, size_t length);

// POSIX cksum ends by feeding the byte count, least significant byte first and
// only as many bytes as it needs (none for an empty input).
inline uint32_t PosixCrcFinish(uint32_t crc, uint64_t totalLength) {
    unsigned char bytes[sizeof totalLength];
    size_t count = 0;
    for (; totalLength != 0; totalLength >>= 8) {
        bytes[count++] = static_cast<unsigned char>(totalLength & 0xFF);
    }
    return PosixCrcUpdate(crc, bytes, count);
}

}  // namespace cksum
