// Mode 1: the definition-file search, the INI reading and the definition summary.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "settings.h"
#include "settings_test_support.h"

namespace {

using Lines = std::vector<std::string>;

}  // namespace

// Neighbouring candidates meet in the first seven rows, which together fix the order of all eight:
// the main directory before varevi, then the id before the type, then yaml before ini. For id 7
// with only ini/varevi/7.yaml and ini/mirelo214k_2.ini present, the fourth candidate beats the
// fifth.
TEST(DefinitionFileSearch, FirstExistingCandidateInOrder)
{
    struct Case {
        const char* what;
        uint32_t data_id;
        std::vector<std::string> present;  // relative to the working directory; "/" ends a dir
        const char* chosen;
    };
    // The id is spelled as an unsigned number; read as signed 32-bit, 4294967295 would become -1
    // and miss its file. In the last row a directory named 7.yaml hides the perfectly usable
    // 7.ini, because the search asks only whether the path exists.
    const Case cases[] = {
        {"yaml before ini", 7, {"ini/7.ini", "ini/7.yaml"}, "./ini/7.yaml"},
        {"id before type", 7, {"ini/mirelo214k_2.yaml", "ini/7.ini"}, "./ini/7.ini"},
        {"type yaml before type ini", 7, {"ini/mirelo214k_2.ini", "ini/mirelo214k_2.yaml"},
         "./ini/mirelo214k_2.yaml"},
        {"main directory before varevi", 7, {"ini/varevi/7.yaml", "ini/mirelo214k_2.ini"},
         "./ini/mirelo214k_2.ini"},
        {"varevi id yaml", 7, {"ini/varevi/7.yaml", "ini/varevi/7.ini"}, "./ini/varevi/7.yaml"},
        {"varevi id before type", 7, {"ini/varevi/mirelo214k_2.yaml", "ini/varevi/7.ini"},
         "./ini/varevi/7.ini"},
        {"varevi type yaml", 7, {"ini/varevi/mirelo214k_2.ini", "ini/varevi/mirelo214k_2.yaml"},
         "./ini/varevi/mirelo214k_2.yaml"},
        {"last candidate", 7, {"ini/varevi/mirelo214k_2.ini"}, "./ini/varevi/mirelo214k_2.ini"},
        {"another id's file is not a candidate", 7, {"ini/8.ini", "ini/varevi/70.ini"}, ""},
        {"nothing present", 7, {}, ""},
        {"data id 0", 0, {"ini/mirelo214k_2.ini", "ini/0.yaml"}, "./ini/0.yaml"},
        {"largest data id in unsigned decimal", 4294967295u, {"ini/4294967295.ini"},
         "./ini/4294967295.ini"},
        {"existence only: a directory counts", 7, {"ini/7.yaml/", "ini/7.ini"}, "./ini/7.yaml"},
    };
    for (const Case& c : cases) {
        // The candidates are relative paths, so the scratch directory has to be the working
        // directory while the row runs. A new one per row keeps files of earlier rows from winning
        // the search.
        ScratchDir dir;
        for (const std::string& p : c.present) {
            // A trailing slash asks for a directory. back() needs a non-empty string, so an empty
            // entry must not be put in the table.
            if (p.back() == '/')
                std::filesystem::create_directories(dir.Path() / p);
            else
                dir.Write(p, "[AI]\n");
        }
        EXPECT_EQ(FindDefinitionFile(c.data_id, "mirelo214k_2"), c.chosen) << c.what;
    }
}

TEST(DefinitionFileSearch, AnUnreadableFileIsStillChosenAndFailsToOpen)
{
    ScratchDir dir;
    dir.Write("ini/7.ini", kExampleFile);
    // Mode 0 takes away the right to read the file but not its existence. The search therefore
    // still stops here instead of moving on to a later candidate, and the trouble shows up when
    // the file is opened.
    ASSERT_EQ(chmod("ini/7.ini", 0), 0);
    EXPECT_EQ(FindDefinitionFile(7, "mirelo214k_2"), "./ini/7.ini");
    // Root may open it regardless; the read is then simply successful.
    if (geteuid() != 0) {
        AiSignalMap ai;
        AlarmSignalMap alarm;
        EXPECT_THROW(ReadDefinitionFile("./ini/7.ini", ai, alarm),
                     boost::property_tree::ini_parser_error);
    }
}

