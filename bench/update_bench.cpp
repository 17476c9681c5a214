// A whole update run of the simulated appliance with the real update program,
// timed against a shell script that does the same input and output with the
// system's programs (update_equivalent.sh), and the program's peak resident
// memory for small and large boot images.
//
//   update_bench [--runs N] [--image-mib N] [--memory-mib A,B] [--no-memory]
//
// Every run gets a fresh sandbox built from the same scenario and patch; the
// time is taken inside it, from the fork that starts the program or script
// to the waitpid that reaps it. Runs of the two alternate, and the best of
// each counts, because other load on the machine can only make a run slower.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "appliance.h"
#include "flash_chip.h"
#include "patch.h"
#include "sandbox.h"
#include "sandbox_util.h"

#if !defined(TARQ_BENCH_UPDATER) || !defined(TARQ_BENCH_TOOL) || !defined(TARQ_BENCH_SCRIPT)
#error "the benchmark needs the update program, the flash request tool and the script"
#endif

namespace {

constexpr char kPatchDir[] = "/volume1/upd@te";
constexpr char kVolume[] = "/volume1";
constexpr char kTool[] = "/run/bench/mtd_request";
constexpr char kScript[] = "/run/bench/update_equivalent.sh";
constexpr char kPlan[] = "/run/bench/plan";
constexpr uint64_t kMiB = 1ull << 20;

// The flash partitions the patch writes, with the patch file of each, in
// flash order.
const std::vector<std::pair<std::string, std::string>> &WrittenPartitions() {
    static const std::vector<std::pair<std::string, std::string>> rows = {
        {"RedBoot", "RedBoot.msys"}, {"zImage", "zImage"}, {"rd.gz", "rd.bin"}, {"vendor", "vendor"}};
    return rows;
}

// What the migration copy takes, in the order the program takes it.
const std::vector<std::string> &MigratedFiles() {
    static const std::vector<std::string> files = {"updater", "zImage", "vendor", "rd.bin", "VERSION"};
    return files;
}

std::string RandomBytes(size_t size, uint64_t seed) {
    std::string data(size, '\0');
    uint64_t x = seed;
    for (size_t at = 0; at < size; at += 8) {
        // splitmix64: fast, and nothing like erased flash.
        uint64_t z = (x += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        memcpy(&data[at], &z, std::min<size_t>(8, size - at));
    }
    return data;
}

uint32_t RoundUp(uint64_t bytes, uint32_t unit) { return uint32_t((bytes + unit - 1) / unit * unit); }

int DeviceOf(const sim::Flash &flash, const std::string &name) {
    for (size_t n = 0; n < flash.partitions.size(); ++n) {
        if (flash.partitions[n].name == name) return int(n);
    }
    throw std::runtime_error("no flash partition " + name);
}

struct Setup {
    std::string what;
    sim::Flash flash;
    sim::Scenario scenario;
    std::map<std::string, std::string> images;  // partition name -> image it must hold afterwards
};

// The script's steps, for the layout and patch of `setup`.
std::string Plan(const Setup &setup) {
    const sim::Flash &flash = setup.flash;
    int directory = DeviceOf(flash, "FIS Directory");
    std::string plan = "fisdev|/dev/mtd" + std::to_string(directory) + "\n";
    int boot = DeviceOf(flash, "RedBoot");
    plan += "boot|/dev/mtd" + std::to_string(boot) + "|RedBoot.msys|" +
            std::to_string(setup.images.at("RedBoot").size()) + "|" + std::to_string(flash.partitions[boot].size) +
            "\n";
    for (size_t n = 0; n < flash.partitions.size(); ++n) {
        plan += "backup|/dev/mtd" + std::to_string(n) + "|" + flash.partitions[n].name + "\n";
    }
    uint32_t base = flash.baseAddress;
    for (size_t n = 0; n < flash.partitions.size(); ++n) {
        const sim::FlashPartition &p = flash.partitions[n];
        for (const auto &[name, file] : WrittenPartitions()) {
            if (name != p.name) continue;
            plan += "write|/dev/mtd" + std::to_string(n) + "|" + name + "|" + file + "|" + std::to_string(base) +
                    "|" + std::to_string(p.size) + "|" + std::to_string(setup.images.at(name).size()) + "\n";
        }
        base += p.size;
    }
    for (const auto &file : MigratedFiles()) plan += "migrate|" + file + "\n";
    return plan;
}

// A model without eMMC boot, so that the boot images can grow without an eMMC
// partition of their size. imageBytes 0: the patch builder's sample patch on
// the usual flash layout; else zImage and rd.bin of that size, on a flash
// whose kernel and ramdisk partitions hold them.
Setup MakeSetup(uint64_t imageBytes) {
    Setup setup;
    sim::Appliance appliance;
    appliance.updateDir = kPatchDir;
    appliance.emmcBoot = false;
    appliance.hasPatchVersion = false;
    uint64_t volumeBytes = 256 * kMiB;
    uint64_t systemBytes = 32 * kMiB;
    sim::Patch patch = sim::DefaultPatch(appliance.patch);
    patch.dir = kPatchDir;
    patch.program = TARQ_BENCH_UPDATER;
    sim::Flash flash = sim::DefaultFlash();
    if (imageBytes == 0) {
        setup.what = "the sample patch (zImage " + std::to_string(patch.files["zImage"].size()) + " bytes, rd.bin " +
                     std::to_string(patch.files["rd.bin"].size()) + " bytes)";
    } else {
        setup.what = "zImage and rd.bin of " + std::to_string(imageBytes / kMiB) + " MiB each";
        patch.files["zImage"] = RandomBytes(imageBytes, 12);
        patch.files["rd.bin"] = RandomBytes(imageBytes, 13);
        // One spare erase block, as a partition is seldom cut to its image.
        for (auto &p : flash.partitions) {
            if (p.name == "zImage" || p.name == "rd.gz") p.size = RoundUp(imageBytes, flash.eraseSize) + flash.eraseSize;
        }
        // The patch, its backups beside it and the staged archives; the
        // system partition takes the migration copy of both images.
        volumeBytes = 4 * imageBytes + 256 * kMiB;
        systemBytes = 2 * imageBytes + 128 * kMiB;
    }
    appliance.flash = flash;
    appliance.volumes = {{kVolume, volumeBytes}};
    appliance.blockDevices.push_back({"/dev/sda1", systemBytes, sim::FsKind::Ext4});
    setup.flash = flash;
    for (const auto &[name, file] : WrittenPartitions()) setup.images[name] = patch.files.at(file);

    setup.scenario = appliance.ToScenario();
    for (auto &patchFile : sim::BuildPatch(patch)) setup.scenario.files.push_back(std::move(patchFile));
    setup.scenario.binds.push_back({TARQ_BENCH_TOOL, kTool});
    setup.scenario.binds.push_back({TARQ_BENCH_SCRIPT, kScript});
    setup.scenario.files.push_back({kPlan, Plan(setup)});
    return setup;
}

enum class Runner { Updater, Script };

// Filled in by the sandbox's body, which is a forked child.
struct Measure {
    int64_t ns;
    int64_t cpuNs;  // user and system time of the program and the programs it ran
    long hwmKiB;
};

int64_t Now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The peak resident set of a running process, or -1 once it has gone.
long PeakKiB(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", int(pid));
    FILE *status = fopen(path, "re");
    if (status == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, status) != nullptr) {
        if (strncmp(line, "VmHWM:", 6) == 0) kib = strtol(line + 6, nullptr, 10);
    }
    fclose(status);
    return kib;
}

// Less disturbed by other load on the machine than the wall clock, though
// blind to the flash simulator's own work.
int64_t ChildrenCpu() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    auto ns = [](const timeval &t) { return int64_t(t.tv_sec) * 1000000000 + int64_t(t.tv_usec) * 1000; };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

int RunIn(Runner runner, bool watchMemory, Measure *measure) {
    std::string program = std::string(kPatchDir) + "/updater";
    std::string volume = kVolume;
    int64_t cpu = ChildrenCpu();
    int64_t start = Now();
    pid_t child = fork();
    if (child < 0) return 126;
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        if (runner == Runner::Updater) {
            dup2(null, 2);
            execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
        } else {
            execl("/bin/sh", "sh", kScript, kPatchDir, volume.c_str(), kPlan, kTool, static_cast<char *>(nullptr));
        }
        _exit(127);
    }
    int status = 0;
    if (watchMemory) {
        // VmHWM only grows: the last value seen is the peak, short of what
        // the last few milliseconds added.
        for (;;) {
            long kib = PeakKiB(child);
            if (kib > 0) measure->hwmKiB = kib;
            if (waitpid(child, &status, WNOHANG) == child) break;
            timespec pause = {0, 2 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    } else {
        waitpid(child, &status, 0);
    }
    measure->ns = Now() - start;
    measure->cpuNs = ChildrenCpu() - cpu;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One run in a fresh sandbox; throws when it did not do the whole update.
Measure Run(const Setup &setup, Runner runner, bool watchMemory) {
    // cppcheck-suppress invalidFunctionArg ; an anonymous mapping takes -1 for its descriptor
    void *map = mmap(nullptr, sizeof(Measure), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::runtime_error("mmap");
    auto *measure = static_cast<Measure *>(map);
    *measure = {-1, -1, -1};
    sim::Outcome outcome =
        sim::RunInSandbox(setup.scenario, [&]() { return RunIn(runner, watchMemory, measure); });
    Measure result = *measure;
    munmap(map, sizeof(Measure));

    const char *who = runner == Runner::Updater ? "the updater" : "the script";
    if (!outcome.setupError.empty()) throw std::runtime_error("sandbox: " + outcome.setupError);
    if (outcome.ExitCode() != 0) throw std::runtime_error(std::string(who) + ": " + outcome.Describe());
    // Both must leave the same flash: every image in its partition, and its
    // length in the directory.
    std::vector<sim::FisEntry> entries = sim::ReadFisDirectory(outcome.flash.chip, setup.flash);
    for (const auto &[name, image] : setup.images) {
        std::string held = outcome.flash.Partition(DeviceOf(setup.flash, name));
        if (held.compare(0, image.size(), image) != 0) {
            throw std::runtime_error(std::string(who) + " left partition " + name + " without its image");
        }
        bool listed = false;
        for (const auto &e : entries) listed |= e.name == name && e.dataLength == image.size();
        if (!listed) throw std::runtime_error(std::string(who) + " left no directory entry of " + name);
    }
    return result;
}

void Usage() {
    printf("usage: update_bench [--runs N] [--image-mib N] [--memory-mib A,B] [--no-memory]\n\n"
           "  --runs N          timed runs of each, interleaved (default 5)\n"
           "  --image-mib N     time a patch with boot images of N MiB (default: the sample patch)\n"
           "  --memory-mib A,B  image sizes for the peak memory (default 16,512)\n"
           "  --no-memory       no peak memory runs\n");
}

}  // namespace

int main(int argc, char **argv) {
    int runs = 5;
    uint64_t timedImage = 0;
    std::vector<uint64_t> memorySizes = {16, 512};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            // NOLINTNEXTLINE(cert-err34-c): an option of this benchmark; a bad number makes one run
            runs = std::max(1, atoi(argv[++i]));
        } else if (arg == "--image-mib" && i + 1 < argc) {
            timedImage = strtoull(argv[++i], nullptr, 10) * kMiB;
        } else if (arg == "--memory-mib" && i + 1 < argc) {
            memorySizes.clear();
            std::string list = argv[++i];
            for (size_t at = 0; at <= list.size();) {
                size_t comma = std::min(list.find(',', at), list.size());
                uint64_t mib = strtoull(list.substr(at, comma - at).c_str(), nullptr, 10);
                if (mib > 0) memorySizes.push_back(mib);
                at = comma + 1;
            }
        } else if (arg == "--no-memory") {
            memorySizes.clear();
        } else {
            Usage();
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }

    try {
        printf("A whole update of a model without eMMC boot (its boot images live in the flash alone,\n"
               "so they can grow without an eMMC partition of their size).\n");
        Setup timed = MakeSetup(timedImage);
        printf("\nTime, best of %d runs each, interleaved; patch: %s\n", runs, timed.what.c_str());
        fflush(stdout);
        int64_t best[2] = {0, 0};
        int64_t bestCpu[2] = {0, 0};
        for (int run = 0; run < runs; ++run) {
            // Alternating which goes first, so that neither always meets a
            // machine just freed by the other.
            for (int k = 0; k < 2; ++k) {
                Runner runner = (run + k) % 2 == 0 ? Runner::Updater : Runner::Script;
                Measure m = Run(timed, runner, false);
                int which = runner == Runner::Updater ? 0 : 1;
                if (best[which] == 0 || m.ns < best[which]) best[which] = m.ns;
                if (bestCpu[which] == 0 || m.cpuNs < bestCpu[which]) bestCpu[which] = m.cpuNs;
            }
        }
        double ratio = double(best[0]) / double(best[1]);
        printf("%-28s %10s %14s\n", "", "wall", "CPU (user+sys)");
        printf("%-28s %7.1f ms %11.1f ms\n", "updater", double(best[0]) / 1e6, double(bestCpu[0]) / 1e6);
        printf("%-28s %7.1f ms %11.1f ms\n", "update_equivalent.sh", double(best[1]) / 1e6, double(bestCpu[1]) / 1e6);
        printf("%-28s %10.2f   (goal: at most 1.10; CPU %.2f)\n", "ratio updater/script", ratio,
               double(bestCpu[0]) / double(bestCpu[1]));
        fflush(stdout);

        if (!memorySizes.empty()) {
            printf("\nPeak resident memory of the updater process (VmHWM, polled every 2 ms)\n");
            fflush(stdout);
        }
        for (uint64_t mib : memorySizes) {
            Setup big = MakeSetup(mib * kMiB);
            Measure m = Run(big, Runner::Updater, true);
            printf("%-28s %10ld KiB   (run %.1f s)\n", ("images of " + std::to_string(mib) + " MiB").c_str(),
                   m.hwmKiB, double(m.ns) / 1e9);
            fflush(stdout);
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "update_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
