/*
 * Opens paths without waiting on them and decides from the opened descriptor whether they may be
 * used. Both open functions work the same way: open with O_NONBLOCK, fstat the descriptor, and
 * move it into the result only once the checks have passed. On an early return the local
 * OpenedFile closes the descriptor, and the result carries only the refusal. ReadWholeFile, given
 * a path, builds on OpenForReading and turns that refusal into an exception.
 */
#include "app/safe_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

const char* KindOf(mode_t mode)
{
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a file of a known kind";
}

std::string NotRegular(mode_t mode)
{
    return std::string("not a regular file but ") + KindOf(mode);
}

bool MakeBlocking(int fd)
{
    // Clears only O_NONBLOCK and writes the other status flags back, so a descriptor opened for
    // appending keeps O_APPEND.
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// What an open that failed means, in words: ENXIO is what a FIFO without a reader (or a socket)
// gives a non-blocking open for writing.
std::string OpenFailure(const std::string& path, int err)
{
    struct stat st {};
    // err was passed by value, so this stat may change errno without losing the cause of the
    // failed open.
    if (err == ENXIO && stat(path.c_str(), &st) == 0) {
        if (S_ISFIFO(st.st_mode)) return "a FIFO that nobody reads";
        if (S_ISSOCK(st.st_mode)) return NotRegular(st.st_mode);
    }
    return std::strerror(err);
}

}  // namespace

OpenedFile::~OpenedFile()
{
    if (fd_ >= 0) ::close(fd_);
}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept
{
    // Without this test a self-assignment would close the descriptor and then keep its dead
    // number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.Release();
    }
    return *this;
}

OpenResult OpenForReading(const std::string& path)
{
    OpenResult r;
    OpenedFile f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!f) {
        r.refusal = OpenFailure(path, errno);
        return r;
    }
    struct stat st {};
    if (fstat(f.fd(), &st) != 0) {
        r.refusal = std::strerror(errno);
        return r;
    }
    if (!S_ISREG(st.st_mode)) {
        r.refusal = NotRegular(st.st_mode);
        return r;
    }
    if (!MakeBlocking(f.fd())) {
        r.refusal = std::strerror(errno);
        return r;
    }
    r.file = std::move(f);
    return r;
}

OpenResult OpenForWriting(const std::string& path, WriteMode mode, StreamsAllowed streams)
{
    OpenResult r;
    // No O_TRUNC here: it is applied below, once the descriptor is known to be a regular file.
    const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                      (mode == WriteMode::Append ? O_APPEND : 0);
    OpenedFile f(::open(path.c_str(), flags, 0644));
    if (!f) {
        r.refusal = OpenFailure(path, errno);
        return r;
    }
    struct stat st {};
    if (fstat(f.fd(), &st) != 0) {
        r.refusal = std::strerror(errno);
        return r;
    }
    if (S_ISREG(st.st_mode)) {
        // An append skips ftruncate. The || stops at the first call that fails, so errno below
        // belongs to that call.
        if ((mode == WriteMode::Truncate && ftruncate(f.fd(), 0) != 0) || !MakeBlocking(f.fd())) {
            r.refusal = std::strerror(errno);
            return r;
        }
    } else if (streams == StreamsAllowed::Yes && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        r.stream = true;
    } else {
        r.refusal = NotRegular(st.st_mode);
        return r;
    }
    r.file = std::move(f);
    return r;
}

std::string RefusalOfFilePath(const std::string& path)
{
    struct stat st {};
    // Errors other than ENOENT, such as EACCES on a directory of the path, refuse it in strerror's
    // words.
    if (stat(path.c_str(), &st) != 0) return errno == ENOENT ? "" : std::strerror(errno);
    return S_ISREG(st.st_mode) ? "" : NotRegular(st.st_mode);
}

std::string ReadWholeFile(const std::string& path)
{
    OpenResult r = OpenForReading(path);
    if (!r.file) throw std::runtime_error(path + ": " + r.refusal);
    return ReadWholeFile(std::move(r.file), path);
}

std::string ReadWholeFile(OpenedFile file, const std::string& path)
{
    std::string text;
    char buffer[8192];
    // An interrupted read (EINTR) matches none of the branches and goes round again, keeping the
    // text gathered so far.
    for (;;) {
        const ssize_t n = ::read(file.fd(), buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return text;
        } else if (errno != EINTR) {
            throw std::runtime_error(path + ": " + std::strerror(errno));
        }
    }
}
