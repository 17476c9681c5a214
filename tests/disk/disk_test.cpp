#include <errno.h>
#include <string.h>
#include <sys/mount.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "sandbox_test.h"
#include "tarqsdk/fs.h"

namespace {

bool HasLogAnyLine(const sim::Outcome &out, int priority, const std::string &expected) {
    static const std::regex lineNumber("^([a-z_/]+:)[0-9]+");
    for (const auto &line : out.syslog) {
        if (line.priority == priority && std::regex_replace(line.message, lineNumber, "$1#") == expected) return true;
    }
    return false;
}

// ---- TARQDiskSysDevicePathGet ----

TEST(DiskSysDevicePathGetTest, NamesTheRaidDeviceOnRaidModels) {
    sim::Scenario s;
    s.modelConf = {{"supportraid", "yes"}};
    tarqtest::RunSandboxed(s, [] {
        char buffer[32];
        memset(buffer, 'z', sizeof buffer);
        ASSERT_EQ(TARQDiskSysDevicePathGet(buffer, sizeof buffer), 0);
        EXPECT_STREQ(buffer, "/dev/md0");
    });
}

TEST(DiskSysDevicePathGetTest, NamesTheFirstPartitionOtherwise) {
    sim::Scenario s;
    s.modelConf = {{"supportraid", "no"}};
    tarqtest::RunSandboxed(s, [] {
        char buffer[32];
        ASSERT_EQ(TARQDiskSysDevicePathGet(buffer, sizeof buffer), 0);
        EXPECT_STREQ(buffer, "/dev/sda1");
        // Cut to the buffer, never past it.
        char small[6] = {'z', 'z', 'z', 'z', 'z', 'z'};
        ASSERT_EQ(TARQDiskSysDevicePathGet(small, 5), 0);
        EXPECT_STREQ(small, "/dev");
        EXPECT_EQ(small[5], 'z');
    });
}

TEST(DiskSysDevicePathGetTest, RefusesNoBufferOrNoRoom) {
    auto out = tarqtest::RunSandboxed({}, [] {
        char buffer[16] = "untouched";
        EXPECT_EQ(TARQDiskSysDevicePathGet(nullptr, 16), -1);
        EXPECT_EQ(TARQDiskSysDevicePathGet(buffer, 0), -1);
        EXPECT_EQ(TARQDiskSysDevicePathGet(buffer, -1), -1);
        EXPECT_STREQ(buffer, "untouched");
    });
    EXPECT_TRUE(HasLogAnyLine(out, tarqtest::kLogErr,
                              "disk/disk_sys_device_path_get:# out put szDevPath can not be NULL and path length "
                              "can't be zero"))
        << out.Describe();
    EXPECT_EQ(out.syslog.size(), 3u) << out.Describe();
}

// ---- RCPartitionConfigs ----

struct PartitionCase {
    const char *line;
    int64_t sectors;  // -1: refused
    uint64_t start;
    uint32_t id;
};

TEST(RCPartitionConfigsTest, ReadsStartSizeAndIdFromTheToolsFirstLine) {
    const PartitionCase cases[] = {
        {"/dev/sda1 63 1000 938 fd Linux raid autodetect", 938, 63, 0xfd},
        {"/dev/sda1\t\t4980736  9175039 \t4194304  83  Linux", 4194304, 4980736, 0x83},
        {"/dev/sda1 63 1000 938 fd ", 938, 63, 0xfd},
        {"/dev/sda1 8589934592 8589935591 1000 5 Extended", 1000, 8589934592ull, 0x5},
        // Conversions stop at the first character that does not belong.
        {"/dev/sda1 63x 1000 938s fdz Linux", 938, 63, 0xfd},
        // A line that begins with a blank has an empty first word, so every
        // word moves one place on.
        {"\t/dev/sda1 63 1000 938 fd Linux", 1000, 0, 0x938},
        // Without the system name after the id the line is no partition line.
        {"/dev/sda1 63 1000 938 fd", -1, 0, 0},
        {"/dev/sda1 63 1000 938", -1, 0, 0},
        {"No partition", -1, 0, 0},
        {"", -1, 0, 0},
    };
    for (const PartitionCase &c : cases) {
        sim::Scenario s;
        s.partitions.push_back({"/dev/sda", 1, c.line});
        tarqtest::RunSandboxed(s, [&] {
            for (const char *disk : {"/dev/sda", "sda"}) {
                uint64_t start = 7;
                uint32_t id = 7;
                EXPECT_EQ(RCPartitionConfigs(1, disk, &start, &id), c.sectors) << c.line << " / " << disk;
                EXPECT_EQ(start, c.sectors < 0 ? 7 : c.start) << c.line;
                EXPECT_EQ(id, c.sectors < 0 ? 7u : c.id) << c.line;
            }
        });
    }
}

TEST(RCPartitionConfigsTest, FailsWithoutAnAnswerOrArguments) {
    sim::Scenario s;
    s.partitions.push_back({"/dev/sda", 3, "/dev/sda3 4980736 9175039 4194304 fd Linux raid autodetect"});
    // A disk name too long for the device buffer would be cut to this one.
    const std::string longName(60, 'd');
    s.partitions.push_back({"/dev/" + longName.substr(0, 58), 1, "/dev/x 1 2 3 83 Linux"});
    auto out = tarqtest::RunSandboxed(s, [&] {
        uint64_t start = 7;
        uint32_t id = 7;
        EXPECT_EQ(RCPartitionConfigs(3, "sda", &start, &id), 4194304);
        EXPECT_EQ(RCPartitionConfigs(1, "/dev/sda", &start, &id), -1);  // the tool has no such partition
        EXPECT_EQ(RCPartitionConfigs(3, "/dev/sdb", &start, &id), -1);
        EXPECT_EQ(RCPartitionConfigs(0, "/dev/sda", &start, &id), -1);
        EXPECT_EQ(RCPartitionConfigs(-3, "/dev/sda", &start, &id), -1);
        EXPECT_EQ(RCPartitionConfigs(3, nullptr, &start, &id), -1);
        EXPECT_EQ(RCPartitionConfigs(1, longName.c_str(), &start, &id), -1);
        EXPECT_EQ(RCPartitionConfigs(1, longName.substr(0, 58).c_str(), &start, &id), 3);
        EXPECT_EQ(start, 1u);
        EXPECT_EQ(id, 0x83u);
    });
    EXPECT_TRUE(out.syslog.empty()) << out.Describe();
}

// "/dev/" and the name go into a 64-byte buffer: a 58-character name makes a
// 63-character path, the longest that fits with its NUL. One character more
// would be cut back to the 58-character disk, so it is refused although the
// tool knows that disk too.
TEST(RCPartitionConfigsTest, TakesDiskNamesUpToTheDeviceBuffer) {
    const std::string fits(58, 'd');
    const std::string tooLong(59, 'd');
    sim::Scenario s;
    s.partitions.push_back({"/dev/" + fits, 1, "/dev/x 11 12 58 83 Linux"});
    s.partitions.push_back({"/dev/" + tooLong, 1, "/dev/y 21 22 59 fd Linux raid autodetect"});
    const struct {
        std::string disk;
        int64_t sectors;  // -1: refused
    } cases[] = {
        {fits, 58},
        {"/dev/" + fits, 58},
        {tooLong, -1},
        {"/dev/" + tooLong, -1},
    };
    auto out = tarqtest::RunSandboxed(s, [&] {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.disk);
            uint64_t start = 7;
            uint32_t id = 7;
            EXPECT_EQ(RCPartitionConfigs(1, c.disk.c_str(), &start, &id), c.sectors);
            EXPECT_EQ(start, c.sectors < 0 ? 7u : 11u);
            EXPECT_EQ(id, c.sectors < 0 ? 7u : 0x83u);
        }
    });
    EXPECT_TRUE(out.syslog.empty()) << out.Describe();
}

