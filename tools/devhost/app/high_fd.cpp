/*
 * Each opener lets the kernel hand out its lowest free number, and MoveAboveLowRange then
 * duplicates that descriptor upward and closes the first; errno is carried across the closes so
 * that a caller still reads the cause of a failure.
 */
#include "app/high_fd.h"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int MoveAboveLowRange(int fd)
{
    // A failed open's -1 passes through here with its errno untouched, so OpenAboveLowRange needs
    // no test of its own before the move.
    if (fd < 0 || fd >= FD_SETSIZE) return fd;
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, FD_SETSIZE);
    if (high < 0) return fd;  // EINVAL or EMFILE: the limit ends at or near FD_SETSIZE
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return high;
}

int OpenAboveLowRange(const char* path, int flags, unsigned mode)
{
    return MoveAboveLowRange(::open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode)));
}

std::FILE* FopenAboveLowRange(const char* path, const char* mode)
{
    int flags = 0;
    const bool plus = std::strchr(mode, '+') != nullptr;
    switch (mode[0]) {
        case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
        case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
        case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
        default: errno = EINVAL; return nullptr;
    }
    const int fd = OpenAboveLowRange(path, flags);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, mode);
    if (f == nullptr) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return f;
}
