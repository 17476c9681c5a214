#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "checksum/checksum_internal.h"
#include "internal/guard.h"
#include "tarqsdk/checksum.h"
#include "tarqsdk/error.h"

namespace tarq::checksum {
namespace {

// Files without data to sample carry fixed values of their type.
struct FixedSample {
    mode_t type;
    int32_t offset;
    int32_t sum;
};
constexpr FixedSample kDeviceSamples[] = {
    {S_IFBLK, 117, 2552},
    {S_IFCHR, 130, 1814},
    {S_IFIFO, 51, 1824},
};
constexpr int32_t kEmptyFileSum = 2767;
constexpr int64_t kWindow = 4;

// A window for a sample line about to be written. Its position, size +
// offset, must still be a 32-bit number, so above 1 GiB the window lies in
// the first INT32_MAX - size + 1 bytes.
int64_t RandomOffset(int64_t size) {
    int64_t choices = size;
    if (INT32_MAX - size + 1 < choices) choices = INT32_MAX - size + 1;
    return random() % choices;
}

// Reads up to `count` bytes; fewer only at the end of the file or on an error.
ssize_t ReadFully(int fd, unsigned char *buf, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = read(fd, buf + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += size_t(n);
    }
    return ssize_t(done);
}

}  // namespace

int TakeSample(const char *path, std::optional<int32_t> position, Sample &out) {
    struct stat st;
    if (lstat(path, &st) != 0) return VORN_ERR_STAT_FAILED;

    for (const auto &fixed : kDeviceSamples) {
        if ((st.st_mode & S_IFMT) == fixed.type) {
            out = {fixed.offset, fixed.sum, 0};
            return 0;
        }
    }
    if (st.st_size == 0) {
        out = {0, kEmptyFileSum, 0};
        return 0;
    }
    // Sizes and positions are 32-bit on every side of the format: a file of
    // 2 GiB or more cannot be described, and is refused rather than sampled
    // at a wrapped-around position.
    if (st.st_size > INT32_MAX) return VORN_ERR_BAD_OFFSET;

    const int64_t size = st.st_size;
    int64_t offset = position ? int64_t(*position) - size : RandomOffset(size);
    if (offset < 0) return VORN_ERR_BAD_OFFSET;

    if (S_ISLNK(st.st_mode)) {
        out = {int32_t(offset), int32_t(offset), int32_t(size)};
        return 0;
    }

    // The name was examined above, but what it names may have changed since:
    // only a file of the kind examined is read, and a FIFO put in its place
    // is neither waited on nor sampled.
    tarq::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!fd) return VORN_ERR_OPEN_FAILED;
    struct stat opened;
    if (fstat(fd.get(), &opened) != 0 || (opened.st_mode & S_IFMT) != (st.st_mode & S_IFMT)) {
        return VORN_ERR_OPEN_FAILED;
    }

    // The window stays inside the file; the writer and the verifier move it
    // the same way, and moving a moved window again leaves it in place.
    if (offset + 3 >= size) {
        if (offset >= kWindow) {
            offset -= kWindow;
        } else if (size >= kWindow) {
            offset = size - kWindow;
        } else {
            offset = 0;
        }
    }

    if (lseek(fd.get(), off_t(offset), SEEK_SET) == -1) return VORN_ERR_SEEK_FAILED;
    unsigned char window[kWindow] = {0, 0, 0, 0};
    const size_t wanted = size < kWindow ? size_t(size) : size_t(kWindow);
    if (ReadFully(fd.get(), window, wanted) != ssize_t(wanted)) return VORN_ERR_READ_FAILED;
    fd.reset();

    out = {int32_t(offset), window[0] + window[1] + window[2] + window[3], int32_t(size)};
    return 0;
}

}  // namespace tarq::checksum

extern "C" int ChecksumSampleGet(const char *path, int32_t *offset, int32_t *sum, int32_t *size) {
    if (path == nullptr || offset == nullptr || sum == nullptr || size == nullptr) return VORN_ERR_BAD_PARAMETER;
    std::optional<int32_t> position;
    if (*offset >= 0) position = *offset;
    tarq::checksum::Sample sample;
    int result = tarq::checksum::TakeSample(path, position, sample);
    if (result != 0) return result;
    *offset = sample.offset;
    *sum = sample.sum;
    *size = sample.size;
    return 0;
}
