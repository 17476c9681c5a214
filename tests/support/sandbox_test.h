// GoogleTest glue for bodies that run inside the simulated appliance.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>

#include "sandbox.h"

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

}  // namespace tarqtest