TEST(DefinitionFileSearch, CandidatePathsSpellIdAndType)
{
    const std::vector<std::string> expected = {
        "./ini/42.yaml",        "./ini/42.ini",        "./ini/dev.yaml",
        "./ini/dev.ini",        "./ini/varevi/42.yaml", "./ini/varevi/42.ini",
        "./ini/varevi/dev.yaml", "./ini/varevi/dev.ini"};
    // The whole list is compared, so a candidate added, dropped or moved fails here even when the
    // search rows above still pass.
    EXPECT_EQ(DefinitionFileCandidates(42, "dev"), expected);
}

TEST(DefinitionFileReading, ExampleFileYieldsItsEntries)
{
    ScratchDir dir;
    dir.Write("ini/7.ini", kExampleFile);
    AiSignalMap ai;
    AlarmSignalMap alarm;
    ReadDefinitionFile("./ini/7.ini", ai, alarm);
    // An AI entry keeps both id and name, an alarm entry only the text before its first comma.
    const AiSignalMap expected_ai = {{"signal_a", {"010101001", "Voltage phase A"}},
                                     {"signal_b", {"010102001", "Voltage phase B"}}};
    const AlarmSignalMap expected_alarm = {{"alarm_a", "010601001"}};
    EXPECT_EQ(ai, expected_ai);
    EXPECT_EQ(alarm, expected_alarm);
}

TEST(DefinitionFileReading, ValuesSplitAtTheFirstComma)
{
    struct Case {
        const char* line;  // under [AI], key "k"
        bool stored;
        const char* id;
        const char* name;
    };
    // The nine-character minimum applies to the part before the comma, not to the whole value:
    // "12345678,eight" is long enough in total but its id has 8 characters, so it is skipped,
    // while "123456789," passes with an empty name. White space at the ends of a value is trimmed
    // before the split, but blanks next to the comma stay, which is why the third row's id has 10
    // characters.
    const Case cases[] = {
        {"k=010101001,b,c", true, "010101001", "b,c"},
        {"k=010101001", true, "010101001", "010101001"},
        {"k = 010101001 , Name with  blanks ", true, "010101001 ", " Name with  blanks"},
        {"k=123456789,", true, "123456789", ""},
        {"k=,x", false, "", ""},
        {"k=a,b,c", false, "", ""},
        {"k=abc", false, "", ""},
        {"k=12345678,eight", false, "", ""},
        {"k=", false, "", ""},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        // "keep" follows the tested line to show that a skipped entry does not end the reading.
        // The ALARM section has to be there, as the read throws without one; its values show that
        // alarm ids have no minimum length and may even be empty.
        dir.Write("d.ini", std::string("[AI]\n") + c.line + "\nkeep=010101009,kept\n" +
                               "[ALARM]\nx=x,y\ny=whole\nz=,lead\n");
        AiSignalMap ai;
        AlarmSignalMap alarm;
        CoutCapture out;
        ReadDefinitionFile("d.ini", ai, alarm);
        EXPECT_EQ(ai.at("keep"), std::make_pair(std::string("010101009"), std::string("kept")));
        if (c.stored) {
            // Ends the test when the entry is missing, since at() below would throw.
            ASSERT_EQ(ai.count("k"), 1u) << c.line;
            EXPECT_EQ(ai.at("k").first, c.id) << c.line;
            EXPECT_EQ(ai.at("k").second, c.name) << c.line;
            EXPECT_EQ(out.Lines(), Lines{}) << c.line;
        } else {
            EXPECT_EQ(ai.count("k"), 0u) << c.line;
            // A skipped entry leaves exactly one line, naming its key; a stored entry logs nothing
            // during the read.
            EXPECT_EQ(out.Lines(), Lines{"skip AI k: signal id shorter than 9 characters"})
                << c.line;
            EXPECT_TRUE(out.EveryLineFlushed());
        }
        const AlarmSignalMap expected_alarm = {{"x", "x"}, {"y", "whole"}, {"z", ""}};
        EXPECT_EQ(alarm, expected_alarm) << c.line;
    }
}

