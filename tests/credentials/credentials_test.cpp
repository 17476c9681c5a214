/*
 * Tests the credential-switching entry points inside a sandboxed scenario with two accounts. After
 * each call, the test reads back the whole process identity and compares it with a fixed expected
 * value. A temporary switch keeps real and saved root, so it can be followed by another switch. A
 * permanent switch sets all three ids, after which every wrapper returns 0 and logs one auth
 * error. Each body that switches first creates an InspectableAtEnd, so its destructor runs after
 * the body's last check and before the sanitizer attaches.
 */
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "sandbox_test.h"
#include "tarqsdk/credentials.h"
#include "tarqsdk/error.h"

namespace {

// Compared for equality, so AuthLines keeps a line only when both the facility and the level
// match.
constexpr int kLogAuthErr = 32 | 3;  // LOG_AUTH | LOG_ERR

// The process's whole identity: real, effective and saved ids and the
// supplementary groups in ascending order.
struct Identity {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    std::vector<gid_t> groups;
    bool operator==(const Identity &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Identity &id) {
    out << "uid " << id.ruid << "/" << id.euid << "/" << id.suid << " gid " << id.rgid << "/" << id.egid << "/"
        << id.sgid << " groups";
    for (gid_t g : id.groups) out << " " << g;
    return out;
}

// Asks getgroups(0) for the count, then asks again into a buffer of that size. The groups are
// sorted so that Identity equality does not depend on the order the kernel reports them in.
Identity Current() {
    Identity id{};
    getresuid(&id.ruid, &id.euid, &id.suid);
    getresgid(&id.rgid, &id.egid, &id.sgid);
    int count = getgroups(0, nullptr);
    id.groups.resize(size_t(std::max(count, 0)));
    // Shrinks to the count actually filled by the second call, in case it differs from the first
    // count.
    if (count > 0) id.groups.resize(size_t(getgroups(count, id.groups.data())));
    std::sort(id.groups.begin(), id.groups.end());
    return id;
}

// The sanitizer's leak check at the end of a body attaches to the process:
// that needs effective root back where the switch allows it, and the
// dumpable flag that every switch clears.
struct InspectableAtEnd {
    InspectableAtEnd() = default;
    InspectableAtEnd(const InspectableAtEnd &) = delete;
    InspectableAtEnd &operator=(const InspectableAtEnd &) = delete;
    // Each call that succeeds needs a real or saved id of 0. That holds after a temporary switch
    // or CredentialsSetEffective, but not after a permanent one.
    ~InspectableAtEnd() {
        // Refused only after a permanent switch, which gives root up for good.
        if (setresgid(static_cast<gid_t>(-1), 0, static_cast<gid_t>(-1)) != 0) {
            EXPECT_EQ(errno, EPERM);
        }
        if (setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) != 0) {
            EXPECT_EQ(errno, EPERM);
        }
        // Done after the id changes, since changing an effective id clears the flag again.
        prctl(PR_SET_DUMPABLE, 1);
    }
};

constexpr uid_t kAlice = 1001, kBob = 1002;
constexpr gid_t kUsers = 100, kStaff = 200, kMedia = 300;
// Temporary identities keep root as real and saved ids. Permanent ones set all three. The
// supplementary groups come from the scenario's memberships, for example alice gets {100, 300}.
const Identity kAliceTemporary{0, kAlice, 0, 0, kUsers, 0, {kUsers, kMedia}};
const Identity kAlicePermanent{kAlice, kAlice, kAlice, kUsers, kUsers, kUsers, {kUsers, kMedia}};
const Identity kBobTemporary{0, kBob, 0, 0, kStaff, 0, {kStaff}};
const Identity kBobPermanent{kBob, kBob, kBob, kStaff, kStaff, kStaff, {kStaff}};

// alice belongs to users and media, bob only to staff. These memberships give the group lists in
// the identities above.
sim::Scenario Accounts() {
    sim::Scenario s;
    s.users = {{"alice", kAlice, kUsers}, {"bob", kBob, kStaff}};
    s.groups = {{"users", kUsers, {"alice"}}, {"staff", kStaff, {"bob"}}, {"media", kMedia, {"alice"}}};
    return s;
}

std::vector<sim::LogLine> AuthLines(const sim::Outcome &outcome) {
    std::vector<sim::LogLine> lines;
    for (const auto &line : outcome.syslog) {
        if (line.priority == kLogAuthErr) lines.push_back(line);
    }
    return lines;
}

// The second switch succeeds only because the first left real and saved uid at 0. The third call
// passes false and ends with no way back to root.
TEST(CredentialsTest, TemporarySwitchesCanBeRepeatedThenMadePermanent) {
    auto outcome = tarqtest::RunSandboxed(Accounts(), [] {
        InspectableAtEnd inspectable;
        ASSERT_EQ(ResetCredentialsByName("alice", true), 1);
        EXPECT_EQ(Current(), kAliceTemporary);

        passwd *entry = getpwnam("bob");
        ASSERT_NE(entry, nullptr);
        ASSERT_EQ(ResetCredentials(*entry, true), 1);
        EXPECT_EQ(Current(), kBobTemporary);

        ASSERT_EQ(ResetCredentialsByNameStr(std::string("alice"), false), 1);
        EXPECT_EQ(Current(), kAlicePermanent);
    });
    // A switch that succeeds must add no auth-priority line to the log.
    EXPECT_TRUE(AuthLines(outcome).empty()) << outcome.Describe();
}

// With real and saved ids still 0, only the effective ids move, as the next two checks show.
TEST(CredentialsTest, SetEffectiveMovesOnlyTheEffectiveIds) {
    tarqtest::RunSandboxed(Accounts(), [] {
        InspectableAtEnd inspectable;
        ASSERT_EQ(CredentialsSetEffective(kBob, kStaff), 1);
        Identity id = Current();
        EXPECT_EQ((std::vector<uid_t>{id.ruid, id.euid, id.suid}), (std::vector<uid_t>{0, kBob, 0}));
        EXPECT_EQ((std::vector<gid_t>{id.rgid, id.egid, id.sgid}), (std::vector<gid_t>{0, kStaff, 0}));
        // Back to root: the real and saved ids allow it, group first.
        ASSERT_EQ(CredentialsSetEffective(0, 0), 1);
        EXPECT_EQ(geteuid(), 0u);
        EXPECT_EQ(getegid(), 0u);
    });
}

// The plain and Str wrappers all refuse. The Do form is not refused up front; it gets as far as
// initgroups and fails there.
TEST(CredentialsTest, AfterAPermanentSwitchEveryEntryPointRefuses) {
    auto outcome = tarqtest::RunSandboxed(Accounts(), [] {
        InspectableAtEnd inspectable;
        ASSERT_EQ(DoResetCredentialsByName("alice", false), 1);
        ASSERT_EQ(Current(), kAlicePermanent);

        // A hand-built entry with only its name set. The call is refused and logs under
        // ResetCredentials.
        passwd root{};
        root.pw_name = const_cast<char *>("root");
        EXPECT_EQ(ResetCredentials(root, false), 0);
        EXPECT_EQ(ResetCredentialsByName("bob", true), 0);
        EXPECT_EQ(ResetCredentialsByNameStr(std::string("bob"), true), 0);
        EXPECT_EQ(ResetCredentialsByExecutable("/bin/sh", 1), 0);
        EXPECT_EQ(ResetCredentialsByExecutableStr(std::string("/bin/sh"), 1), 0);
        // Returns 0 but adds no log line; the expected list below has no entry for it.
        EXPECT_EQ(CredentialsSetEffective(0, 0), 0);
        // Without regaining root first, setting the groups is what fails.
        EXPECT_EQ(DoResetCredentialsByName("bob", true), 0);
        EXPECT_EQ(Current(), kAlicePermanent);
    });
    // The Str forms log under the name of their character form, so each message appears twice in
    // call order.
    std::vector<sim::LogLine> expected = {
        {kLogAuthErr, "ERROR: You shall not pass by ResetCredentials!"},
        {kLogAuthErr, "ERROR: You shall not pass by ResetCredentialsByName!"},
        {kLogAuthErr, "ERROR: You shall not pass by ResetCredentialsByName!"},
        {kLogAuthErr, "ERROR: You shall not pass by ResetCredentialsByExecutable!"},
        {kLogAuthErr, "ERROR: You shall not pass by ResetCredentialsByExecutable!"},
        {kLogAuthErr, "ERROR: initgroups(bob, 200) [Operation not permitted]"},
    };
    EXPECT_EQ(outcome.syslog, expected) << outcome.Describe();
}

// Every call fails, so the identity stays root and the body needs no InspectableAtEnd. Failures go
// to syslog only and must not overwrite the error set first.
TEST(CredentialsTest, FailedLookupsLeaveRootAndTheLastErrorAlone) {
    sim::Scenario s = Accounts();
    // Owned by uid 4242, which has no account, so the owner lookup fails.
    s.files.push_back({"/usr/tarq/bin/orphan", "#!/bin/sh\n", 0755, 4242, 4242});
    auto outcome = tarqtest::RunSandboxed(s, [] {
        VORNErrorSet(VORN_ERR_BAD_FORMAT, "sentinel", 1);
        Identity before = Current();

        EXPECT_EQ(ResetCredentialsByName("nobody", true), 0);
        // The Do forms take null straight through; the name is passed to getpwnam and logged as
        // "(null)".
        EXPECT_EQ(DoResetCredentialsByName(nullptr, true), 0);
        EXPECT_EQ(DoResetCredentialsByExecutable(nullptr, 1), 0);
        EXPECT_EQ(ResetCredentialsByExecutable("/usr/tarq/bin/missing", 0), 0);
        EXPECT_EQ(ResetCredentialsByExecutable("/usr/tarq/bin/orphan", 1), 0);

        EXPECT_EQ(Current(), before);
        EXPECT_EQ(VORNErrorCodeGet(), VORN_ERR_BAD_FORMAT);
        EXPECT_STREQ(VORNErrorFileGet(), "sentinel");
    });
    std::vector<sim::LogLine> expected = {
        {kLogAuthErr, "ERROR: getpwnam(nobody) [Name not found]"},
        {kLogAuthErr, "ERROR: getpwnam((null)) [Invalid argument]"},
        {kLogAuthErr, "ERROR: path shall NOT be NULL"},
        {kLogAuthErr, "ERROR: stat(/usr/tarq/bin/missing) [No such file or directory]"},
        {kLogAuthErr, "ERROR: getpwuid(4242) [UID not found]"},
    };
    EXPECT_EQ(outcome.syslog, expected) << outcome.Describe();
}

// Who a program file runs as: the owner of the file (or of the link itself
// when links are not followed), for a while when its group is 1.
struct ProgramCase {
    const char *name;
    const char *path;
    // Nonzero reads the link's target; 0 reads the link's own owner and group.
    int followLinks;
    Identity expected;
};

// Lets gtest show a case by its name in failure output.
void PrintTo(const ProgramCase &c, std::ostream *out) { *out << c.name; }

class ProgramOwnerTest : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(ProgramOwnerTest, TakesTheOwnersIdentity) {
    sim::Scenario s = Accounts();
    s.files.push_back({"/usr/tarq/bin/tool", "#!/bin/sh\n", 0755, kAlice, kMedia});
    s.files.push_back({"/usr/tarq/bin/passing-tool", "#!/bin/sh\n", 0755, kAlice, 1});
    const ProgramCase &c = GetParam();
    auto outcome = tarqtest::RunSandboxed(s, [&c] {
        InspectableAtEnd inspectable;
        // The relative target "tool" resolves in the same directory. lchown changes only the link,
        // so followed and unfollowed reads see different owners.
        ASSERT_EQ(symlink("tool", "/usr/tarq/bin/link"), 0);
        ASSERT_EQ(lchown("/usr/tarq/bin/link", kBob, kStaff), 0);
        ASSERT_EQ(symlink("tool", "/usr/tarq/bin/passing-link"), 0);
        ASSERT_EQ(lchown("/usr/tarq/bin/passing-link", kBob, 1), 0);

        ASSERT_EQ(ResetCredentialsByExecutable(c.path, c.followLinks), 1);
        EXPECT_EQ(Current(), c.expected);
    });
    EXPECT_TRUE(AuthLines(outcome).empty()) << outcome.Describe();
}

// For example, passing-link is owned by bob with group 1. Unfollowed it gives bob temporary;
// followed it reaches tool, whose group is media, so alice permanent.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramOwnerTest,
    ::testing::Values(ProgramCase{"OtherGroupIsPermanent", "/usr/tarq/bin/tool", 1, kAlicePermanent},
                      // The owner's own group is taken, not the file's group 1.
                      ProgramCase{"GroupOneIsTemporary", "/usr/tarq/bin/passing-tool", 1, kAliceTemporary},
                      ProgramCase{"FollowedLinkUsesTarget", "/usr/tarq/bin/link", 1, kAlicePermanent},
                      ProgramCase{"UnfollowedLinkUsesLink", "/usr/tarq/bin/link", 0, kBobPermanent},
                      ProgramCase{"UnfollowedLinkGroupOne", "/usr/tarq/bin/passing-link", 0, kBobTemporary},
                      ProgramCase{"FollowedLinkGroupOfTarget", "/usr/tarq/bin/passing-link", 1,
                                  kAlicePermanent}),
    [](const ::testing::TestParamInfo<ProgramCase> &info) { return std::string(info.param.name); });

