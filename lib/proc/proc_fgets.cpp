#include <errno.h>
#include <stdio.h>

#include "internal/report.h"
#include "proc/proc_retry.h"
#include "tarqsdk/proc.h"

namespace {
constexpr char kSourceFile[] = "proc_fgets";

// Holds the stream's lock for the whole line, released also when the thread
// is cancelled while it waits for input.
class StreamLock {
public:
    explicit StreamLock(FILE *stream) : stream_(stream) { flockfile(stream_); }
    ~StreamLock() { funlockfile(stream_); }
    StreamLock(const StreamLock &) = delete;
    StreamLock &operator=(const StreamLock &) = delete;

private:
    FILE *stream_;
};
}  // namespace

// fgets itself cannot be retried: when a signal interrupts it after it has
// taken part of a line, it fails without saying how much it took, and that
// part would be lost. The line is read here character by character instead,
// so an interrupted read goes on after what already came.
extern "C" char *VORNProcFgets(char *buf, int size, FILE *stream) {
    int saved = errno;
    if (buf == nullptr || size <= 0 || stream == nullptr) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        errno = saved;
        return nullptr;
    }
    // As fgets: room for the terminating NUL only reads nothing.
    if (size == 1) {
        buf[0] = '\0';
        return buf;
    }

    StreamLock lock(stream);
    // An error flag the stream already had stays; one that only an
    // interruption this call got past raised is cleared again, so that the
    // caller's ferror still means a failed read.
    const bool hadError = ferror_unlocked(stream) != 0;
    int count = 0;
    int interrupts = 0;
    bool failed = false;
    while (count < size - 1) {
        errno = 0;
        int c = getc_unlocked(stream);
        if (c != EOF) {
            buf[count++] = static_cast<char>(c);
            if (c == '\n') break;
            continue;
        }
        if (feof_unlocked(stream)) break;
        if (errno == EINTR && ++interrupts < tarq::proc::kAttempts) {
            if (!hadError) clearerr_unlocked(stream);
            continue;
        }
        // As fgets: a stream that has no more for now hands out what came;
        // any other failure loses the line.
        failed = errno != EAGAIN || count == 0;
        break;
    }
    errno = saved;
    // Nothing read leaves buf as it was; a failed line leaves what it took
    // terminated, though the result says it is no line.
    if (count == 0) return nullptr;
    buf[count] = '\0';
    return failed ? nullptr : buf;
}