TEST(DefinitionFileReading, AcceptedLayouts)
{
    struct Case {
        const char* what;
        const char* content;
        AiSignalMap ai;
        AlarmSignalMap alarm;
    };
    // The INI parser puts keys that come before any section directly under the root, next to the
    // sections themselves. "AI=x" thus creates a node called AI that has a value but no entries:
    // looking up the section succeeds and the loop over it finds nothing. The "\r" of Windows line
    // ends is trimmed as white space.
    const Case cases[] = {
        {"comments, blanks and surrounding white space",
         "; comment\n# comment\n\n  [ AI ]  \n  s = 010101001,n  \n\t[ALARM]\r\na=b\r\n",
         {{"s", {"010101001", "n"}}},
         {{"a", "b"}}},
        {"other sections and keys before the first section are ignored",
         "top=1\n[OTHER]\ns=999999999,other\n[AI]\ns=010101001,n\n[ALARM]\na=b\n[MORE]\nq=r\n",
         {{"s", {"010101001", "n"}}},
         {{"a", "b"}}},
        {"a key may repeat across the two sections",
         "[AI]\nk=010101001,n\n[ALARM]\nk=010601001,door\n",
         {{"k", {"010101001", "n"}}},
         {{"k", "010601001"}}},
        {"ALARM before AI", "[ALARM]\na=b\n[AI]\ns=010101001,n\n", {{"s", {"010101001", "n"}}},
         {{"a", "b"}}},
        {"keys are case-sensitive", "[AI]\nS=010101001,upper\ns=010101002,lower\n[ALARM]\na=b\n",
         {{"S", {"010101001", "upper"}}, {"s", {"010101002", "lower"}}},
         {{"a", "b"}}},
        {"an AI key line before the sections stands for an empty AI", "AI=x\n[ALARM]\na=b\n",
         {},
         {{"a", "b"}}},
        {"an ALARM key line before the sections stands for an empty ALARM",
         "ALARM=x\n[AI]\ns=010101001,n\n", {{"s", {"010101001", "n"}}}, {}},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        dir.Write("d.ini", c.content);
        AiSignalMap ai;
        AlarmSignalMap alarm;
        ReadDefinitionFile("d.ini", ai, alarm);
        EXPECT_EQ(ai, c.ai) << c.what;
        EXPECT_EQ(alarm, c.alarm) << c.what;
    }
}

