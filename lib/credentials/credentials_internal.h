// What the credential functions share: their log priority, the size of the
// password-database lookup buffer and the text of an error number.
#pragma once

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

namespace tarq::credentials {

// Identity changes are the authorisation facility's business, and their
// messages carry no source prefix.
constexpr int kLogPriority = LOG_AUTH | LOG_ERR;

// One try with the size the C library suggests: an entry that does not fit
// is reported as a failed lookup rather than retried with a larger buffer.
inline long LookupBufferSize() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    return size == -1 ? 16384 : size;
}

// The text of an error number, from the GNU strerror_r, which may hand back a
// static text instead of filling the buffer.
class ErrorText {
public:
    explicit ErrorText(int error) {
        memset(buffer_, 0, sizeof buffer_);
        text_ = strerror_r(error, buffer_, sizeof buffer_);
    }
    ErrorText(const ErrorText &) = delete;
    ErrorText &operator=(const ErrorText &) = delete;
    ~ErrorText() = default;
    const char *c_str() const { return text_; }

private:
    char buffer_[8192];
    const char *text_;
};

// The lookup buffer, or nullptr after logging why there is none.
inline char *AllocLookupBuffer(long size) {
    char *buffer = static_cast<char *>(malloc(static_cast<size_t>(size)));
    if (buffer == nullptr) {
        ErrorText error(errno);
        syslog(kLogPriority, "ERROR: malloc(%ld) [%s]", size, error.c_str());
    }
    return buffer;
}

}  // namespace tarq::credentials
