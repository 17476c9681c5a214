// Table-driven CRC for targets without ISA-L (32-bit ARM). Slicing by eight
// bytes: eight tables, where table k holds the CRC of a byte followed by k
// zero bytes, so eight input bytes cost eight lookups and no data-dependent
// branch. Bytes are loaded one at a time, which keeps the code independent of
// the target's byte order and alignment rules.
#include <array>

#include "crc.h"

namespace cksum {
namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr uint32_t kPolynomial = 0x04C11DB7u;
constexpr uint32_t kReflectedPolynomial = 0xEDB88320u;

constexpr Tables MakeMsbFirstTables() {
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            r = (r & 0x80000000u) ? (r << 1) ^ kPolynomial : r << 1;
        }
        t[0][i] = r;
    }
    for (size_t k = 1; k < t.size(); ++k) {
        for (uint32_t i = 0; i < 256; ++i) {
            t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
        }
    }
    return t;
}

constexpr Tables MakeLsbFirstTables() {
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int bit = 0; bit < 8; ++bit) {
            r = (r & 1u) ? (r >> 1) ^ kReflectedPolynomial : r >> 1;
        }
        t[0][i] = r;
    }
    for (size_t k = 1; k < t.size(); ++k) {
        for (uint32_t i = 0; i < 256; ++i) {
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
        }
    }
    return t;
}

constexpr Tables kMsbFirst = MakeMsbFirstTables();
constexpr Tables kLsbFirst = MakeLsbFirstTables();

// Spot checks against the published CRC-32 tables.
static_assert(kMsbFirst[0][1] == 0x04C11DB7u && kMsbFirst[0][255] == 0xB1F740B4u);
static_assert(kLsbFirst[0][1] == 0x77073096u && kLsbFirst[0][255] == 0x2D02EF8Du);

}  // namespace

uint32_t PosixCrcUpdate(uint32_t crc, const unsigned char *data, size_t length) {
    const auto &t = kMsbFirst;
    uint32_t r = ~crc;
    for (; length >= 8; data += 8, length -= 8) {
        r ^= uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3];
        r = t[7][r >> 24] ^ t[6][(r >> 16) & 0xFF] ^ t[5][(r >> 8) & 0xFF] ^ t[4][r & 0xFF] ^
            t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
    }
    for (; length != 0; ++data, --length) {
        r = (r << 8) ^ t[0][(r >> 24) ^ *data];
    }
    return ~r;
}

uint32_t ZlibCrcUpdate(uint32_t crc, const unsigned char *data, size_t length) {
    const auto &t = kLsbFirst;
    uint32_t r = ~crc;
    for (; length >= 8; data += 8, length -= 8) {
        r ^= data[0] | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 | uint32_t{data[3]} << 24;
        r = t[7][r & 0xFF] ^ t[6][(r >> 8) & 0xFF] ^ t[5][(r >> 16) & 0xFF] ^ t[4][r >> 24] ^
            t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
    }
    for (; length != 0; ++data, --length) {
        r = (r >> 8) ^ t[0][(r ^ *data) & 0xFF];
    }
    return ~r;
}

}  // namespace cksum
