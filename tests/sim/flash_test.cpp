// The simulated boot flash: what the updater and "/bin/dd" rely on of a NOR
// chip and its driver, seen through the raw requests.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mtd/mtd-abi.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sandbox_test.h"
#include "test_util.h"

namespace {

// The request code for moving or resizing a device's window. It is passed to ioctl with a
// SizeRequest, whose flashBase is a chip address, not an offset within the device.
constexpr unsigned long kPartitionSize = 0x40084d16;
constexpr unsigned long kFisEntry = 0x401c4d17;

// The record for kPartitionSize. In the tests, 0x50040000 names chip offset 0x40000, since the
// chip's first directory entry starts at 0x50000000; a base below the chip or off a block boundary
// is refused with -EINVAL.
struct SizeRequest {
    uint32_t flashBase;
    uint32_t size;
};
// The record for kFisEntry, sent to "/dev/mtd5". The name must match a directory entry exactly,
// case included, or the answer is -ENOENT. Only size and dataLength are rewritten; the entry's
// other fields, such as memBase, keep their values.
struct EntryRequest {
    char name[16];
    uint32_t flashBase;
    uint32_t size;
    uint32_t dataLength;
};

// The result of a request, or -errno.
int Request(const char *device, unsigned long request, void *record) {
    // Each call opens the device afresh, so no state is carried between calls through a
    // descriptor.
    int fd = open(device, O_RDWR);
    if (fd < 0) return -errno;
    int result = ioctl(fd, request, record);
    // errno is saved before close, which could overwrite it.
    int error = errno;
    close(fd);
    return result == 0 ? 0 : -error;
}

int Erase(const char *device, uint32_t start, uint32_t length) {
    // Start and length are offsets within the device, not chip addresses.
    erase_info_user range{start, length};
    return Request(device, MEMERASE, &range);
}

// Every block starts locked, so each test unlocks a range before it erases or writes there.
int Unlock(const char *device, uint32_t start, uint32_t length) {
    erase_info_user range{start, length};
    return Request(device, MEMUNLOCK, &range);
}

// Returns the count of bytes written, which is less than asked at the device's end, or -errno.
ssize_t WriteAt(const char *device, const std::string &data, off_t offset) {
    int fd = open(device, O_WRONLY);
    if (fd < 0) return -errno;
    ssize_t n = pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) n = -errno;
    close(fd);
    return n;
}

// Returns only the bytes actually read. A failed open or read gives an empty string.
std::string ReadAt(const char *device, size_t size, off_t offset) {
    std::string data(size, '\0');
    int fd = open(device, O_RDONLY);
    if (fd < 0) return "";
    ssize_t n = pread(fd, data.data(), size, offset);
    close(fd);
    // A short read near the end trims the result: 16 bytes asked at 0x40000 - 2 on "/dev/mtd3"
    // give 2.
    data.resize(n > 0 ? size_t(n) : 0);
    return data;
}

// A scenario that sets only the flash and leaves every other field at its default.
sim::Scenario FlashScenario(const sim::Flash &flash = sim::DefaultFlash()) {
    sim::Scenario s;
    s.flash = flash;
    return s;
}

