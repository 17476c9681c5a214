// cksum: prints a CRC and the byte count of each named file, or of standard
// input when no file is named.
//
//   cksum [file ...]         POSIX cksum, output as GNU cksum prints it
//   cksum -o 3 [file ...]    the CRC-32 of zlib and Ethernet, in decimal
//   cksum --help             the usage, on standard output
//
// The appliance's programs parse the first two words of each line and compare
// them as text, so the output must not vary between runs or builds.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crc.h"

namespace {

constexpr char kProgramName[] = "cksum";

// Large enough that the per-call cost of read() disappears, small enough that
// the buffer stays in the CPU's cache, also the small L2 of an ARM appliance,
// between the copy out of the page cache and the CRC pass over it.
constexpr size_t kBufferSize = 128 * 1024;
alignas(4096) unsigned char gBuffer[kBufferSize];

enum class Form { kPosix, kZlib };

struct Sum {
    uint32_t crc;
    uint64_t size;
};

// Reads to the end of the stream; the size is what was read, never what
// fstat() claims, so character devices and pipes are summed like files.
// Returns 0 or the errno of the failed read.
int SumStream(int fd, Form form, Sum &sum) {
    uint32_t crc = form == Form::kPosix ? cksum::kPosixCrcStart : cksum::kZlibCrcStart;
    uint64_t size = 0;
    for (;;) {
        ssize_t n = read(fd, gBuffer, sizeof gBuffer);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        auto length = static_cast<size_t>(n);
        crc = form == Form::kPosix ? cksum::PosixCrcUpdate(crc, gBuffer, length)
                                   : cksum::ZlibCrcUpdate(crc, gBuffer, length);
        size += length;
    }
    sum.crc = form == Form::kPosix ? cksum::PosixCrcFinish(crc, size) : crc;
    sum.size = size;
    return 0;
}

void Complain(const char *name, int error) {
    fprintf(stderr, "%s: %s: %s\n", kProgramName, name, strerror(error));
}

// `path` is null when no file was named: the line then carries no name, as
// GNU cksum prints it. "-" names standard input and is printed.
bool SumAndPrint(const char *path, Form form) {
    const bool fromStdin = path == nullptr || strcmp(path, "-") == 0;
    const char *shownName = path == nullptr ? "-" : path;
    int fd = STDIN_FILENO;
    if (!fromStdin) {
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            Complain(shownName, errno);
            return false;
        }
    }
    // Only a hint for the kernel's read-ahead; pipes and devices refuse it.
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Sum sum{};
    int error = SumStream(fd, form, sum);
    if (!fromStdin) {
        close(fd);  // read-only: nothing can be lost at close
    }
    if (error != 0) {
        Complain(shownName, error);
        return false;
    }
    if (path == nullptr) {
        printf("%" PRIu32 " %" PRIu64 "\n", sum.crc, sum.size);
    } else {
        printf("%" PRIu32 " %" PRIu64 " %s\n", sum.crc, sum.size, path);
    }
    return true;
}

constexpr char kUsage[] = "usage: %s [-o 3] [file ...]\n";

[[noreturn]] void Usage() {
    fprintf(stderr, kUsage, kProgramName);
    exit(1);
}

// Asked for, the usage is the answer and goes to standard output, as the
// Debian tools give it; only a help that never reached its reader fails.
[[noreturn]] void Help() {
    printf(kUsage, kProgramName);
    printf("\nPrints the CRC and the byte count of each file, or of standard input when\n"
           "no file is named (or for \"-\").\n\n"
           "  -o 3     the CRC-32 of zlib and Ethernet, in decimal, in place of the\n"
           "           POSIX CRC\n"
           "  --help   print this help and exit\n");
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "%s: write error: %s\n", kProgramName, strerror(errno));
        exit(1);
    }
    exit(0);
}

}  // namespace

int main(int argc, char *argv[]) {
    Form form = Form::kPosix;
    opterr = 0;
    constexpr int kHelp = 256;  // beyond every option character
    const option longOptions[] = {{"help", no_argument, nullptr, kHelp}, {nullptr, 0, nullptr, 0}};
    // "+": options end at the first operand, so a file named like an option
    // after a file is summed, not parsed.
    for (int c; (c = getopt_long(argc, argv, "+o:", longOptions, nullptr)) != -1;) {
        if (c == kHelp) {
            Help();
        } else if (c == 'o' && strcmp(optarg, "3") == 0) {
            form = Form::kZlib;
        } else {
            Usage();
        }
    }

    bool ok = true;
    if (optind == argc) {
        ok = SumAndPrint(nullptr, form);
    }
    for (int i = optind; i < argc; ++i) {
        ok = SumAndPrint(argv[i], form) && ok;
    }

    // A checksum that never reached the reader must not look like success.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "%s: write error: %s\n", kProgramName, strerror(errno));
        return 1;
    }
    return ok ? 0 : 1;
}
