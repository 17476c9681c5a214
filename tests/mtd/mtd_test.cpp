/*
 * Tests the TARQMTD device functions against a simulated flash chip in a sandbox. Each test builds
 * a sim::Scenario with a flash layout, optional injected faults and one regular file. It runs the
 * calls inside RunSandboxed and then checks the return values, the driver requests the simulator
 * logged in out.flash.requests, the chip bytes afterwards and the error-priority syslog lines. The
 * tests follow the order the functions check things in: parameters first, then opening the device,
 * then the geometry request, then the erase, lock, resize or directory request itself. The ioctl
 * override below lets one test report a device larger than the simulated chip. Prefixed, Escaped
 * and CountLogMatching turn expected messages into exact regexes, and Entry builds raw directory
 * entries.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "sandbox_test.h"
#include "tarqsdk.h"

// The simulated chip is a few MiB, but a range whose end overflows 32 bits
// needs a device of several GiB. A test makes one by enlarging the size in
// the driver's geometry answer on its way back to the caller; every other
// request, and every process that leaves the size at 0, reaches the kernel
// untouched.
namespace {
uint32_t gEnlargedDeviceSize = 0;
}

// With C linkage this definition takes the place of the C library's ioctl for every caller in the
// program. Every request made here passes a single pointer, so only one variadic argument is read.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    // The raw system call avoids calling ioctl again, which would reach this function and recurse;
    // it returns -1 and sets errno on failure just as ioctl does.
    long result = syscall(SYS_ioctl, fd, request, argument);
    // Only a successful geometry answer is changed, since a failed request leaves the record
    // unfilled.
    if (result == 0 && request == MEMGETINFO && gEnlargedDeviceSize != 0) {
        static_cast<mtd_info_user *>(argument)->size = gEnlargedDeviceSize;
    }
    return static_cast<int>(result);
}

namespace {

// The usual layout: "RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config",
// "FIS Directory" as /dev/mtd0../dev/mtd5.
constexpr int kZImage = 1;
constexpr int kVendor = 3;
constexpr int kConfig = 4;
constexpr int kDirectory = 5;
// The zImage device is 0x200000 bytes, 32 erase blocks of 0x10000.
constexpr uint32_t kZImageSize = 0x200000;
constexpr uint32_t kVendorSize = 0x40000;
// These offsets are from the start of the chip. The driver's flash_base values add 0x50000000, as
// the resize and directory tests show.
constexpr uint32_t kVendorOffset = 0x540000;
constexpr uint32_t kDirectoryOffset = 0x590000;
constexpr uint32_t kDirectorySize = 0x10000;
// The byte size of one raw directory entry, used to turn entry counts into the byte counts
// TARQMTDGetPartitionInfo reports.
constexpr int kEntry = int(sizeof(FIS_IMAGE_DESC));

// The scenario creates no such node, so opening it fails with ENOENT.
const char kMissing[] = "/dev/mtd9";
// A regular file opens fine but answers MTD requests with ENOTTY; every scenario built by
// WithFlash contains it.
const char kPlainFile[] = "/tmp/plain";

std::string Dev(int n) { return "/dev/mtd" + std::to_string(n); }

sim::Scenario WithFlash(const sim::Flash &flash) {
    sim::Scenario s;
    s.flash = flash;
    s.files.push_back({kPlainFile, "not a flash device"});
    return s;
}

// The default chip has every block locked, so erases fail with EROFS (-30 in the request log)
// unless the lock is dropped here.
sim::Flash Unlocked() {
    sim::Flash flash = sim::DefaultFlash();
    flash.locked = false;
    return flash;
}

std::string Escaped(const std::string &text) {
    // Prefixes each regex metacharacter with a backslash; $& stands for the matched character. For
    // example "/dev/mtd5(errno = 0)" gets its parentheses escaped and then matches literally.
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// "<operation>(<line>): <text>", the text taken literally.
std::string Prefixed(const std::string &operation, const std::string &text) {
    // \d+ accepts whatever line number the library reports, so only the operation name and text
    // are pinned.
    return operation + "\\(\\d+\\): " + Escaped(text);
}

// Counts only LOG_ERR lines whose whole message matches; regex_match anchors both ends, so a
// longer line does not count.
int CountLogMatching(const sim::Outcome &out, const std::string &pattern) {
    std::regex re(pattern);
    int count = 0;
    for (const auto &line : out.syslog) {
        if (line.priority == tarqtest::kLogErr && std::regex_match(line.message, re)) ++count;
    }
    return count;
}

// The chip as the scenario lays it out, and one device's window of it.
std::string Window(const sim::Flash &flash, uint32_t offset, uint32_t size) {
    // Cuts the scenario's starting chip image, before any request, to give the bytes a device
    // showed at the start.
    return sim::FlashChipImage(flash).substr(offset, size);
}

// One raw directory entry: every byte set, so that a copy that skips any
// part shows.
std::string Entry(const std::string &name, uint32_t flashBase, uint32_t size, uint32_t dataLength) {
    // Starts zeroed and copies at most 16 name bytes. A 16-character name therefore has no
    // terminating zero, and a shorter one is zero-padded.
    std::string e(kEntry, '\0');
    memcpy(e.data(), name.data(), std::min<size_t>(name.size(), 16));
    // Stores each 32-bit field in native byte order at a fixed byte offset.
    auto put = [&](size_t at, uint32_t value) { memcpy(&e[at], &value, 4); };
    put(16, flashBase);
    put(20, 0x8000);
    put(24, size);
    put(28, 0x8040);
    put(32, dataLength);
    // The bytes between the fields and the trailing words cycle with their offset, so a copy that
    // is shifted or cut short no longer matches.
    for (size_t i = 36; i < 248; ++i) e[i] = char(0x30 + i % 64);
    // The last two words are nonzero too, so a copy that drops the end of the entry shows.
    put(248, 0xdeadbeef);
    put(252, 0xfeedf00d);
    return e;
}

// The usual layout with a directory of the test's making. Anything but an
// empty content keeps the simulator from writing its own directory.
sim::Flash WithDirectory(const std::string &content, int fill) {
    sim::Flash flash = sim::DefaultFlash();
    // The content is laid at the start of the directory partition, and fill pads the rest of it.
    flash.partitions[kDirectory].content = content;
    flash.partitions[kDirectory].fill = fill;
    return flash;
}

std::string Bytes(const void *data, size_t size) { return std::string(static_cast<const char *>(data), size); }

// Counts the entries of /proc/self/fd, skipping "." and "..". The descriptor opendir itself holds
// is counted each time, so two counts can still be compared. Returns -1 when the directory cannot
// be read.
int OpenDescriptors() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (const dirent *e = readdir(dir)) {
        if (e->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

// The node seen through a read-only bind mount: opening it for writing
// fails with EROFS, also for root.
void BindReadOnly(const std::string &device, const char *path) {
    // A bind mount needs an existing target of the same kind as the source, so an empty regular
    // file is created first.
    int fd = open(path, O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    close(fd);
    // The bind itself ignores MS_RDONLY; only the following remount with MS_BIND | MS_REMOUNT |
    // MS_RDONLY makes this one mount point read-only.
    ASSERT_EQ(mount(device.c_str(), path, nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, path, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
}

// ---- TARQMTDGetDeviceInfo ----

TEST(MtdDeviceInfoTest, FillsTheRecordAndZeroesTheWholeBuffer) {
    // TARQMTDGetDeviceInfo fills the driver's record and zeroes the rest of a larger buffer. It
    // refuses a buffer smaller than the record before opening the device.
    auto out = tarqtest::RunSandboxed(WithFlash(sim::DefaultFlash()), [] {
        unsigned char buffer[64];
        // 0xaa marks every byte, so any byte written shows afterwards.
        memset(buffer, 0xaa, sizeof buffer);
        auto *info = reinterpret_cast<mtd_info_user *>(buffer);
        ASSERT_EQ(TARQMTDGetDeviceInfo(Dev(kZImage).c_str(), info, sizeof buffer), 0);
        EXPECT_EQ(info->type, MTD_NORFLASH);
        EXPECT_EQ(info->size, kZImageSize);
        EXPECT_EQ(info->erasesize, 0x10000u);
        // The bytes past the driver's record were zeroed, not left as found.
        EXPECT_EQ(Bytes(buffer + 32, 32), std::string(32, '\0'));

        // The smallest size taken is the record's.
        mtd_info_user exact;
        memset(&exact, 0xaa, sizeof exact);
        // A size of 32 is exactly the driver's record, the smallest the call accepts.
        ASSERT_EQ(TARQMTDGetDeviceInfo(Dev(kVendor).c_str(), &exact, 32), 0);
        EXPECT_EQ(exact.size, kVendorSize);

        // One byte less is refused before the device is opened (the missing
        // device would log its own message) and before the buffer is touched.
        memset(buffer, 0xaa, sizeof buffer);
        // 31 bytes: the null-free but missing path would produce an open error if the size check
        // came later.
        EXPECT_EQ(TARQMTDGetDeviceInfo(kMissing, info, 31), -1);
        EXPECT_EQ(Bytes(buffer, sizeof buffer), std::string(sizeof buffer, '\xaa'));
    });
    // The single line is the parameter error for 31 bytes; the two successful calls log nothing.
    ASSERT_EQ(out.syslog.size(), 1u) << out.Describe();
    EXPECT_TRUE(tarqtest::HasLogMatching(out, Prefixed("TARQMTDGetDeviceInfo", "parameter error"))) << out.Describe();
}

// Each failing step logs its own message, with the errno of the call that failed.
TEST(MtdDeviceInfoTest, ReportsEachFailureWithItsErrno) {
    auto out = tarqtest::RunSandboxed(WithFlash(sim::DefaultFlash()), [] {
        mtd_info_user info;
        EXPECT_EQ(TARQMTDGetDeviceInfo(kMissing, &info, sizeof info), -1);
        // A file that is no MTD device opens but does not answer the request.
        EXPECT_EQ(TARQMTDGetDeviceInfo(kPlainFile, &info, sizeof info), -1);
        // A null path and a null buffer are both caught as parameter errors before any open.
        EXPECT_EQ(TARQMTDGetDeviceInfo(nullptr, &info, sizeof info), -1);
        EXPECT_EQ(TARQMTDGetDeviceInfo(Dev(kZImage).c_str(), nullptr, sizeof info), -1);
    });
    EXPECT_TRUE(tarqtest::HasLogMatching(
        out, Prefixed("TARQMTDGetDeviceInfo", "fail to open mtd device, errno = " + std::to_string(ENOENT))))
        << out.Describe();
    EXPECT_TRUE(tarqtest::HasLogMatching(
        out, Prefixed("TARQMTDGetDeviceInfo", "fail to get mtd size, errno = " + std::to_string(ENOTTY))))
        << out.Describe();
    EXPECT_EQ(CountLogMatching(out, Prefixed("TARQMTDGetDeviceInfo", "parameter error")), 2) << out.Describe();
    // Four lines: ENOENT from the open, ENOTTY from the geometry request and the two parameter
    // errors.
    EXPECT_EQ(out.syslog.size(), 4u) << out.Describe();
}

// ---- Open modes ----

TEST(MtdOpenModeTest, ReadersNeedOnlyReadAccessOthersOpenForWriting) {
    // Through the read-only mount, the reading calls open read-only and succeed, while every
    // changing call opens for writing and fails with EROFS before any request.
    constexpr char kReadOnly[] = "/tmp/ro-mtd5";
    auto out = tarqtest::RunSandboxed(WithFlash(Unlocked()), [&] {
        BindReadOnly(Dev(kDirectory), kReadOnly);
        mtd_info_user info;
        ASSERT_EQ(TARQMTDGetDeviceInfo(kReadOnly, &info, sizeof info), 0);
        EXPECT_EQ(info.size, kDirectorySize);
        int bytes = -7;
        // A null buffer with size 0 is the size query: it returns the entry count and sets the
        // byte count, here six entries.
        EXPECT_EQ(TARQMTDGetPartitionInfo(kReadOnly, nullptr, 0, &bytes), 6);
        EXPECT_EQ(bytes, 6 * kEntry);

        MTD_FIS_ENTRY_REQ request = {"vendor", 0x50540000, kVendorSize, 0x100};
        EXPECT_EQ(TARQMTDErasePartition(kReadOnly), -1);
        EXPECT_EQ(TARQMTDErasePartitionRange(kReadOnly, 0, 0x10000), -1);
        EXPECT_EQ(TARQMTDILock(kReadOnly, 1), -1);
        EXPECT_EQ(TARQMTDModifyPartitionSize(kReadOnly, 0x50590000, kDirectorySize), -1);
        EXPECT_EQ(TARQMTDModifyFISEntry(kReadOnly, &request), -1);
    });
    for (const char *operation : {"TARQMTDErasePartition", "TARQMTDErasePartitionRange", "TARQMTDILock",
                                  "TARQMTDModifyPartitionSize", "TARQMTDModifyFISEntry"}) {
        EXPECT_TRUE(tarqtest::HasLogMatching(
            out, Prefixed(operation,
                          std::string("fail to open mtd device ") + kReadOnly + ", errno = " + std::to_string(EROFS))))
            << operation << out.Describe();
    }
    // One open failure per changing call and nothing else.
    EXPECT_EQ(out.syslog.size(), 5u) << out.Describe();
    // Nothing reached the driver.
    EXPECT_TRUE(out.flash.requests.empty()) << ::testing::PrintToString(out.flash.requests);
}

// ---- Geometry before erasing and locking ----

TEST(MtdWholeDeviceTest, NoRequestFollowsAFailedGeometryRequest) {
    // On the plain file the open succeeds but the geometry request fails with ENOTTY, so erase,
    // range erase and lock stop there without a further request.
    auto out = tarqtest::RunSandboxed(WithFlash(Unlocked()), [] {
        EXPECT_EQ(TARQMTDErasePartition(kPlainFile), -1);
        EXPECT_EQ(TARQMTDErasePartitionRange(kPlainFile, 0, 0x10000), -1);
        EXPECT_EQ(TARQMTDILock(kPlainFile, 1), -1);
        // On the missing node the open itself fails, with ENOENT, before any geometry request.
        EXPECT_EQ(TARQMTDErasePartition(kMissing), -1);
        EXPECT_EQ(TARQMTDUnlock(nullptr), -1);
    });
    const std::string noInfo =
        std::string("Could not get MTD device info for ") + kPlainFile + ", errno = " + std::to_string(ENOTTY);
    for (const char *operation : {"TARQMTDErasePartition", "TARQMTDErasePartitionRange", "TARQMTDILock"}) {
        EXPECT_TRUE(tarqtest::HasLogMatching(out, Prefixed(operation, noInfo))) << operation << out.Describe();
    }
    EXPECT_TRUE(tarqtest::HasLogMatching(
        out, Prefixed("TARQMTDErasePartition",
                      std::string("fail to open mtd device ") + kMissing + ", errno = " + std::to_string(ENOENT))))
        << out.Describe();
    // The unlock is the lock operation with 0, and says so.
    EXPECT_TRUE(tarqtest::HasLogMatching(out, Prefixed("TARQMTDILock", "parameter error"))) << out.Describe();
    // Had the erase or lock been tried anyway, its own message would follow.
    EXPECT_EQ(out.syslog.size(), 5u) << out.Describe();
}

// ---- TARQMTDErasePartition ----

TEST(MtdErasePartitionTest, ErasesTheWholeDeviceAndNothingElse) {
    // An erase sends one MEMERASE from 0 over the whole device size taken from the geometry, and
    // leaves every other device on the chip unchanged.
    const sim::Flash flash = Unlocked();
    auto out =
        tarqtest::RunSandboxed(WithFlash(flash), [] { EXPECT_EQ(TARQMTDErasePartition(Dev(kZImage).c_str()), 0); });
    ASSERT_TRUE(out.flash.Present());
    EXPECT_EQ(out.flash.requests, (std::vector<std::string>{"mtd1 MEMERASE 0x0 0x200000 = 0"}));
    // Erased flash reads 0xff.
    EXPECT_TRUE(out.flash.Partition(kZImage) == std::string(kZImageSize, '\xff'));
    std::string before = sim::FlashChipImage(flash);
    // zImage starts 0x40000 bytes into the chip; everything before it and after its end is
    // compared with the starting image.
    const uint32_t zImageOffset = 0x40000;
    EXPECT_TRUE(out.flash.chip.substr(0, zImageOffset) == before.substr(0, zImageOffset));
    EXPECT_TRUE(out.flash.chip.substr(zImageOffset + kZImageSize) == before.substr(zImageOffset + kZImageSize));
    EXPECT_TRUE(out.syslog.empty()) << out.Describe();
}

TEST(MtdErasePartitionTest, ReportsTheDriversRefusalWithItsErrno) {
    sim::Flash flash = sim::DefaultFlash();  // every block locked
    // A fault makes the first erase of zImage fail with EIO, which appears as -5 in the request
    // log.
    flash.faults.push_back({kZImage, sim::FlashOp::Erase, 1, 1, EIO});
    auto out = tarqtest::RunSandboxed(WithFlash(flash), [] {
        // A recognisable error record is set first, to show these functions never overwrite the
        // shared error code, file or line.
        VORNErrorSet(VORN_ERR_KEY_NOT_FOUND, "marker", 42);
        EXPECT_EQ(TARQMTDErasePartition(Dev(kZImage).c_str()), -1);  // the injected fault
        EXPECT_EQ(TARQMTDErasePartition(Dev(kZImage).c_str()), -1);  // the locked blocks
        EXPECT_EQ(TARQMTDErasePartition(nullptr), -1);
        // Failures here are reported in the log only.
        EXPECT_EQ(VORNErrorCodeGet(), VORN_ERR_KEY_NOT_FOUND);
        EXPECT_STREQ(VORNErrorFileGet(), "marker");
        EXPECT_EQ(VORNErrorLineGet(), 42);
    });
    // -5 is EIO from the injected fault, and -30 is EROFS from the locked blocks on the second
    // try.
    EXPECT_EQ(out.flash.requests,
              (std::vector<std::string>{"mtd1 MEMERASE 0x0 0x200000 = -5", "mtd1 MEMERASE 0x0 0x200000 = -30"}));
    EXPECT_TRUE(out.HasLog(tarqtest::kLogErr, "Could not erase MTD device: /dev/mtd1, errno = 5\n")) << out.Describe();
    EXPECT_TRUE(out.HasLog(tarqtest::kLogErr, "Could not erase MTD device: /dev/mtd1, errno = 30\n")) << out.Describe();
    EXPECT_TRUE(tarqtest::HasLogMatching(out, Prefixed("TARQMTDErasePartition", "parameter error"))) << out.Describe();
    // Neither failed erase changed a byte of zImage.
    EXPECT_TRUE(out.flash.Partition(kZImage) == Window(flash, 0x40000, kZImageSize));
}

// ---- TARQMTDErasePartitionRange ----

struct RangeCase {
    // Fields: the device number, then the range start and length in bytes.
    int device;
    uint32_t start;
    uint32_t length;
    int result;
    // Each case gives its device, start, length, expected result and, if the driver is reached,
    // its request log line.
    const char *request;  // the driver's log line, or nullptr when refused before it
};

// zImage is 0x200000 bytes, vendor 0x40000; the erase block is 0x10000.
const RangeCase kRangeCases[] = {
    {kZImage, 0x1f0000, 0x10000, 0, "mtd1 MEMERASE 0x1f0000 0x10000 = 0"},  // ends at the end
    {kZImage, 0x1f0001, 0x10000, -1, nullptr},                              // one byte past it
    // Ending at the end is all that is checked here; the driver refuses the
    // misaligned range.
    {kZImage, 0x1f0001, 0xffff, -1, "mtd1 MEMERASE 0x1f0001 0xffff = -22"},
    {kZImage, 0x200000, 0x10000, -1, nullptr},                       // starts at the end
    {kZImage, 0x1fffff, 1, -1, "mtd1 MEMERASE 0x1fffff 0x1 = -22"},  // the last byte
    {kZImage, 0, 0x200001, -1, nullptr},                             // longer than the device
    {kZImage, 0x10000, 0xffffffff, -1, nullptr},                     // an end beyond 32 bits
    {kVendor, 0, kVendorSize, 0, "mtd3 MEMERASE 0x0 0x40000 = 0"},   // the whole device
};

TEST(MtdErasePartitionRangeTest, TakesRangesThatEndAtTheDevicesEndAtTheLatest) {
    const sim::Flash flash = Unlocked();
    auto out = tarqtest::RunSandboxed(WithFlash(flash), [] {
        for (const RangeCase &c : kRangeCases) {
            EXPECT_EQ(TARQMTDErasePartitionRange(Dev(c.device).c_str(), c.start, c.length), c.result)
                << std::hex << c.start << " " << c.length;
        }
    });
    // Builds the expected request log in case order, keeping only the cases that reach the driver.
    std::vector<std::string> expected;
    int refused = 0;
    for (const RangeCase &c : kRangeCases) {
        if (c.request != nullptr) expected.push_back(c.request);
        // Each case refused by the range check adds one parameter error: four in this table.
        refused += c.request == nullptr;
    }
    EXPECT_EQ(out.flash.requests, expected);
    EXPECT_EQ(CountLogMatching(out, Prefixed("TARQMTDErasePartitionRange", "parameter error")), refused)
        << out.Describe();
    // The two ranges that pass the end check but are not block aligned are refused by the driver
    // with EINVAL (22).
    EXPECT_EQ(CountLogMatching(out, Escaped("Could not erase MTD device: /dev/mtd1, errno = 22") + "\n"), 2)
        << out.Describe();

    // Exactly the last block of zImage is erased.
    const std::string before = Window(flash, 0x40000, kZImageSize);
    const std::string after = out.flash.Partition(kZImage);
    ASSERT_EQ(after.size(), size_t(kZImageSize));
    EXPECT_TRUE(after.substr(0, 0x1f0000) == before.substr(0, 0x1f0000));
    EXPECT_TRUE(after.substr(0x1f0000) == std::string(0x10000, '\xff'));
    // The last case erased all of vendor.
    EXPECT_TRUE(out.flash.Partition(kVendor) == std::string(kVendorSize, '\xff'));
}

// A zero length is refused before opening: the missing node logs no open error, and the real
// device sees no request.
TEST(MtdErasePartitionRangeTest, RefusesAnEmptyRangeBeforeOpening) {
    auto out = tarqtest::RunSandboxed(WithFlash(Unlocked()), [] {
        EXPECT_EQ(TARQMTDErasePartitionRange(kMissing, 0, 0), -1);
        EXPECT_EQ(TARQMTDErasePartitionRange(Dev(kZImage).c_str(), 0, 0), -1);
        EXPECT_EQ(TARQMTDErasePartitionRange(nullptr, 0, 0x10000), -1);
    });
    EXPECT_EQ(CountLogMatching(out, Prefixed("TARQMTDErasePartitionRange", "parameter error")), 3) << out.Describe();
    EXPECT_EQ(out.syslog.size(), 3u) << out.Describe();  // no open was tried
    EXPECT_TRUE(out.flash.requests.empty()) << ::testing::PrintToString(out.flash.requests);
}

// On a device of 0xf0000000 bytes the end of a range can pass 2^32 while
// start and length each stay within the device.
TEST(MtdErasePartitionRangeTest, AnEndPastFourGigabytesDoesNotWrapIntoTheDevice) {
    auto out = tarqtest::RunSandboxed(WithFlash(Unlocked()), [] {
        // From here on every geometry answer in this process reports 0xf0000000 bytes for each
        // device.
        gEnlargedDeviceSize = 0xf0000000;
        mtd_info_user info;
        ASSERT_EQ(TARQMTDGetDeviceInfo(Dev(kZImage).c_str(), &info, sizeof info), 0);
        ASSERT_EQ(info.size, 0xf0000000u);
        const char *device = "/dev/mtd1";
        // 0x80000000 + 0x80000000 is 2^32, which becomes 0 in 32 bits and would pass a check made
        // in 32 bits.
        EXPECT_EQ(TARQMTDErasePartitionRange(device, 0x80000000, 0x80000000), -1);  // end 2^32, wraps to 0
        EXPECT_EQ(TARQMTDErasePartitionRange(device, 0xe0000000, 0x30000000), -1);  // wraps to 0x10000000
        // The range ending exactly at the end passes the check; the small
        // simulated window then refuses it.
        EXPECT_EQ(TARQMTDErasePartitionRange(device, 0x70000000, 0x80000000), -1);
    });
    // Only the range ending exactly at 0xf0000000 reached the driver, which the real window of
    // 0x200000 bytes refuses with EINVAL.
    EXPECT_EQ(out.flash.requests, (std::vector<std::string>{"mtd1 MEMERASE 0x70000000 0x80000000 = -22"}));
    // The two wrapping ranges are the two parameter errors.
    EXPECT_EQ(CountLogMatching(out, Prefixed("TARQMTDErasePartitionRange", "parameter error")), 2) << out.Describe();
}

TEST(MtdErasePartitionRangeTest, ReportsAFailedErase) {
    sim::Flash flash = Unlocked();
    // A fault makes the first erase on vendor fail with EIO.
    flash.faults.push_back({kVendor, sim::FlashOp::Erase, 1, 1, EIO});
    auto out = tarqtest::RunSandboxed(
        WithFlash(flash), [] { EXPECT_EQ(TARQMTDErasePartitionRange(Dev(kVendor).c_str(), 0x10000, 0x10000), -1); });
    EXPECT_EQ(out.flash.requests, (std::vector<std::string>{"mtd3 MEMERASE 0x10000 0x10000 = -5"}));
    EXPECT_TRUE(out.HasLog(tarqtest::kLogErr, "Could not erase MTD device: /dev/mtd3, errno = 5\n")) << out.Describe();
    // vendor keeps its starting bytes after the failed erase.
    EXPECT_TRUE(out.flash.Partition(kVendor) == Window(flash, kVendorOffset, kVendorSize));
}

// ---- TARQMTDILock, TARQMTDUnlock ----

TEST(MtdLockTest, OnlyOneLocksAnyOtherValueUnlocksTheWholeDevice) {
    // Values other than 1 that must each unlock; they cover 0, a positive, a negative and the
    // smallest int.
    const int unlocking[] = {0, 2, -1, INT_MIN};
    auto out = tarqtest::RunSandboxed(WithFlash(Unlocked()), [&] {
        const std::string device = Dev(kVendor);
        for (int value : unlocking) {
            // Each round locks the whole device and then unlocks it with the value under test, so
            // each value must produce a MEMUNLOCK.
            ASSERT_EQ(TARQMTDILock(device.c_str(), 1), 0);
            ASSERT_EQ(TARQMTDILock(device.c_str(), value), 0) << value;
        }
        ASSERT_EQ(TARQMTDILock(device.c_str(), 1), 0);
        // Once locked, an erase fails with EROFS (-30), and succeeds after TARQMTDUnlock.
        EXPECT_EQ(TARQMTDErasePartition(device.c_str()), -1);
        ASSERT_EQ(TARQMTDUnlock(device.c_str()), 0);
        EXPECT_EQ(TARQMTDErasePartition(device.c_str()), 0);
    });
    // Lock and unlock requests always cover the whole device, 0x40000 bytes for vendor.
    std::vector<std::string> expected;
    for (size_t i = 0; i < std::size(unlocking); ++i) {
        expected.push_back("mtd3 MEMLOCK 0x0 0x40000 = 0");
        expected.push_back("mtd3 MEMUNLOCK 0x0 0x40000 = 0");
    }
    expected.push_back("mtd3 MEMLOCK 0x0 0x40000 = 0");
    expected.push_back("mtd3 MEMERASE 0x0 0x40000 = -30");
    expected.push_back("mtd3 MEMUNLOCK 0x0 0x40000 = 0");
    expected.push_back("mtd3 MEMERASE 0x0 0x40000 = 0");
    EXPECT_EQ(out.flash.requests, expected);
}

TEST(MtdLockTest, ReportsAFailedLockOrUnlock) {
    sim::Flash flash = sim::DefaultFlash();
    // A lock fails with EIO; an unlock of config, locked by default, fails with EPERM (-1 in the
    // request log).
    flash.faults.push_back({kVendor, sim::FlashOp::Lock, 1, 1, EIO});
    flash.faults.push_back({kConfig, sim::FlashOp::Unlock, 1, 1, EPERM});
    auto out = tarqtest::RunSandboxed(WithFlash(flash), [] {
        EXPECT_EQ(TARQMTDILock(Dev(kVendor).c_str(), 1), -1);
        EXPECT_EQ(TARQMTDUnlock(Dev(kConfig).c_str()), -1);
    });
    EXPECT_EQ(out.flash.requests,
              (std::vector<std::string>{"mtd3 MEMLOCK 0x0 0x40000 = -5", "mtd4 MEMUNLOCK 0x0 0x10000 = -1"}));
    // Both directions log the same message, which differs only in device and errno.
    EXPECT_TRUE(out.HasLog(tarqtest::kLogErr, "Could not lock/unlock MTD device: /dev/mtd3, errno = 5\n"))
        << out.Describe();
    EXPECT_TRUE(out.HasLog(tarqtest::kLogErr, "Could not lock/unlock MTD device: /dev/mtd4, errno = 1\n"))
        << out.Describe();
}

// ---- TARQMTDModifyPartitionSize ----

TEST(MtdModifyPartitionSizeTest, MovesTheWindowTheDriverKeeps) {
    // A resize passes the new flash base and size to the driver, which moves the device's window
    // on the chip; a failed or refused resize leaves the window unchanged.
    sim::Flash flash = sim::DefaultFlash();
    flash.faults.push_back({kConfig, sim::FlashOp::Resize, 1, 1, EIO});
    auto out = tarqtest::RunSandboxed(WithFlash(flash), [] {
        // flash_base 0x50550000 becomes chip offset 0x550000, as the vendor window below shows.
        EXPECT_EQ(TARQMTDModifyPartitionSize(Dev(kVendor).c_str(), 0x50550000, 0x30000), 0);
        EXPECT_EQ(TARQMTDModifyPartitionSize(Dev(kConfig).c_str(), 0x50580000, 0x20000), -1);  // the fault
        // A size of 0 is passed on to the driver and refused there with EINVAL, not checked by the
        // library.
        EXPECT_EQ(TARQMTDModifyPartitionSize(Dev(kZImage).c_str(), 0x50040000, 0), -1);        // refused
        // A null path is a parameter error and the missing node an open error; neither reaches the
        // driver.
        EXPECT_EQ(TARQMTDModifyPartitionSize(nullptr, 0x50040000, 0x10000), -1);
        EXPECT_EQ(TARQMTDModifyPartitionSize(kMissing, 0x50040000, 0x10000), -1);
    });
    EXPECT_EQ(out.flash.requests, (std::vector<std::string>{"mtd3 PARTITION_SIZE 0x50550000 0x30000 = 0",
                                                            "mtd4 PARTITION_SIZE 0x50580000 0x20000 = -5",
                                                            "mtd1 PARTITION_SIZE 0x50040000 0x0 = -22"}));
    // The simulator keeps one window for each of the six devices.
    ASSERT_EQ(out.flash.windows.size(), 6u);
    EXPECT_EQ(out.flash.windows[kVendor], (sim::FlashState::Window{0x550000, 0x30000}));
    // config keeps its starting window, from the end of vendor at 0x580000 to the directory at
    // 0x590000, after the failed resize.
    EXPECT_EQ(out.flash.windows[kConfig], (sim::FlashState::Window{0x580000, 0x10000}));
    EXPECT_EQ(out.flash.windows[kZImage], (sim::FlashState::Window{0x40000, kZImageSize}));
    EXPECT_TRUE(out.HasLog(tarqtest::kLogErr, "Failed to set the mtd info of /dev/mtd4 by ioctl, errno = 5\n"))
        << out.Describe();
    EXPECT_TRUE(out.HasLog(tarqtest::kLogErr, "Failed to set the mtd info of /dev/mtd1 by ioctl, errno = 22\n"))
        << out.Describe();
    EXPECT_TRUE(tarqtest::HasLogMatching(out, Prefixed("TARQMTDModifyPartitionSize", "parameter error")))
        << out.Describe();
    EXPECT_TRUE(tarqtest::HasLogMatching(
        out, Prefixed("TARQMTDModifyPartitionSize",
                      std::string("fail to open mtd device ") + kMissing + ", errno = " + std::to_string(ENOENT))))
        << out.Describe();
}

// ---- TARQMTDModifyFISEntry ----

TEST(MtdModifyFISEntryTest, RewritesTheNamedEntryThroughTheDirectoryDevice) {
    const sim::Flash flash = sim::DefaultFlash();
    auto out = tarqtest::RunSandboxed(WithFlash(flash), [] {
        const MTD_FIS_ENTRY_REQ request = {"vendor", 0x50550000, 0x30000, 0x12345};
        // The request goes to the directory device, mtd5, and names the entry to rewrite.
        EXPECT_EQ(TARQMTDModifyFISEntry(Dev(kDirectory).c_str(), &request), 0);
    });
    EXPECT_EQ(out.flash.requests, (std::vector<std::string>{"mtd5 FIS_ENTRY vendor 0x50550000 0x30000 0x12345 = 0"}));
    // The expected directory is the starting one with only vendor's base, size and data length
    // changed.
    std::vector<sim::FisEntry> expected = sim::ReadFisDirectory(sim::FlashChipImage(flash), flash);
    ASSERT_EQ(expected.size(), 6u);
    expected[kVendor].flashBase = 0x50550000;
    expected[kVendor].size = 0x30000;
    expected[kVendor].dataLength = 0x12345;
    // The whole directory is compared, so a change to any other entry fails too.
    EXPECT_EQ(sim::ReadFisDirectory(out.flash.chip, flash), expected);
    EXPECT_TRUE(out.syslog.empty()) << out.Describe();
}

// A name of 16 characters fills the field without a terminating zero; the
// record reaches the driver as the caller made it.
TEST(MtdModifyFISEntryTest, PassesAFullLengthNameWhole) {
    const std::string name = "ABCDEFGHIJKLMNOP";
    const sim::Flash flash = WithDirectory(
        Entry("RedBoot", 0x50000000, 0x40000, 0x30000) + Entry(name, 0x50040000, 0x200000, 0x1000) + "\xff", 0xff);
    auto out = tarqtest::RunSandboxed(WithFlash(flash), [&] {
        MTD_FIS_ENTRY_REQ request;
        // All 16 bytes are copied, so the name has no terminating zero.
        memcpy(request.name, name.data(), 16);
        request.flash_base = 0x50040000;
        request.size = 0x100000;
        request.data_length = 0x2000;
        EXPECT_EQ(TARQMTDModifyFISEntry(Dev(kDirectory).c_str(), &request), 0);
    });
    std::vector<sim::FisEntry> entries = sim::ReadFisDirectory(out.flash.chip, flash);
    ASSERT_EQ(entries.size(), 2u);
    // The name reads back with all 16 characters, so the driver got the full field.
    EXPECT_EQ(entries[1].name, name);
    EXPECT_EQ(entries[1].size, 0x100000u);
    EXPECT_EQ(entries[1].dataLength, 0x2000u);
}

TEST(MtdModifyFISEntryTest, ReportsAFailedRewrite) {
    sim::Flash flash = sim::DefaultFlash();
    flash.faults.push_back({kDirectory, sim::FlashOp::FisEntry, 1, 1, EIO});
    auto out = tarqtest::RunSandboxed(WithFlash(flash), [] {
        const MTD_FIS_ENTRY_REQ vendor = {"vendor", 0x50550000, 0x30000, 0x12345};
        // No entry has this name; the driver answers ENOENT, logged as errno 2.
        const MTD_FIS_ENTRY_REQ unknown = {"kernel", 0x50550000, 0x30000, 0x12345};
        EXPECT_EQ(TARQMTDModifyFISEntry(Dev(kDirectory).c_str(), &vendor), -1);   // the fault
        EXPECT_EQ(TARQMTDModifyFISEntry(Dev(kDirectory).c_str(), &unknown), -1);  // no such entry
        // A null request and a null path are the two parameter errors; the missing node fails at
        // the open.
        EXPECT_EQ(TARQMTDModifyFISEntry(Dev(kDirectory).c_str(), nullptr), -1);
        EXPECT_EQ(TARQMTDModifyFISEntry(nullptr, &vendor), -1);
        EXPECT_EQ(TARQMTDModifyFISEntry(kMissing, &vendor), -1);
    });
    EXPECT_TRUE(out.HasLog(tarqtest::kLogErr,
                           "TARQMTDModifyFISEntry: Failed to set the mtd info of /dev/mtd5 by ioctl, errno = 5\n"))
        << out.Describe();
    EXPECT_TRUE(out.HasLog(tarqtest::kLogErr,
                           "TARQMTDModifyFISEntry: Failed to set the mtd info of /dev/mtd5 by ioctl, errno = 2\n"))
        << out.Describe();
    EXPECT_EQ(CountLogMatching(out, Prefixed("TARQMTDModifyFISEntry", "parameter error")), 2) << out.Describe();
    EXPECT_TRUE(tarqtest::HasLogMatching(
        out, Prefixed("TARQMTDModifyFISEntry",
                      std::string("fail to open mtd device ") + kMissing + ", errno = " + std::to_string(ENOENT))))
        << out.Describe();
    // After all five calls the directory is unchanged.
    EXPECT_EQ(sim::ReadFisDirectory(out.flash.chip, flash), sim::ReadFisDirectory(sim::FlashChipImage(flash), flash));
}

// ---- TARQMTDGetPartitionInfo ----

TEST(MtdGetPartitionInfoTest, CountsFirstThenCopiesTheRawEntries) {
    // Call once with no buffer to learn the size, then call again with a buffer of that size;
    // larger buffers also work.
    const sim::Flash flash = sim::DefaultFlash();
    const std::string directory = Window(flash, kDirectoryOffset, 6 * kEntry);
    auto out = tarqtest::RunSandboxed(WithFlash(flash), [&] {
        const std::string device = Dev(kDirectory);
        int bytes = -7;
        ASSERT_EQ(TARQMTDGetPartitionInfo(device.c_str(), nullptr, 0, &bytes), 6);
        ASSERT_EQ(bytes, 6 * kEntry);

        // Room for two more: they stay as they were.
        std::vector<FIS_IMAGE_DESC> buffer(8);
        // 0x5a marks the buffer, so entries beyond the six copied must still show it.
        memset(buffer.data(), 0x5a, 8 * sizeof(FIS_IMAGE_DESC));
        int copied = -7;
        // The size exactly holds six entries, which is enough.
        ASSERT_EQ(TARQMTDGetPartitionInfo(device.c_str(), buffer.data(), bytes, &copied), 6);
        EXPECT_EQ(copied, 6 * kEntry);
        EXPECT_TRUE(Bytes(buffer.data(), 6 * kEntry) == directory);
        EXPECT_EQ(Bytes(&buffer[6], 2 * kEntry), std::string(2 * kEntry, '\x5a'));
        EXPECT_EQ(std::string(buffer[kVendor].name), "vendor");
        EXPECT_EQ(buffer[kVendor].flash_base, 0x50540000u);
        EXPECT_EQ(buffer[kVendor].size, kVendorSize);

        copied = -7;
        // Eight entries' room gives the same result: the count is the directory's, not the
        // buffer's.
        EXPECT_EQ(TARQMTDGetPartitionInfo(device.c_str(), buffer.data(), 8 * kEntry, &copied), 6);
        EXPECT_EQ(copied, 6 * kEntry);
    });
    EXPECT_TRUE(out.syslog.empty()) << out.Describe();
}

// Fields: the buffer size passed in bytes, the expected result, and how many whole entries end up
// in the buffer.
struct FillCase {
    int size;  // the buffer's size given
    int result;
    int copied;  // entries found in the buffer afterwards
};

// Entries are copied one by one until the next does not fit. 255 bytes hold none, 256 hold one (so
// an entry is 256 bytes), and 5 * kEntry + 255 holds five; each of these fails. Exactly six
// entries' worth succeeds.
TEST(MtdGetPartitionInfoTest, ABufferTooSmallKeepsTheEntriesThatFitted) {
    const FillCase cases[] = {
        {255, -1, 0},
        {256, -1, 1},
        {5 * kEntry + 255, -1, 5},
        {6 * kEntry, 6, 6},
    };
    const sim::Flash flash = sim::DefaultFlash();
    const std::string directory = Window(flash, kDirectoryOffset, 6 * kEntry);
    auto out = tarqtest::RunSandboxed(WithFlash(flash), [&] {
        for (const FillCase &c : cases) {
            SCOPED_TRACE(c.size);
            std::vector<FIS_IMAGE_DESC> buffer(6);
            memset(buffer.data(), 0x5a, 6 * sizeof(FIS_IMAGE_DESC));
            int bytes = -7;
            EXPECT_EQ(TARQMTDGetPartitionInfo(Dev(kDirectory).c_str(), buffer.data(), c.size, &bytes), c.result);
            // On failure the byte count is left untouched; on success it is the count times
            // kEntry.
            EXPECT_EQ(bytes, c.result < 0 ? -7 : c.result * kEntry);
            EXPECT_TRUE(Bytes(buffer.data(), c.copied * kEntry) == directory.substr(0, c.copied * kEntry));
            EXPECT_EQ(Bytes(&buffer[c.copied], (6 - c.copied) * kEntry), std::string((6 - c.copied) * kEntry, '\x5a'));
        }
    });
    // Each of the three buffers that was too small logs "not enough memory", and nothing else is
    // logged.
    EXPECT_EQ(CountLogMatching(out, Prefixed("TARQMTDGetPartitionInfo", "not enough memory")), 3) << out.Describe();
    EXPECT_EQ(out.syslog.size(), 3u) << out.Describe();
}

TEST(MtdGetPartitionInfoTest, AnErasedDirectoryIsEmptyAndBuffersFollowTheSizeQueryConvention) {
    // Erased from the first byte on.
    const sim::Flash flash = WithDirectory("\xff", 0xff);
    auto out = tarqtest::RunSandboxed(WithFlash(flash), [] {
        const std::string device = Dev(kDirectory);
        int bytes = -7;
        // The size query on an empty directory succeeds with 0 entries and 0 bytes.
        ASSERT_EQ(TARQMTDGetPartitionInfo(device.c_str(), nullptr, 0, &bytes), 0);
        EXPECT_EQ(bytes, 0);

        // Every other combination is refused before the device is opened:
        // the missing device would log its own message.
        FIS_IMAGE_DESC buffer[1];
        struct Call {
            const char *device;
            FIS_IMAGE_DESC *buffer;
            int size;
            bool withBytes;
        };
        // Refused: a buffer with a size of 0 or less, a null buffer with any size but 0, a missing
        // byte-count pointer, or a null path.
        const Call refused[] = {
            {kMissing, buffer, 0, true},  // what the query above asks to allocate
            {kMissing, buffer, -256, true}, {kMissing, buffer, INT_MIN, true}, {kMissing, nullptr, 256, true},
            {kMissing, nullptr, -1, true},  {kMissing, nullptr, 0, false},     {kMissing, buffer, 256, false},
            {nullptr, nullptr, 0, true},    {nullptr, buffer, 256, true},
        };
        for (const Call &c : refused) {
            bytes = -7;
            EXPECT_EQ(TARQMTDGetPartitionInfo(c.device, c.buffer, c.size, c.withBytes ? &bytes : nullptr), -1)
                << c.size;
            // A refused call never writes the byte count.
            EXPECT_EQ(bytes, -7);
        }
    });
    // Nine parameter errors and no open error for the missing node: every check comes before the
    // open.
    EXPECT_EQ(CountLogMatching(out, Prefixed("TARQMTDGetPartitionInfo", "parameter error")), 9) << out.Describe();
    EXPECT_EQ(out.syslog.size(), 9u) << out.Describe();
}

// Entries before the end marker count whatever their names: empty, not
// text, or filling all 16 bytes without a terminating zero.
TEST(MtdGetPartitionInfoTest, TakesEveryEntryBeforeTheEndMarkerAsItIs) {
    // Four entries with an ordinary name, an empty name, non-text bytes and a full 16 bytes
    // without a terminator.
    const std::string entries =
        Entry("RedBoot", 0x50000000, 0x40000, 0x30000) + Entry("", 0x50040000, 0x200000, 0x1000) +
        Entry("\xfe\x01", 0x50240000, 0x300000, 0x2000) + Entry("ABCDEFGHIJKLMNOP", 0x50540000, 0x40000, 0x3000);
    // An entry whose name starts with 0xff ends the directory, so the "after" entry behind it is
    // never counted.
    const sim::Flash flash = WithDirectory(entries + Entry("\xff", 0, 0, 0) + Entry("after", 1, 2, 3), 0xff);
    auto out = tarqtest::RunSandboxed(WithFlash(flash), [&] {
        int bytes = -7;
        // Only the four entries before the marker count.
        ASSERT_EQ(TARQMTDGetPartitionInfo(Dev(kDirectory).c_str(), nullptr, 0, &bytes), 4);
        ASSERT_EQ(bytes, 4 * kEntry);
        std::vector<FIS_IMAGE_DESC> buffer(4);
        ASSERT_EQ(TARQMTDGetPartitionInfo(Dev(kDirectory).c_str(), buffer.data(), bytes, &bytes), 4);
        EXPECT_TRUE(Bytes(buffer.data(), 4 * kEntry) == entries);
        // The name is compared as 16 raw bytes, since it has no terminator.
        EXPECT_EQ(Bytes(buffer[3].name, 16), "ABCDEFGHIJKLMNOP");
        EXPECT_EQ(buffer[3].flash_base, 0x50540000u);
    });
    EXPECT_TRUE(out.syslog.empty()) << out.Describe();
}

// Fields: a label for the trace, and how many bytes the chip ends short of the directory's end.
struct EndlessCase {
    const char *what;
    uint32_t cutFromChip;  // bytes the chip lacks at the end of the directory
};

// Without an end marker the directory runs into the end of the device: the
// read there returns nothing, or part of an entry.
TEST(MtdGetPartitionInfoTest, ADirectoryWithoutEndMarkerFails) {
    const EndlessCase cases[] = {{"ends with a whole entry", 0}, {"ends within an entry", 0x80}};
    for (const EndlessCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Entries with empty names, but no 0xff, up to the device's end.
        sim::Flash flash = WithDirectory(Entry("RedBoot", 0x50000000, 0x40000, 0x30000), 0x00);
        // Without a cut the device ends after a whole entry (0x10000 bytes is 256 entries), and
        // the next read returns nothing; with 0x80 cut, the last read returns half an entry.
        flash.chipSize = kDirectoryOffset + kDirectorySize - c.cutFromChip;
        auto out = tarqtest::RunSandboxed(WithFlash(flash), [] {
            const std::string device = Dev(kDirectory);
            int bytes = -7;
            // Both the size query and the copy fail, and neither writes the byte count.
            EXPECT_EQ(TARQMTDGetPartitionInfo(device.c_str(), nullptr, 0, &bytes), -1);
            EXPECT_EQ(bytes, -7);
            std::vector<FIS_IMAGE_DESC> buffer(kDirectorySize / kEntry);
            EXPECT_EQ(TARQMTDGetPartitionInfo(device.c_str(), buffer.data(), int(kDirectorySize), &bytes), -1);
            EXPECT_EQ(bytes, -7);
            // Entries read before the failure stay in the buffer.
            EXPECT_STREQ(buffer[0].name, "RedBoot");
        });
        // A short read is no system error, so the logged errno is 0; each call logs once.
        EXPECT_EQ(
            CountLogMatching(out, Prefixed("TARQMTDGetPartitionInfo", "failed to read from /dev/mtd5(errno = 0)")), 2)
            << out.Describe();
        EXPECT_EQ(out.syslog.size(), 2u) << out.Describe();
    }
}

// The size query on a missing node fails at the open with ENOENT and leaves the byte count alone.
TEST(MtdGetPartitionInfoTest, ReportsADeviceThatCannotBeOpened) {
    auto out = tarqtest::RunSandboxed(WithFlash(sim::DefaultFlash()), [] {
        int bytes = -7;
        EXPECT_EQ(TARQMTDGetPartitionInfo(kMissing, nullptr, 0, &bytes), -1);
        EXPECT_EQ(bytes, -7);
    });
    EXPECT_TRUE(tarqtest::HasLogMatching(
        out, Prefixed("TARQMTDGetPartitionInfo", "fail to open mtd device, errno = " + std::to_string(ENOENT))))
        << out.Describe();
}

// ---- Every operation ----

TEST(MtdDescriptorTest, EveryPathClosesTheDevice) {
    // Each kind of driver request fails once, so the first round runs the error paths and the
    // second round the success paths; the descriptor count must not grow.
    sim::Flash flash = sim::DefaultFlash();
    flash.faults.push_back({-1, sim::FlashOp::Erase, 1, 1, EIO});
    flash.faults.push_back({-1, sim::FlashOp::Lock, 1, 1, EIO});
    flash.faults.push_back({-1, sim::FlashOp::Resize, 1, 1, EIO});
    flash.faults.push_back({-1, sim::FlashOp::FisEntry, 1, 1, EIO});
    // A directory without end marker, on a device that ends within an entry.
    flash.partitions[kDirectory].content = Entry("one", 0, 0, 0) + Entry("two", 0, 0, 0);
    flash.partitions[kDirectory].fill = 0;
    flash.chipSize = kDirectoryOffset + kDirectorySize - 0x80;
    auto out = tarqtest::RunSandboxed(WithFlash(flash), [] {
        const std::string zImage = Dev(kZImage);
        const std::string directory = Dev(kDirectory);
        const MTD_FIS_ENTRY_REQ request = {"vendor", 0x50540000, kVendorSize, 0};
        mtd_info_user info;
        FIS_IMAGE_DESC entry;
        int bytes = 0;
        // The log's socket stays open once used: open it before counting.
        syslog(LOG_DEBUG, "counting descriptors");
        // The starting count, taken after the log's socket is open.
        const int before = OpenDescriptors();
        ASSERT_GT(before, 0);
        for (int round = 0; round < 2; ++round) {  // the faults hit the first round
            TARQMTDGetDeviceInfo(zImage.c_str(), &info, sizeof info);
            TARQMTDGetDeviceInfo(kPlainFile, &info, sizeof info);
            TARQMTDErasePartition(zImage.c_str());
            TARQMTDErasePartition(kPlainFile);
            TARQMTDErasePartitionRange(zImage.c_str(), 0, 0x10000);
            // A range longer than the device is refused after the open and the geometry request,
            // so this path must close the device too.
            TARQMTDErasePartitionRange(zImage.c_str(), 0, 0x210000);
            TARQMTDErasePartitionRange(kPlainFile, 0, 0x10000);
            TARQMTDILock(zImage.c_str(), 1);
            TARQMTDUnlock(zImage.c_str());
            // The plain file with value 0 goes through the unlock path and fails at the geometry
            // request.
            TARQMTDILock(kPlainFile, 0);
            TARQMTDModifyPartitionSize(zImage.c_str(), 0x50040000, kZImageSize);
            TARQMTDModifyFISEntry(directory.c_str(), &request);
            TARQMTDGetPartitionInfo(directory.c_str(), nullptr, 0, &bytes);      // short read
            // One entry's room against two entries: fails for lack of room after opening.
            TARQMTDGetPartitionInfo(directory.c_str(), &entry, kEntry, &bytes);  // no room
            TARQMTDGetPartitionInfo(kPlainFile, nullptr, 0, &bytes);             // a short file
        }
        // Every call, success or failure, closed the descriptor it opened.
        EXPECT_EQ(OpenDescriptors(), before);
    });
    // Both rounds reached the driver.
    EXPECT_GE(out.flash.requests.size(), 10u) << ::testing::PrintToString(out.flash.requests);
}

}  // namespace
