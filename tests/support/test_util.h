// Small helpers shared by the test programs.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tarqtest {

// The whole content of a file, or "" when it cannot be read.
inline std::string ReadFileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Caps the address space a little above what the process maps now, so that
// any sizeable allocation inside fn fails; the old limit is back afterwards.
// Meant for sandbox bodies, which are processes of their own.
template <typename F>
void WithScarceMemory(F fn) {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    ASSERT_GT(pages, 0);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    struct rlimit cap = old;
    cap.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (16u << 20);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &cap), 0);
    fn();
    ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
}

}  // namespace tarqtest