TEST(FlashSimTest, LaysOutTheChipAndItsDirectory) {
    sim::Flash flash = sim::DefaultFlash();
    // Partition 1 gets known leading bytes, so that a read through the device and the chip image
    // can both be checked against them.
    flash.partitions[1].content = "kernel";
    auto outcome = tarqtest::RunSandboxed(FlashScenario(flash), [] {
        struct stat st;
        ASSERT_EQ(stat("/dev/mtd2", &st), 0);
        EXPECT_EQ(st.st_size, 0x300000);
        EXPECT_EQ(ReadAt("/dev/mtd1", 6, 0), "kernel");
        mtd_info_user info{};
        ASSERT_EQ(Request("/dev/mtd3", MEMGETINFO, &info), 0);
        EXPECT_EQ(info.size, 0x40000u);
        EXPECT_EQ(info.erasesize, 0x10000u);
        EXPECT_EQ(info.type, MTD_NORFLASH);
    });
    ASSERT_TRUE(outcome.flash.Present());
    // The body only reads and asks, so the chip comes back exactly as it was built.
    EXPECT_EQ(outcome.flash.chip, sim::FlashChipImage(flash));
    auto fis = sim::ReadFisDirectory(outcome.flash.chip, flash);
    ASSERT_EQ(fis.size(), 6u);
    EXPECT_EQ(fis[0].name, "RedBoot");
    EXPECT_EQ(fis[0].flashBase, 0x50000000u);
    EXPECT_EQ(fis[2].name, "rd.gz");
    EXPECT_EQ(fis[2].flashBase, 0x50240000u);
    EXPECT_EQ(fis[2].size, 0x300000u);
    EXPECT_EQ(fis[2].dataLength, 0x250000u);
    EXPECT_EQ(fis[5].name, "FIS Directory");
    // Old contents, not erased flash, so that a missed erase shows.
    std::string zImage = outcome.flash.Partition(1);
    EXPECT_EQ(zImage.substr(0, 6), "kernel");
    // Past the set bytes, the partition is not all 0xff.
    EXPECT_NE(zImage.find_first_not_of('\xff', 6), std::string::npos);
}

TEST(FlashSimTest, ErasesWholeBlocksOfUnlockedWindowsOnly) {
    auto outcome = tarqtest::RunSandboxed(FlashScenario(), [] {
        // The first erase fails with -EROFS because nothing has been unlocked yet.
        EXPECT_EQ(Erase("/dev/mtd1", 0, 0x10000), -EROFS) << "blocks start locked";
        ASSERT_EQ(Unlock("/dev/mtd1", 0, 0x200000), 0);
        EXPECT_EQ(Erase("/dev/mtd1", 0x8000, 0x10000), -EINVAL) << "misaligned start";
        EXPECT_EQ(Erase("/dev/mtd1", 0, 0x8000), -EINVAL) << "part of a block";
        // 0x1f0000 + 0x20000 = 0x210000, which ends past the 0x200000 window, so the whole erase
        // is refused and no block is erased.
        EXPECT_EQ(Erase("/dev/mtd1", 0x1f0000, 0x20000), -EINVAL) << "past the window";
        EXPECT_EQ(Erase("/dev/mtd1", 0x1f0000, 0x10000), 0) << "the window's last block";
        EXPECT_EQ(Erase("/dev/mtd1", 0x10000, 0xfff00000u), -EINVAL) << "wraps around";
    });
    // Only the last block, at 0x1f0000, was erased. "/dev/mtd1" starts at chip offset 0x40000 and
    // "/dev/mtd2" at 0x240000, so the rest of zImage and all of rd.gz match the initial image.
    std::string zImage = outcome.flash.Partition(1);
    EXPECT_EQ(zImage.substr(0x1f0000), std::string(0x10000, '\xff'));
    EXPECT_EQ(zImage.substr(0, 0x1f0000), sim::FlashChipImage(sim::DefaultFlash()).substr(0x40000, 0x1f0000));
    EXPECT_EQ(outcome.flash.Partition(2), sim::FlashChipImage(sim::DefaultFlash()).substr(0x240000, 0x300000));
}

