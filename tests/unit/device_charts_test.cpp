// What the device board keeps for the status page and the metrics: charts bounded in points and
// in time, the newest values shared with their round and named by the device's map, failed
// polls by reason, and the history's figures summed over the devices.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <json/value.h>

#include "drive/device_board.h"
#include "drive/device_charts.h"

namespace {

std::shared_ptr<const SignalMap> TwoSignals()
{
    Json::Value list(Json::arrayValue);
    for (const char* name : {"voltage", "current"}) {
        Json::Value s;
        s["name"] = name;
        s["register"] = list.size() + 182;
        s["type"] = "u16";
        list.append(s);
    }
    return std::make_shared<const SignalMap>(SignalMap::FromJson(list));
}

DeviceEntry Entry(uint32_t id, std::shared_ptr<const SignalMap> signals = nullptr)
{
    DeviceEntry e;
    e.type = "mirelo214k_2";
    e.data_id = id;
    e.ip = "127.0.0.1";
    e.port = 502;
    e.signals = std::move(signals);
    return e;
}

PollDone Completed(double ms)
{
    PollDone p;
    p.completed = true;
    p.ms = ms;
    return p;
}

PollDone Failed(const char* step)
{
    PollDone p;
    p.completed = false;
    if (step != nullptr) {
        p.failure = PollFailure();
        p.failure->step = step;
        p.failure->error = "Connection refused";
    }
    return p;
}

TEST(ChartSeries, KeepsAtMostItsBoundOfTheNewestPoints)
{
    // More points than the bound, all within the span: only the bound decides what goes.
    ChartSeries series;
    const int64_t t0 = 1800000000000;
    const std::size_t n = kChartPoints + 250;
    ASSERT_LT(std::chrono::milliseconds(n), kChartSpan);
    for (std::size_t i = 0; i < n; ++i)
        series.Add(t0 + static_cast<int64_t>(i), static_cast<double>(i));
    const std::vector<ChartPoint> points = series.After(0);
    ASSERT_EQ(points.size(), kChartPoints);
    EXPECT_EQ(points.front().value, static_cast<double>(n - kChartPoints));
    EXPECT_EQ(points.back().value, static_cast<double>(n - 1));
}

TEST(ChartSeries, PointsOlderThanTheSpanGoAndAfterGivesOnlyNewerOnes)
{
    ChartSeries series;
    const int64_t t0 = 1800000000000;
    const int64_t span = std::chrono::duration_cast<std::chrono::milliseconds>(kChartSpan).count();
    series.Add(t0, 1.0);
    series.Add(t0 + 1000, 2.0);
    series.Add(t0 + span + 500, 3.0);
    std::vector<ChartPoint> points = series.After(0);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].value, 2.0);
    EXPECT_EQ(points[1].value, 3.0);
    points = series.After(t0 + 1000);
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].value, 3.0);
}

TEST(DeviceBoardRounds, ChartsAreKeptOnlyWhenAskedAndBoundedPerDevice)
{
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "HTTP figures kept" : "none");
        DeviceBoard board;
        if (keep) board.KeepHttpFigures();
        DeviceState& a = board.Add(Entry(1));
        board.Add(Entry(2));
        for (std::size_t i = 0; i < kChartPoints + 10; ++i)
            a.RecordPoll(Completed(static_cast<double>(i)));
        const ChartsCopy c = board.Charts(0, std::nullopt, 0);
        // Every device has its series, empty or not, so a reader finds each.
        ASSERT_EQ(c.round_ms.size(), 2u);
        EXPECT_TRUE(c.round_ms.at(2).empty());
        EXPECT_EQ(c.round_ms.at(1).size(), keep ? kChartPoints : 0u);
        if (keep) {
            EXPECT_EQ(c.round_ms.at(1).back().value, static_cast<double>(kChartPoints + 9));
        }
        const std::optional<double> last = board.SnapshotOf(a).last_round_ms;
        if (keep) {
            EXPECT_EQ(last, static_cast<double>(kChartPoints + 9));
        } else {
            EXPECT_FALSE(last);
        }
        // The health and the round figures are the board's either way.
        EXPECT_EQ(board.SnapshotOf(a).stats.completed(), kChartPoints + 10);
    }
}

TEST(DeviceBoardRounds, NewestValuesAreSharedWithTheRoundAndNamedByTheMap)
{
    DeviceBoard board;
    board.KeepHttpFigures();
    const auto map = TwoSignals();
    DeviceState& d = board.Add(Entry(7, map));
    board.Add(Entry(8, map));
    auto numbers = std::make_shared<const std::vector<double>>(std::vector<double>{230.5, 1.25});
    const SignalValues values(map, numbers);
    const auto at = std::chrono::system_clock::now();
    d.RecordRound(std::string("2026-12-18T09:03:48"), values, at);

    const DeviceSnapshot s = board.SnapshotOf(d);
    EXPECT_EQ(s.last_stamp, std::optional<std::string>("2026-12-18T09:03:48"));
    ASSERT_EQ(s.values.size(), 2u);
    EXPECT_EQ(s.values[0].name, "voltage");
    EXPECT_EQ(s.values[1].value, 1.25);
    // Not a copy of the numbers: the round's own, held by the round, the board and the copy.
    EXPECT_EQ(numbers.use_count(), 4);

    // A record without values (a device that sent one devhost cannot read) keeps the stamp
    // moving and the last values shown.
    d.RecordRound(std::nullopt, SignalValues(), at);
    EXPECT_EQ(board.SnapshotOf(d).last_stamp, std::nullopt);
    EXPECT_EQ(board.SnapshotOf(d).values.size(), 2u);

    // The value charts by name, of the device asked for only.
    const ChartsCopy c = board.Charts(0, 7u, 0);
    ASSERT_EQ(c.values.size(), 2u);
    ASSERT_EQ(c.values.at("voltage").size(), 1u);
    EXPECT_EQ(c.values.at("voltage")[0].value, 230.5);
    EXPECT_EQ(c.values.at("current")[0].t_ms, EpochMs(at));
    EXPECT_TRUE(board.Charts(0, 8u, 0).values.empty());
    EXPECT_TRUE(board.Charts(0, std::nullopt, 0).values.empty());
}

TEST(DeviceBoardRounds, FailedPollsAreCountedByReason)
{
    DeviceBoard board;
    board.KeepHttpFigures();
    DeviceState& d = board.Add(Entry(3));
    d.RecordPoll(Failed("connect"));
    d.RecordPoll(Failed("connect"));
    d.RecordPoll(Failed("read"));
    d.RecordPoll(Failed(nullptr));
    d.RecordPoll(Completed(12.0));
    const std::map<std::string, uint64_t> expected = {
        {"connect", 2}, {"read", 1}, {"unknown", 1}};
    EXPECT_EQ(board.SnapshotOf(d).failures_by_reason, expected);
}

TEST(DeviceBoardRounds, HistoryFiguresAreSummedOverTheDevices)
{
    DeviceBoard board;
    DeviceState& a = board.Add(Entry(1));
    DeviceState& b = board.Add(Entry(2));
    a.records_stored += 3;
    a.restores_stored += 1;
    a.history_bytes_stored += 4 * 1319;
    b.records_stored += 2;
    b.history_bytes_stored += 2 * 1319;
    b.history_failures += 1;
    b.saves_without_history += 5;
    const HistoryView h = board.History();
    EXPECT_EQ(h.records_stored, 6u);
    EXPECT_EQ(h.bytes_stored, 6u * 1319);
    EXPECT_EQ(h.records_not_stored, 6u);
}

}  // namespace
