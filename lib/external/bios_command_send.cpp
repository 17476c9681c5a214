#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "internal/guard.h"
#include "proc/proc_retry.h"
#include "tarqsdk/conf.h"
#include "tarqsdk/external.h"

namespace {

using namespace std::string_view_literals;

// What the controller's serial side understands of each command: its code is
// matched whole, and some commands need the controller to settle first.
struct SerialCommand {
    int code;
    std::string_view bytes;
    useconds_t pause;
};

constexpr SerialCommand kSerialCommands[] = {
    {0x4002, "4"sv, 0},         {0x4003, "5"sv, 0},         {0x5100, "B"sv, 0},   {0x5101, "@"sv, 0},
    {0x5102, "A"sv, 0},         {0x5200, "8"sv, 0},         {0x5201, ":"sv, 0},   {0x5202, ";"sv, 0},
    {0x5203, "7"sv, 0},         {0x5204, "9"sv, 0},         {0x5205, "LA1"sv, 0}, {0x5206, "LA2"sv, 0},
    {0x5207, "LA3"sv, 0},       {0x5301, "3"sv, 1200000},   {0x5302, "2"sv, 600000},
    {0x5400, "1"sv, 0},         {0x5500, "q"sv, 0},         {0x5600, "p"sv, 0},   {0x5700, "s"sv, 0},
    {0x5701, "r"sv, 0},         {0x5800, "u"sv, 0},         {0x5801, "t"sv, 0},
};

SerialCommand SerialCommandFor(int code) {
    for (const auto &command : kSerialCommands) {
        if (command.code == code) return command;
    }
    // Codes the table does not know go by their command group alone.
    switch ((code >> 8) & 0xff) {
        case 0x08:
        case 0x10: return {code, "8"sv, 0};
        case 0x09:
        case 0x11: return {code, ";"sv, 0};
        default: return {code, "\0"sv, 0};
    }
}

int SendByDevice(int code, int len, const char *data) {
    BIOS_COMMAND command;
    // Zero-filled: no stack contents reach the controller past the text.
    memset(&command, 0, sizeof command);
    command.code = code;
    command.len = len;
    if (data != nullptr) {
        strncpy(command.data, data, std::min<size_t>(size_t(len), sizeof command.data - 1));
    }
    tarq::UniqueFd fd(TARQBiosOpen());
    if (!fd) return -1;
    int result = ioctl(fd.get(), BIOS_REQ_COMMAND, &command);
    // The caller sees why the request failed, not what closing did.
    int saved = errno;
    fd.reset();
    errno = saved;
    return result;
}

int SendBySerialLine(int code) {
    const SerialCommand command = SerialCommandFor(code);
    if (command.pause != 0) usleep(command.pause);
    tarq::UniqueFd fd(open(TARQ_UART2_DEVICE_PATH, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        int error = errno;
        syslog(LOG_ERR, "open uart2 error, error=(%d)%s", error, strerror(error));
        return -1;
    }
    if (TARQUart2LineSetup(fd.get()) < 0) return -1;
    // Retried as VORNProcWrite retries, but keeping the write's own error
    // number: the retry hands errno back as it found it.
    int writeError = 0;
    ssize_t written = tarq::proc::RetryInterrupted(
        [&] {
            ssize_t n = write(fd.get(), command.bytes.data(), command.bytes.size());
            writeError = errno;
            return n;
        },
        ssize_t{-1});
    if (written <= 0) {
        syslog(LOG_ERR, "write to uart2 error, error=(%d)%s", writeError, strerror(writeError));
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" int TARQBiosCommandSend(int code, int len, const char *data) {
    if (len != 0 && data == nullptr) return -1;
    const bool serial = TARQConfSupportUart2() != 0;
    if (len < 0) return 0;
    return serial ? SendBySerialLine(code) : SendByDevice(code, len, data);
}
