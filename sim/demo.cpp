// A whole update of a simulated appliance with the real update program: a
// sample patch from the patch builder, the run with its progress as it goes,
// and at the end what the run left behind.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "appliance.h"
#include "patch.h"
#include "sandbox.h"
#include "sandbox_util.h"

#ifndef TARQ_DEMO_UPDATER
#error "the demo needs the update program"
#endif

namespace {

constexpr char kPatchDir[] = "/volume1/upd@te";

struct Choice {
    const char *name;
    const char *what;
    std::function<void(sim::Appliance &, sim::Patch &)> apply;
};

const std::vector<Choice> &Choices() {
    static const std::vector<Choice> choices = {
        {"default", "an eMMC-boot model with its boot flash and one data volume: the update succeeds",
         [](sim::Appliance &, sim::Patch &) {}},
        {"flash-write-fails", "the kernel partition refuses the first write of each of three tries: the run rolls the boot images back",
         [](sim::Appliance &a, sim::Patch &) { a.flash->faults = {{1, sim::FlashOp::Write, 1, 3, EIO}}; }},
        {"small-volume", "the data volume cannot hold the packages: the analysis refuses the patch",
         [](sim::Appliance &, sim::Patch &p) { p.version["packageextractsize"] = "200000"; }},
        {"wrong-model", "the patch is for another model: the analysis refuses it",
         [](sim::Appliance &, sim::Patch &p) { p.version["unique"] = "tarq_ds918"; }},
        {"no-emmc", "a model that boots from its flash alone: no eMMC boot partition",
         [](sim::Appliance &a, sim::Patch &) { a.emmcBoot = false; }},
    };
    return choices;
}

void Usage(FILE *out) {
    fprintf(out, "usage: demo [--scenario NAME]\n\nRuns a whole update on a simulated appliance. Scenarios:\n");
    for (const auto &c : Choices()) fprintf(out, "  %-18s %s\n", c.name, c.what);
}

std::string Text(const std::string &path) {
    try {
        return sim::ReadFile(path);
    } catch (...) {
        return "(none)\n";
    }
}

void Show(const char *title, const std::string &text) {
    printf("\n== %s\n%s%s", title, text.c_str(), !text.empty() && text.back() == '\n' ? "" : "\n");
}

// Runs the program and prints each new progress line while it runs.
int RunWithProgress() {
    pid_t child = fork();
    // Without a child the loop below would wait for one for ever.
    if (child < 0) {
        perror("demo: fork");
        return 127;
    }
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::string program = std::string(kPatchDir) + "/updater";
        execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    std::string shown;
    int status = 0;
    for (;;) {
        pid_t done = waitpid(child, &status, WNOHANG);
        std::string line = Text("/tmp/update.progress");
        if (size_t space = line.find(' '); space != std::string::npos) line.resize(space);
        if (line != shown && line != "(none)\n") {
            printf("progress %s\n", line.c_str());
            fflush(stdout);
            shown = line;
        }
        if (done == child) break;
        struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Inside the sandbox: the run, then what it left in the status files, the
// log, the data volume and the eMMC boot partition.
int RunAndShow(bool emmcBoot) {
    int result = RunWithProgress();
    printf("\n== result code\n%d\n", result);
    std::string progress = Text("/tmp/update.progress");
    Show("/tmp/update.progress", progress.substr(0, progress.find(' ')));
    Show("/tmp/update.message", Text("/tmp/update.message"));
    Show("/var/log/tarqupdate.log", Text("/var/log/tarqupdate.log"));
    std::string staged;
    for (const char *file : {"TarqUpgrade.tar", "TarqUpgrade.tar.gz", "TarqUpgradePackages",
                             "TarqUpgradeIndexdb.txz", "TarqUpgradeTarqhdpackImg.txz", "checksum.tarq"}) {
        std::string path = std::string("/volume1/") + file;
        struct stat st;
        if (stat(path.c_str(), &st) == 0) staged += path + " (" + std::to_string(st.st_size) + " bytes)\n";
    }
    Show("staged on the data volume", staged.empty() ? "nothing" : staged);
    if (emmcBoot && mkdir("/mnt", 0755) == 0 &&
        mount("/dev/sda4", "/mnt", "ext2", MS_RDONLY, nullptr) == 0) {
        std::string files = sim::RunCapture({"/bin/ls", "-l", "/mnt"}, "/");
        umount("/mnt");
        Show("eMMC boot partition", files);
    }
    fflush(stdout);
    return result;
}

// The whole run: the patch, the sandbox, and what the run left behind.
int Demo(const Choice &choice) {
    sim::Appliance appliance;
    appliance.updateDir = kPatchDir;
    appliance.emmcBoot = true;
    appliance.hasPatchVersion = false;
    appliance.volumes = {{"/volume1", 256ull << 20}};
    appliance.blockDevices.push_back({"/dev/sda1", 32ull << 20, sim::FsKind::Ext4});
    // The disk's data partition behind the system partition and the swap
    // space: the system-partition check asks where it starts.
    appliance.partitions.push_back({"/dev/sda", 3, "/dev/sda3 9437184 9961471 524288 fd Linux raid autodetect"});
    sim::Patch patch = sim::DefaultPatch(appliance.patch);
    patch.dir = kPatchDir;
    patch.program = TARQ_DEMO_UPDATER;
    choice.apply(appliance, patch);
    // The boot partition's ramdisk is checked under its own name.
    if (appliance.emmcBoot) patch.files["rd.gz"] = sim::OldBootImages().at("rd.gz");

    printf("scenario %s: %s\n", choice.name, choice.what);
    printf("patch: %s, build %s for \"%s\"\n", kPatchDir, patch.version["buildnumber"].c_str(),
           patch.version["unique"].c_str());
    fflush(stdout);
    sim::Scenario scenario = appliance.ToScenario();
    // A kernel that has the flash driver's buffer call, as the appliance's has.
    scenario.flashBufferReserve = 0;
    scenario.flashBufferRelease = 0;
    try {
        for (auto &patchFile : sim::BuildPatch(patch)) scenario.files.push_back(patchFile);
    } catch (const std::exception &e) {
        fprintf(stderr, "cannot build the patch: %s\n", e.what());
        return 1;
    }

    // No exception may leave the body: it runs in a process of the sandbox
    // whose stack is a copy of this one, and unwinding there would run the
    // sandbox's clean-up a second time, before the sandbox is done.
    sim::Outcome outcome = sim::RunInSandbox(scenario, [&appliance]() {
        try {
            return RunAndShow(appliance.emmcBoot);
        } catch (const std::exception &e) {
            fprintf(stderr, "demo: %s\n", e.what());
            fflush(nullptr);
            return 1;
        }
    });
    if (!outcome.setupError.empty()) {
        fprintf(stderr, "the simulated appliance could not be set up: %s\n", outcome.setupError.c_str());
        return 1;
    }
    std::string log;
    for (const auto &line : outcome.syslog) log += "<" + std::to_string(line.priority) + "> " + line.message + "\n";
    Show("system log", log);
    if (outcome.flash.Present()) {
        std::string fis;
        for (const auto &e : sim::ReadFisDirectory(outcome.flash.chip, *appliance.flash)) {
            char row[128];
            snprintf(row, sizeof row, "%-16s base 0x%08x size 0x%08x data 0x%08x\n", e.name.c_str(), e.flashBase,
                     e.size, e.dataLength);
            fis += row;
        }
        Show("boot flash FIS directory", fis);
    }
    return outcome.ExitCode() < 0 ? 1 : outcome.ExitCode();
}

}  // namespace

int main(int argc, char **argv) {
    std::string name = "default";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        }
        if (arg == "--scenario" && i + 1 < argc) {
            name = argv[++i];
        } else {
            Usage(stderr);
            return 2;
        }
    }
    const Choice *choice = nullptr;
    for (const auto &c : Choices()) {
        if (name == c.name) choice = &c;
    }
    if (choice == nullptr) {
        fprintf(stderr, "unknown scenario: %s\n\n", name.c_str());
        Usage(stderr);
        return 2;
    }
    // Before the patch builder's first scratch file: as another user the
    // simulated appliance cannot be set up, and the patch cannot be owned by root.
    if (geteuid() != 0) {
        fprintf(stderr, "demo: must be run as root: the simulated appliance needs mounts, loop devices and FUSE\n");
        return 1;
    }
    // Caught here rather than left to end the program: only a caught
    // exception unwinds the stack, and with it the patch builder's scratch
    // directories in the host's /tmp.
    try {
        return Demo(*choice);
    } catch (const std::exception &e) {
        fprintf(stderr, "demo: %s\n", e.what());
        return 1;
    }
}
