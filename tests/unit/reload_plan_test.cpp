// What a configuration read again changes: each device's fingerprint follows any change of what
// it is set up from (its object, its type's signals when it takes those) and nothing else, the
// plan sorts devices into added, changed, removed and unchanged, and the board lets a device go
// and judges one that comes late from when it came.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/config.h"
#include "drive/device_board.h"
#include "drive/reload_plan.h"
#include "drive/schedule_watch.h"
#include "drive/scheduler.h"
#include "happenings/fan_out.h"

namespace {

using std::chrono::milliseconds;

// One device as a JSON object. The extra text goes in right after the port, inside the braces, so
// it has to begin with its own comma, as in ", \"signals\": [...]".
std::string Device(uint32_t id, int port, const std::string& extra = "")
{
    return "{\"type\": \"t\", \"data_id\": " + std::to_string(id) +
           ", \"ip\": \"127.0.0.1\", \"port\": " + std::to_string(port) + extra + "}";
}

std::string Text(const std::vector<std::string>& devices, const std::string& types = "")
{
    // Joins the devices with commas and leaves the "types" member out altogether when none is
    // given, so that the result stays valid JSON in both cases.
    std::string list;
    for (const std::string& d : devices) list += (list.empty() ? "" : ",\n  ") + d;
    return "{\"plugins\": [\"p.so\"], " + (types.empty() ? "" : "\"types\": " + types + ", ") +
           "\"devices\": [\n  " + list + "]}";
}

std::map<uint32_t, uint64_t> Fingerprints(const std::string& text)
{
    // Keyed by data_id, so two readings can be compared device by device wherever each one stands
    // in its file.
    std::map<uint32_t, uint64_t> f;
    for (const DeviceEntry& d : ParseConfig(text, "site.json").devices) f[d.data_id] = d.fingerprint;
    return f;
}

// The two lists differ only in the register, 182 against 183, so a fingerprint that moves between
// them has followed a single value inside the signals.
const std::string kSignals = "[{\"name\": \"v\", \"register\": 182, \"type\": \"u16\"}]";
const std::string kOtherSignals = "[{\"name\": \"v\", \"register\": 183, \"type\": \"u16\"}]";

TEST(ReloadFingerprint, ChangesWithWhatADeviceIsSetUpFromAndNothingElse)
{
    // Device 1 takes its type's signals, 2 has its own, 3 is left alone throughout.
    const auto base = Fingerprints(Text({Device(1, 502), Device(2, 502, ", \"signals\": " + kSignals),
                                         Device(3, 502)},
                                        "{\"t\": {\"signals\": " + kSignals + "}}"));
    struct Case {
        const char* name;
        std::string text;
        std::vector<uint32_t> changed;
    };
    const std::string types = "{\"t\": {\"signals\": " + kSignals + "}}";
    const std::string own = ", \"signals\": " + kSignals;
    // Each case is the base configuration with one thing altered, and lists the devices whose
    // fingerprint has to move. The ids are in ascending order because the loop below collects them
    // from a map. Devices 1 and 3 have no signals of their own, so a change to the type's signals
    // moves both and leaves 2 alone.
    const std::vector<Case> cases = {
        {"the same file reformatted, its devices in another order",
         "{\n\"plugins\":[\"p.so\"],\"types\":" + types + ",\"devices\":[" + Device(3, 502) + "," +
             Device(2, 502, own) + ",\n\n" + Device(1, 502) + "]}",
         {}},
        {"a new port", Text({Device(1, 503), Device(2, 502, own), Device(3, 502)}, types), {1}},
        {"a setting", Text({Device(1, 502), Device(2, 502, own + ", \"appSetting\": {\"b_mode\": \"3\"}"),
                            Device(3, 502)},
                           types),
         {2}},
        {"its own signals", Text({Device(1, 502), Device(2, 502, ", \"signals\": " + kOtherSignals),
                                  Device(3, 502)},
                                 types),
         {2}},
        {"its type's signals: only for those that take them",
         Text({Device(1, 502), Device(2, 502, own), Device(3, 502)},
              "{\"t\": {\"signals\": " + kOtherSignals + "}}"),
         {1, 3}},
        {"a run setting", "{\"plugins\": [\"p.so\"], \"period_ms\": 250, \"types\": " + types +
                              ", \"devices\": [" + Device(1, 502) + ", " + Device(2, 502, own) +
                              ", " + Device(3, 502) + "]}",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto now = Fingerprints(c.text);
        // Stops the test before the lookups below if a device was lost or added, as base.at throws
        // for an id it does not hold.
        ASSERT_EQ(now.size(), base.size());
        std::vector<uint32_t> changed;
        for (const auto& [id, fingerprint] : now)
            if (base.at(id) != fingerprint) changed.push_back(id);
        EXPECT_EQ(changed, c.changed);
    }
}

TEST(ReloadPlan, SortsTheNewReadingAgainstWhatRuns)
{
    const std::map<uint32_t, uint64_t> running = {{1, 11}, {2, 22}, {3, 33}, {4, 44}};
    std::vector<DeviceEntry> next(4);
    next[0].data_id = 5, next[0].fingerprint = 55;  // new
    next[1].data_id = 2, next[1].fingerprint = 22;  // as it was
    next[2].data_id = 3, next[2].fingerprint = 34;  // changed
    next[3].data_id = 1, next[3].fingerprint = 11;  // as it was, elsewhere in the file
    // The plan is made from pointers into next, so next must neither grow nor go away while mine
    // or the plan is in use.
    std::vector<const DeviceEntry*> mine;
    for (const DeviceEntry& e : next) mine.push_back(&e);
    // Device 5 is not running, so it is added; 3 runs with 33 and now reads 34, so it is changed;
    // 4 runs but is not in the new reading, so it is removed; 1 and 2 keep their fingerprints and
    // are only counted.
    const ReloadPlan plan = PlanReload(running, mine);
    ASSERT_EQ(plan.added.size(), 1u);
    EXPECT_EQ(plan.added[0]->data_id, 5u);
    ASSERT_EQ(plan.changed.size(), 1u);
    EXPECT_EQ(plan.changed[0]->data_id, 3u);
    EXPECT_EQ(plan.removed, std::vector<uint32_t>{4});
    EXPECT_EQ(plan.unchanged, 2u);
    EXPECT_FALSE(plan.empty());

    mine = {&next[1], &next[3]};
    // A plan is empty when there is nothing to do, even though it still counts two unchanged
    // devices.
    const ReloadPlan same = PlanReload({{1, 11}, {2, 22}}, mine);
    EXPECT_TRUE(same.empty());
    EXPECT_EQ(same.unchanged, 2u);
}

// An output that keeps all it is given, in order of arrival, for the test to read afterwards. Both
// methods take the lock and got() hands out a copy, so a reader never holds a list that is still
// growing.
class Recorder : public Output {
public:
    void Take(const std::vector<Happening>& batch) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Happening& h : batch) got_.push_back(h);
    }
    std::vector<Happening> got() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_;
    }