TEST(FlashSimTest, WritesOnlyClearBitsAndStopAtTheEnd) {
    auto outcome = tarqtest::RunSandboxed(FlashScenario(), [] {
        EXPECT_EQ(WriteAt("/dev/mtd3", "x", 0), -EROFS) << "locked";
        ASSERT_EQ(Unlock("/dev/mtd3", 0, 0x40000), 0);
        ASSERT_EQ(Erase("/dev/mtd3", 0, 0x10000), 0);
        // A write can only clear bits. After the block is erased, 0xf0 then 0x0f at byte 0 give
        // 0xf0 & 0x0f = 0x00, and 0x3c then 0xff at byte 1 keep 0x3c.
        EXPECT_EQ(WriteAt("/dev/mtd3", "\xf0\x3c", 0), 2);
        EXPECT_EQ(WriteAt("/dev/mtd3", "\x0f\xff", 0), 2);
        EXPECT_EQ(ReadAt("/dev/mtd3", 2, 0), std::string("\x00\x3c", 2));
        // Four bytes at two before the end: only 2 fit and 2 is returned. A write that starts
        // exactly at the end gives -ENOSPC.
        EXPECT_EQ(WriteAt("/dev/mtd3", "abcd", 0x40000 - 2), 2) << "cut at the end";
        EXPECT_EQ(WriteAt("/dev/mtd3", "ab", 0x40000), -ENOSPC);
        EXPECT_EQ(ReadAt("/dev/mtd3", 16, 0x40000 - 2).size(), 2u);
        // dd opens with O_TRUNC: the device keeps its size and contents.
        // NOLINTNEXTLINE(cert-env33-c): a fixed command
        ASSERT_EQ(system("/bin/dd if=/dev/zero of=/dev/mtd3 bs=4096 count=1 seek=4 2>/dev/null"), 0);
        // The size is still 0x40000 after dd, and the earlier bytes are still there.
        struct stat st;
        ASSERT_EQ(stat("/dev/mtd3", &st), 0);
        EXPECT_EQ(st.st_size, 0x40000);
        EXPECT_EQ(ReadAt("/dev/mtd3", 2, 0), std::string("\x00\x3c", 2));
        EXPECT_EQ(ReadAt("/dev/mtd3", 4096, 4 * 4096), std::string(4096, '\0'));
    });
    EXPECT_EQ(outcome.flash.Partition(3).substr(0, 2), std::string("\x00\x3c", 2));
}

// Long writes take another path through the simulator than a few bytes do:
// an unaligned one over old contents must still clear only bits, up to its
// last byte.
TEST(FlashSimTest, LongWritesOverOldContentsOnlyClearBits) {
    // 32845 bytes, two 16 KiB runs plus 77, filled by a fixed linear congruential sequence so that
    // every run writes the same bits.
    std::string data(2 * 16384 + 77, '\0');
    uint32_t x = 7;
    for (char &c : data) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    auto outcome = tarqtest::RunSandboxed(FlashScenario(), [&] {
        ASSERT_EQ(Unlock("/dev/mtd1", 0, 0x200000), 0);
        // Offset 3 makes the write unaligned.
        EXPECT_EQ(WriteAt("/dev/mtd1", data, 3), ssize_t(data.size()));
    });
    std::string old = sim::FlashChipImage(sim::DefaultFlash()).substr(0x40000, 0x200000);
    std::string expected = old;
    // Each written byte should be the old byte AND the new one, never just the new one.
    for (size_t i = 0; i < data.size(); ++i) expected[3 + i] = char(old[3 + i] & data[i]);
    // The check only means something if the old bits changed the result, so this asserts they did.
    ASSERT_NE(expected.substr(3, data.size()), data) << "old contents that an assignment would lose";
    EXPECT_EQ(outcome.flash.Partition(1), expected);
}

TEST(FlashSimTest, MovesWindowsAndRewritesDirectoryEntries) {
    auto outcome = tarqtest::RunSandboxed(FlashScenario(), [] {
        // This grows zImage from 0x200000 to 0x220000 at its current start.
        SizeRequest grow{0x50040000, 0x220000};
        EXPECT_EQ(Request("/dev/mtd1", kPartitionSize, &grow), 0);
        struct stat st;
        ASSERT_EQ(stat("/dev/mtd1", &st), 0);
        EXPECT_EQ(st.st_size, 0x220000);
        SizeRequest outside{0x4fff0000, 0x10000};
        EXPECT_EQ(Request("/dev/mtd1", kPartitionSize, &outside), -EINVAL);
        SizeRequest misaligned{0x50048000, 0x20000};
        EXPECT_EQ(Request("/dev/mtd1", kPartitionSize, &misaligned), -EINVAL);

        EntryRequest entry{"zImage", 0x50040000, 0x220000, 0x123456};
        EXPECT_EQ(Request("/dev/mtd5", kFisEntry, &entry), 0);
        EntryRequest unknown{"zimage", 0x50040000, 0x220000, 1};
        EXPECT_EQ(Request("/dev/mtd5", kFisEntry, &unknown), -ENOENT) << "names compare whole and exact";
    });
    // The window keeps chip offset 0x40000 with the new size, and rd.gz's entry is left alone.
    EXPECT_EQ(outcome.flash.windows[1], (sim::FlashState::Window{0x40000, 0x220000}));
    auto fis = sim::ReadFisDirectory(outcome.flash.chip, sim::DefaultFlash());
    ASSERT_EQ(fis.size(), 6u);
    EXPECT_EQ(fis[1].size, 0x220000u);
    EXPECT_EQ(fis[1].dataLength, 0x123456u);
    EXPECT_EQ(fis[1].memBase, 0x8000u) << "the rest of the entry stays";
    EXPECT_EQ(fis[2].size, 0x300000u);
}

