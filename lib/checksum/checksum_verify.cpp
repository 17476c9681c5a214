/*
 * Refuses a null or empty directory, else passes it to ChecksumFileVerify with 0.
 */
#include "tarqsdk/checksum.h"
#include "tarqsdk/error.h"

extern "C" int TARQChecksumVerify(const char *directory) {
    if (directory == nullptr || directory[0] == '\0') return VORN_ERR_EMPTY_PATH;
    return ChecksumFileVerify(directory, 0);
}
