// ISA-L picks the fastest kernel for the running CPU (carry-less
// multiplication on x86-64 and AArch64). Its seed and result are complemented
// on entry and exit, which is the convention crc.h keeps, so its values chain
// from one buffer to the next unchanged.
#include <isa-l/crc.h>

#include "crc.h"

namespace cksum {

uint32_t PosixCrcUpdate(uint32_t crc, const unsigned char *data, size_t length) {
    return length == 0 ? crc : crc32_ieee(crc, data, length);
}

uint32_t ZlibCrcUpdate(uint32_t crc, const unsigned char *data, size_t length) {
    return length == 0 ? crc : crc32_gzip_refl(crc, data, length);
}

}  // namespace cksum
