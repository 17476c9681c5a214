#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/guard.h"
#include "service/servicecfg_internal.h"

namespace tarq::service {

namespace {

struct TokenerFree {
    void operator()(json_tokener *tokener) const noexcept { json_tokener_free(tokener); }
};

// The whole file in one heap buffer, which always has room for one byte more.
// A read error and a lack of memory are told apart, since only a file read
// whole can be judged malformed.
FileState ReadAll(int fd, size_t sizeHint, tarq::UniqueMalloc<char> *out, size_t *length) {
    size_t capacity = sizeHint + 1;
    tarq::UniqueMalloc<char> buffer(static_cast<char *>(malloc(capacity)));
    if (!buffer) return FileState::NoMemory;
    size_t used = 0;
    for (;;) {
        if (used == capacity) {
            // The file grew while it was read.
            if (capacity > SIZE_MAX / 2) return FileState::NoMemory;
            char *grown = static_cast<char *>(realloc(buffer.get(), capacity * 2));
            if (grown == nullptr) return FileState::NoMemory;
            (void)buffer.release();
            buffer.reset(grown);
            capacity *= 2;
        }
        ssize_t n = read(fd, buffer.get() + used, capacity - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return FileState::Unreadable;
        }
        if (n == 0) break;
        used += size_t(n);
    }
    *out = std::move(buffer);
    *length = used;
    return FileState::Ok;
}

}  // namespace

FileState LoadFile(const char *path, json_object **root) {
    *root = nullptr;
    // Not blocking: a FIFO put where the file was must not hang the caller.
    tarq::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return errno == ENOENT || errno == ENOTDIR ? FileState::Missing : FileState::Unreadable;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return FileState::Unreadable;

    tarq::UniqueMalloc<char> text;
    size_t length = 0;
    FileState read = ReadAll(fd.get(), size_t(st.st_size), &text, &length);
    if (read != FileState::Ok) return read;
    // The parser takes an int length, here with the end mark; a file this
    // large is no configuration this system wrote, and it is not judged.
    if (length >= size_t(INT_MAX)) return FileState::Unreadable;

    std::unique_ptr<json_tokener, TokenerFree> tokener(json_tokener_new());
    if (!tokener) return FileState::NoMemory;
    // The parser is told where the input ends with a NUL after it, so that a
    // bare number or literal at the very end counts as ended: without it "5"
    // would read as unfinished, so as no JSON, while "5\n" reads as a number.
    // As with json-c's file reader, the first value counts and whatever
    // follows it is not read.
    text.get()[length] = '\0';
    // json-c reports a failed allocation only as a failed parse; errno tells
    // it from a document that is not JSON.
    errno = 0;
    json_object *value = json_tokener_parse_ex(tokener.get(), text.get(), int(length + 1));
    if (value == nullptr || json_tokener_get_error(tokener.get()) != json_tokener_success) {
        const bool noMemory = errno == ENOMEM;
        json_object_put(value);
        // A document holding only null gives no value, as json-c's file
        // reader gives none for it.
        return noMemory ? FileState::NoMemory : FileState::Malformed;
    }
    *root = value;
    return FileState::Ok;
}

}  // namespace tarq::service
