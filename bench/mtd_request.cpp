// The flash requests the update makes, one command line each, so that a shell
// script can do the same work on the boot flash as the update program:
//
//   mtd_request unlock DEV
//   mtd_request erase DEV START LEN [START LEN]...
//   mtd_request resize DEV FLASHBASE SIZE
//   mtd_request fis DEV NAME FLASHBASE SIZE DATALEN
//
// Numbers may be decimal or 0x-hexadecimal. "erase" takes several ranges so
// that a partition's erase costs one process, as it costs the update program
// none: the benchmark compares I/O, not process start-ups.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "tarqsdk/mtd.h"

namespace {

int Usage() {
    fprintf(stderr,
            "usage: mtd_request unlock DEV\n"
            "       mtd_request erase DEV START LEN [START LEN]...\n"
            "       mtd_request resize DEV FLASHBASE SIZE\n"
            "       mtd_request fis DEV NAME FLASHBASE SIZE DATALEN\n");
    return 2;
}

bool Number(const char *text, uint32_t *value) {
    errno = 0;
    char *end = nullptr;
    unsigned long long n = strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || n > UINT32_MAX || text[0] == '-') {
        fprintf(stderr, "mtd_request: not a 32-bit number: %s\n", text);
        return false;
    }
    *value = uint32_t(n);
    return true;
}

int Fail(const char *what, const char *device) {
    fprintf(stderr, "mtd_request: %s %s: %s\n", what, device, strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return Usage();
    const char *command = argv[1];
    const char *device = argv[2];
    int fd = open(device, O_RDWR | O_CLOEXEC);
    if (fd < 0) return Fail("open", device);

    if (strcmp(command, "unlock") == 0 && argc == 3) {
        mtd_info_user info{};
        if (ioctl(fd, MEMGETINFO, &info) != 0) return Fail("MEMGETINFO", device);
        erase_info_user range{0, info.size};
        if (ioctl(fd, MEMUNLOCK, &range) != 0) return Fail("MEMUNLOCK", device);
    } else if (strcmp(command, "erase") == 0 && argc >= 5 && (argc - 3) % 2 == 0) {
        for (int i = 3; i < argc; i += 2) {
            erase_info_user range{};
            if (!Number(argv[i], &range.start) || !Number(argv[i + 1], &range.length)) return 2;
            if (ioctl(fd, MEMERASE, &range) != 0) return Fail("MEMERASE", device);
        }
    } else if (strcmp(command, "resize") == 0 && argc == 5) {
        MTD_PARTITION_SIZE_REQ request{};
        if (!Number(argv[3], &request.flash_base) || !Number(argv[4], &request.size)) return 2;
        if (ioctl(fd, MTD_REQ_PARTITION_SIZE, &request) != 0) return Fail("MTD_REQ_PARTITION_SIZE", device);
    } else if (strcmp(command, "fis") == 0 && argc == 7) {
        MTD_FIS_ENTRY_REQ request{};
        if (strlen(argv[3]) >= sizeof request.name) {
            fprintf(stderr, "mtd_request: name too long: %s\n", argv[3]);
            return 2;
        }
        strncpy(request.name, argv[3], sizeof request.name - 1);
        if (!Number(argv[4], &request.flash_base) || !Number(argv[5], &request.size) ||
            !Number(argv[6], &request.data_length)) {
            return 2;
        }
        if (ioctl(fd, MTD_REQ_FIS_ENTRY, &request) != 0) return Fail("MTD_REQ_FIS_ENTRY", device);
    } else {
        close(fd);
        return Usage();
    }
    close(fd);
    return 0;
}
