// Stands in for the sandbox's two entry points in the test programs of a
// build that cannot start the sandbox: the armhf cross build, whose tests run
// under qemu's user-mode emulation, which gives its guest no namespaces,
// seccomp filter or FUSE. The linker sends the test programs' calls here
// (--wrap, see tests/CMakeLists.txt), and a call ends the test case as
// skipped. So a case runs exactly when it never needs the simulated
// appliance, and no list of such cases has to be kept beside the tests.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include "sandbox.h"

namespace {

[[noreturn]] void EndCase(const char *entryPoint) {
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = test == nullptr ? "(outside a test)"
                                             : std::string(test->test_suite_name()) + "." + test->name();
    // What went wrong before the sandbox was asked for is still a failure.
    if (::testing::Test::HasFailure()) {
        printf("[  FAILED  ] %s failed before it reached %s\n", name.c_str(), entryPoint);
        fflush(nullptr);
        _exit(1);
    }
    // The text GoogleTest prints for a skipped case, which CTest looks for.
    printf("[  SKIPPED ] %s: %s needs the simulated appliance, which does not run in this build\n",
           name.c_str(), entryPoint);
    fflush(nullptr);
    _exit(TARQ_SANDBOX_ABSENT_EXIT);
}

}  // namespace

// The names are the entry points' symbols as the compiler spells them; CMake
// hands over the same names it gives the linker.
sim::Outcome StandInRunInSandbox(const sim::Scenario &, const std::function<int()> &) __asm__(
    "__wrap_" TARQ_RUN_IN_SANDBOX_SYMBOL);
sim::Outcome StandInRunProgramInSandbox(const sim::Scenario &, const std::vector<std::string> &) __asm__(
    "__wrap_" TARQ_RUN_PROGRAM_IN_SANDBOX_SYMBOL);
sim::Outcome RealRunInSandbox(const sim::Scenario &, const std::function<int()> &) __asm__(
    "__real_" TARQ_RUN_IN_SANDBOX_SYMBOL);
sim::Outcome RealRunProgramInSandbox(const sim::Scenario &, const std::vector<std::string> &) __asm__(
    "__real_" TARQ_RUN_PROGRAM_IN_SANDBOX_SYMBOL);

sim::Outcome StandInRunInSandbox(const sim::Scenario &, const std::function<int()> &) {
    EndCase("sim::RunInSandbox");
}

sim::Outcome StandInRunProgramInSandbox(const sim::Scenario &, const std::vector<std::string> &) {
    EndCase("sim::RunProgramInSandbox");
}

// Referring to the real entry points makes the link fail once a changed
// signature gives them other symbols, instead of the calls passing the
// stand-ins by and starting the sandbox under emulation.
__attribute__((used)) static const void *const kRealEntryPoints[] = {
    reinterpret_cast<const void *>(&RealRunInSandbox),
    reinterpret_cast<const void *>(&RealRunProgramInSandbox),
};