TEST(FlashSimTest, InjectsFaultsOnChosenCallsAndCorruptsChosenReads) {
    sim::Flash flash = sim::DefaultFlash();
    // As the calls below show, {1, Erase, 2, 3, EIO} fails the 2nd and 3rd erase on "/dev/mtd1".
    // {-1, Write, 1, 1, ENOSPC} fails the first write on every device, each device counting its
    // own writes.
    flash.faults = {{1, sim::FlashOp::Erase, 2, 3, EIO}, {-1, sim::FlashOp::Write, 1, 1, ENOSPC}};
    // Here the second read of "/dev/mtd2" that covers byte 100 sees that byte inverted. Reads that
    // miss the byte are not counted.
    flash.corruptions = {{2, 100, 2, 2}};
    auto outcome = tarqtest::RunSandboxed(FlashScenario(flash), [] {
        ASSERT_EQ(Unlock("/dev/mtd1", 0, 0x200000), 0);
        EXPECT_EQ(Erase("/dev/mtd1", 0, 0x10000), 0);
        EXPECT_EQ(Erase("/dev/mtd1", 0x10000, 0x10000), -EIO);
        EXPECT_EQ(Erase("/dev/mtd1", 0x20000, 0x10000), -EIO);
        EXPECT_EQ(Erase("/dev/mtd1", 0x30000, 0x10000), 0);
        EXPECT_EQ(Erase("/dev/mtd1", 0x40000, 0x10000), 0);
        EXPECT_EQ(WriteAt("/dev/mtd1", "a", 0), -ENOSPC) << "every device counts its own writes";
        EXPECT_EQ(WriteAt("/dev/mtd1", "a", 0), 1);
        ASSERT_EQ(Unlock("/dev/mtd4", 0, 0x10000), 0);
        EXPECT_EQ(WriteAt("/dev/mtd4", "a", 0), -ENOSPC);

        std::string first = ReadAt("/dev/mtd2", 200, 0);
        std::string second = ReadAt("/dev/mtd2", 200, 0);
        std::string third = ReadAt("/dev/mtd2", 200, 0);
        // At 50 bytes, this read misses byte 100, so the next covering read is the third and comes
        // back clean.
        ReadAt("/dev/mtd2", 50, 0);  // does not cover the byte: not counted
        std::string fourth = ReadAt("/dev/mtd2", 200, 0);
        ASSERT_EQ(first.size(), 200u);
        EXPECT_EQ(first, third);
        EXPECT_EQ(first, fourth);
        EXPECT_EQ(uint8_t(second[100]), uint8_t(~first[100]));
        second[100] = first[100];
        EXPECT_EQ(second, first);
    });
    std::string zImage = outcome.flash.Partition(1);
    // Blocks 0x10000 and 0x20000 hold their old contents because their erases failed. Blocks
    // 0x30000 and 0x40000 were erased.
    EXPECT_EQ(zImage.substr(0x10000, 0x20000), sim::FlashChipImage(flash).substr(0x50000, 0x20000));
    EXPECT_EQ(zImage.substr(0x30000, 0x20000), std::string(0x20000, '\xff'));
    EXPECT_EQ(outcome.flash.Partition(2), sim::FlashChipImage(flash).substr(0x240000, 0x300000))
        << "a corrupted read leaves the flash as it was";
    // The log holds the unlock, then the first erase, then this failed one, showing device,
    // request, start, length and the negated errno.
    EXPECT_EQ(outcome.flash.requests[2], "mtd1 MEMERASE 0x10000 0x10000 = -5");
}

