// Opening what devhost is given: the kind of file is judged on what was opened, never waited
// for; a regular file comes back blocking, a stream that is allowed stays non-blocking, and a
// refusal says what the path is.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "app/safe_open.h"
#include "devhost_harness.h"

using devhost_test::TempDir;

namespace {

// True when O_NONBLOCK is set among the descriptor's status flags. A failed fcntl returns -1,
// which has every bit set, so a bad descriptor would also read as non-blocking.
bool NonBlocking(int fd)
{
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// Runs one table of paths through both open functions. The setup gives the table two FIFOs, one
// with a reader and one without, since opening a FIFO for writing depends on whether anyone reads
// it.
TEST(SafeOpen, EachKindOfPathIsOpenedOrRefusedAtOnce)
{
    TempDir dir;
    devhost_test::WriteFile(dir / "file", "old text");
    ASSERT_EQ(mkfifo((dir / "unread.fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir / "read.fifo").c_str(), 0600), 0);
    // O_NONBLOCK lets this open return although no writer exists; a blocking one would wait here
    // for good. The descriptor stays open through the loop, so the rows on read.fifo find a
    // reader.
    const int reader = open((dir / "read.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string socket_path = dir / "sock";
    std::strncpy(a.sun_path, socket_path.c_str(), sizeof a.sun_path - 1);
    // Binding is what creates the socket's entry in the directory; the test needs no listen or
    // connection.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    struct Case {
        const char* name;
        std::string path;
        bool for_writing;
        StreamsAllowed streams;
        const char* refusal;  // empty: opened
        // Compared only for rows that open; in a refused row the value is never looked at.
        bool stream;
    };
    const Case cases[] = {
        {"a regular file, read", dir / "file", false, StreamsAllowed::No, "", false},
        {"a FIFO, read", dir / "unread.fifo", false, StreamsAllowed::No,
         "not a regular file but a FIFO", false},
        {"a device, read", "/dev/zero", false, StreamsAllowed::No,
         "not a regular file but a character device", false},
        {"a directory, read", dir.path(), false, StreamsAllowed::No,
         "not a regular file but a directory", false},
        {"missing, read", dir / "missing", false, StreamsAllowed::No, "No such file or directory",
         false},
        {"a regular file, written", dir / "file", true, StreamsAllowed::No, "", false},
        {"a new file, written", dir / "new", true, StreamsAllowed::No, "", false},
        {"/dev/null where streams are allowed", "/dev/null", true, StreamsAllowed::Yes, "", true},
        {"/dev/null where a file is meant", "/dev/null", true, StreamsAllowed::No,
         "not a regular file but a character device", false},
        {"a FIFO that has a reader", dir / "read.fifo", true, StreamsAllowed::Yes, "", true},
        {"a FIFO that has a reader, where a file is meant", dir / "read.fifo", true,
         StreamsAllowed::No, "not a regular file but a FIFO", false},
        {"a FIFO nobody reads", dir / "unread.fifo", true, StreamsAllowed::Yes,
         "a FIFO that nobody reads", false},
        {"a socket", socket_path, true, StreamsAllowed::Yes, "not a regular file but a socket",
         false},
    };
    // Row order matters: "file" is read first and truncated by a later row, which the check after
    // the loop relies on.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The streams column has no effect on a read row, as OpenForReading takes only the path.
        OpenResult r = c.for_writing ? OpenForWriting(c.path, WriteMode::Truncate, c.streams)
                                     : OpenForReading(c.path);
        EXPECT_EQ(r.refusal, c.refusal);
        EXPECT_EQ(static_cast<bool>(r.file), std::string(c.refusal).empty());
        if (!r.file) continue;
        EXPECT_EQ(r.stream, c.stream);
        // One column gives both expectations: a regular file (false) must be blocking, an allowed
        // stream (true) non-blocking.
        EXPECT_EQ(NonBlocking(r.file.fd()), c.stream);
        EXPECT_TRUE(fcntl(r.file.fd(), F_GETFD) & FD_CLOEXEC);
    }
    close(listener);
    close(reader);
    // A regular file written anew starts empty.
    EXPECT_EQ(devhost_test::ReadFile(dir / "file"), "");
    // A missing path gives no refusal here, although reading the same path was refused in the
    // table.
    EXPECT_EQ(RefusalOfFilePath(dir / "missing"), "");
    EXPECT_EQ(RefusalOfFilePath(dir / "file"), "");
    EXPECT_EQ(RefusalOfFilePath("/dev/null"), "not a regular file but a character device");
}

TEST(SafeOpen, AppendKeepsWhatIsThere)
{
    TempDir dir;
    devhost_test::WriteFile(dir / "file", "kept\n");
    {
        OpenResult r = OpenForWriting(dir / "file", WriteMode::Append, StreamsAllowed::No);
        ASSERT_TRUE(r.file) << r.refusal;
        ASSERT_EQ(write(r.file.fd(), "more\n", 5), 5);
    }
    // Both texts are five bytes long, so truncating, or writing from offset 0, would leave just
    // "more\n"; only a true append gives all ten.
    EXPECT_EQ(ReadWholeFile(dir / "file"), "kept\nmore\n");
}

}  // namespace
