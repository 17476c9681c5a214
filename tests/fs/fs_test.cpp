/*
 * Tests the library's file-system calls: available space, per-mount info records, mount-point
 * listing and making whole directory paths. Each test describes volumes, files and extra
 * mount-table lines in a sim::Scenario. It runs its body through tarqtest::RunSandboxed, where the
 * library is called and checked against statfs, statvfs or getmntent on the same mounts. After the
 * run, checks on the returned Outcome look at its syslog, matched by HasLogAnyLine with source
 * line numbers masked. Records, arrays and lists the library hands out are released inside the
 * body with FSInfoFree, free and VORNListFree.
 */
#include <errno.h>
#include <fcntl.h>
#include <mntent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "sandbox_test.h"
#include "tarqsdk/error.h"
#include "tarqsdk/fs.h"
#include "tarqsdk/list.h"

namespace {

// One mebibyte, 1048576 bytes; volume sizes and expected totals are multiples of it.
constexpr unsigned long long kMiB = 1ull << 20;

// Log lines with the source line number replaced by "#", which moves with
// every edit of the source.
bool HasLogAnyLine(const sim::Outcome &out, int priority, const std::string &expected) {
    // Built once; matches a leading name of lowercase letters, underscores and slashes ended by
    // ':' or '(', followed by digits. "fs_info_get:123 Failed" becomes "fs_info_get:# Failed", and
    // "fs_get_fs_avail_size(57)bad" becomes "fs_get_fs_avail_size(#)bad".
    static const std::regex lineNumber("^([a-z_/]+[:(])[0-9]+");
    for (const auto &line : out.syslog) {
        // Both the priority and the whole rewritten message must match, so an expected text must
        // carry any trailing newline the message has.
        if (line.priority == priority && std::regex_replace(line.message, lineNumber, "$1#") == expected) return true;
    }
    return false;
}

// Creates or truncates the file and fills it with size bytes of 'x', to take up a known amount of
// a volume.
void WriteBytes(const std::string &path, size_t size) {
    std::ofstream out(path, std::ios::binary);
    out << std::string(size, 'x');
}

// Copies the list's strings in index order into a vector, so a whole list compares with EXPECT_EQ.
std::vector<std::string> Items(const VORN_LIST *list) {
    std::vector<std::string> items;
    for (int i = 0; i < list->count; ++i) items.emplace_back(VORNListGet(list, i));
    return items;
}

// ---- TARQFSGetFSAvailSize ----

TEST(FSGetFSAvailSizeTest, ReportsWhatUsersMayStillWrite) {
    sim::Scenario s;
    s.volumes.push_back({"/volume1", 1 * kMiB});
    auto out = tarqtest::RunSandboxed(s, [] {
        EXPECT_EQ(TARQFSGetFSAvailSize("/volume1"), 1 * kMiB);
        WriteBytes("/volume1/data", 256 * 1024);
        // 1048576 - 262144 written = 786432 bytes, which is 768 * 1024; the empty tmpfs volume has
        // no reserve.
        EXPECT_EQ(TARQFSGetFSAvailSize("/volume1"), 768 * 1024u);
        // A file path is answered for the volume that holds it.
        EXPECT_EQ(TARQFSGetFSAvailSize("/volume1/data"), 768 * 1024u);
        // A path that does not exist gives 0, as a null path does.
        EXPECT_EQ(TARQFSGetFSAvailSize("/volume1/missing"), 0u);
        EXPECT_EQ(TARQFSGetFSAvailSize(nullptr), 0u);
    });
    EXPECT_TRUE(HasLogAnyLine(out, tarqtest::kLogErr, "fs_get_fs_avail_size(#)bad parameter")) << out.Describe();
    // The single line is the null path's "bad parameter"; the missing path adds none.
    EXPECT_EQ(out.syslog.size(), 1u) << out.Describe();  // a failed statfs is not logged
}

// The blocks kept for root are free but not available: on the ext kinds,
// made with their usual reserve, the two counts differ, and every answer about
// available space must be the smaller one. tmpfs keeps no reserve and cannot
// tell them apart.
TEST(FSAvailableSpaceTest, LeavesOutTheBlocksKeptForRoot) {
    struct Disk {
        const char *mountPoint;
        const char *device;
        sim::FsKind kind;
    };
    const Disk disks[] = {
        {"/volume1", "/dev/md1", sim::FsKind::Ext4},
        {"/volume2", "/dev/md2", sim::FsKind::Ext3},
        {"/volume3", "/dev/md3", sim::FsKind::Ext2},
    };
    sim::Scenario s;
    // The fields by position are mount point, size, read-only flag, kind and device, as the other
    // scenarios' expectations bear out.
    for (const Disk &d : disks) s.volumes.push_back({d.mountPoint, 16 * kMiB, false, d.kind, d.device});
    tarqtest::RunSandboxed(s, [&] {
        VORN_LIST *list = VORNListAlloc(0);
        ASSERT_NE(list, nullptr);
        for (const Disk &d : disks) {
            // Some data, so that neither count is the size of an empty disk.
            WriteBytes(std::string(d.mountPoint) + "/data", 1 * kMiB);
            VORNListAppend(&list, d.mountPoint);
        }
        // Written out, so that no late allocation moves the counts between
        // the calls below.
        sync();
        FS_INFO **all = nullptr;
        // The return is the number of records filled, one per mount point here.
        ASSERT_EQ(FSInfoGetAll(list, &all), 3);
        ASSERT_NE(all, nullptr);
        for (size_t i = 0; i < std::size(disks); ++i) {
            const Disk &d = disks[i];
            SCOPED_TRACE(d.mountPoint);
            struct statfs st;
            ASSERT_EQ(statfs(d.mountPoint, &st), 0) << strerror(errno);
            // Both factors are widened before the multiply, so the product cannot overflow a
            // narrower field type on a large volume.
            const uint64_t available = uint64_t(st.f_bavail) * uint64_t(st.f_bsize);
            const uint64_t freeBytes = uint64_t(st.f_bfree) * uint64_t(st.f_bsize);
            // The volume really keeps a reserve, or this case proves nothing.
            ASSERT_LT(available, freeBytes);

            // A mount point and a file inside it must both report f_bavail, not f_bfree.
            EXPECT_EQ(TARQFSGetFSAvailSize(d.mountPoint), available);
            EXPECT_EQ(TARQFSGetFSAvailSize((std::string(d.mountPoint) + "/data").c_str()), available);

            ASSERT_NE(all[i], nullptr);
            EXPECT_EQ(all[i]->cbAvail, available);
            // The total counts every block, the reserve included.
            EXPECT_EQ(all[i]->cbTotal, uint64_t(st.f_blocks) * uint64_t(st.f_bsize));

            FS_INFO *one = nullptr;
            ASSERT_EQ(FSInfoGet(d.mountPoint, &one), 1);
            ASSERT_NE(one, nullptr);
            EXPECT_EQ(one->cbAvail, available);
            FSInfoFree(one);
        }
        // Each slot is a record of its own, freed before the array that holds the slots.
        for (size_t i = 0; i < std::size(disks); ++i) FSInfoFree(all[i]);
        free(all);
        VORNListFree(list);
    });
}

// ---- FSInfoGet, FSInfoGetAll ----

struct Expected {
    const char *mountPoint;
    const char *device;
    int32_t type;
    int32_t access;
};

TEST(FSInfoTest, DescribesEachKindOfVolume) {
    sim::Scenario s;
    s.volumes.push_back({"/volume1", 1 * kMiB});
    s.volumes.push_back({"/volume2", 16 * kMiB, false, sim::FsKind::Ext4, "/dev/md2"});
    s.volumes.push_back({"/volume3", 16 * kMiB, false, sim::FsKind::Ext3, "/dev/md3"});
    s.volumes.push_back({"/volume4", 1 * kMiB, true});
    // The options hold "rw" and also "corrupt"; the case table expects this volume to be reported
    // read-only.
    s.volumes.push_back({"/volume5", 1 * kMiB, false, sim::FsKind::Tmpfs, "", "rw,relatime,corrupt"});
    // A tmpfs volume whose mount type reads "fuse.glusterfs", expected as FS_TYPE_GLUSTERFS.
    s.volumes.push_back({"/volumeGluster1", 1 * kMiB, false, sim::FsKind::Tmpfs, "", "", "fuse.glusterfs"});
    tarqtest::RunSandboxed(s, [] {
        // Plain tmpfs volumes are expected as FS_TYPE_EXT3 with "tmpfs" as their device.
        const Expected cases[] = {
            {"/volume1", "tmpfs", FS_TYPE_EXT3, FS_ACCESS_RW},
            {"/volume2", "/dev/md2", FS_TYPE_EXT4, FS_ACCESS_RW},
            {"/volume3", "/dev/md3", FS_TYPE_EXT3, FS_ACCESS_RW},
            {"/volume4", "tmpfs", FS_TYPE_EXT3, FS_ACCESS_RO},
            {"/volume5", "tmpfs", FS_TYPE_EXT3, FS_ACCESS_RO},
            {"/volumeGluster1", "tmpfs", FS_TYPE_GLUSTERFS, FS_ACCESS_RW},
        };
        // Fills part of the ext4 volume, so the checks at the end work on known usage.
        WriteBytes("/volume2/data", 1 * kMiB);
        for (const Expected &e : cases) {
            FS_INFO *info = nullptr;
            ASSERT_EQ(FSInfoGet(e.mountPoint, &info), 1) << e.mountPoint;
            ASSERT_NE(info, nullptr);
            EXPECT_STREQ(info->szMountPoint, e.mountPoint);
            EXPECT_STREQ(info->szDevice, e.device) << e.mountPoint;
            EXPECT_EQ(info->fsType, e.type) << e.mountPoint;
            EXPECT_EQ(info->accessMode, e.access) << e.mountPoint;
            struct statvfs v;
            ASSERT_EQ(statvfs(e.mountPoint, &v), 0);
            // The expected values are built from statvfs's f_frsize, while the earlier test uses
            // statfs's f_bsize.
            EXPECT_EQ(info->cbTotal, uint64_t(v.f_blocks) * v.f_frsize) << e.mountPoint;
            EXPECT_EQ(info->cbAvail, uint64_t(v.f_bavail) * v.f_frsize) << e.mountPoint;
            EXPECT_EQ(info->cInodesTotal, uint64_t(v.f_files)) << e.mountPoint;
            EXPECT_EQ(info->cInodesFree, uint64_t(v.f_ffree)) << e.mountPoint;
            FSInfoFree(info);
        }
        // Known sizes: the tmpfs volume is empty, the ext4 one holds 1 MiB
        // and keeps blocks for root, so users may write less than is free.
        FS_INFO *info = nullptr;
        ASSERT_EQ(FSInfoGet("/volume1", &info), 1);
        EXPECT_EQ(info->cbTotal, 1 * kMiB);
        EXPECT_EQ(info->cbAvail, 1 * kMiB);
        FSInfoFree(info);
        ASSERT_EQ(FSInfoGet("/volume2", &info), 1);
        struct statvfs v;
        ASSERT_EQ(statvfs("/volume2", &v), 0);
        EXPECT_LT(info->cbAvail, uint64_t(v.f_bfree) * v.f_frsize);
        // With 1 MiB in use, available space under total minus 1 MiB shows that blocks were held
        // back beyond the data.
        EXPECT_LT(info->cbAvail, info->cbTotal - 1 * kMiB);
        FSInfoFree(info);
    });
}

TEST(FSInfoTest, GivesNoRecordForPlainDirectoriesAndUnknownKinds) {
    sim::Scenario s;
    s.volumes.push_back({"/volume1", 1 * kMiB});
    s.files.push_back({"/volume1/share/f", ""});
    auto out = tarqtest::RunSandboxed(s, [] {
        // A plain directory, a missing path, a mount of a kind with no record, and a mount point
        // with a trailing slash all give 0.
        for (const char *path : {"/volume1/share", "/nonexistent", "/proc", "/volume1/"}) {
            // Starts non-null, pointing at itself, so the null check proves that the call wrote
            // the out-parameter.
            FS_INFO *info = reinterpret_cast<FS_INFO *>(&info);  // must be overwritten
            EXPECT_EQ(FSInfoGet(path, &info), 0) << path;
            EXPECT_EQ(info, nullptr) << path;
        }
        // ramfs has a magic number of its own that names no known kind.
        ASSERT_EQ(mkdir("/mnt", 0755), 0);
        ASSERT_EQ(mount("none", "/mnt", "ramfs", 0, nullptr), 0) << strerror(errno);
        FS_INFO *info = nullptr;
        EXPECT_EQ(FSInfoGet("/mnt", &info), 0);
        EXPECT_EQ(info, nullptr);
    });
    // None of these lookups counts as an error worth logging.
    EXPECT_TRUE(out.syslog.empty()) << out.Describe();
}

TEST(FSInfoTest, FillsOneSlotPerListItemInListOrder) {
    sim::Scenario s;
    s.volumes.push_back({"/volume1", 1 * kMiB});
    s.volumes.push_back({"/volume2", 2 * kMiB});
    tarqtest::RunSandboxed(s, [] {
        VORN_LIST *list = VORNListAlloc(0);
        ASSERT_NE(list, nullptr);
        // Unknown paths sit between the real volumes to show that slots follow list positions, not
        // found records.
        for (const char *item : {"/volume9", "/volume2", "/volume8", "/volume1"}) VORNListAppend(&list, item);
        FS_INFO **array = nullptr;
        // Four slots, two records: the count is the records, not the list length.
        ASSERT_EQ(FSInfoGetAll(list, &array), 2);
        ASSERT_NE(array, nullptr);
        EXPECT_EQ(array[0], nullptr);
        ASSERT_NE(array[1], nullptr);
        EXPECT_STREQ(array[1]->szMountPoint, "/volume2");
        EXPECT_EQ(array[1]->cbTotal, 2 * kMiB);
        EXPECT_EQ(array[2], nullptr);
        ASSERT_NE(array[3], nullptr);
        EXPECT_STREQ(array[3]->szMountPoint, "/volume1");
        EXPECT_EQ(array[3]->cbTotal, 1 * kMiB);
        // Null slots go to FSInfoFree as they are, so it must accept null.
        for (int i = 0; i < 4; ++i) FSInfoFree(array[i]);
        free(array);

        // An empty list still gets an array to free.
        VORNListClear(list);
        array = nullptr;
        // An empty list gives count 0 and a non-null array the caller still frees.
        EXPECT_EQ(FSInfoGetAll(list, &array), 0);
        EXPECT_NE(array, nullptr);
        free(array);
        VORNListFree(list);
    });
}

TEST(FSInfoTest, SkipsAufsAndGoesOnPastMountPointsItCannotExamine) {
    sim::Scenario s;
    s.volumes.push_back({"/volume1", 1 * kMiB});
    s.files.push_back({"/volume1/@x/f", ""});
    // An aufs mount over a directory of /volume1, and a table line for /volume9, which has no
    // mount behind it, so its statfs fails.
    s.extraMountLines = {"none /volume1/@x aufs rw 0 0", "/dev/md9 /volume9 ext4 rw 0 0"};
    auto out = tarqtest::RunSandboxed(s, [] {
        VORN_LIST *list = VORNListAlloc(0);
        ASSERT_NE(list, nullptr);
        for (const char *item : {"/volume1/@x", "/volume9", "/volume1"}) VORNListAppend(&list, item);
        FS_INFO **array = nullptr;
        // The aufs slot and the failed slot stay null; the call still goes on to /volume1.
        ASSERT_EQ(FSInfoGetAll(list, &array), 1);
        EXPECT_EQ(array[0], nullptr);
        EXPECT_EQ(array[1], nullptr);
        ASSERT_NE(array[2], nullptr);
        EXPECT_STREQ(array[2]->szMountPoint, "/volume1");
        for (int i = 0; i < 3; ++i) FSInfoFree(array[i]);
        free(array);
        VORNListFree(list);
    });
    EXPECT_TRUE(HasLogAnyLine(out, tarqtest::kLogErr, "fs_info_get:# Failed to statfs /volume9")) << out.Describe();
    // The aufs mount is skipped silently: the only line is the statfs failure.
    EXPECT_EQ(out.syslog.size(), 1u) << out.Describe();
}

TEST(FSInfoTest, DescribesTheFileSystemMountedOnTop) {
    sim::Scenario s;
    s.volumes.push_back({"/volume1", 1 * kMiB});
    s.volumes.push_back({"/volume2", 1 * kMiB});
    tarqtest::RunSandboxed(s, [] {
        // Stacks a 2 MiB tmpfs over /volume1, so the mount table lists that mount point twice.
        ASSERT_EQ(mount("upper", "/volume1", "tmpfs", 0, "size=2m"), 0) << strerror(errno);
        FS_INFO *info = nullptr;
        ASSERT_EQ(FSInfoGet("/volume1", &info), 1);
        EXPECT_STREQ(info->szDevice, "upper");
        EXPECT_EQ(info->cbTotal, 2 * kMiB);
        FSInfoFree(info);

        // The slot is counted once: the count stays the number of records.
        VORN_LIST *list = VORNListAlloc(0);
        ASSERT_NE(list, nullptr);
        VORNListAppend(&list, "/volume1");
        VORNListAppend(&list, "/volume2");
        FS_INFO **array = nullptr;
        // Two table lines for /volume1 still fill one slot, so the count stays 2.
        EXPECT_EQ(FSInfoGetAll(list, &array), 2);
        ASSERT_NE(array, nullptr);
        ASSERT_NE(array[0], nullptr);
        EXPECT_STREQ(array[0]->szDevice, "upper");
        FSInfoFree(array[0]);
        FSInfoFree(array[1]);
        free(array);
        VORNListFree(list);
    });
}

TEST(FSInfoTest, ExaminesLongMountPointsByTheirFullName) {
    tarqtest::RunSandboxed({}, [] {
        // "/tmp/" plus 200 + 1 + 100 characters is a 306-character mount point.
        std::string path = "/tmp/" + std::string(200, 'a');
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        path += "/" + std::string(100, 'b');
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        ASSERT_EQ(mount("long", path.c_str(), "tmpfs", 0, "size=3m"), 0) << strerror(errno);
        FS_INFO *info = nullptr;
        ASSERT_EQ(FSInfoGet(path.c_str(), &info), 1);
        // The stored name keeps only the first 255 characters, but the 3 MiB total shows the size
        // was read through the full path.
        EXPECT_EQ(std::string(info->szMountPoint), path.substr(0, 255));
        EXPECT_EQ(info->cbTotal, 3 * kMiB);
        FSInfoFree(info);
    });
}

TEST(FSInfoTest, RefusesMissingArguments) {
    auto out = tarqtest::RunSandboxed({}, [] {
        // Set to its own address so the test can see the call reset it to null.
        FS_INFO **array = reinterpret_cast<FS_INFO **>(&array);
        EXPECT_EQ(FSInfoGetAll(nullptr, &array), -1);
        EXPECT_EQ(array, nullptr);
        VORN_LIST *list = VORNListAlloc(0);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(FSInfoGetAll(list, nullptr), -1);
        VORNListFree(list);

        FS_INFO *info = reinterpret_cast<FS_INFO *>(&info);
        FS_INFO *const before = info;
        EXPECT_EQ(FSInfoGet(nullptr, &info), -1);
        EXPECT_EQ(FSInfoGet("/", nullptr), -1);
        // Refused calls to FSInfoGet leave the caller's pointer as it was.
        EXPECT_EQ(info, before);
        FSInfoFree(nullptr);
    });
    EXPECT_TRUE(HasLogAnyLine(out, tarqtest::kLogErr, "fs_info_get:# null input found in FSInfoGetAll()"))
        << out.Describe();
    EXPECT_TRUE(HasLogAnyLine(out, tarqtest::kLogErr, "fs_info_get:# bad parameter")) << out.Describe();
    // Four refused calls above, four logged lines.
    EXPECT_EQ(out.syslog.size(), 4u) << out.Describe();
}

TEST(FSInfoTest, ReportsAnUnreadableMountTable) {
    auto out = tarqtest::RunSandboxed({}, [] {
        // Detached so that /proc/mounts cannot be opened for the rest of the body.
        ASSERT_EQ(umount2("/proc", MNT_DETACH), 0) << strerror(errno);
        FS_INFO *info = reinterpret_cast<FS_INFO *>(&info);
        FS_INFO *const before = info;
        EXPECT_EQ(FSInfoGet("/", &info), -1);
        EXPECT_EQ(info, before);
        VORN_LIST *list = VORNListAlloc(0);
        ASSERT_NE(list, nullptr);
        // Listing fails too, and the list it was given stays empty.
        EXPECT_EQ(TARQFSPathEnum(nullptr, &list), -1);
        EXPECT_EQ(list->count, 0);
        VORNListFree(list);
        // The leak check at the body's end reads /proc.
        ASSERT_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0) << strerror(errno);
    });
    EXPECT_TRUE(HasLogAnyLine(out, tarqtest::kLogErr,
                              "fs_info_get:# Failed to open /proc/mounts, errno=No such file or directory"))
        << out.Describe();
    EXPECT_TRUE(HasLogAnyLine(out, tarqtest::kLogErr, "fs_info_get:# FSInfoGetAll(): rgpFSInfo is NULL"))
        << out.Describe();
    // TARQFSPathEnum reports the same open failure at debug priority, not error.
    EXPECT_TRUE(HasLogAnyLine(out, tarqtest::kLogDebug,
                              "fs_path_enum:# Failed to open /proc/mounts, errno=No such file or directory"))
        << out.Describe();
}

