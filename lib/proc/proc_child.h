// Steps the process module's children share before they run a program.
#pragma once

#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <unistd.h>

namespace tarq::proc {

// Puts "/dev/null" on the chosen standard descriptors. A child that cannot
// open it keeps what it inherited and goes on: a program with the caller's
// descriptors is better than no program at all.
inline void NullOnto(bool in, bool out, bool err) {
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return;
    if (in) dup2(fd, STDIN_FILENO);
    if (out) dup2(fd, STDOUT_FILENO);
    if (err) dup2(fd, STDERR_FILENO);
    if (fd > STDERR_FILENO) close(fd);
}

// The vector execv wants: {path, arguments up to the first NULL, NULL}.
// Only the pointer array is ours (malloc'ed); the strings stay the caller's.
// ap is used up.
inline char **BuildArgv(const char *path, const char *first, va_list ap) {
    va_list count;
    va_copy(count, ap);
    size_t n = 0;
    for (const char *a = first; a != nullptr; a = va_arg(count, const char *)) ++n;
    va_end(count);

    auto **argv = static_cast<char **>(malloc((n + 2) * sizeof(char *)));
    if (argv == nullptr) return nullptr;
    size_t i = 0;
    argv[i++] = const_cast<char *>(path);
    for (const char *a = first; a != nullptr; a = va_arg(ap, const char *)) argv[i++] = const_cast<char *>(a);
    argv[i] = nullptr;
    return argv;
}

}  // namespace tarq::proc
