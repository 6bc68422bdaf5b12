// What the north-bound outputs cost: the MQTT output's Take and the device board's share of a
// round (its poll and its record, with the status page's charts or without) run on a device's
// poll thread once per round, so they are timed per round, beside the event log's JSON of the
// same round for scale; the metrics text and /status.json are made on the HTTP threads, timed
// for a site of 100 devices with ten minutes of chart points.
//
//   build/bin/north_bench
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drive/device_board.h"
#include "outputs/events/event_log.h"
#include "outputs/http/metrics_text.h"
#include "outputs/mqtt/mqtt_output.h"
#include "happenings/record_layout.h"
#include "outputs/http/status_json.h"

namespace {

constexpr uint32_t kDevice = 1001;

// A map of n u16 signals, one a register.
std::shared_ptr<const SignalMap> MapOf(std::size_t n)
{
    static std::map<std::size_t, std::shared_ptr<const SignalMap>> maps;
    auto& m = maps[n];
    if (m) return m;
    Json::Value list(Json::arrayValue);
    for (std::size_t i = 0; i < n; ++i) {
        Json::Value s;
        s["name"] = "signal_" + std::to_string(i);
        s["register"] = static_cast<Json::UInt>(kFirstRegister + i);
        s["type"] = "u16";
        list.append(s);
    }
    m = std::make_shared<const SignalMap>(SignalMap::FromJson(list));
    return m;
}

// named values as the observer makes them.
SignalValues ValuesOf(std::size_t named)
{
    if (named == 0) return SignalValues();
    auto numbers = std::make_shared<std::vector<double>>();
    for (std::size_t i = 0; i < named; ++i) numbers->push_back(230.5 + static_cast<double>(i));
    return SignalValues(MapOf(named), std::move(numbers));
}

// A poll that completed, and its record: registers as a counting pattern, with or without named
// values.
std::vector<Happening> RoundBatch(uint32_t device, std::size_t named)
{
    auto bytes = std::make_shared<std::vector<unsigned char>>(kMirelo214k2DataSize);
    for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<unsigned char>(i * 7);
    RoundRecord r;
    r.data_type = kMirelo214k2DataType;
    r.bytes = bytes;
    r.known = true;
    r.stamp = "2026-12-18T09:03:48";
    r.values = ValuesOf(named);
    PollDone p;
    p.call = 1;
    p.completed = true;
    p.ms = 14.2;
    std::vector<Happening> batch;
    batch.push_back(MakeHappening(device, p));
    batch.push_back(MakeHappening(device, std::move(r)));
    return batch;
}

void BM_EventLogJsonOfARound(benchmark::State& state)
{
    const std::vector<Happening> batch = RoundBatch(kDevice, static_cast<std::size_t>(state.range(0)));
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    for (auto _ : state)
        for (const Happening& h : batch) benchmark::DoNotOptimize(Json::writeString(b, EventLog::ToJson(h)));
}
BENCHMARK(BM_EventLogJsonOfARound)->Arg(0)->Arg(20)->ArgName("named");

void BM_MqttTakeOfARound(benchmark::State& state)
{
    MqttOptions o;
    o.host = "127.0.0.1";
    o.port = 1;  // nothing there: every message stays queued, the oldest dropped
    o.queue_limit = 1000;
    MqttOutput mqtt(o, "bench");
    const std::vector<Happening> batch = RoundBatch(kDevice, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) mqtt.Take(batch);
}
BENCHMARK(BM_MqttTakeOfARound)->Arg(0)->Arg(20)->ArgName("named");

DeviceEntry EntryOf(uint32_t id, std::size_t named)
{
    DeviceEntry e;
    e.type = "mirelo214k_2";
    e.data_id = id;
    e.ip = "127.0.0.1";
    e.port = 502;
    e.signals = MapOf(named);
    return e;
}

// What a round costs the board on the poll thread: the poll's figures and the record's stamp
// and values; with charts (--http), a point a series too.
void BM_BoardOfARound(benchmark::State& state)
{
    const auto named = static_cast<std::size_t>(state.range(0));
    DeviceState device(EntryOf(kDevice, named), nullptr, state.range(1) != 0);
    const std::vector<Happening> batch = RoundBatch(kDevice, named);
    const PollDone& poll = std::get<PollDone>(batch[0].body);
    const RoundRecord& record = std::get<RoundRecord>(batch[1].body);
    for (auto _ : state) {
        device.RecordPoll(poll);
        device.RecordRound(record.stamp, record.values, batch[1].at);
    }
}
BENCHMARK(BM_BoardOfARound)
    ->Args({0, 0})
    ->Args({20, 0})
    ->Args({0, 1})
    ->Args({20, 1})
    ->ArgNames({"named", "charts"});

// A site of 100 devices, 20 named values each, with full charts (600 points a series).
struct Site {
    DeviceBoard board;
    NorthSources sources;
    Site()
    {
        board.KeepHttpFigures();
        for (uint32_t d = 0; d < 100; ++d) {
            DeviceState& s = board.Add(EntryOf(2000 + d, 20));
            for (int round = 0; round < 600; ++round) {
                std::vector<Happening> batch = RoundBatch(s.data_id, 20);
                const RoundRecord& r = std::get<RoundRecord>(batch[1].body);
                s.RecordPoll(std::get<PollDone>(batch[0].body));
                s.RecordRound(r.stamp, r.values, batch[1].at);
            }
        }
        sources.host_name = "bench";
        sources.board = &board;
    }
};

void BM_MetricsText(benchmark::State& state)
{
    static Site site;
    std::size_t bytes = 0;
    for (auto _ : state) bytes = MetricsText(site.sources).size();
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricsText)->Unit(benchmark::kMillisecond);

void BM_StatusJson(benchmark::State& state)
{
    static Site site;
    // since 0: a page's first load, every chart point; since now: a refresh.
    const int64_t since = state.range(0) == 0 ? 0 : INT64_MAX;
    std::size_t bytes = 0;
    for (auto _ : state) bytes = StatusJson(site.sources, StatusQuery{since, 2000u, since}).size();
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusJson)->Arg(0)->Arg(1)->ArgName("refresh")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
