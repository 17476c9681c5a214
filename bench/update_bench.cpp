// A whole update run of the simulated appliance with the real update program,
// timed against shell scripts that do the same input and output with the
// system's programs, and the peak resident memory of every program of a run.
//
//   update_bench [--runs N] [--mib A,B] [--no-memory]
//
// The scripts: update_equivalent.sh, which keeps the program's block sizes
// (16 KiB backups and writes, 8 KiB read-back), and update_fair.sh, as one
// would do it by hand: backups in 1 MiB blocks, and each partition written
// either with mtd-utils' flash_unlock and flashcp, or with one erase and
// writes and read-back in 1 MiB blocks. The latter runs a second time at
// the program's block sizes, which splits the gap between the program and
// it into what those block sizes cost and what remains.
//
// Every run gets a fresh sandbox built from the same scenario and patch; the
// time is taken inside it, from the fork that starts the program or script
// to the waitpid that reaps it. The runs of all sizes and runners are
// interleaved, in an order that changes from round to round, and the median
// and spread of each are shown: other load on the machine makes single runs
// swing.
//
// The memory runs follow every process the program or script starts
// (ptrace) and read each one's peak resident set (VmHWM) as it ends, so that
// a short "dd" counts as much as the program, and a process is measured
// after its exec, not as the copy of the benchmark it was forked from.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "appliance.h"
#include "flash_chip.h"
#include "patch.h"
#include "sandbox.h"

#if !defined(TARQ_BENCH_UPDATER) || !defined(TARQ_BENCH_TOOL) || !defined(TARQ_BENCH_SCRIPT) || \
    !defined(TARQ_BENCH_FAIR)
#error "the benchmark needs the update program, the flash request tool and the scripts"
#endif

namespace {

constexpr char kPatchDir[] = "/volume1/upd@te";
constexpr char kVolume[] = "/volume1";
constexpr char kTool[] = "/run/bench/mtd_request";
constexpr char kScript[] = "/run/bench/update_equivalent.sh";
constexpr char kFair[] = "/run/bench/update_fair.sh";
constexpr char kPlan[] = "/run/bench/plan";
constexpr uint64_t kMiB = 1ull << 20;

enum class Runner { Updater, Script, FairFlashcp, Fair, FairSmallBlocks };
constexpr Runner kRunners[] = {Runner::Updater, Runner::Script, Runner::FairFlashcp, Runner::Fair,
                               Runner::FairSmallBlocks};
constexpr size_t kRunnerCount = sizeof kRunners / sizeof kRunners[0];
// A prime count, so that every stride below it visits each runner once.
static_assert(kRunnerCount == 5);

const char *Name(Runner runner) {
    switch (runner) {
        case Runner::Updater: return "updater";
        case Runner::Script: return "update_equivalent.sh";
        case Runner::FairFlashcp: return "update_fair.sh flashcp";
        case Runner::Fair: return "update_fair.sh 1M";
        case Runner::FairSmallBlocks: return "update_fair.sh 16K/16K/8K";
    }
    return "?";
}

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
    uint64_t mib;
    std::string what;
    sim::Flash flash;
    sim::Scenario scenario;
    std::map<std::string, std::string> images;  // partition name -> image it must hold afterwards
};

// The scripts' steps, for the layout and patch of `setup`.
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
// partition of their size: zImage and rd.bin of half the size each, on a
// flash whose kernel and ramdisk partitions hold them.
Setup MakeSetup(uint64_t mib) {
    Setup setup;
    setup.mib = mib;
    sim::Appliance appliance;
    appliance.updateDir = kPatchDir;
    appliance.emmcBoot = false;
    appliance.hasPatchVersion = false;
    sim::Patch patch = sim::DefaultPatch(appliance.patch);
    patch.dir = kPatchDir;
    patch.program = TARQ_BENCH_UPDATER;
    sim::Flash flash = sim::DefaultFlash();
    uint64_t imageBytes = mib * kMiB / 2;
    setup.what = std::to_string(mib) + " MiB of images (zImage and rd.bin of " + std::to_string(imageBytes / 1024) +
                 " KiB each)";
    patch.files["zImage"] = RandomBytes(imageBytes, 12);
    patch.files["rd.bin"] = RandomBytes(imageBytes, 13);
    // One spare erase block, as a partition is seldom cut to its image.
    for (auto &p : flash.partitions) {
        if (p.name == "zImage" || p.name == "rd.gz") p.size = RoundUp(imageBytes, flash.eraseSize) + flash.eraseSize;
    }
    // The patch, its backups beside it and the staged archives; the system
    // partition takes the migration copy of both images.
    appliance.flash = flash;
    appliance.volumes = {{kVolume, 4 * imageBytes + 256 * kMiB}};
    appliance.blockDevices.push_back({"/dev/sda1", 2 * imageBytes + 128 * kMiB, sim::FsKind::Ext4});
    setup.flash = flash;
    for (const auto &[name, file] : WrittenPartitions()) setup.images[name] = patch.files.at(file);

    setup.scenario = appliance.ToScenario();
    for (auto &patchFile : sim::BuildPatch(patch)) setup.scenario.files.push_back(std::move(patchFile));
    setup.scenario.binds.push_back({TARQ_BENCH_TOOL, kTool});
    setup.scenario.binds.push_back({TARQ_BENCH_SCRIPT, kScript});
    setup.scenario.binds.push_back({TARQ_BENCH_FAIR, kFair});
    setup.scenario.files.push_back({kPlan, Plan(setup)});
    return setup;
}

