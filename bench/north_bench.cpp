// What the north-bound outputs cost: the MQTT output's Take and the north view's Take run on a
// device's poll thread once per round, so they are timed per round, beside the event log's
// JSON of the same round for scale; the metrics text and /status.json are made on the HTTP
// threads, timed for a site of 100 devices with ten minutes of chart points.
//
//   build/bin/north_bench
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drive/device_board.h"
#include "outputs/events/event_log.h"
#include "outputs/http/metrics_text.h"
#include "outputs/mqtt/mqtt_output.h"
#include "outputs/north/north_view.h"
#include "happenings/record_layout.h"
#include "outputs/http/status_json.h"

namespace {

constexpr uint32_t kDevice = 1001;

// A poll that completed, and its record: registers as a counting pattern, with or without named
// values.
std::vector<Happening> RoundBatch(uint32_t device, std::size_t named)
{
    auto bytes = std::make_shared<std::vector<unsigned char>>(kMirelo214k2DataSize);
    for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<unsigned char>(i * 7);
    RoundRecord r;
    r.data_type = kMirelo214k2DataType;
    r.bytes = bytes;
    r.stamp = "2026-12-18T09:03:48";
    for (std::size_t i = 0; i < named; ++i)
        r.values.push_back(SignalValue{"signal_" + std::to_string(i), 230.5 + static_cast<double>(i)});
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

void BM_NorthViewTakeOfARound(benchmark::State& state)
{
    NorthView view;
    const std::vector<Happening> batch = RoundBatch(kDevice, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) view.Take(batch);
}
BENCHMARK(BM_NorthViewTakeOfARound)->Arg(0)->Arg(20)->ArgName("named");

// A site of 100 devices, 20 named values each, with full charts (600 points a series).
struct Site {
    DeviceBoard board;
    NorthView view;
    NorthSources sources;
    Site()
    {
        for (uint32_t d = 0; d < 100; ++d) {
            DeviceEntry e;
            e.type = "mirelo214k_2";
            e.data_id = 2000 + d;
            e.ip = "127.0.0.1";
            e.port = 502;
            DeviceState& s = board.Add(e);
            for (int round = 0; round < 600; ++round) {
                std::vector<Happening> batch = RoundBatch(e.data_id, 20);
                s.RecordPoll(std::get<PollDone>(batch[0].body));
                view.Take(batch);
            }
        }
        sources.host_name = "bench";
        sources.board = &board;
        sources.view = &view;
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
