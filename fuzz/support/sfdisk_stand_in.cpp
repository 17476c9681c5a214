// Stands at "/sbin/sfdisk" in the partition-line target's mount namespace and
// prints, whatever it is asked, the input the target put in its private /tmp.
#include <fcntl.h>
#include <unistd.h>

#include "private_root.h"

int main() {
    int fd = open(fuzz::kSfdiskOutput, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        if (write(STDOUT_FILENO, buf, size_t(n)) != n) return 1;
    }
    return n == 0 ? 0 : 1;
}