// ---- TARQFSPathEnum ----

TEST(FSPathEnumTest, SelectsByPrefixAndAccessInTableOrder) {
    sim::Scenario s;
    s.volumes.push_back({"/volume1", 1 * kMiB});
    s.volumes.push_back({"/volumeUSB1", 1 * kMiB});
    s.volumes.push_back({"/volume2", 1 * kMiB, true});
    s.volumes.push_back({"/volume3", 1 * kMiB, false, sim::FsKind::Tmpfs, "", "rw,relatime,corrupt"});
    s.volumes.push_back({"/data", 1 * kMiB});
    // Both aufs lines start with "/volume" and must appear in no case below, the read-only one
    // included.
    s.extraMountLines = {"none /volume1/@x aufs rw 0 0", "none /volume7 aufs ro 0 0"};
    tarqtest::RunSandboxed(s, [] {
        struct Case {
            FS_PATH_FILTER filter;
            std::vector<std::string> expected;
        };
        // Results follow table order; "/data" never matches, "/volume3" counts as read-write
        // despite "corrupt", and flags 0 selects like both flags.
        const Case cases[] = {
            {{"/volume", FS_PATH_FILTER_RW}, {"/volume1", "/volumeUSB1", "/volume3"}},
            {{"/volume", FS_PATH_FILTER_RO}, {"/volume2"}},
            {{"/volume", FS_PATH_FILTER_RW | FS_PATH_FILTER_RO}, {"/volume1", "/volumeUSB1", "/volume2", "/volume3"}},
            {{"/volume", 0}, {"/volume1", "/volumeUSB1", "/volume2", "/volume3"}},
            {{"/volumeUSB", 0}, {"/volumeUSB1"}},
            {{"/nothing", 0}, {}},
        };
        for (const Case &c : cases) {
            VORN_LIST *list = VORNListAlloc(0);
            ASSERT_NE(list, nullptr);
            EXPECT_EQ(TARQFSPathEnum(&c.filter, &list), 0);
            EXPECT_EQ(Items(list), c.expected) << c.filter.szPrefix << " " << c.filter.flags;
            VORNListFree(list);
        }

        // Without a filter: every mount point of the table but the aufs ones,
        // added after what the list already held.
        std::vector<std::string> all = {"kept"};
        FILE *table = setmntent("/proc/mounts", "r");
        ASSERT_NE(table, nullptr);
        while (mntent *e = getmntent(table)) {
            if (strcmp(e->mnt_type, "aufs") != 0) all.push_back(e->mnt_dir);
        }
        endmntent(table);
        VORN_LIST *list = VORNListAlloc(0);
        ASSERT_NE(list, nullptr);
        VORNListAppend(&list, "kept");
        EXPECT_EQ(TARQFSPathEnum(nullptr, &list), 0);
        EXPECT_EQ(Items(list), all);
        // More than "kept" and the five scenario volumes, so mounts outside the scenario are
        // listed too.
        EXPECT_GT(list->count, 6);
        VORNListFree(list);
    });
}