// MEMGETINFO can be made to fail like any other request, counted per device;
// only the failed ones are logged, since asking changes nothing.
TEST(FlashSimTest, FailsChosenDeviceInformationRequests) {
    sim::Flash flash = sim::DefaultFlash();
    // Only the second MEMGETINFO on "/dev/mtd3" fails.
    flash.faults = {{3, sim::FlashOp::GetInfo, 2, 2, EIO}};
    auto outcome = tarqtest::RunSandboxed(FlashScenario(flash), [] {
        mtd_info_user info{};
        EXPECT_EQ(Request("/dev/mtd3", MEMGETINFO, &info), 0);
        EXPECT_EQ(info.size, 0x40000u);
        mtd_info_user failed;
        // The record is filled with 0x5a so that any write into it by the failing request would
        // show.
        memset(&failed, 0x5a, sizeof failed);
        EXPECT_EQ(Request("/dev/mtd3", MEMGETINFO, &failed), -EIO);
        EXPECT_EQ(failed.size, 0x5a5a5a5au) << "nothing is handed back";
        EXPECT_EQ(Request("/dev/mtd2", MEMGETINFO, &info), 0) << "every device counts its own";
        EXPECT_EQ(Request("/dev/mtd2", MEMGETINFO, &info), 0);
        EXPECT_EQ(Request("/dev/mtd3", MEMGETINFO, &info), 0);
    });
    EXPECT_EQ(outcome.flash.requests, std::vector<std::string>{"mtd3 MEMGETINFO = -5"});
}

