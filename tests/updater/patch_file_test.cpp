// Names in "/tmp" and on volumes that another user may have taken first:
// the directory of the program's own and the files it makes at fixed names.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "call_watch.h"
#include "sandbox_test.h"
#include "seccomp_filter.h"
#include "test_util.h"
#include "updater.h"

namespace {

using tarqtest::AsideNames;
using tarqtest::ReadFileText;

struct stat Lstat(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
    return st;
}

struct stat Fstat(int fd) {
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0) << strerror(errno);
    return st;
}

bool Same(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The directory the program takes at "/tmp/bootmnt": the descriptor and the
// name lead to the same directory, root's, which no one else may write.
void ExpectOwnDirectoryAtTheName(int dir, mode_t mode = 0755) {
    ASSERT_GE(dir, 0) << strerror(errno);
    struct stat opened = Fstat(dir);
    struct stat named = Lstat("/tmp/bootmnt");
    EXPECT_TRUE(S_ISDIR(named.st_mode));
    EXPECT_TRUE(Same(opened, named)) << "the descriptor is not the directory at the name";
    EXPECT_EQ(opened.st_uid, 0u);
    EXPECT_EQ(opened.st_mode & 07777, mode);
}

int OpenTmp() { return open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Only a directory of root's that neither its group nor others may write is
// taken as it stands; any other is set aside whole and a new one made.
TEST(OwnDirectoryTest, OnlyADirectoryNoOneElseMayWriteIsTaken) {
    struct Case {
        mode_t mode;
        uid_t owner;
        bool taken;
    } cases[] = {{0755, 0, true},  {0700, 0, true},  {0775, 0, false},
                 {0770, 0, false}, {0757, 0, false}, {0755, 1000, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.owner) + " " + std::to_string(c.mode));
        tarqtest::RunSandboxed({}, [&] {
            ASSERT_EQ(mkdir("/tmp/bootmnt", 0700), 0);
            ASSERT_EQ(chmod("/tmp/bootmnt", c.mode), 0);
            ASSERT_EQ(chown("/tmp/bootmnt", c.owner, c.owner), 0);
            sim::WriteFile("/tmp/bootmnt/inside", "kept");
            struct stat before = Lstat("/tmp/bootmnt");
            int tmp = OpenTmp();
            int dir = UPDTOwnDirectoryOpen(tmp, "bootmnt");
            ExpectOwnDirectoryAtTheName(dir, c.taken ? c.mode : 0755);
            EXPECT_EQ(Same(Fstat(dir), before), c.taken);
            const std::vector<std::string> aside = AsideNames("/tmp", "bootmnt");
            ASSERT_EQ(aside.size(), c.taken ? 0u : 1u);
            if (!c.taken) {
                EXPECT_EQ(ReadFileText("/tmp/" + aside[0] + "/inside"), "kept");
            }
            close(dir);
            close(tmp);
        });
    }
}

// A new directory takes its mode from the program, not from the umask, which
// may let its group or everyone write.
TEST(OwnDirectoryTest, ANewDirectoryIs0755WhateverTheUmask) {
    for (mode_t mask : {0000, 0002, 0022, 0077}) {
        for (bool usersThere : {false, true}) {
            SCOPED_TRACE(std::to_string(mask) + (usersThere ? ", a user's directory there" : ""));
            tarqtest::RunSandboxed({}, [&] {
                if (usersThere) {
                    ASSERT_EQ(mkdir("/tmp/bootmnt", 0755), 0);
                    ASSERT_EQ(chown("/tmp/bootmnt", 1000, 1000), 0);
                }
                umask(mask);
                int tmp = OpenTmp();
                int dir = UPDTOwnDirectoryOpen(tmp, "bootmnt");
                ExpectOwnDirectoryAtTheName(dir);
                close(dir);
                close(tmp);
            });
        }
    }
}

// A directory of root's stands at the name and passes the check; between
// the check and the open the name is made to lead elsewhere. What the open
// then meets is neither followed nor used: the program ends with a new
// directory of its own at the name.
TEST(OwnDirectoryTest, WhatTakesTheNameBetweenTheCheckAndTheOpenIsNotUsed) {
    struct Case {
        const char *what;
        std::function<void()> swap;
        const char *elsewhere;  // what the name was made to lead to
    } cases[] = {
        {"a link to a directory of root's",
         [] {
             EXPECT_EQ(rename("/tmp/bootmnt", "/tmp/was-bootmnt"), 0);
             EXPECT_EQ(symlink("/etc.defaults", "/tmp/bootmnt"), 0);
         },
         "/etc.defaults"},
        {"another user's directory",
         [] {
             EXPECT_EQ(rename("/tmp/bootmnt", "/tmp/was-bootmnt"), 0);
             EXPECT_EQ(rename("/tmp/users", "/tmp/bootmnt"), 0);
         },
         "/tmp/users"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tarqtest::RunSandboxed({}, [&] {
            ASSERT_EQ(mkdir("/tmp/bootmnt", 0755), 0);
            ASSERT_EQ(mkdir("/tmp/users", 0755), 0);
            ASSERT_EQ(chown("/tmp/users", 1000, 1000), 0);
            struct stat elsewhere = Lstat(c.elsewhere);
            int tmp = OpenTmp();
            ASSERT_GE(tmp, 0);
            bool swapped = false;
            tarqtest::CallWatch window({__NR_openat}, [&](const seccomp_notif &req) {
                if (!swapped && tarqtest::CallWatch::ReadString(req, 1) == "bootmnt") {
                    c.swap();
                    swapped = true;
                }
                return std::nullopt;
            });
            ASSERT_TRUE(window.Ready());
            int dir = UPDTOwnDirectoryOpen(tmp, "bootmnt");
            EXPECT_TRUE(swapped) << "the open was not held";
            ExpectOwnDirectoryAtTheName(dir);
            EXPECT_FALSE(Same(Fstat(dir), elsewhere)) << "the program took " << c.elsewhere;
            close(dir);
            close(tmp);
        });
    }
}

// A user who takes a name again the moment it is free: before each of the
// program's calls that open, make or move a name, a directory of the user's
// appears at "/tmp/bootmnt" and a link at "/tmp/made.tmp" wherever they are
// missing. The program still ends with its own directory and file there.
TEST(FixedNameTest, AUserRetakingTheNamesBeforeEveryCallCannotHoldThem) {
    tarqtest::RunSandboxed({}, [&] {
        auto retake = [] {
            struct stat st;
            if (lstat("/tmp/bootmnt", &st) != 0) {
                EXPECT_EQ(mkdir("/tmp/bootmnt", 0777), 0);
                EXPECT_EQ(chown("/tmp/bootmnt", 1000, 1000), 0);
            }
            if (lstat("/tmp/made.tmp", &st) != 0) {
                EXPECT_EQ(symlink("/etc.defaults/made", "/tmp/made.tmp"), 0);
                EXPECT_EQ(lchown("/tmp/made.tmp", 1000, 1000), 0);
            }
        };
        retake();
        int tmp = OpenTmp();
        ASSERT_GE(tmp, 0);
        std::vector<long> calls = {__NR_openat, __NR_mkdirat, __NR_renameat2, __NR_unlinkat};
#ifdef __NR_renameat
        calls.push_back(__NR_renameat);
#endif
        tarqtest::CallWatch watch(calls, [&](const seccomp_notif &) {
            retake();
            return std::nullopt;
        });
        ASSERT_TRUE(watch.Ready());
        int dir = UPDTOwnDirectoryOpen(tmp, "bootmnt");
        ExpectOwnDirectoryAtTheName(dir);
        close(dir);
        int fd = UPDTFixedFileCreate("/tmp/made.tmp", O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        struct stat made = Fstat(fd);
        close(fd);
        EXPECT_TRUE(Same(made, Lstat("/tmp/made.tmp")));
        EXPECT_TRUE(S_ISREG(made.st_mode) && made.st_uid == 0);
        EXPECT_NE(access("/etc.defaults/made", F_OK), 0);
        close(tmp);
    });
}

// What a racer plants at a name where the program is about to move its own
// entry, and which of the program's calls makes that entry.
struct RaceCase {
    const char *what;
    const char *name;                       // in "/tmp"
    std::function<void(const char *)> plant;  // a user's, made at the path
    bool directory;                         // what the program makes there
    const char *held;                       // what the planted entry holds (Held)
};

void PlantUsersDirectory(const char *path) {
    ASSERT_EQ(mkdir(path, 0777), 0) << path;
    sim::WriteFile(std::string(path) + "/inside", "a user's", 0644, 1000, 1000);
    ASSERT_EQ(chown(path, 1000, 1000), 0);
}

void PlantUsersEmptyDirectory(const char *path) {
    ASSERT_EQ(mkdir(path, 0777), 0) << path;
    ASSERT_EQ(chown(path, 1000, 1000), 0);
}

void PlantUsersFile(const char *path) { sim::WriteFile(path, "a user's", 0666, 1000, 1000); }

const RaceCase kRaceCases[] = {
    {"a non-empty directory where a directory goes", "bootmnt", PlantUsersDirectory, true, "inside: a user's\n"},
    {"an empty directory where a directory goes", "bootmnt", PlantUsersEmptyDirectory, true, ""},
    {"a file where a directory goes", "bootmnt", PlantUsersFile, true, "a user's"},
    {"a non-empty directory where a file goes", "made.tmp", PlantUsersDirectory, false, "inside: a user's\n"},
};

// What a planted entry holds: a file's text, or a directory's entries as
// TreeOf gives them, one "name: text" line each.
std::string Held(const std::string &path) {
    if (!S_ISDIR(Lstat(path).st_mode)) return ReadFileText(path);
    std::string held;
    for (const auto &[name, text] : tarqtest::TreeOf(path)) held += name + ": " + text + "\n";
    return held;
}

// Makes the program's entry at "/tmp/<name>" as the case says, and expects
// it there: root's own, the descriptor leading to it.
void MakeAndExpectOwnEntry(const RaceCase &c) {
    const std::string path = std::string("/tmp/") + c.name;
    int fd = -1;
    if (c.directory) {
        int tmp = OpenTmp();
        ASSERT_GE(tmp, 0);
        fd = UPDTOwnDirectoryOpen(tmp, c.name);
        close(tmp);
    } else {
        fd = UPDTFixedFileCreate(path.c_str(), O_WRONLY, 0644);
    }
    ASSERT_GE(fd, 0) << strerror(errno);
    struct stat made = Fstat(fd);
    close(fd);
    EXPECT_TRUE(Same(made, Lstat(path)));
    EXPECT_EQ(S_ISDIR(made.st_mode), c.directory);
    EXPECT_EQ(made.st_uid, 0u);
}

// What the racer planted, set aside whole under names of their own: `count`
// entries of the user's, each holding what it held.
void ExpectPlantedSetAside(const RaceCase &c, size_t count) {
    const std::vector<std::string> aside = AsideNames("/tmp", c.name);
    ASSERT_EQ(aside.size(), count);
    for (const std::string &name : aside) {
        const std::string path = "/tmp/" + name;
        EXPECT_EQ(Lstat(path).st_uid, 1000u) << name;
        EXPECT_EQ(Held(path), c.held) << name;
    }
}

// The target a rename names, and whether it is an exchange.
struct Move {
    std::string target;
    bool exchange;
};
Move MoveOf(const seccomp_notif &req) {
    const bool exchange = req.data.nr == __NR_renameat2 && (req.data.args[4] & RENAME_EXCHANGE) != 0;
    return {tarqtest::CallWatch::ReadString(req, 3), exchange};
}

std::vector<long> MoveCalls() {
    std::vector<long> calls = {__NR_renameat2};
#ifdef __NR_renameat
    calls.push_back(__NR_renameat);
#endif
    return calls;
}

// Nothing stands at the name when the program exchanges its entry with it,
// so it then moves the entry there; a user plants something at the name just
// before that move. The move must not take the planted thing's place, nor
// fail: the program ends with its own entry there, and what was planted is
// set aside whole.
TEST(FixedNameTest, WhatIsPlantedBetweenTheExchangeAndTheMoveIsNotReplaced) {
    for (const RaceCase &c : kRaceCases) {
        SCOPED_TRACE(c.what);
        tarqtest::RunSandboxed({}, [&] {
            const std::string path = std::string("/tmp/") + c.name;
            bool exchanged = false, planted = false;
            tarqtest::CallWatch watch(MoveCalls(), [&](const seccomp_notif &req) {
                const Move move = MoveOf(req);
                if (move.target != c.name) return std::nullopt;
                if (move.exchange) {
                    exchanged = true;
                } else if (exchanged && !planted) {
                    c.plant(path.c_str());
                    planted = true;
                }
                return std::nullopt;
            });
            ASSERT_TRUE(watch.Ready());
            MakeAndExpectOwnEntry(c);
            EXPECT_TRUE(planted) << "the move after the exchange was not seen";
            ExpectPlantedSetAside(c, 1);
        });
    }
}

// A filter that answers renameat2 with `error` whenever flags are given, as
// a kernel or file system without RENAME_NOREPLACE and RENAME_EXCHANGE does;
// a call without flags is a plain rename and goes through.
bool RefuseRenameFlags(int error) {
    constexpr uint32_t kFlagsLow = offsetof(seccomp_data, args[4]);
    return tarqtest::InstallFilter({
               BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
               BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlagsLow),
               BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
               BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(error)),
               BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
           }) == 0;
}

// Without renameat2's flags a name is still cleared and taken over: a
// user's directory set aside whole, a link or a user's file removed and
// never followed.
TEST(FixedNameTest, WorksWithoutRenameFlags) {
    // The C library reports a kernel without the call (ENOSYS) as EINVAL
    // whenever flags are given, so that is all the program ever sees.
    {
        const int error = EINVAL;
        sim::Scenario s;
        s.files.push_back({"/etc.defaults/precious", "keep\n", 0644});
        s.files.push_back({"/tmp/bootmnt/inside", "a user's", 0644, 1000, 1000});
        s.files.push_back({"/tmp/dir.tmp/inside", "a user's", 0644, 1000, 1000});
        s.files.push_back({"/tmp/file.tmp", "a user's", 0666, 1000, 1000});
        tarqtest::RunSandboxed(s, [&] {
            ASSERT_EQ(chown("/tmp/bootmnt", 1000, 1000), 0);
            ASSERT_EQ(chown("/tmp/dir.tmp", 1000, 1000), 0);
            ASSERT_EQ(symlink("/etc.defaults/precious", "/tmp/link.tmp"), 0);
            ASSERT_EQ(symlink("/etc.defaults/made", "/tmp/dangling.tmp"), 0);
            ASSERT_TRUE(RefuseRenameFlags(error));
            ASSERT_NE(renameat2(AT_FDCWD, "/tmp/file.tmp", AT_FDCWD, "/tmp/x", RENAME_NOREPLACE), 0);
            ASSERT_EQ(errno, error) << "the filter does not hold";

            int tmp = OpenTmp();
            int dir = UPDTOwnDirectoryOpen(tmp, "bootmnt");
            ExpectOwnDirectoryAtTheName(dir);
            close(dir);
            close(tmp);
            for (const char *path : {"/tmp/link.tmp", "/tmp/dangling.tmp", "/tmp/file.tmp", "/tmp/dir.tmp"}) {
                SCOPED_TRACE(path);
                int fd = UPDTFixedFileCreate(path, O_WRONLY, 0644);
                ASSERT_GE(fd, 0) << strerror(errno);
                struct stat made = Fstat(fd);
                close(fd);
                EXPECT_TRUE(Same(made, Lstat(path)));
                EXPECT_TRUE(S_ISREG(made.st_mode) && made.st_uid == 0 && made.st_size == 0);
            }
            EXPECT_EQ(ReadFileText("/etc.defaults/precious"), "keep\n");
            EXPECT_NE(access("/etc.defaults/made", F_OK), 0);
            for (const char *name : {"bootmnt", "dir.tmp"}) {
                const std::vector<std::string> aside = AsideNames("/tmp", name);
                ASSERT_EQ(aside.size(), 1u) << name;
                EXPECT_EQ(ReadFileText("/tmp/" + aside[0] + "/inside"), "a user's");
            }
        });
    }
}

// Without renameat2's flags the name is cleared and then taken by a plain
// rename; a user plants something at the name again just before each of the
// first `plants` renames to it. The program tries again each time and ends
// with its own entry there; everything planted is set aside whole. A user
// who never stops makes the call fail, with nothing lost and nothing of the
// program's left behind.
TEST(FixedNameTest, WithoutRenameFlagsAUserPlantingAgainIsOutlasted) {
    constexpr int kEveryTime = -1;
    for (const RaceCase &c : kRaceCases) {
        // A plain rename takes the place of an empty directory, as it may:
        // it holds nothing, and without the flags nothing can keep it.
        if (c.directory && std::string(c.held).empty()) continue;
        for (int plants : {1, 3, kEveryTime}) {
            SCOPED_TRACE(std::string(c.what) + ", planted " + std::to_string(plants) + " times");
            tarqtest::RunSandboxed({}, [&] {
                const std::string path = std::string("/tmp/") + c.name;
                ASSERT_TRUE(RefuseRenameFlags(EINVAL));
                int planted = 0;
                // The flagged calls are answered by the filter above and
                // never come here.
                tarqtest::CallWatch watch(MoveCalls(), [&](const seccomp_notif &req) {
                    if (MoveOf(req).target == c.name && (plants == kEveryTime || planted < plants)) {
                        c.plant(path.c_str());
                        ++planted;
                    }
                    return std::nullopt;
                });
                ASSERT_TRUE(watch.Ready());
                if (plants != kEveryTime) {
                    MakeAndExpectOwnEntry(c);
                    EXPECT_EQ(planted, plants);
                    ExpectPlantedSetAside(c, size_t(plants));
                    return;
                }
                int tmp = OpenTmp();
                ASSERT_GE(tmp, 0);
                int fd = c.directory ? UPDTOwnDirectoryOpen(tmp, c.name)
                                     : UPDTFixedFileCreate(path.c_str(), O_WRONLY, 0644);
                close(tmp);
                EXPECT_LT(fd, 0);
                ASSERT_GT(planted, 1);
                // The last one planted still stands at the name; the others
                // were set aside.
                EXPECT_EQ(Lstat(path).st_uid, 1000u);
                ExpectPlantedSetAside(c, size_t(planted - 1));
                for (const auto &[name, what] : tarqtest::TreeOf("/tmp")) {
                    EXPECT_EQ(name.find(".new."), std::string::npos) << name;
                }
            });
        }
    }
}

}  // namespace