// The largest resident set one program reached in any of its processes.
struct ProgramPeak {
    char name[16];
    long kib;
    int processes;
};

// Filled in by the sandbox's body, which is a forked child.
struct Measure {
    int64_t ns;
    int64_t cpuNs;  // user and system time of the program and the programs it ran
    long topKiB;    // of the process the body started (the updater, or the script's shell)
    char topName[16];
    int processes;
    int programCount;
    ProgramPeak programs[64];
    // The write requests that reached the flash, from its request log.
    long flashWrites;
    int64_t flashWriteBytes;
};

int64_t Now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Less disturbed by other load on the machine than the wall clock, though
// blind to the flash simulator's own work.
int64_t ChildrenCpu() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    auto ns = [](const timeval &t) { return int64_t(t.tv_sec) * 1000000000 + int64_t(t.tv_usec) * 1000; };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// The name and peak resident set of a process that still has its memory.
bool ReadStatus(pid_t pid, std::string *name, long *kib) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", int(pid));
    FILE *status = fopen(path, "re");
    if (status == nullptr) return false;
    char line[256];
    *kib = -1;
    while (fgets(line, sizeof line, status) != nullptr) {
        if (strncmp(line, "Name:", 5) == 0) {
            const char *text = line + 5 + strspn(line + 5, " \t");
            *name = std::string(text, strcspn(text, "\n"));
        } else if (strncmp(line, "VmHWM:", 6) == 0) {
            *kib = strtol(line + 6, nullptr, 10);
        }
    }
    fclose(status);
    return *kib >= 0;
}

void Record(Measure *measure, const std::string &name, long kib) {
    ++measure->processes;
    int n = 0;
    while (n < measure->programCount && name != measure->programs[n].name) ++n;
    if (n == measure->programCount) {
        if (n == int(sizeof measure->programs / sizeof measure->programs[0])) return;
        ++measure->programCount;
        snprintf(measure->programs[n].name, sizeof measure->programs[n].name, "%s", name.c_str());
    }
    measure->programs[n].kib = std::max(measure->programs[n].kib, kib);
    ++measure->programs[n].processes;
}

// Follows the child and every process it starts, each stopped at its end
// while its memory is still there; returns the child's wait status.
int Trace(pid_t child, Measure *measure) {
    int status = 0;
    if (waitpid(child, &status, __WALL) != child || !WIFSTOPPED(status)) return -1;
    long options = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC |
                   PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SETOPTIONS, child, nullptr, options) != 0) return -1;
    ptrace(PTRACE_CONT, child, nullptr, nullptr);
    std::set<pid_t> seen = {child};
    int childStatus = -1;
    for (;;) {
        pid_t pid = waitpid(-1, &status, __WALL);
        if (pid < 0 && errno == EINTR) continue;
        if (pid < 0) break;  // every traced process has ended
        if (!WIFSTOPPED(status)) {
            if (pid == child) childStatus = status;
            continue;
        }
        int signal = WSTOPSIG(status);
        int event = (status >> 16) & 0xff;
        if (signal == SIGTRAP && event == PTRACE_EVENT_EXIT) {
            std::string name;
            long kib = 0;
            if (ReadStatus(pid, &name, &kib)) {
                Record(measure, name, kib);
                if (pid == child) {
                    measure->topKiB = kib;
                    snprintf(measure->topName, sizeof measure->topName, "%s", name.c_str());
                }
            }
            signal = 0;
        } else if ((signal == SIGTRAP && event != 0) || (signal == SIGSTOP && seen.insert(pid).second)) {
            // A fork, clone or exec reported, or a new process's first stop
            // under the trace: no signal to pass on.
            signal = 0;
        }
        // NOLINTNEXTLINE(performance-no-int-to-ptr): ptrace takes the signal to deliver in its data pointer
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(intptr_t(signal)));
    }
    return childStatus;
}