// The MSys driver's requests reach the supervisor only on "/dev/mtd0": the
// division as (size, data length) pairs, a format that takes the block count
// itself and empties the chip, and a new division that must follow a format.
TEST(FlashSimTest, AnswersTheMSysRequestsOnTheFirstDeviceOnly) {
    // Request codes of the MSys driver, passed to ioctl as given.
    constexpr unsigned long kInfo = 0x80044d1a;
    constexpr unsigned long kFormat = 0x40044d18;
    constexpr unsigned long kPartition = 0x40044d19;
    sim::Scenario scenario;
    scenario.flash = sim::MSysFlash();
    // As the calls show, the three format requests are counted together, including the refused
    // one, so only the last format fails.
    scenario.flash->faults.push_back({0, sim::FlashOp::MSysFormat, 3, 3, EIO});
    // Unlike Request, the argument goes to ioctl as a plain value. The test can then pass a number
    // where a record pointer belongs, or a pointer where the block count belongs.
    auto call = [](const char *device, unsigned long request, unsigned long arg) {
        int fd = open(device, O_RDWR);
        if (fd < 0) return -errno;
        int result = ioctl(fd, request, arg);
        int error = errno;
        close(fd);
        return result == 0 ? 0 : -error;
    };
    auto outcome = tarqtest::RunSandboxed(scenario, [&] {
        uint32_t info[16];
        memset(info, 0xaa, sizeof info);
        ASSERT_EQ(call("/dev/mtd0", kInfo, reinterpret_cast<unsigned long>(info)), 0);
        // Each partition takes two words, size then data length, so info[14] and info[15] describe
        // the eighth partition.
        EXPECT_EQ(info[0], 16u * 16384);
        EXPECT_EQ(info[1], 0x30000u);
        EXPECT_EQ(info[14], 50u * 16384);
        EXPECT_EQ(info[15], 0u);
        EXPECT_EQ(call("/dev/mtd0", kInfo, 8), -EFAULT) << "a value where the record belongs";
        EXPECT_NE(call("/dev/mtd1", kInfo, reinterpret_cast<unsigned long>(info)), 0);

        uint32_t counts[8] = {100, 100, 100, 100, 100, 100, 100, 267};
        EXPECT_EQ(call("/dev/mtd0", kPartition, reinterpret_cast<unsigned long>(counts)), -EBUSY)
            << "only a formatted flash is divided";
        EXPECT_EQ(call("/dev/mtd0", kFormat, reinterpret_cast<unsigned long>(counts)), -EINVAL)
            << "a pointer where the block count belongs";
        ASSERT_EQ(call("/dev/mtd0", kFormat, 967), 0);
        struct stat st;
        ASSERT_EQ(stat("/dev/mtd1", &st), 0);
        EXPECT_EQ(st.st_size, 0) << "no partitions until the flash is divided";
        counts[7] = 268;
        // Seven partitions of 100 blocks plus 268 make 968 blocks. That is more than the 967
        // formatted, so the division is refused.
        EXPECT_EQ(call("/dev/mtd0", kPartition, reinterpret_cast<unsigned long>(counts)), -ENOSPC);
        counts[7] = 267;
        ASSERT_EQ(call("/dev/mtd0", kPartition, reinterpret_cast<unsigned long>(counts)), 0);
        ASSERT_EQ(stat("/dev/mtd7", &st), 0);
        EXPECT_EQ(st.st_size, 267 * 16384);
        // Partitions on this flash are written in place, without an erase.
        EXPECT_EQ(WriteAt("/dev/mtd1", "new", 1), 3) << "written in place, no erase needed";
        ASSERT_EQ(call("/dev/mtd0", kInfo, reinterpret_cast<unsigned long>(info)), 0);
        EXPECT_EQ(info[2], 100u * 16384);
        // The data length is now 4, one byte of offset plus three written.
        EXPECT_EQ(info[3], 4u);
        EXPECT_EQ(info[5], 0u);
        EXPECT_EQ(call("/dev/mtd0", kFormat, 967), -EIO) << "the injected fault";
    });
    ASSERT_TRUE(outcome.flash.Present());
    // The format sets the chip to 967 blocks of 16384 bytes.
    EXPECT_EQ(outcome.flash.chip.size(), 967u * 16384);
    // Partition 1 starts right after partition 0's 100 blocks.
    EXPECT_EQ(outcome.flash.windows[1], (sim::FlashState::Window{100 * 16384, 100 * 16384}));
    // The format left 0xff around the written bytes.
    EXPECT_EQ(outcome.flash.Partition(1).substr(0, 5), std::string("\xffnew\xff", 5));
    EXPECT_EQ(outcome.flash.Partition(0), std::string(100 * 16384, '\xff'));
    const std::vector<std::string> requests = {
        "mtd0 MSYS_PARTITION_INFO = 0",
        "mtd0 MSYS_PARTITION_INFO = 0",
        "mtd0 MSYS_PARTITION 100 100 100 100 100 100 100 267 = -16",
    };
    ASSERT_GE(outcome.flash.requests.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(outcome.flash.requests.begin(), outcome.flash.requests.begin() + 3), requests);
    // Entry 3 is the format refused for its pointer argument. The format with 967 blocks follows
    // it.
    EXPECT_EQ(outcome.flash.requests[4], "mtd0 MSYS_FORMAT 967 = 0");
    EXPECT_EQ(outcome.flash.requests[5], "mtd0 MSYS_PARTITION 100 100 100 100 100 100 100 268 = -28");
    // Each of the nine requests on "/dev/mtd0" is logged, including the ones that fail.
    size_t driverRequests = 0;
    for (const auto &r : outcome.flash.requests) driverRequests += r.find("MSYS") != std::string::npos ? 1 : 0;
    EXPECT_EQ(driverRequests, 9u) << "the request on /dev/mtd1 is not the driver's";
    EXPECT_EQ(outcome.flash.requests.back(), "mtd0 MSYS_FORMAT 967 = -5");
}

}  // namespace
