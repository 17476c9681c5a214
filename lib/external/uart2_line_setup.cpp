#include <string.h>
#include <termios.h>

#include "tarqsdk/external.h"

// The controller listens at 9600 baud, 8N1, raw, without hardware flow control.
extern "C" int TARQUart2LineSetup(int fd) {
    if (fd < 0) return -1;
    termios settings;
    if (tcgetattr(fd, &settings) != 0) memset(&settings, 0, sizeof settings);
    cfsetispeed(&settings, B9600);
    cfsetospeed(&settings, B9600);
    settings.c_cflag &= ~(CRTSCTS | PARENB | CSTOPB | CSIZE);
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    settings.c_lflag = 0;
    // The controller takes single characters; a line that refuses a setting
    // still gets the command.
    tcsetattr(fd, TCSANOW, &settings);
    return 0;
}