private:
    // Mutable because got() is const and still has to lock it.
    mutable std::mutex mutex_;
    std::vector<Happening> got_;
};

// Built by hand, without the parser. With no mode given, the appSetting object is not created at
// all, and the snapshot's mode is then expected to have no value rather than an empty text.
DeviceEntry Entry(uint32_t id, const std::string& mode = "")
{
    DeviceEntry e;
    e.type = "t";
    e.data_id = id;
    e.ip = "127.0.0.1";
    e.port = 502;
    if (!mode.empty()) e.config["appSetting"]["b_mode"] = mode;
    return e;
}

// The board's clock is the test's: no sleeps.
TEST(DeviceBoardReload, ADeviceComesLateAndGoesWithoutBeingCalledStaleOrBack)
{
    using Clock = DeviceBoard::Clock;
    // The lambda given to the board holds the same shared time point, so adding to *now moves the
    // board's clock on without waiting.
    auto now = std::make_shared<Clock::time_point>(Clock::time_point(std::chrono::hours(1000)));
    DeviceBoard board;
    board.SetClock([now] { return *now; });
    FanOut fan_out;
    auto recorder = std::make_shared<Recorder>();
    fan_out.Add(recorder);
    Scheduler scheduler(milliseconds(100), Scheduler::Limits{1, 1});  // never started
    ScheduleWatch watch(board, scheduler, fan_out, milliseconds(100), 1, 2, milliseconds(0));

    DeviceState& first = board.Add(Entry(1));
    first.ScheduledAt(*now);
    // The limit is 1000 ms. Device 1 is there when the driving begins, whereas device 2 comes 5 s
    // later and would already be past the limit if it were judged from this moment.
    board.StartDriving(milliseconds(1000));
    *now += std::chrono::seconds(5);
    // Added by a reload long after the driving began: not stale before its own limit.
    DeviceState& late = board.Add(Entry(2, "3"));
    late.ScheduledAt(*now);
    first.PollStarting(*now);
    EXPECT_FALSE(board.SnapshotOf(late).stale);
    EXPECT_EQ(board.SnapshotOf(late).mode, std::optional<std::string>("3"));
    EXPECT_FALSE(board.SnapshotOf(first).mode.has_value());
    *now += milliseconds(1500);
    // Now 1500 ms have gone by since device 2 came and since device 1 last started a poll, which
    // is over the 1000 ms limit for both.
    EXPECT_TRUE(board.SnapshotOf(late).stale);
    watch.LookOnce();  // says 1 and 2 are stale

    // Removed while stale: gone from every snapshot, and never said to be back.
    EXPECT_TRUE(board.Has(2));
    // The reference late must not be used after this, so the checks that follow go by the id 2.
    board.Remove(late);
    EXPECT_FALSE(board.Has(2));
    EXPECT_EQ(board.size(), 1u);
    for (const DeviceSnapshot& s : board.Snapshot()) EXPECT_EQ(s.data_id, 1u);
    // Device 1 polls again, so the next look has it to report as back. The second look finds
    // nothing new and must add no further mark.
    first.PollStarting(*now);
    watch.LookOnce();
    watch.LookOnce();
    std::map<uint32_t, std::vector<bool>> marks;
    for (const Happening& h : recorder->got())
        if (const auto* m = std::get_if<DeviceStale>(&h.body)) marks[h.device].push_back(m->stale);
    // Exactly one mark for going stale and one for coming back. Device 2 has only the first, since
    // it was removed before it could poll again.
    EXPECT_EQ(marks[1], (std::vector<bool>{true, false}));
    EXPECT_EQ(marks[2], (std::vector<bool>{true}));
}

}  // namespace