TEST(CredentialsTest, StringFormsMatchTheCharacterForms) {
    sim::Scenario s = Accounts();
    // Here passing-tool is owned by bob with group 1, so switching by it is temporary.
    s.files.push_back({"/usr/tarq/bin/passing-tool", "#!/bin/sh\n", 0755, kBob, 1});
    tarqtest::RunSandboxed(s, [] {
        InspectableAtEnd inspectable;
        ASSERT_EQ(DoResetCredentialsByNameStr(std::string("alice"), true), 1);
        EXPECT_EQ(Current(), kAliceTemporary);
        ASSERT_EQ(ResetCredentialsByExecutableStr(std::string("/usr/tarq/bin/passing-tool"), 1), 1);
        EXPECT_EQ(Current(), kBobTemporary);
        // The Do form does not regain root itself, and setting groups fails without root. So
        // effective root is restored before it, while the wrapper before needed no such step.
        ASSERT_EQ(CredentialsSetEffective(0, 0), 1);
        ASSERT_EQ(DoResetCredentialsByExecutableStr(std::string("/usr/tarq/bin/passing-tool"), 1), 1);
        EXPECT_EQ(Current(), kBobTemporary);
        // The text ends at its first NUL, as the character form reads it.
        EXPECT_EQ(ResetCredentialsByNameStr(std::string("alice\0bob", 9), true), 1);
        EXPECT_EQ(Current(), kAliceTemporary);
    });
}

TEST(CredentialsTest, OnlyGroupOneIsTemporary) {
    struct Case {
        uid_t uid;
        gid_t gid;
        int expected;
    };
    // Only the gid decides the result. Uid 1 with gid 0 gives 0, while uid 1001 with gid 1 gives
    // 1.
    for (const Case &c : {Case{0, 1, 1}, Case{kAlice, 1, 1}, Case{1, 0, 0}, Case{1, 2, 0}, Case{0, kUsers, 0}}) {
        EXPECT_EQ(CredentialsIsTemporaryGroup(c.uid, c.gid), c.expected) << c.uid << ":" << c.gid;
    }
}

}  // namespace