TEST(DefinitionFileReading, RejectedFilesRaiseTheReadersError)
{
    // An empty parser_message selects the missing-section error, and bad_path_text then holds its
    // text. Otherwise the parser's error is expected, with its line counted from 1, or 0 when the
    // file could not be opened.
    struct Case {
        const char* what;
        const char* content;  // nullptr: no file at all
        const char* parser_message;  // ini_parser_error message, or "" for ptree_bad_path
        unsigned long line;
        const char* bad_path_text;  // what() of ptree_bad_path
        bool ai_stored;
    };
    // The file is parsed as a whole before any entry is stored, so a syntax error leaves the maps
    // alone even when it comes after a good [AI] section. A missing ALARM is noticed only after
    // the AI entries went in, which makes that row the one with ai_stored set. The parser drops a
    // section without entries, hence "No such node (AI)" for a file that does contain [AI].
    const Case cases[] = {
        {"section ai is not AI", "[ai]\ns=010101001,n\n[ALARM]\na=b\n", "", 0, "No such node (AI)",
         false},
        {"no AI at all", "[ALARM]\na=b\n", "", 0, "No such node (AI)", false},
        {"an AI section without entries counts as absent", "[AI]\n; nothing\n[ALARM]\na=b\n", "",
         0, "No such node (AI)", false},
        {"missing ALARM after a valid AI", "[AI]\ns=010101001,n\n", "", 0,
         "No such node (ALARM)", true},
        {"repeated key", "[AI]\ns=010101001,n\ns=010101002,m\n[ALARM]\na=b\n",
         "duplicate key name", 3, "", false},
        {"line without =", "[AI]\ns=010101001,n\njust text\n[ALARM]\na=b\n",
         "'=' character not found in line", 3, "", false},
        {"nothing before =", "[AI]\n  =010101001,n\n", "key expected", 2, "", false},
        {"unmatched [", "[AI]\ns=010101001,n\n[ALARM\na=b\n", "unmatched '['", 3, "", false},
        {"repeated section", "[AI]\ns=010101001,n\n[ALARM]\na=b\n[AI]\nt=010101002,m\n",
         "duplicate section name", 5, "", false},
        {"AI key line before a later AI section", "AI=x\n[AI]\ns=010101001,n\n[ALARM]\na=b\n",
         "duplicate section name", 2, "", false},
        {"no file", nullptr, "cannot open file", 0, "", false},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        if (c.content) dir.Write("d.ini", c.content);
        // Entries from before stay whatever happens.
        AiSignalMap ai = {{"earlier", {"010101000", "earlier"}}};
        AlarmSignalMap alarm = {{"earlier", "x"}};
        // The two errors carry different details, so each gets its own try block. An exception of
        // another type passes the handler and fails the test through the framework.
        if (*c.parser_message) {
            try {
                ReadDefinitionFile("d.ini", ai, alarm);
                ADD_FAILURE() << c.what << ": accepted";
            } catch (const boost::property_tree::ini_parser_error& e) {
                EXPECT_EQ(e.message(), c.parser_message) << c.what;
                EXPECT_EQ(e.filename(), "d.ini") << c.what;
                EXPECT_EQ(e.line(), c.line) << c.what;
            }
        } else {
            try {
                ReadDefinitionFile("d.ini", ai, alarm);
                ADD_FAILURE() << c.what << ": accepted";
            } catch (const boost::property_tree::ptree_bad_path& e) {
                // This error knows neither file nor line; its text is all there is to compare.
                EXPECT_STREQ(e.what(), c.bad_path_text) << c.what;
            }
        }
        AiSignalMap expected_ai = {{"earlier", {"010101000", "earlier"}}};
        if (c.ai_stored) expected_ai["s"] = {"010101001", "n"};
        EXPECT_EQ(ai, expected_ai) << c.what;
        // ALARM is read last and no row gets that far, so the alarm map is unchanged in every
        // case.
        EXPECT_EQ(alarm, (AlarmSignalMap{{"earlier", "x"}})) << c.what;
    }
}

// Unblocks a reader stuck opening the FIFO at `path`, should one be, after a grace: a writer's
// open releases it (it then reads an empty file). Keeps a test of a reader that waits on a FIFO
// from hanging. Rescued() tells whether it had to.
class FifoRescuer {
public:
    // The watcher starts at once, so create the object before the call that may block.
    explicit FifoRescuer(std::string path)
        : path_(std::move(path)), thread_([this] { Watch(); }) {}
    // done_ is set under the mutex so that the watcher cannot miss it between testing the flag and
    // going to sleep. The join keeps the members alive until Watch() has returned.
    ~FifoRescuer()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // Readable while the watcher still runs, without the mutex, because the flag is atomic.
    bool Rescued() const { return rescued_; }

private:
    void Watch()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The usual way out: the test ends within the 10 seconds, the destructor sets done_, and
        // the FIFO is never touched.
        if (cv_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; })) return;
        // A non-blocking writer's open succeeds only while a reader has the FIFO open.
        for (int i = 0; i < 1000 && !done_; ++i) {
            // With no reader present the open fails at once instead of blocking the watcher too,
            // and the next round tries again.
            const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                // Set before the close, because a blocked reader sees the end of the file only
                // once this writer has closed. By the time the reader returns, Rescued() already
                // answers true.
                rescued_ = true;
                close(fd);
            }
            // Waiting releases the mutex, which lets the destructor set done_ and cut the pause
            // short. 1000 rounds of 10 ms give about 10 seconds of attempts; they go on after a
            // success, so a second open of the FIFO is released as well.
            cv_.wait_for(lock, std::chrono::milliseconds(10), [this] { return done_; });
        }
    }

    std::string path_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<bool> rescued_{false};
    // Declared last on purpose: members are initialised in declaration order, and the thread uses
    // the mutex, the condition variable and both flags as soon as it starts.
    std::thread thread_;
};

// Binds a Unix socket at `path` for its lifetime.
class BoundSocket {
public:
    // Does not throw on failure; callers have to ask bound() before relying on the socket.
    explicit BoundSocket(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM, 0))
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // sun_path must also hold the terminating null, so a path exactly as long as the array is
        // already too long.
        if (fd_ < 0 || path.size() >= sizeof addr.sun_path) return;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        bound_ = bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    }
    // Closing does not remove the name that bind() created; the socket file stays in its
    // directory.
    ~BoundSocket()
    {
        if (fd_ >= 0) close(fd_);
    }
    // A copy would close the same descriptor a second time.
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;
    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