TEST(RCPartitionConfigsTest, AsksTheToolAboutExactlyThatPartition) {
    // A recorder in the tool's place shows the argument vector itself, which
    // the stand-in accepts in any order.
    sim::Scenario s;
    s.files.push_back({"/tmp/sfdisk-recorder",
                       "#!/bin/sh\nprintf '%s\\n' \"$@\" >>/tmp/sfdisk.args\n"
                       "echo '/dev/sda2 2048 4095 2048 83 Linux'\n",
                       0755});
    tarqtest::RunSandboxed(s, [] {
        ASSERT_EQ(mount("/tmp/sfdisk-recorder", "/sbin/sfdisk", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        uint64_t start = 0;
        uint32_t id = 0;
        EXPECT_EQ(RCPartitionConfigs(2, "/dev/sda", &start, &id), 2048);
        EXPECT_EQ(RCPartitionConfigs(2, "sda", &start, &id), 2048);
        EXPECT_EQ(RCPartitionConfigs(12, "md0", &start, &id), 2048);
        EXPECT_EQ(start, 2048u);
        EXPECT_EQ(id, 0x83u);
        std::ifstream in("/tmp/sfdisk.args");
        std::stringstream args;
        args << in.rdbuf();
        EXPECT_EQ(args.str(),
                  "-l\n-uS\n-N2\n/dev/sda\n"
                  "-l\n-uS\n-N2\n/dev/sda\n"
                  "-l\n-uS\n-N12\n/dev/md0\n");
    });
}

}  // namespace
