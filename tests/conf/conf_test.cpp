// The flag functions cache per process, so they are only ever called inside
// sandbox bodies (fresh children), never in this test process itself.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sandbox_test.h"
#include "test_util.h"
#include "tarqsdk/conf.h"
#include "tarqsdk/error.h"

namespace {

using tarqtest::HasLogMatching;

bool Exists(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

void WriteConf(const std::string &content) {
    std::ofstream(TARQ_MODEL_CONF_PATH, std::ios::trunc) << content;
}

// Runs fn in a child of its own, where the flag caches start empty.
int InNewProcess(const std::function<int()> &fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Whether the thread sleeps in a system call: waiting for another thread to
// finish initialising what both need, or reading a file.
bool SleepsInASystemCall(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string number;
    return (in >> number) && number != "running" && number[0] != '-';
}

struct YesCase {
    const char *line;  // the value as it stands in the file
    int keyIsYes;      // TARQConfKeyIsYes, and the RAID flag
    int uart2;         // the exact test of the second serial line
};

TEST(ConfFlagsTest, ReadTheValueAsYesOrNo) {
    const std::vector<YesCase> cases = {
        {"yes", 1, 1},
        {"\"yes\"", 1, 1},
        {"Yes", 1, 0},
        {"\"YES\"", 1, 0},
        {"  yes \t", 1, 1},
        {"\" yes \"", 0, 0},
        {"yess", 0, 0},
        {"yes please", 0, 0},
        {"ye", 0, 0},
        {"no", 0, 0},
        {"", 0, 0},
    };
    for (const auto &c : cases) {
        sim::Scenario s;
        std::string conf;
        for (const char *key : {"supportraid", "dockling", "supportuart2", "support_dual_head", "support_emmc_boot"}) {
            conf += std::string(key) + "=" + c.line + "\n";
        }
        s.files.push_back({TARQ_MODEL_CONF_PATH, conf});
        tarqtest::RunSandboxed(s, [&] {
            EXPECT_EQ(TARQConfKeyIsYes("support_emmc_boot"), c.keyIsYes) << c.line;
            EXPECT_EQ(TARQConfSupportRaid(), c.keyIsYes) << c.line;
            EXPECT_EQ(TARQConfIsDockling(), c.keyIsYes) << c.line;
            EXPECT_EQ(TARQConfSupportUart2(), c.uart2) << c.line;
            EXPECT_EQ(TARQConfSupportDualHead(), c.keyIsYes) << c.line;
        });
    }
}

TEST(ConfFlagsTest, AreNoWhenTheKeyOrTheFileIsMissing) {
    sim::Scenario absentKeys;
    absentKeys.modelConf = {{"unique", "tarq_x"}};
    sim::Scenario noFile;
    for (const auto *s : {&absentKeys, &noFile}) {
        tarqtest::RunSandboxed(*s, [] {
            EXPECT_EQ(TARQConfKeyIsYes("support_emmc_boot"), 0);
            EXPECT_EQ(TARQConfKeyIsYes(nullptr), 0);
            EXPECT_EQ(TARQConfSupportRaid(), 0);
            EXPECT_EQ(TARQConfIsDockling(), 0);
            EXPECT_EQ(TARQConfSupportUart2(), 0);
            EXPECT_EQ(TARQConfSupportDualHead(), 0);
            EXPECT_TRUE(Exists(TARQ_NOT_DUALHEAD_MARKER));
            EXPECT_FALSE(Exists(TARQ_DUALHEAD_MARKER));
        });
    }
}

TEST(ConfFlagsTest, NamedFlagsAreReadOncePerProcess) {
    sim::Scenario s;
    s.modelConf = {{"supportraid", "yes"}, {"dockling", "yes"}, {"supportuart2", "yes"},
                   {"support_dual_head", "yes"}, {"support_emmc_boot", "yes"}};
    tarqtest::RunSandboxed(s, [] {
        EXPECT_EQ(TARQConfSupportRaid(), 1);
        EXPECT_EQ(TARQConfIsDockling(), 1);
        EXPECT_EQ(TARQConfSupportUart2(), 1);
        EXPECT_EQ(TARQConfSupportDualHead(), 1);
        EXPECT_EQ(TARQConfKeyIsYes("support_emmc_boot"), 1);

        WriteConf("supportraid=no\ndockling=no\nsupportuart2=no\nsupport_dual_head=no\nsupport_emmc_boot=no\n");
        ASSERT_EQ(unlink(TARQ_DUALHEAD_MARKER), 0);
        EXPECT_EQ(TARQConfSupportRaid(), 1);
        EXPECT_EQ(TARQConfIsDockling(), 1);
        EXPECT_EQ(TARQConfSupportUart2(), 1);
        EXPECT_EQ(TARQConfSupportDualHead(), 1);
        EXPECT_EQ(TARQConfKeyIsYes("support_emmc_boot"), 0);
    });
}

// A thread that asks for a flag while another thread's first call is still
// reading the model file gets the file's answer, not a value not yet
// stored. The model file is a FIFO: the first caller stays inside its read
// until the test writes the file's lines, and the second asks meanwhile.
TEST(ConfFlagsTest, AThreadAskingDuringTheFirstReadGetsTheFilesAnswer) {
    struct FlagCase {
        const char *key;
        int (*flag)(void);
    };
    const FlagCase cases[] = {
        {"supportraid", TARQConfSupportRaid},
        {"dockling", TARQConfIsDockling},
        {"supportuart2", TARQConfSupportUart2},
        {"support_dual_head", TARQConfSupportDualHead},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        sim::Scenario s;
        tarqtest::RunSandboxed(s, [&] {
            ASSERT_EQ(mkfifo(TARQ_MODEL_CONF_PATH, 0600), 0);
            std::atomic<int> first{-1};
            std::thread firstCaller([&] { first = c.flag(); });
            // Opens once the first caller has opened the file to read it.
            int fifo = open(TARQ_MODEL_CONF_PATH, O_WRONLY | O_CLOEXEC);
            if (fifo < 0) {
                ADD_FAILURE() << "cannot open the FIFO: " << strerror(errno);
                _exit(1);  // the first caller would wait for ever
            }
            std::atomic<pid_t> secondTid{0};
            std::atomic<int> second{-1};
            std::thread secondCaller([&] {
                secondTid = gettid();
                second = c.flag();
            });
            // The second caller either answers at once or waits; only then
            // does the first one get the file's lines.
            while (second == -1 && (secondTid == 0 || !SleepsInASystemCall(secondTid))) sched_yield();
            const std::string conf = std::string(c.key) + "=yes\n";
            EXPECT_EQ(write(fifo, conf.data(), conf.size()), ssize_t(conf.size()));
            close(fifo);
            firstCaller.join();
            secondCaller.join();
            EXPECT_EQ(first, 1);
            EXPECT_EQ(second, 1);
        });
    }
}

TEST(ConfDualHeadTest, AMarkerDecidesWithoutReadingTheConfiguration) {
    struct MarkerCase {
        std::vector<const char *> markers;
        int answer;
    };
    const std::vector<MarkerCase> cases = {
        {{TARQ_DUALHEAD_MARKER}, 1},
        {{TARQ_NOT_DUALHEAD_MARKER}, 0},
        {{TARQ_DUALHEAD_MARKER, TARQ_NOT_DUALHEAD_MARKER}, 1},
    };
    for (const auto &c : cases) {
        sim::Scenario s;  // no configuration file: reading it would record 0x0900
        for (const char *marker : c.markers) s.files.push_back({marker, ""});
        tarqtest::RunSandboxed(s, [&] {
            VORNErrorSet(VORN_ERR_SYSTEM, "earlier", 3);
            EXPECT_EQ(TARQConfSupportDualHead(), c.answer);
            EXPECT_EQ(VORNErrorCodeGet(), VORN_ERR_SYSTEM);
        });
    }
    // A marker of another user's does not count: the configuration answers,
    // and the marker of root's own then keeps that answer.
    for (const char *marker : {TARQ_DUALHEAD_MARKER, TARQ_NOT_DUALHEAD_MARKER}) {
        const bool dual = strcmp(marker, TARQ_NOT_DUALHEAD_MARKER) == 0;
        sim::Scenario s;
        s.modelConf = {{"support_dual_head", dual ? "yes" : "no"}};
        tarqtest::RunSandboxed(s, [&] {
            ASSERT_EQ(symlink("/tmp/elsewhere", marker), 0);
            ASSERT_EQ(lchown(marker, 65534, 65534), 0) << strerror(errno);
            EXPECT_EQ(TARQConfSupportDualHead(), dual ? 1 : 0) << marker;
            const char *kept = dual ? TARQ_DUALHEAD_MARKER : TARQ_NOT_DUALHEAD_MARKER;
            struct stat st;
            ASSERT_EQ(lstat(kept, &st), 0) << kept;
            EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0) << kept;
            EXPECT_FALSE(Exists("/tmp/elsewhere"));
        });
    }
    // Any kind of file of root's is a marker, a dangling link too, which is
    // then not followed to create a file elsewhere.
    sim::Scenario s;
    s.modelConf = {{"support_dual_head", "yes"}};
    tarqtest::RunSandboxed(s, [] {
        ASSERT_EQ(symlink("/tmp/elsewhere", TARQ_NOT_DUALHEAD_MARKER), 0);
        EXPECT_EQ(TARQConfSupportDualHead(), 0);
        EXPECT_FALSE(Exists("/tmp/elsewhere"));
        EXPECT_FALSE(Exists(TARQ_DUALHEAD_MARKER));
    });
}

// A file of root's that others may write (as a marker made under the umask
// 0 once was) may be linked by any user to the marker's name. The link is a
// file of root's, but no marker: the configuration answers, and no later
// process takes the link's word either, once the marker of "no" it was made
// from has been replaced.
TEST(ConfDualHeadTest, AHardLinkMadeByAnotherUserIsNoMarker) {
    for (const char *linked : {TARQ_NOT_DUALHEAD_MARKER, "/tmp/roots.log"}) {
        SCOPED_TRACE(linked);
        sim::Scenario s;
        s.modelConf = {{"support_dual_head", "no"}};
        s.files.push_back({linked, "", 0666});
        tarqtest::RunSandboxed(s, [&] {
            ASSERT_EQ(tarqtest::LinkAsNobody(linked, TARQ_DUALHEAD_MARKER), "");
            EXPECT_EQ(InNewProcess([] { return TARQConfSupportDualHead(); }), 0);
            EXPECT_EQ(InNewProcess([] { return TARQConfSupportDualHead(); }), 0);
            struct stat st;
            ASSERT_EQ(lstat(TARQ_NOT_DUALHEAD_MARKER, &st), 0);
            EXPECT_EQ(st.st_nlink, 1u);
            EXPECT_TRUE(Exists(linked));
        });
    }
}

// What the marker holds is no one's to write but root's, whatever the umask.
TEST(ConfDualHeadTest, AMarkerIs0644WhateverTheUmask) {
    for (const char *value : {"yes", "no"}) {
        for (mode_t mask : {0000, 0022, 0077}) {
            SCOPED_TRACE(std::string(value) + ", umask " + std::to_string(mask));
            sim::Scenario s;
            s.modelConf = {{"support_dual_head", value}};
            tarqtest::RunSandboxed(s, [&] {
                umask(mask);
                const int answer = TARQConfSupportDualHead();
                struct stat st;
                ASSERT_EQ(lstat(answer ? TARQ_DUALHEAD_MARKER : TARQ_NOT_DUALHEAD_MARKER, &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0644u);
            });
        }
    }
}

TEST(ConfDualHeadTest, TheConfigurationsAnswerIsKeptInAMarker) {
    for (const char *value : {"yes", "no"}) {
        sim::Scenario s;
        s.modelConf = {{"support_dual_head", value}};
        const bool dual = std::string(value) == "yes";
        tarqtest::RunSandboxed(s, [&] {
            EXPECT_EQ(TARQConfSupportDualHead(), dual ? 1 : 0);
            EXPECT_EQ(Exists(TARQ_DUALHEAD_MARKER), dual);
            EXPECT_EQ(Exists(TARQ_NOT_DUALHEAD_MARKER), !dual);
            // The next process takes the marker's word over the file's.
            WriteConf(std::string("support_dual_head=") + (dual ? "no" : "yes") + "\n");
            EXPECT_EQ(InNewProcess([] { return TARQConfSupportDualHead(); }), dual ? 1 : 0);
        });
    }
}

TEST(ConfDualHeadTest, GoesOnWhenTheMarkerCannotBeWritten) {
    sim::Scenario s;
    s.modelConf = {{"support_dual_head", "yes"}};
    auto outcome = tarqtest::RunSandboxed(s, [] {
        ASSERT_EQ(mount("tarq-ro", "/tmp", "tmpfs", MS_RDONLY, nullptr), 0);
        EXPECT_EQ(InNewProcess([] { return TARQConfSupportDualHead(); }), 1);
        EXPECT_FALSE(Exists(TARQ_DUALHEAD_MARKER));
        // Nothing was remembered, so the next process asks the file again.
        WriteConf("support_dual_head=no\n");
        EXPECT_EQ(InNewProcess([] { return TARQConfSupportDualHead(); }), 0);
        EXPECT_FALSE(Exists(TARQ_NOT_DUALHEAD_MARKER));
    });
    EXPECT_TRUE(HasLogMatching(outcome, tarqtest::kLogErr, R"(conf_support_dual_head:\d+ Failed to touch '/tmp/\.dualhead')"))
        << outcome.Describe();
    EXPECT_TRUE(HasLogMatching(outcome, tarqtest::kLogErr,
                               R"(conf_support_dual_head:\d+ Failed to touch '/tmp/\.not\.dualhead')"))
        << outcome.Describe();
}

// A link may be planted under the marker's name after the markers were
// looked for and before the answer is kept: it must not be followed, neither
// to overwrite the file it names nor to create a missing one. The
// configuration file is a FIFO here, so the link goes in exactly while the
// configuration is read.
TEST(ConfDualHeadTest, NeverWritesThroughALinkPlantedMeanwhile) {
    struct Case {
        const char *value;
        const char *marker;  // the one the answer creates
        const char *target;  // what the planted link names
    };
    const Case cases[] = {
        {"yes", TARQ_DUALHEAD_MARKER, "/etc.defaults/precious"},
        {"yes", TARQ_DUALHEAD_MARKER, "/etc.defaults/made-by-root"},
        {"no", TARQ_NOT_DUALHEAD_MARKER, "/etc.defaults/precious"},
        {"no", TARQ_NOT_DUALHEAD_MARKER, "/etc.defaults/made-by-root"},
    };
    const std::string precious = "keep: these bytes\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.value) + " -> " + c.target);
        sim::Scenario s;
        s.files.push_back({"/etc.defaults/precious", precious});
        auto outcome = tarqtest::RunSandboxed(s, [&] {
            ASSERT_EQ(mkfifo(TARQ_MODEL_CONF_PATH, 0644), 0);
            pid_t asker = fork();
            if (asker == 0) _exit(TARQConfSupportDualHead());
            // The FIFO opens for writing once the asker opens it to read,
            // that is after it looked for the markers.
            int fd = -1;
            while (fd < 0) {
                fd = open(TARQ_MODEL_CONF_PATH, O_WRONLY | O_NONBLOCK);
                ASSERT_TRUE(fd >= 0 || errno == ENXIO) << strerror(errno);
                if (fd < 0 && waitpid(asker, nullptr, WNOHANG) == asker) FAIL() << "ended without reading";
                if (fd < 0) usleep(1000);
            }
            ASSERT_EQ(symlink(c.target, c.marker), 0);
            std::string conf = std::string("support_dual_head=") + c.value + "\n";
            EXPECT_EQ(write(fd, conf.data(), conf.size()), ssize_t(conf.size()));
            close(fd);
            int status = 0;
            ASSERT_EQ(waitpid(asker, &status, 0), asker);
            EXPECT_EQ(WEXITSTATUS(status), std::string(c.value) == "yes" ? 1 : 0);
            // The marker takes the link's place.
            struct stat st;
            ASSERT_EQ(lstat(c.marker, &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(tarqtest::ReadFileText("/etc.defaults/precious"), precious);
            EXPECT_FALSE(Exists("/etc.defaults/made-by-root"));
        });
        EXPECT_FALSE(HasLogMatching(outcome, tarqtest::kLogErr, R"(.*Failed to touch.*)")) << outcome.Describe();
    }
}

}  // namespace
