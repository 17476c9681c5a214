/*
 * Checks the reference file TARQ_CHECKSUM_REFERENCE against a checksum and a size given as text.
 * The first two words of its first line must equal them exactly. Returns 0 on a match,
 * VORN_ERR_CHECKSUM_MISMATCH otherwise, and VORN_ERR_OPEN_FAILED when the file cannot be opened or
 * is not a regular file.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string_view>

#include "checksum/checksum_internal.h"
#include "internal/guard.h"
#include "tarqsdk/checksum.h"
#include "tarqsdk/error.h"

extern "C" int ChecksumTmpCompare(const char *checksum, const char *size) {
    using namespace tarq::checksum;
    if (checksum == nullptr || size == nullptr) return VORN_ERR_BAD_PARAMETER;

    // Only the regular file the verifier made counts: a link put in its place
    // is not followed, and a FIFO neither blocks nor answers.
    tarq::UniqueFd fd(open(TARQ_CHECKSUM_REFERENCE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return VORN_ERR_OPEN_FAILED;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return VORN_ERR_OPEN_FAILED;
    // If fdopen fails, the guard still closes the descriptor; once the stream holds it, the guard
    // lets it go so it is closed only once.
    tarq::UniqueFile in(fdopen(fd.get(), "r"));
    if (!in) return VORN_ERR_OPEN_FAILED;
    (void)fd.release();

    char line[kLineBufferSize];
    if (fgets(line, sizeof line, in.get()) == nullptr || line[0] == '\0' || line[0] == '\n') {
        return VORN_ERR_CHECKSUM_MISMATCH;
    }
    Words words(line);
    std::string_view first = words.Next(kNumberWordMax);
    // An empty word never matches, so an empty checksum argument always fails.
    if (first.empty() || first != checksum) return VORN_ERR_CHECKSUM_MISMATCH;
    std::string_view second = words.Next(kNumberWordMax);
    if (second.empty() || second != size) return VORN_ERR_CHECKSUM_MISMATCH;
    return 0;
}