TEST(DefinitionFileReading, WhatIsNotARegularFileIsRefusedOnlyWhereTheReaderCouldWait)
{
    // A FIFO would hold the open (and the settings step) until a writer came; a socket cannot
    // be opened. Anything else is the reader's to judge, with the reader's own words.
    enum class Kind { kFifo, kSocket, kDirectory, kLinkToDevNull };
    const struct {
        const char* what;
        Kind kind;
        const char* parser_message;  // ini_parser_error message, or "" for ptree_bad_path
        unsigned long line;
        const char* bad_path_text;  // what() of ptree_bad_path
    } cases[] = {
        {"a FIFO", Kind::kFifo, "cannot open file", 0, ""},
        {"a socket", Kind::kSocket, "cannot open file", 0, ""},
        {"a directory", Kind::kDirectory, "read error", 1, ""},
        {"a link to /dev/null", Kind::kLinkToDevNull, "", 0, "No such node (AI)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::filesystem::create_directories(dir.Path() / "ini");
        // Declared outside the switch so that the socket stays bound until the end of the row; the
        // other kinds leave it empty.
        std::optional<BoundSocket> bound;
        switch (c.kind) {
        case Kind::kFifo:
            ASSERT_EQ(mkfifo("ini/1001.ini", 0600), 0);
            break;
        case Kind::kSocket:
            bound.emplace("ini/1001.ini");
            ASSERT_TRUE(bound->bound());
            break;
        case Kind::kDirectory:
            std::filesystem::create_directories(dir.Path() / "ini/1001.ini");
            break;
        case Kind::kLinkToDevNull:
            std::filesystem::create_symlink("/dev/null", dir.Path() / "ini/1001.ini");
            break;
        }
        AiSignalMap ai = {{"earlier", {"010101000", "earlier"}}};
        AlarmSignalMap alarm;
        CoutCapture out;
        // Has to exist before the load, because a reader waiting on the FIFO would block this very
        // thread.
        FifoRescuer rescuer("ini/1001.ini");
        try {
            LoadDefinitionFile(1001, "mirelo214k_2", ai, alarm);
            ADD_FAILURE() << "accepted";
        } catch (const boost::property_tree::ini_parser_error& e) {
            EXPECT_EQ(e.message(), c.parser_message);
            EXPECT_EQ(e.filename(), "./ini/1001.ini");
            EXPECT_EQ(e.line(), c.line);
        } catch (const boost::property_tree::ptree_bad_path& e) {
            EXPECT_STREQ(e.what(), c.bad_path_text);
        }
        EXPECT_FALSE(rescuer.Rescued()) << "the reader waited on the FIFO";
        EXPECT_EQ(ai, (AiSignalMap{{"earlier", {"010101000", "earlier"}}}));
        // The chosen name is logged before the file is opened, so it appears even for a refused
        // file. The summary line "AI 1001" must not follow a failed read.
        EXPECT_EQ(out.Lines(), (Lines{"parse ini/yaml filename:./ini/1001.ini"}));
    }
}

TEST(DefinitionFileReading, ASymbolicLinkToARegularFileIsRead)
{
    ScratchDir dir;
    dir.Write("defs/real.ini", kExampleFile);
    std::filesystem::create_directories(dir.Path() / "ini");
    // A relative link target is resolved from the directory of the link, so from ini/ this leads
    // to defs/real.ini.
    std::filesystem::create_symlink("../defs/real.ini", dir.Path() / "ini/1001.ini");
    AiSignalMap ai;
    AlarmSignalMap alarm;
    CoutCapture out;
    LoadDefinitionFile(1001, "mirelo214k_2", ai, alarm);
    EXPECT_EQ(ai.size(), 2u);
    EXPECT_EQ(alarm, (AlarmSignalMap{{"alarm_a", "010601001"}}));
}

TEST(DefinitionFileLoading, LogLinesOfTheSearchAndTheSummary)
{
    struct Case {
        const char* what;
        const char* file;  // nullptr: none
        const char* content;
        Lines lines;
        AiSignalMap ai;
    };
    // A missing file is no error: the load logs the search result and an empty file name, then
    // returns without a summary. A yaml file gets its summary but is not read, which the third row
    // shows by giving it the same valid INI content as the second and still expecting an empty
    // map.
    const Case cases[] = {
        {"no file", nullptr, "",
         {"data_id:7 model:mirelo214k_2 b ini not found", "parse ini/yaml filename:"},
         {}},
        {"ini file", "ini/7.ini", kExampleFile,
         {"parse ini/yaml filename:./ini/7.ini", "AI 7",
          "first:signal_a second:010101001 name:Voltage phase A",
          "first:signal_b second:010102001 name:Voltage phase B"},
         {{"signal_a", {"010101001", "Voltage phase A"}},
          {"signal_b", {"010102001", "Voltage phase B"}}}},
        {"yaml file: named and summarised, nothing read", "ini/varevi/mirelo214k_2.yaml",
         kExampleFile, {"parse ini/yaml filename:./ini/varevi/mirelo214k_2.yaml", "AI 7"}, {}},
        {"skipped entry logged before the summary", "ini/mirelo214k_2.ini",
         "[AI]\nshort=1234,n\nok=123456789,m\n[ALARM]\na=b\n",
         {"parse ini/yaml filename:./ini/mirelo214k_2.ini",
          "skip AI short: signal id shorter than 9 characters", "AI 7",
          "first:ok second:123456789 name:m"},
         {{"ok", {"123456789", "m"}}}},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        if (c.file) dir.Write(c.file, c.content);
        AiSignalMap ai;
        AlarmSignalMap alarm;
        CoutCapture out;
        LoadDefinitionFile(7, "mirelo214k_2", ai, alarm);
        EXPECT_EQ(out.Lines(), c.lines) << c.what;
        EXPECT_TRUE(out.EveryLineFlushed()) << c.what;
        EXPECT_EQ(ai, c.ai) << c.what;
    }
}

TEST(DefinitionFileLoading, SecondLoadAddsToTheFirstAndTheSummaryListsBoth)
{
    ScratchDir dir;
    dir.Write("ini/7.ini", kExampleFile);
    AiSignalMap ai;
    AlarmSignalMap alarm;
    {
        // The inner block ends the first capture, so the second one below holds only the lines of
        // the second load.
        CoutCapture out;
        LoadDefinitionFile(7, "mirelo214k_2", ai, alarm);
    }
    // One key is replaced, one is new, and signal_a is absent, to tell merging apart from starting
    // afresh.
    dir.Write("ini/7.ini",
              "[AI]\nsignal_b=020202002,Replaced\nsignal_0=030303003,Zero\n"
              "[ALARM]\nalarm_b=x\n");
    CoutCapture out;
    LoadDefinitionFile(7, "mirelo214k_2", ai, alarm);
    // The summary walks the whole map in key order, so signal_0 comes first though it was added
    // last, and signal_a is listed though the second file lacks it.
    const Lines expected = {"parse ini/yaml filename:./ini/7.ini", "AI 7",
                            "first:signal_0 second:030303003 name:Zero",
                            "first:signal_a second:010101001 name:Voltage phase A",
                            "first:signal_b second:020202002 name:Replaced"};
    EXPECT_EQ(out.Lines(), expected);
    EXPECT_EQ(alarm, (AlarmSignalMap{{"alarm_a", "010601001"}, {"alarm_b", "x"}}));
}

TEST(DefinitionFileLoading, SummaryShowsEarlierEntriesWhenTheYamlFileWins)
{
    ScratchDir dir;
    AiSignalMap ai = {{"kept", {"010101001", "from before"}}};
    AlarmSignalMap alarm;
    // This content is not valid INI; reading it would throw for want of a '=' character, so a
    // quiet load proves that the file was left unread.
    dir.Write("ini/0.yaml", "anything");
    CoutCapture out;
    LoadDefinitionFile(0, "mirelo214k_2", ai, alarm);
    EXPECT_EQ(out.Lines(), (Lines{"parse ini/yaml filename:./ini/0.yaml", "AI 0",
                                  "first:kept second:010101001 name:from before"}));
}