[[noreturn]] void Exec(Runner runner) {
    std::string program = std::string(kPatchDir) + "/updater";
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    switch (runner) {
        case Runner::Updater:
            dup2(null, 2);
            execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
            break;
        case Runner::Script:
            execl("/bin/sh", "sh", kScript, kPatchDir, kVolume, kPlan, kTool, static_cast<char *>(nullptr));
            break;
        case Runner::FairFlashcp:
            execl("/bin/sh", "sh", kFair, kPatchDir, kVolume, kPlan, kTool, "flashcp", static_cast<char *>(nullptr));
            break;
        case Runner::Fair:
            execl("/bin/sh", "sh", kFair, kPatchDir, kVolume, kPlan, kTool, static_cast<char *>(nullptr));
            break;
        case Runner::FairSmallBlocks:
            execl("/bin/sh", "sh", kFair, kPatchDir, kVolume, kPlan, kTool, "16384", "16384", "8192",
                  static_cast<char *>(nullptr));
            break;
    }
    _exit(127);
}

int RunIn(Runner runner, bool traceMemory, Measure *measure) {
    int64_t cpu = ChildrenCpu();
    int64_t start = Now();
    pid_t child = fork();
    if (child < 0) return 126;
    if (child == 0) {
        if (traceMemory) {
            ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
            raise(SIGSTOP);
        }
        Exec(runner);
    }
    int status = 0;
    if (traceMemory) {
        status = Trace(child, measure);
    } else {
        waitpid(child, &status, 0);
    }
    measure->ns = Now() - start;
    measure->cpuNs = ChildrenCpu() - cpu;
    if (status == -1) return 126;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One run in a fresh sandbox; throws when it did not do the whole update.
Measure Run(const Setup &setup, Runner runner, bool traceMemory) {
    // cppcheck-suppress invalidFunctionArg ; an anonymous mapping takes -1 for its descriptor
    void *map = mmap(nullptr, sizeof(Measure), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::runtime_error("mmap");
    auto *measure = static_cast<Measure *>(map);
    *measure = Measure{};
    measure->ns = -1;
    measure->cpuNs = -1;
    measure->topKiB = -1;
    sim::Outcome outcome =
        sim::RunInSandbox(setup.scenario, [&]() { return RunIn(runner, traceMemory, measure); });
    Measure result = *measure;
    munmap(map, sizeof(Measure));
    for (const auto &line : outcome.flash.requests) {
        // "mtd<n> write <offset> <length> = <result>"
        size_t at = line.find(" write ");
        if (at == std::string::npos) continue;
        size_t length = line.find(' ', at + 7);
        if (length == std::string::npos) continue;
        ++result.flashWrites;
        result.flashWriteBytes += strtoll(line.c_str() + length + 1, nullptr, 10);
    }

    std::string who = Name(runner);
    if (!outcome.setupError.empty()) throw std::runtime_error("sandbox: " + outcome.setupError);
    if (outcome.ExitCode() != 0) throw std::runtime_error(who + ": " + outcome.Describe());
    // All must leave the same flash: every image in its partition, and its
    // length in the directory.
    std::vector<sim::FisEntry> entries = sim::ReadFisDirectory(outcome.flash.chip, setup.flash);
    for (const auto &[name, image] : setup.images) {
        std::string held = outcome.flash.Partition(DeviceOf(setup.flash, name));
        if (held.compare(0, image.size(), image) != 0) {
            throw std::runtime_error(who + " left partition " + name + " without its image");
        }
        bool listed = false;
        for (const auto &e : entries) listed |= e.name == name && e.dataLength == image.size();
        if (!listed) throw std::runtime_error(who + " left no directory entry of " + name);
    }
    return result;
}

// Nearest rank: with few runs, a figure that one of them really took.
double Quantile(std::vector<int64_t> values, double q) {
    std::sort(values.begin(), values.end());
    auto rank = size_t(std::lround(q * double(values.size() - 1)));
    return double(values[rank]) / 1e6;
}

struct Times {
    std::vector<int64_t> wall;
    std::vector<int64_t> cpu;
    long flashWrites = 0;
    int64_t flashWriteBytes = 0;
};

std::string LoadAverage() {
    FILE *file = fopen("/proc/loadavg", "re");
    if (file == nullptr) return "?";
    char line[128] = "";
    if (fgets(line, sizeof line, file) == nullptr) line[0] = '\0';
    fclose(file);
    std::string text = line;
    // The three averages only.
    size_t end = 0;
    for (int field = 0; field < 3 && end != std::string::npos; ++field) end = text.find(' ', end + 1);
    return text.substr(0, end);
}

std::string MiBText(long kib) {
    char text[32];
    snprintf(text, sizeof text, "%.1f MiB", double(kib) / 1024);
    return text;
}

void PrintTimes(const Setup &setup, const std::vector<Times> &times, int runs) {
    printf("\n%s, %d runs each\n", setup.what.c_str(), runs);
    printf("  %-26s %9s %9s %9s %9s %9s %10s  %s\n", "", "median", "min", "max", "Q1", "Q3", "CPU median",
           "flash writes");
    for (size_t r = 0; r < kRunnerCount; ++r) {
        const Times &t = times[r];
        printf("  %-26s %6.0f ms %6.0f ms %6.0f ms %6.0f ms %6.0f ms %7.0f ms  %ld of %.1f KiB\n", Name(kRunners[r]),
               Quantile(t.wall, 0.5), Quantile(t.wall, 0), Quantile(t.wall, 1), Quantile(t.wall, 0.25),
               Quantile(t.wall, 0.75), Quantile(t.cpu, 0.5), t.flashWrites,
               t.flashWrites > 0 ? double(t.flashWriteBytes) / double(t.flashWrites) / 1024 : 0.0);
    }
    auto median = [&](Runner runner) {
        for (size_t r = 0; r < kRunnerCount; ++r) {
            if (kRunners[r] == runner) return Quantile(times[r].wall, 0.5);
        }
        return 0.0;
    };
    double updater = median(Runner::Updater);
    double fair = median(Runner::Fair);
    double fairSmall = median(Runner::FairSmallBlocks);
    printf("  updater / each script, medians:");
    for (size_t r = 1; r < kRunnerCount; ++r) printf(" %s %.2f;", Name(kRunners[r]), updater / median(kRunners[r]));
    printf("\n  gap updater - update_fair.sh 1M: %+.0f ms, of which\n", updater - fair);
    printf("    the updater's block sizes (update_fair.sh 16K/16K/8K - 1M):  %+.0f ms\n", fairSmall - fair);
    printf("    the rest (updater - update_fair.sh 16K/16K/8K):              %+.0f ms\n", updater - fairSmall);
}

void PrintMemory(Runner runner, const Measure &m) {
    std::vector<ProgramPeak> programs(m.programs, m.programs + m.programCount);
    std::sort(programs.begin(), programs.end(),
              [](const ProgramPeak &a, const ProgramPeak &b) { return a.kib > b.kib; });
    std::string line;
    for (const auto &p : programs) {
        if (!line.empty()) line += ", ";
        line += std::string(p.name) + " " + MiBText(p.kib);
        if (p.processes > 1) line += " (" + std::to_string(p.processes) + ")";
    }
    printf("  %-26s %s %s; %d processes: %s\n", Name(runner), m.topName, MiBText(m.topKiB).c_str(), m.processes,
           line.c_str());
    if (runner == Runner::Updater) {
        const ProgramPeak *other = nullptr;
        for (const auto &p : programs) {
            if (std::string(p.name) != m.topName && (other == nullptr || p.kib > other->kib)) other = &p;
        }
        printf("  %-26s the updater itself %s; the largest other program: %s %s\n", "", MiBText(m.topKiB).c_str(),
               other != nullptr ? other->name : "none", other != nullptr ? MiBText(other->kib).c_str() : "");
    }
}

std::vector<uint64_t> Sizes(const std::string &list) {
    std::vector<uint64_t> sizes;
    for (size_t at = 0; at <= list.size();) {
        size_t comma = std::min(list.find(',', at), list.size());
        uint64_t mib = strtoull(list.substr(at, comma - at).c_str(), nullptr, 10);
        if (mib > 0) sizes.push_back(mib);
        at = comma + 1;
    }
    return sizes;
}

void Usage(FILE *out) {
    fprintf(out, "usage: update_bench [--runs N] [--mib A,B] [--no-memory]\n\n"
                 "  --runs N     timed runs of each runner and size, interleaved (default 7)\n"
                 "  --mib A,B    MiB of boot images, zImage and rd.bin of half as much each (default 16,64)\n"
                 "  --no-memory  no runs for the peak memory of each program\n"
                 "  --help       print this help and exit\n");
}

// A command line it cannot take is named, then the usage follows.
int Refuse(const std::string &what) {
    fprintf(stderr, "update_bench: %s\n", what.c_str());
    Usage(stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    int runs = 7;
    std::vector<uint64_t> sizes = {16, 64};
    bool memory = true;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            // NOLINTNEXTLINE(cert-err34-c): an option of this benchmark; a bad number makes one run
            runs = std::max(1, atoi(argv[++i]));
        } else if (arg == "--mib" && i + 1 < argc) {
            sizes = Sizes(argv[++i]);
        } else if (arg == "--no-memory") {
            memory = false;
        } else if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        } else if (arg == "--runs" || arg == "--mib") {
            return Refuse("option '" + arg + "' needs an argument");
        } else if (arg.size() > 1 && arg[0] == '-') {
            return Refuse("unknown option '" + arg + "'");
        } else {
            return Refuse("unexpected argument '" + arg + "'");
        }
    }
    if (sizes.empty()) return Refuse("--mib needs sizes in MiB above 0");

    if (access("/usr/sbin/flashcp", X_OK) != 0 || access("/usr/sbin/flash_unlock", X_OK) != 0) {
        fprintf(stderr, "update_bench: mtd-utils' flashcp and flash_unlock are missing (bench/install-mtd-utils.sh)\n");
        return 1;
    }
    try {
        printf("A whole update of a model without eMMC boot (its boot images live in the flash alone,\n"
               "so they can grow without an eMMC partition of their size), in the simulated appliance.\n"
               "Runners: the updater; update_equivalent.sh, today's script, at the updater's block sizes\n"
               "(16 KiB backups and writes, 8 KiB read-back); update_fair.sh, backups in 1 MiB blocks and\n"
               "each partition written with flash_unlock and flashcp (mtd-utils), or with one erase, 1 MiB\n"
               "writes and 1 MiB read-back, and the latter again at the updater's block sizes.\n");
        printf("Load average at the start: %s (%ld processors)\n", LoadAverage().c_str(),
               sysconf(_SC_NPROCESSORS_ONLN));
        fflush(stdout);
        std::vector<Setup> setups;
        for (uint64_t mib : sizes) setups.push_back(MakeSetup(mib));
        std::vector<std::vector<Times>> times(setups.size(), std::vector<Times>(kRunnerCount));
        for (int run = 0; run < runs; ++run) {
            for (size_t s = 0; s < setups.size(); ++s) {
                // A new order every round, start and stride both changing,
                // so that no runner always follows the same other one: a
                // sandbox's end leaves work behind for the next run (freed
                // memory, a file system's unmount).
                size_t stride = 1 + size_t(run) % (kRunnerCount - 1);
                for (size_t k = 0; k < kRunnerCount; ++k) {
                    size_t r = (size_t(run) + k * stride) % kRunnerCount;
                    Measure m = Run(setups[s], kRunners[r], false);
                    times[s][r].wall.push_back(m.ns);
                    times[s][r].cpu.push_back(m.cpuNs);
                    times[s][r].flashWrites = m.flashWrites;
                    times[s][r].flashWriteBytes = m.flashWriteBytes;
                }
            }
            fprintf(stderr, "update_bench: round %d of %d done\n", run + 1, runs);
        }
        printf("\nWall time of the whole run (fork to reap, inside the sandbox); runs interleaved\n");
        for (size_t s = 0; s < setups.size(); ++s) PrintTimes(setups[s], times[s], runs);
        printf("Load average at the end of the timed runs: %s\n", LoadAverage().c_str());
        fflush(stdout);

        if (memory) {
            printf("\nPeak resident memory per program (VmHWM of every process of the run as it ends;\n"
                   "first the process started, then every program by its largest process, with the\n"
                   "number of processes when more than one)\n");
            for (const Setup &setup : setups) {
                printf("%s\n", setup.what.c_str());
                for (Runner runner : kRunners) PrintMemory(runner, Run(setup, runner, true));
                fflush(stdout);
            }
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "update_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
