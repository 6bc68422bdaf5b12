// The event log as an output: Take only queues, its own thread writes; every write holds whole
// device calls' worth of lines, in order; a target that stalls makes the log drop the oldest
// and count them, never wait; a stop leaves a writer that is still stuck and counts what it left;
// a failed write is counted and the log goes on.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/resource.h>

#include <json/reader.h>

#include "devhost_harness.h"

#include "outputs/events/event_log.h"

namespace {

using Clock = std::chrono::steady_clock;

// What a target saw, shared with the test: the log's thread may outlive the log's owner when
// it is left stuck at the end.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> writes;
    int started = 0;      // writes begun
    bool open = true;     // false: a write waits until the test opens the gate
    int error = 0;        // every write fails with this, when set

    // Bounded: a condition that never comes fails the test instead of hanging it.
    bool WaitFor(const std::function<bool()>& done)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), done);
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

class RecordingTarget : public EventTarget {
public:
    explicit RecordingTarget(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
    Outcome Write(const std::string& text, const std::atomic<bool>&,
                  std::atomic<bool>& waiting) override
    {
        std::unique_lock<std::mutex> lock(seen_->mutex);
        ++seen_->started;
        seen_->changed.notify_all();
        // A closed gate is a reader that takes nothing.
        waiting = !seen_->open;
        seen_->changed.wait(lock, [&] { return seen_->open; });
        waiting = false;
        if (seen_->error != 0) return Outcome{0, seen_->error};
        seen_->writes.push_back(text);
        seen_->changed.notify_all();
        return Outcome{text.size(), 0};
    }
    std::string name() const override { return "(test)"; }

private:
    std::shared_ptr<Seen> seen_;
};

// Line `line` of call `call`: a poll event of device `call`, its call number the line's.
Happening LineOf(uint32_t call, uint64_t line)
{
    PollDone p;
    p.call = line;
    p.completed = true;
    return MakeHappening(call, p);
}

std::vector<Happening> CallOf(uint32_t call, std::size_t lines)
{
    std::vector<Happening> batch;
    for (std::size_t i = 0; i < lines; ++i) batch.push_back(LineOf(call, i));
    return batch;
}

struct LineId {
    uint32_t call;
    uint64_t line;
    bool operator==(const LineId& o) const { return call == o.call && line == o.line; }
};

std::vector<LineId> LinesOf(const std::string& text)
{
    std::vector<LineId> ids;
    std::istringstream in(text);
    std::string line;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    while (std::getline(in, line)) {
        Json::Value v;
        std::string errors;
        EXPECT_TRUE(reader->parse(line.data(), line.data() + line.size(), &v, &errors)) << line;
        ids.push_back({v["device"].asUInt(), v["call"].asUInt64()});
    }
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    return ids;
}

TEST(EventLog, EachWriteHoldsWholeCallsInTheOrderTaken)
{
    auto seen = std::make_shared<Seen>();
    // Calls of 1 to 7 lines: however the writer groups them, no call is split between writes.
    const std::size_t sizes[] = {3, 1, 7, 2, 5, 4, 6, 1, 3};
    {
        EventLog log(std::make_unique<RecordingTarget>(seen), 1000);
        for (uint32_t c = 0; c < std::size(sizes); ++c) log.Take(CallOf(c, sizes[c]));
        log.CloseBy(Clock::now() + std::chrono::seconds(30));
        const EventFigures f = log.Figures();
        EXPECT_EQ(f.dropped, 0u);
        EXPECT_EQ(f.left, 0u);
        EXPECT_EQ(f.write_failures, 0u);
    }
    std::vector<LineId> all;
    for (const std::string& w : seen->writes) {
        const std::vector<LineId> lines = LinesOf(w);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front().line, 0u) << "a write began inside a call";
        EXPECT_EQ(lines.back().line + 1, sizes[lines.back().call]) << "a write ended inside a call";
        all.insert(all.end(), lines.begin(), lines.end());
    }
    std::vector<LineId> expected;
    for (uint32_t c = 0; c < std::size(sizes); ++c)
        for (uint64_t i = 0; i < sizes[c]; ++i) expected.push_back({c, i});
    EXPECT_EQ(all, expected);
}

