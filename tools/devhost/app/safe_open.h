// Opening the files devhost is given without letting them hold it up. A path may name a FIFO, a
// socket or a device where a file was meant: open() of a FIFO waits for its other end, and a
// read of one waits for ever, before any signal handling can help. So every file is opened with
// O_NONBLOCK, its kind checked on the descriptor that was opened (not on the path, which may
// change in between), and only then used; what is refused says the path and why.
#pragma once

#include <string>

// A descriptor that closes itself.
class OpenedFile {
public:
    OpenedFile() = default;
    explicit OpenedFile(int fd) : fd_(fd) {}
    ~OpenedFile();
    OpenedFile(OpenedFile&& other) noexcept : fd_(other.Release()) {}
    OpenedFile& operator=(OpenedFile&& other) noexcept;
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;

    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int Release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// What a caller means to open.
enum class StreamsAllowed {
    No,   // a regular file only
    Yes,  // also a FIFO that has a reader, or a character device (/dev/null, a terminal)
};

enum class WriteMode { Truncate, Append };

struct OpenResult {
    OpenedFile file;
    std::string refusal;  // empty when opened: "not a regular file but a FIFO", ...
    bool stream = false;  // a FIFO or a device: its descriptor stays non-blocking
};

// A regular file for reading, its descriptor blocking again once its kind is known.
OpenResult OpenForReading(const std::string& path);

// For writing, created when missing (mode 0644 before the umask). A regular file's descriptor is
// made blocking again; a stream's stays non-blocking, so that its writer can wait with a deadline.
OpenResult OpenForWriting(const std::string& path, WriteMode mode, StreamsAllowed streams);

// For a file another library opens by its path (SQLite): empty when the path names a regular
// file or nothing yet, else why it is refused. Checked without opening it, so it never waits;
// the library's own open follows.
std::string RefusalOfFilePath(const std::string& path);

// The whole of a regular file (text files: configuration, credentials); throws
// std::runtime_error with "PATH: reason" when it is refused or cannot be read.
std::string ReadWholeFile(const std::string& path);
// The same for a file opened already (its kind and permissions checked by the caller).
std::string ReadWholeFile(OpenedFile file, const std::string& path);
