/*
 * Tests the volume path functions: TARQVolumePathParse, which reads the volume kind and number
 * from a path's first component, and TARQVolumePathRootGet, which finds the root of a volume or of
 * a USB or SATA share. Each test runs a table of cases. Every output is first filled with a
 * sentinel, -7 or "untouched", so a refused path can be shown to leave it unchanged. The error
 * state is cleared before each null-argument call, so the checks see only what that call records.
 * The parse tests run inside tarqtest::RunSandboxed, whose captured syslog the refusal test
 * inspects.
 */
#include <string.h>

#include <string>

#include <gmock/gmock.h>

#include "sandbox_test.h"
#include "tarqsdk/error.h"
#include "tarqsdk/volume.h"

namespace {

// One parse case: the path, the expected return value and the expected number and type fields.
struct ParseCase {
    const char *path;
    int result;
    int32_t number;
    int32_t type;
};

// A missing number parses as 0. A number too large for int32_t is expected to be clamped to
// 2147483647, not to wrap.
TEST(VolumePathParseTest, TellsKindAndNumber) {
    const ParseCase cases[] = {
        {"/volume1", 1, 1, VOLUME_TYPE_INTERNAL},
        {"/volume12/share/file", 1, 12, VOLUME_TYPE_INTERNAL},
        {"/volume", 1, 0, VOLUME_TYPE_INTERNAL},
        {"/volumeX2", 1, 2, VOLUME_TYPE_X},
        {"/volumeX", 1, 0, VOLUME_TYPE_X},
        {"/volumeUSB3/usbshare1", 1, 3, VOLUME_TYPE_USB},
        {"/volumeUSBabc", 1, 0, VOLUME_TYPE_USB},
        {"/volumeSATA4/satashare", 1, 4, VOLUME_TYPE_SATA},
        {"/volumeGluster5", 1, 5, VOLUME_TYPE_GLUSTER},
        // Far beyond int: held at the limit, not undefined.
        {"/volume99999999999999999999", 1, 2147483647, VOLUME_TYPE_INTERNAL},
    };
    tarqtest::RunSandboxed({}, [&] {
        for (const ParseCase &c : cases) {
            // -7 is neither a valid number nor a valid type, so a field the parser forgot to write
            // would fail the comparison.
            VOLUME_PATH_INFO info{-7, -7};
            EXPECT_EQ(TARQVolumePathParse(c.path, &info), c.result) << c.path;
            EXPECT_EQ(info.number, c.number) << c.path;
            EXPECT_EQ(info.type, c.type) << c.path;
        }
    });
}

// Trailing letters, "/volumes", a non-volume path, an empty string and a relative path must all
// return 0 and leave the output unchanged.
TEST(VolumePathParseTest, RefusesOtherPathsWithADebugLine) {
    const char *paths[] = {"/volume1a", "/volumes", "/volumeX2b/c", "/tmp/x", "", "volume1"};
    auto out = tarqtest::RunSandboxed({}, [&] {
        for (const char *path : paths) {
            VOLUME_PATH_INFO info{-7, -7};
            EXPECT_EQ(TARQVolumePathParse(path, &info), 0) << path;
            EXPECT_EQ(info.number, -7) << path;
            EXPECT_EQ(info.type, -7) << path;
        }
    });
    // Exactly one debug line per refused path, in call order, so index i of syslog belongs to
    // paths[i].
    ASSERT_EQ(out.syslog.size(), std::size(paths)) << out.Describe();
    for (size_t i = 0; i < std::size(paths); ++i) {
        EXPECT_EQ(out.syslog[i].priority, tarqtest::kLogDebug);
        // The number after the "volume_path_parse:" prefix may vary, so it is matched as [0-9]+.
        // For the empty path the message ends right after the colon and space.
        EXPECT_THAT(out.syslog[i].message,
                    ::testing::MatchesRegex("volume_path_parse:[0-9]+ NOT supported volume path: " +
                                            std::string(paths[i])));
    }
}

TEST(VolumePathParseTest, RefusesNullArguments) {
    VOLUME_PATH_INFO info{};
    // Clears the recorded error so that the following check sees only what this call sets.
    VORNErrorSet(0, nullptr, 0);
    EXPECT_EQ(TARQVolumePathParse(nullptr, &info), -1);
    EXPECT_EQ(VORNErrorCodeGet(), VORN_ERR_BAD_PARAMETER);
    EXPECT_STREQ(VORNErrorFileGet(), "volume_path_parse");
    VORNErrorSet(0, nullptr, 0);
    EXPECT_EQ(TARQVolumePathParse("/volume1", nullptr), -1);
    EXPECT_EQ(VORNErrorCodeGet(), VORN_ERR_BAD_PARAMETER);
}

struct RootCase {
    std::string path;
    int result;
    std::string root;
    int32_t type;
};

// Digits after "/volume" are read as a number and printed back without leading zeros: "/volume007"
// gives "/volume7". Text after them is dropped unless it is ".snap_" followed by digits. USB and
// SATA volumes need a second component that begins with "usbshare" or "satashare".
TEST(VolumePathRootGetTest, FindsTheRootOfVolumesAndShares) {
    const RootCase cases[] = {
        {"/volume2/share/file.txt", 0, "/volume2", VOLUME_TYPE_INTERNAL},
        {"/volume2", 0, "/volume2", VOLUME_TYPE_INTERNAL},
        {"/volume1.snap_3/dir/file", 0, "/volume1.snap_3", VOLUME_TYPE_INTERNAL},
        {"/volume1.snap_x", 0, "/volume1", VOLUME_TYPE_INTERNAL},
        {"/volume1abc/x", 0, "/volume1", VOLUME_TYPE_INTERNAL},
        {"/volume007/x", 0, "/volume7", VOLUME_TYPE_INTERNAL},
        {"/volumeGluster4/brick", 0, "/volumeGluster4", VOLUME_TYPE_GLUSTER},
        {"/volumeX3/a", 0, "/volumeX3", VOLUME_TYPE_X},
        {"/volumeUSB1/usbshare1-2/photos/a.jpg", 0, "/volumeUSB1/usbshare1-2", VOLUME_TYPE_USB},
        {"/volumeUSB1/usbshare1-2abc", 0, "/volumeUSB1/usbshare1-2", VOLUME_TYPE_USB},
        {"/volumeUSB1/usbshare1/x", 0, "/volumeUSB1/usbshare1", VOLUME_TYPE_USB},
        {"/volumeUSB1/usbshareBackup/x", 0, "/volumeUSB1/usbshareBackup", VOLUME_TYPE_USB},
        {"/volumeUSB1/usbshare", 0, "/volumeUSB1/usbshare", VOLUME_TYPE_USB},
        {"/volumeUSB1/other/x", -1, "", 0},
        {"/volumeUSB1", -1, "", 0},
        {"/volumeSATA1/satashare2-1/x", 0, "/volumeSATA1/satashare2-1", VOLUME_TYPE_SATA},
        {"/volumeSATA1/satashare/x", 0, "/volumeSATA1/satashare", VOLUME_TYPE_SATA},
        {"/volumeSATA1/satashareX", -1, "", 0},
        {"/volumeSATA1/music", -1, "", 0},
        {"/volumeSATA/satashare1-2/x", 0, "/volumeSATA/satashare1-2", VOLUME_TYPE_SATA},
        {"/volumeSATA/satashare/x", 0, "/volumeSATA/satashare", VOLUME_TYPE_SATA},
        {"/volumeSATA/satashare", 0, "/volumeSATA/satashare", VOLUME_TYPE_SATA},
        {"/tmp/x", -1, "", 0},
        {"", -1, "", 0},
        {"/volumeY1", -1, "", 0},
    };
    for (const RootCase &c : cases) {
        // Zeroing the whole struct and then writing sentinels lets the else branch prove that a
        // failed call writes nothing.
        VOLUME_ROOT_INFO root;
        memset(&root, 0, sizeof root);
        strcpy(root.root, "untouched");
        root.type = -7;
        ASSERT_EQ(TARQVolumePathRootGet(c.path.c_str(), &root), c.result) << c.path;
        if (c.result == 0) {
            EXPECT_EQ(std::string(root.root), c.root) << c.path;
            EXPECT_EQ(root.type, c.type) << c.path;
        } else {
            EXPECT_STREQ(root.root, "untouched") << c.path;
            EXPECT_EQ(root.type, -7) << c.path;
        }
    }
}

// A share name of 308 characters is still accepted, but the root is expected to hold only its
// first 127 characters.
TEST(VolumePathRootGetTest, CutsLongShareNamesAndRefusesOversizedOnes) {
    VOLUME_ROOT_INFO root{};
    std::string share = "usbshare" + std::string(300, 'n');
    ASSERT_EQ(TARQVolumePathRootGet(("/volumeUSB1/" + share + "/f").c_str(), &root), 0);
    EXPECT_EQ(std::string(root.root), ("/volumeUSB1/" + share).substr(0, 127));
    EXPECT_EQ(root.type, VOLUME_TYPE_USB);

    // A name that would not fit the appliance's name buffer is no share.
    for (const std::string &path :
         {"/volumeUSB1/usbshare" + std::string(4100, 'n') + "/f", "/volumeSATA1/satashare" + std::string(4100, 'n')}) {
        // A name longer than the name buffer must fail and write nothing, so the zeroed root must
        // stay empty.
        memset(&root, 0, sizeof root);
        EXPECT_EQ(TARQVolumePathRootGet(path.c_str(), &root), -1) << path.substr(0, 20);
        EXPECT_STREQ(root.root, "");
    }
}

// A share name is taken into a 4096-byte buffer: 4095 characters and the NUL
// fit, 4096 do not, and such a component is no share of ours whether or not
// the path goes on after it.
TEST(VolumePathRootGetTest, TakesShareNamesUpToTheNameBuffer) {
    // 8 characters of "usbshare" plus 4087 'n' make 4095, the longest name that fits together with
    // its NUL. tooLong is one character past that limit.
    const std::string longest = "usbshare" + std::string(4095 - 8, 'n');
    const std::string tooLong = longest + "n";
    ASSERT_EQ(longest.size(), 4095u);
    ASSERT_EQ(tooLong.size(), 4096u);
    const RootCase cases[] = {
        {"/volumeUSB1/" + longest, 0, ("/volumeUSB1/" + longest).substr(0, 127), VOLUME_TYPE_USB},
        {"/volumeUSB1/" + longest + "/f", 0, ("/volumeUSB1/" + longest).substr(0, 127), VOLUME_TYPE_USB},
        {"/volumeUSB1/" + tooLong, -1, "", 0},
        {"/volumeUSB1/" + tooLong + "/f", -1, "", 0},
    };
    for (const RootCase &c : cases) {
        // Traces the path length rather than the path itself, which runs to thousands of
        // characters.
        SCOPED_TRACE(c.path.size());
        VOLUME_ROOT_INFO root;
        memset(&root, 0, sizeof root);
        strcpy(root.root, "untouched");
        root.type = -7;
        ASSERT_EQ(TARQVolumePathRootGet(c.path.c_str(), &root), c.result);
        EXPECT_EQ(std::string(root.root), c.result == 0 ? c.root : "untouched");
        EXPECT_EQ(root.type, c.result == 0 ? c.type : -7);
    }
}

// A path that is well formed but not a volume fails with -1 and records no error: the code stays
// at the 0 set just before the call.
TEST(VolumePathRootGetTest, RefusesNullArgumentsAndRecordsOnlyThose) {
    VOLUME_ROOT_INFO root{};
    VORNErrorSet(0, nullptr, 0);
    EXPECT_EQ(TARQVolumePathRootGet(nullptr, &root), -1);
    EXPECT_EQ(VORNErrorCodeGet(), VORN_ERR_BAD_PARAMETER);
    EXPECT_STREQ(VORNErrorFileGet(), "volume_path_root_get");
    VORNErrorSet(0, nullptr, 0);
    EXPECT_EQ(TARQVolumePathRootGet("/volume1", nullptr), -1);
    EXPECT_EQ(VORNErrorCodeGet(), VORN_ERR_BAD_PARAMETER);
    VORNErrorSet(0, nullptr, 0);
    EXPECT_EQ(TARQVolumePathRootGet("/tmp/x", &root), -1);
    EXPECT_EQ(VORNErrorCodeGet(), 0);
}

}  // namespace
