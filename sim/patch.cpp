/*
 * Builds the files of an update patch and of an eMMC boot partition for sandbox scenarios.
 * DefaultPatch fills a Patch with byte images from fixed seeds. BuildPatch turns a Patch into
 * FileSpecs under patch.dir and adds the optional scripts and markers. ChecksumLines writes each
 * listed file into a ScratchDir, runs the checksum tool on it there, and appends a sampled
 * position and byte sum to the tool's line. ScratchDir gives each tool run its own host directory
 * and removes it when it goes out of scope.
 */
#include "patch.h"

#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

#include "sandbox_util.h"

namespace sim {

namespace {

#ifndef TARQSIM_CKSUM
#error "the patch builder needs the checksum tool"
#endif

// A throw-away directory on the host, removed with what it holds.
class ScratchDir {
public:
    ScratchDir() {
        char path[] = "/tmp/sim-patch-XXXXXX";
        // mkdtemp replaces the XXXXXX in place; a failure goes through Check before path_ is set.
        Check(mkdtemp(path) != nullptr, "mkdtemp");
        path_ = path;
    }
    // A copy would remove the directory while the original still uses it.
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    ~ScratchDir() {
        // A destructor must not throw, so a failing rm is ignored.
        try {
            RunProgram({"/bin/rm", "-rf", path_});
        } catch (...) {
        }
    }
    const std::string &Path() const { return path_; }

private:
    std::string path_;
};

// Size + offset and sum of a four-byte window, as the checksum file keeps
// them. The window lies inside the file, so the reader takes the same bytes.
std::pair<int64_t, int64_t> Sample(const std::string &content, std::mt19937 &random) {
    // An empty file has no window to sample: position 0 with a fixed sum.
    if (content.empty()) return {0, 2767};
    // Keeps the window inside the file: for 10 bytes the offset is 0..6, so byte 9 is the last one
    // summed. Files of 1 to 3 bytes use offset 0, and the loop bound sums only the bytes that
    // exist.
    size_t offset = content.size() >= 4 ? random() % (content.size() - 3) : 0;
    int64_t sum = 0;
    for (size_t i = offset; i < offset + 4 && i < content.size(); ++i) sum += static_cast<unsigned char>(content[i]);
    // Example: size 10 and offset 3 give position 13.
    return {int64_t(content.size() + offset), sum};
}

std::string Xz(const std::string &content) {
    ScratchDir scratch;
    WriteFile(scratch.Path() + "/data", content);
    // Runs with the scratch directory as working directory, so the relative name "data" resolves;
    // -c sends the compressed stream to stdout for capture.
    return RunCapture({"/usr/bin/xz", "-c", "-z", "data"}, scratch.Path());
}

std::string Bytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    // Each byte is the low 8 bits of one draw, so the same seed gives the same bytes.
    for (auto &c : data) c = char(random());
    return data;
}

}  // namespace

std::string KeyValueText(const KeyValues &values) {
    std::string text;
    for (const auto &[key, value] : values) text += key + "=\"" + value + "\"\n";
    return text;
}

std::string ChecksumLines(const std::map<std::string, std::string> &files) {
    ScratchDir scratch;
    // NOLINTNEXTLINE(cert-msc51-cpp): a fixed seed, so that a patch comes out the same on every run
    std::mt19937 random(4711);
    std::string lines;
    for (const auto &[name, content] : files) {
        WriteFile(scratch.Path() + "/" + name, content);
        // "--": a name may begin with "-" and must not read as an option.
        std::string line = RunCapture({TARQSIM_CKSUM, "-o", "3", "--", name}, scratch.Path());
        while (!line.empty() && line.back() == '\n') line.pop_back();
        auto [position, sum] = Sample(content, random);
        lines += line + " " + std::to_string(position) + " " + std::to_string(sum) + "\n";
    }
    return lines;
}

Patch DefaultPatch(const KeyValues &version) {
    Patch patch;
    patch.version = version;
    patch.files = {
        {"RedBoot.msys", Bytes(0x20000, 11)},
        {"zImage", Bytes(0x190000, 12)},
        {"rd.bin", Bytes(0x280000, 13)},
        {"vendor", Bytes(0x10000, 14)},
        {"hda1.tgz", Xz(Bytes(0x8000, 15) + std::string(0x40000, 'r'))},
        {"indexdb.txz", Bytes(0x1000, 16)},
        {"tarqhdpack_img.txz", Bytes(0x1000, 17)},
        {"packages/Backup.spk", Bytes(0x2000, 18)},
        {"packages/Media.spk", Bytes(0x2000, 19)},
    };
    return patch;
}

std::vector<FileSpec> BuildPatch(const Patch &patch) {
    std::vector<FileSpec> patchFileList;
    std::map<std::string, std::string> listed;
    auto add = [&](const std::string &name, const std::string &content, mode_t mode) {
        patchFileList.push_back({patch.dir + "/" + name, content, mode});
        // Unlisted files are still written; they are only kept out of the checksum.
        if (!patch.unlisted.count(name)) listed[name] = content;
    };
    if (!patch.version.empty()) add("VERSION", KeyValueText(patch.version), 0644);
    for (const auto &[name, content] : patch.files) add(name, content, 0644);
    if (!patch.bootloaderScript.empty()) add("uboot_do_upd.sh", patch.bootloaderScript, 0755);
    if (!patch.program.empty()) add("updater", ReadFile(patch.program), 0755);
    if (patch.patchToolExit >= 0) {
        add("updater_manutil",
            std::string("#!/bin/sh\nprintf '%s\\n' \"$@\" > ") + kPatchToolRecord + "\nexit " +
                std::to_string(patch.patchToolExit) + "\n",
            0755);
    }
    if (patch.noFlashUpdate) add("noflashupdate", "", 0644);
    if (patch.checksumFile) {
        // Pushed directly, not through add, so "checksum.tarq" never lists itself;
        // extraChecksumText follows the generated lines unchanged.
        patchFileList.push_back({patch.dir + "/checksum.tarq", ChecksumLines(listed) + patch.extraChecksumText});
    }
    return patchFileList;
}

std::map<std::string, std::string> OldBootImages() {
    return {{"zImage", Bytes(0x120000, 21)}, {"rd.gz", Bytes(0x200000, 22)}, {"vendor", Bytes(0x8000, 23)}};
}

BlockDevice EmmcBootPartition(const std::map<std::string, std::string> &images, FsKind fs) {
    BlockDevice device;
    device.path = "/dev/sda4";
    device.sizeBytes = 16ull << 20;
    device.fs = fs;
    device.files = images;
    // The checksum covers exactly the images; it is set after the copy, so the images themselves
    // are not sampled with it.
    device.files["checksum.tarq"] = ChecksumLines(images);
    return device;
}

}  // namespace sim