TEST(EventLog, AStalledTargetMakesTakeDropTheOldestAndCountThem)
{
    auto seen = std::make_shared<Seen>();
    seen->open = false;
    constexpr std::size_t kQueue = 10;
    constexpr uint32_t kCalls = 40;  // of 2 lines each
    testing::internal::CaptureStderr();
    EventLog log(std::make_unique<RecordingTarget>(seen), kQueue);
    log.Take(CallOf(0, 2));
    // The writer holds call 0 in a write that cannot finish; everything after waits in the
    // queue, and Take never waits for it.
    ASSERT_TRUE(seen->WaitFor([&] { return seen->started == 1; }));
    for (uint32_t c = 1; c < kCalls; ++c) log.Take(CallOf(c, 2));
    const std::function<uint64_t()> dropped = log.DroppedCounter();
    EXPECT_EQ(dropped(), 2 * (kCalls - 1) - kQueue);
    seen->Open();
    log.CloseBy(Clock::now() + std::chrono::seconds(30));

    const std::string said = testing::internal::GetCapturedStderr();
    const EventFigures f = log.Figures();
    EXPECT_EQ(f.dropped, dropped());
    EXPECT_EQ(f.left, 0u);
    // One line when dropping began, one when the writer had caught up.
    auto count = [&said](const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = said.find(what); at != std::string::npos; at = said.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("dropping the oldest (the queue holds 10 lines)"), 1u) << said;
    EXPECT_EQ(count("has caught up; " + std::to_string(f.dropped) + " event(s) dropped so far"),
              1u)
        << said;
    std::vector<LineId> written;
    for (const std::string& w : seen->writes) {
        const std::vector<LineId> lines = LinesOf(w);
        written.insert(written.end(), lines.begin(), lines.end());
    }
    EXPECT_EQ(f.written, written.size());
    // What was written: the call in the stalled write, then the newest lines; the missing ones
    // are one run of the oldest that waited.
    ASSERT_EQ(written.size(), 2 + kQueue);
    EXPECT_EQ(written[0], (LineId{0, 0}));
    EXPECT_EQ(written[1], (LineId{0, 1}));
    for (std::size_t i = 0; i < kQueue; ++i) {
        const std::size_t n = 2 * kCalls - kQueue + i;  // counting lines from the first
        EXPECT_EQ(written[2 + i], (LineId{static_cast<uint32_t>(n / 2), n % 2}));
    }
}

TEST(EventLog, AStopLeavesAWriterThatIsStillStuckAndCountsWhatItLeft)
{
    struct Case {
        const char* name;
        bool second_signal;  // the grace is far off, and ended from another thread
    };
    for (const Case c : {Case{"the grace is over", false}, Case{"a second signal", true}}) {
        SCOPED_TRACE(c.name);
        auto seen = std::make_shared<Seen>();
        seen->open = false;
        {
            EventLog log(std::make_unique<RecordingTarget>(seen), 100);
            log.Take(CallOf(0, 3));
            ASSERT_TRUE(seen->WaitFor([&] { return seen->started == 1; }));
            log.Take(CallOf(1, 4));
            std::thread signal;
            if (c.second_signal) {
                signal = std::thread([&log] { log.EndGrace(); });
                log.CloseBy(Clock::now() + std::chrono::hours(1));
                signal.join();
            } else {
                log.CloseBy(Clock::now());
            }
            const EventFigures f = log.Figures();
            EXPECT_EQ(f.left, 7u);
            EXPECT_EQ(f.written, 0u);
            // Taken after the stop: not queued, not counted.
            log.Take(CallOf(2, 1));
            EXPECT_EQ(log.Figures().left, 7u);
            EXPECT_EQ(log.Reopen(), "the events file is closed already");
        }
        // The log is gone; its thread, still in the write, ends once the write returns,
        // writing nothing more.
        seen->Open();
        ASSERT_TRUE(seen->WaitFor([&] { return seen->writes.size() == 1; }));
        EXPECT_EQ(LinesOf(seen->writes[0]).size(), 3u);
    }
}

TEST(EventLog, AFailedWriteIsCountedAndTheLogGoesOn)
{
    auto seen = std::make_shared<Seen>();
    seen->error = EPIPE;
    EventLog log(std::make_unique<RecordingTarget>(seen), 100);
    log.Take(CallOf(0, 2));
    log.Take(CallOf(1, 2));
    log.CloseBy(Clock::now() + std::chrono::seconds(30));
    const EventFigures f = log.Figures();
    EXPECT_GE(f.write_failures, 1u);
    EXPECT_EQ(f.written, 0u);
    EXPECT_EQ(f.left, 0u);
}

TEST(EventLog, AFileThatTakesOnlyPartOfAWriteKeepsWholeLines)
{
    // A file size limit stands for a disk that fills in the middle of a write.
    devhost_test::TempDir dir;
    const std::string path = dir / "events.jsonl";
    const auto old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit limit = old_limit;
    limit.rlim_cur = 1500;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    EventFigures f;
    {
        EventLog log(path, false, 1000);
        // One call at a time, each written (or failed) before the next: the write that
        // crosses the limit is then one call's, taken in part.
        for (uint32_t c = 0; c < 20 && log.Figures().write_failures == 0; ++c) {
            log.Take(CallOf(c, 3));
            const auto deadline = Clock::now() + std::chrono::seconds(30);
            while (Clock::now() < deadline && log.Figures().written < 3 * (c + 1) &&
                   log.Figures().write_failures == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        log.CloseBy(Clock::now() + std::chrono::seconds(30));
        f = log.Figures();
    }
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);

    EXPECT_GE(f.write_failures, 1u);
    const std::string text = devhost_test::ReadFile(path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::vector<LineId> lines = LinesOf(text);
    EXPECT_EQ(lines.size(), f.written);
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], (LineId{static_cast<uint32_t>(i / 3), i % 3}));
}

}  // namespace
