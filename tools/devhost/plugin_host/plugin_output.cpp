#include "plugin_host/plugin_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "app/high_fd.h"

namespace {

[[noreturn]] void Raise(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

PluginOutputCapture::PluginOutputCapture()
{
    std::fflush(stdout);
    real_stdout_ = MoveAboveLowRange(::fcntl(1, F_DUPFD_CLOEXEC, 3));
    if (real_stdout_ < 0) Raise("cannot keep standard output");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ::close(real_stdout_);
        Raise("cannot make a pipe for the plug-in's output");
    }
    if (::dup2(fds[1], 1) < 0) {
        const int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        ::close(real_stdout_);
        errno = err;
        Raise("cannot take standard output over");
    }
    ::close(fds[1]);
    read_fd_ = MoveAboveLowRange(fds[0]);
}

PluginOutputCapture::~PluginOutputCapture()
{
    Stop();
    if (read_fd_ >= 0) ::close(read_fd_);
    if (real_stdout_ >= 0) ::close(real_stdout_);
}

std::FILE* PluginOutputCapture::OpenRealStdout()
{
    const int fd = MoveAboveLowRange(::fcntl(real_stdout_, F_DUPFD_CLOEXEC, 3));
    if (fd < 0) Raise("cannot open standard output for the events");
    std::FILE* f = ::fdopen(fd, "w");
    if (f == nullptr) {
        ::close(fd);
        Raise("cannot open standard output for the events");
    }
    return f;
}

void PluginOutputCapture::Start(std::function<void(const std::string& line)> sink)
{
    sink_ = std::move(sink);
    reader_ = std::thread([this] { Read(); });
}

void PluginOutputCapture::Stop()
{
    if (restored_) return;
    restored_ = true;
    // Whatever stdio still holds goes into the pipe first; then the pipe's last writer is
    // gone and the reader sees its end.
    std::fflush(stdout);
    ::dup2(real_stdout_, 1);
    if (reader_.joinable()) reader_.join();
}

void PluginOutputCapture::Drain()
{
    if (restored_ || !reader_.joinable()) return;
    // Whatever the plug-in wrote through stdio is in the pipe once flushed.
    std::fflush(stdout);
    const auto deadline = std::chrono::steady_clock::now() + kDrainWait;
    for (;;) {
        // Bytes still in the pipe, or taken out but not yet handed on: wait. The reader marks
        // itself busy before it reads, so no byte is in neither place.
        int pending = 0;
        if (::ioctl(read_fd_, FIONREAD, &pending) != 0) return;
        if (pending == 0 && !busy_) return;
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

void PluginOutputCapture::Read()
{
    std::string line;
    char buf[4096];
    for (;;) {
        pollfd p{read_fd_, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        busy_ = true;
        const ssize_t n = ::read(read_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            busy_ = false;
            continue;
        }
        if (n <= 0) {
            busy_ = false;
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                sink_(line);
                line.clear();
            } else {
                line.push_back(buf[i]);
                if (line.size() == kMaxLine) {
                    sink_(line);
                    line.clear();
                }
            }
        }
        busy_ = false;
    }
    if (!line.empty()) sink_(line);
}