TEST(FSPathEnumTest, RefusesAMissingList) {
    auto out = tarqtest::RunSandboxed({}, [] {
        EXPECT_EQ(TARQFSPathEnum(nullptr, nullptr), -1);
        VORN_LIST *list = nullptr;
        // A pointer to a null list is refused like a null pointer, and the list stays null.
        EXPECT_EQ(TARQFSPathEnum(nullptr, &list), -1);
        EXPECT_EQ(list, nullptr);
    });
    EXPECT_TRUE(HasLogAnyLine(out, tarqtest::kLogDebug, "fs_path_enum:# bad parameter")) << out.Describe();
    // One debug line for each of the two refused calls.
    EXPECT_EQ(out.syslog.size(), 2u) << out.Describe();
}

// ---- TARQFSMkdirP ----

mode_t ModeOf(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    return st.st_mode & 07777;
}

// stat follows symbolic links, so a link to a directory counts as one.
bool IsDir(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(FSMkdirPTest, MakesEveryDirectoryOfThePath) {
    tarqtest::RunSandboxed({}, [] {
        // With the usual 0777 base, mask 027 leaves 0750, the mode the loop expects.
        umask(027);
        const char *path = "/tmp/a/b/c/";
        const char *position = nullptr;
        // The arguments are path, out position, force flag, owner, group and mode; -1 leaves
        // owner, group or mode at the default, as the later tests show.
        ASSERT_EQ(TARQFSMkdirP(path, &position, 0, -1, -1, -1), 0);
        // On success, position stops at the trailing '/' when there is one.
        EXPECT_EQ(position, path + strlen(path) - 1);  // at the trailing "/"
        for (const char *dir : {"/tmp/a", "/tmp/a/b", "/tmp/a/b/c"}) {
            EXPECT_TRUE(IsDir(dir)) << dir;
            EXPECT_EQ(ModeOf(dir), 0750u) << dir;  // the default mode under the mask
        }
        // The call must leave the process mask as it found it.
        EXPECT_EQ(umask(027), 027u);

        // Existing directories, symbolic links to them and relative paths.
        ASSERT_EQ(symlink("/tmp/a/b", "/tmp/link"), 0);
        const char *again = "/tmp/link/c/d";
        ASSERT_EQ(TARQFSMkdirP(again, &position, 0, -1, -1, -1), 0);
        // Without a trailing slash, position ends at the terminating null character.
        EXPECT_EQ(position, again + strlen(again));
        EXPECT_TRUE(IsDir("/tmp/a/b/c/d"));
        ASSERT_EQ(chdir("/tmp"), 0);
        // A relative path resolves from the working directory, and a null position pointer is
        // accepted.
        EXPECT_EQ(TARQFSMkdirP("rel/x", nullptr, 0, -1, -1, -1), 0);
        EXPECT_TRUE(IsDir("/tmp/rel/x"));
    });
}

TEST(FSMkdirPTest, AppliesAnExplicitModeExactlyAndKeepsTheMask) {
    tarqtest::RunSandboxed({}, [] {
        umask(0277);
        // Under mask 0277 a masked mode would come out as 0500; an explicit 0750 must land exactly
        // on every new directory.
        ASSERT_EQ(TARQFSMkdirP("/tmp/m/n", nullptr, 0, -1, -1, 0750), 0);
        EXPECT_EQ(ModeOf("/tmp/m"), 0750u);
        EXPECT_EQ(ModeOf("/tmp/m/n"), 0750u);
        EXPECT_EQ(umask(0), 0277u);

        // Also after a failure.
        umask(0277);
        ASSERT_EQ(mkdir("/tmp/ro", 0555), 0);
        ASSERT_EQ(mount("ro", "/tmp/ro", "tmpfs", MS_RDONLY, nullptr), 0);
        // The read-only mount makes the mkdir fail, and the mask must still come back unchanged.
        EXPECT_EQ(TARQFSMkdirP("/tmp/ro/x", nullptr, 0, -1, -1, 0700), -1);
        EXPECT_EQ(umask(0), 0277u);
    });
}

TEST(FSMkdirPTest, SetsTheOwnerOfNewDirectoriesOnly) {
    tarqtest::RunSandboxed({}, [] {
        ASSERT_EQ(mkdir("/tmp/old", 0755), 0);
        ASSERT_EQ(chown("/tmp/old", 7, 7), 0);
        struct Case {
            const char *path;
            int uid, gid;
            uid_t wantUid;
            gid_t wantGid;
        };
        // Owner or group -1 leaves the creator's id, which is 0 in the sandbox.
        const Case cases[] = {
            {"/tmp/old/u1", 1000, 100, 1000, 100},
            {"/tmp/old/u2", 1000, -1, 1000, 0},
            {"/tmp/old/u3", -1, 100, 0, 100},
            {"/tmp/old/u4", -1, -1, 0, 0},
        };
        for (const Case &c : cases) {
            ASSERT_EQ(TARQFSMkdirP(c.path, nullptr, 1, c.uid, c.gid, 0755), 0) << c.path;
            struct stat st;
            ASSERT_EQ(stat(c.path, &st), 0);
            EXPECT_EQ(st.st_uid, c.wantUid) << c.path;
            EXPECT_EQ(st.st_gid, c.wantGid) << c.path;
        }
        // The existing parent keeps its 7:7 owner; only directories the call makes are changed.
        struct stat st;
        ASSERT_EQ(stat("/tmp/old", &st), 0);
        EXPECT_EQ(st.st_uid, 7u);
        EXPECT_EQ(st.st_gid, 7u);
    });
}

TEST(FSMkdirPTest, StopsAtFilesUnlessForced) {
    sim::Scenario s;
    s.files.push_back({"/tmp/p/file", "x"});
    s.files.push_back({"/tmp/q/file", "x"});
    tarqtest::RunSandboxed(s, [] {
        struct Case {
            const char *path;
            int code;
            int err;
            size_t failedAt;
        };
        // failedAt 7 is the offset of "file" in "/tmp/p/file": position points at the component
        // that failed. A file in the middle gives ENOTDIR; a file at the end, with or without a
        // slash, gives EEXIST.
        const Case cases[] = {
            {"/tmp/p/file/sub/deeper", VORN_ERR_NOT_DIRECTORY, ENOTDIR, 7},
            {"/tmp/p/file", VORN_ERR_EXISTS, EEXIST, 7},
            {"/tmp/p/file/", VORN_ERR_EXISTS, EEXIST, 7},
        };
        for (const Case &c : cases) {
            const char *position = nullptr;
            errno = 0;
            EXPECT_EQ(TARQFSMkdirP(c.path, &position, 0, -1, -1, -1), -1) << c.path;
            EXPECT_EQ(errno, c.err) << c.path;
            EXPECT_EQ(VORNErrorCodeGet(), c.code) << c.path;
            EXPECT_STREQ(VORNErrorFileGet(), "fs_mkdir_p");
            EXPECT_EQ(position, c.path + c.failedAt) << c.path;
        }
        // Without force the file is left in place.
        EXPECT_FALSE(IsDir("/tmp/p/file"));

        const char *forced = "/tmp/q/file/sub";
        const char *position = nullptr;
        // With force set, the file in the way gives way to a directory and the path is completed.
        ASSERT_EQ(TARQFSMkdirP(forced, &position, 1, -1, -1, -1), 0);
        EXPECT_TRUE(IsDir("/tmp/q/file/sub"));
        EXPECT_EQ(position, forced + strlen(forced));
    });
}

TEST(FSMkdirPTest, ReportsDirectoriesThatCannotBeMade) {
    sim::Scenario s;
    s.volumes.push_back({"/volume1", 1 * kMiB, true});
    tarqtest::RunSandboxed(s, [] {
        const char *path = "/volume1/new/sub";
        const char *position = nullptr;
        errno = 0;
        EXPECT_EQ(TARQFSMkdirP(path, &position, 1, 0, 0, 0755), -1);
        EXPECT_EQ(errno, EROFS);
        EXPECT_EQ(VORNErrorCodeGet(), VORN_ERR_MKDIR_FAILED);
        // strlen("/volume1/") is 9, the offset of "new", the first directory that could not be
        // made.
        EXPECT_EQ(position, path + strlen("/volume1/"));

        // A dangling symbolic link is neither a directory nor replaceable
        // without force.
        ASSERT_EQ(symlink("/tmp/nowhere", "/tmp/dangling"), 0);
        // Without force the dangling link fails with the mkdir error, not with ENOTDIR or EEXIST.
        EXPECT_EQ(TARQFSMkdirP("/tmp/dangling", nullptr, 0, -1, -1, -1), -1);
        EXPECT_EQ(VORNErrorCodeGet(), VORN_ERR_MKDIR_FAILED);
    });
}

TEST(FSMkdirPTest, RefusesAMissingOrEmptyPath) {
    auto out = tarqtest::RunSandboxed({}, [] {
        const char *position = "unchanged";
        const char *before = position;
        // Clears the last error so the check below proves this call set it.
        VORNErrorSet(0, nullptr, 0);
        EXPECT_EQ(TARQFSMkdirP(nullptr, &position, 0, -1, -1, -1), -1);
        EXPECT_EQ(VORNErrorCodeGet(), VORN_ERR_BAD_PARAMETER);
        VORNErrorSet(0, nullptr, 0);
        EXPECT_EQ(TARQFSMkdirP("", &position, 0, -1, -1, 0700), -1);
        EXPECT_EQ(VORNErrorCodeGet(), VORN_ERR_BAD_PARAMETER);
        // A refused call leaves the position untouched.
        EXPECT_EQ(position, before);
    });
    // The logged text quotes the checked condition as the preprocessor expanded it, trailing
    // newline included.
    EXPECT_TRUE(HasLogAnyLine(out, tarqtest::kLogErr, "fs_mkdir_p:# Invaild Argument (((void *)0) != szPath)=[0]\n"))
        << out.Describe();
    EXPECT_TRUE(HasLogAnyLine(out, tarqtest::kLogErr, "fs_mkdir_p:# Invaild Argument (0 != *szPath)=[0]\n"))
        << out.Describe();
}

}  // namespace
