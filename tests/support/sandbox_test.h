// GoogleTest glue for bodies that run inside the simulated appliance.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "appliance.h"
#include "sandbox.h"
#include "sandbox_util.h"

namespace tarqtest {

// Runs body in a fresh sandbox. Assertions failing inside it fail the calling
// test (their messages print from the sandbox's process); the system log sent
// from inside comes back in the outcome for the caller to check.
inline sim::Outcome RunSandboxed(const sim::Scenario &scenario, const std::function<void()> &body) {
    sim::Outcome outcome = sim::RunInSandbox(scenario, [&body]() {
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(outcome.ExitCode(), 0) << outcome.Describe();
    return outcome;
}

// The syslog priority of the library's ordinary diagnostics (user facility).
constexpr int kLogErr = 8 | 3;
constexpr int kLogDebug = 8 | 7;

// Whether a system-log line of that priority matches the regular expression
// whole (line numbers in messages are best matched with "\\d+").
inline bool HasLogMatching(const sim::Outcome &outcome, int priority, const std::string &pattern) {
    std::regex re(pattern);
    for (const auto &line : outcome.syslog) {
        if (line.priority == priority && std::regex_match(line.message, re)) return true;
    }
    return false;
}

inline bool HasLogMatching(const sim::Outcome &outcome, const std::string &pattern) {
    return HasLogMatching(outcome, kLogErr, pattern);
}

// The texts of the error-priority lines that `sourceFile` logged as
// "<sourceFile>:<line> <text>", in order, without that prefix: line numbers
// move with every edit.
inline std::vector<std::string> LogTexts(const sim::Outcome &outcome, const std::string &sourceFile) {
    const std::string prefix = sourceFile + ":";
    std::vector<std::string> texts;
    for (const auto &line : outcome.syslog) {
        if (line.priority != kLogErr || line.message.rfind(prefix, 0) != 0) continue;
        size_t space = line.message.find(' ');
        std::string number = line.message.substr(prefix.size(), space - prefix.size());
        EXPECT_FALSE(number.empty()) << line.message;
        EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << line.message;
        texts.push_back(space == std::string::npos ? "" : line.message.substr(space + 1));
    }
    return texts;
}

// The texts of the error-priority lines of the form "<sourceFile>:<line>
// <text>", in order, without that prefix; lines with another prefix after the
// number (the flash code's "(function)") are passed over.
inline std::vector<std::string> PlainLogTexts(const sim::Outcome &outcome, const std::string &sourceFile) {
    const std::regex line(sourceFile + R"(:\d+ (.*))");
    std::vector<std::string> texts;
    std::smatch match;
    for (const auto &entry : outcome.syslog) {
        if (entry.priority == kLogErr && std::regex_match(entry.message, match, line)) texts.push_back(match[1]);
    }
    return texts;
}

// Inside the sandbox: puts a program in place of `path` for the rest of the
// body: a script, which may call the real program, copied to `real`.
inline void ReplaceProgram(const char *path, const char *real, const std::string &script) {
    sim::RunProgram({"/bin/cp", path, real});
    const std::string standIn = std::string(real) + "-stand-in";
    sim::WriteFile(standIn, script, 0755);
    ASSERT_EQ(mount(standIn.c_str(), path, nullptr, MS_BIND, nullptr), 0) << strerror(errno);
}

// Inside the sandbox: "/bin/dd" as before, except that a copy from `device`
// stops after its first block and exits 1, as one that meets a read error
// halfway does.
inline void FailDdFrom(const std::string &device) {
    ReplaceProgram("/bin/dd", "/tmp/real-dd",
                   "#!/bin/sh\n[ \"$1\" = if=" + device + " ] || exec /tmp/real-dd \"$@\"\n"
                   "/tmp/real-dd \"$@\" count=1\nexit 1\n");
}

// Inside the sandbox: a directory of root's at `path` in which nothing can be
// written, as on a file system gone read-only.
inline void ReadOnlyDirectory(const std::string &path) {
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << strerror(errno);
    ASSERT_EQ(mount("tmpfs", path.c_str(), "tmpfs", MS_RDONLY, "mode=0755"), 0) << strerror(errno);
}

// Gives a bare scenario the default appliance's running system (its
// "/etc.defaults/VERSION" and model name), which a backup's mark names.
inline void AddRunningSystem(sim::Scenario &scenario) {
    const sim::Appliance appliance;
    scenario.modelConf = appliance.model;
    scenario.files.push_back({"/etc.defaults/VERSION", sim::KeyValueText(appliance.system)});
}

}  // namespace tarqtest
