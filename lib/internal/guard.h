// Owners for the C resources the library opens, so every path releases them.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace tarq {

struct FileCloser {
    void operator()(FILE *f) const noexcept { fclose(f); }
};
struct DirCloser {
    void operator()(DIR *d) const noexcept { closedir(d); }
};
struct MallocFree {
    void operator()(void *p) const noexcept { free(p); }
};

using UniqueFile = std::unique_ptr<FILE, FileCloser>;
using UniqueDir = std::unique_ptr<DIR, DirCloser>;
// Heap memory from malloc: what the library hands out is malloc'ed, and an
// allocation failure must be reported, not thrown.
template <typename T>
using UniqueMalloc = std::unique_ptr<T, MallocFree>;

template <typename T>
UniqueMalloc<T> MallocArray(size_t count) {
    return UniqueMalloc<T>(static_cast<T *>(malloc(count * sizeof(T))));
}

// A file descriptor closed on scope exit unless released.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor now and reports close's result.
    int close() { return fd_ >= 0 ? ::close(release()) : 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Runs a clean-up action on scope exit unless dismissed.
template <typename F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ScopeExit(const ScopeExit &) = delete;
    ScopeExit &operator=(const ScopeExit &) = delete;
    ~ScopeExit() {
        if (armed_) f_();
    }
    void dismiss() { armed_ = false; }

private:
    F f_;
    bool armed_ = true;
};

}  // namespace tarq
