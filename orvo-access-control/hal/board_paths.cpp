// Paths under the board root and the serial line settings every board uses.
#include "board_support.h"

#include <termios.h>

#include <cstdlib>

std::string hal_board_path(const char *path) {
    const char *root = std::getenv("ORVO_BOARD_ROOT");
    if (root == nullptr || *root == '\0')
        return path;
    std::string joined(root);
    while (!joined.empty() && joined.back() == '/')
        joined.pop_back();
    return joined + path;
}

bool hal_configure_line(int fd, unsigned speed) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0)
        return false;
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB);
    settings.c_cflag |= CS8 | CLOCAL | CREAD;
    settings.c_lflag = 0;
    cfmakeraw(&settings);
    if (cfsetispeed(&settings, speed) != 0 || cfsetospeed(&settings, speed) != 0)
        return false;
    tcflush(fd, TCIFLUSH);
    return tcsetattr(fd, TCSANOW, &settings) == 0;
}
