// What named signals cost per record: decoding the example meter map (examples/signals.json,
// 14 signals of every type) out of a 1319-byte record, with a copy of each name and as a round
// carries them (the numbers by index, shared), beside what the observer already does for every
// record without signals (the record's shared copy and its stamp text). One thread,
// no waiting: the two figures come from the same run, and their ratio is what to compare.
//
//   build/bin/signals_bench [--records N] [--map FILE]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>

#include "happenings/record_layout.h"
#include "happenings/signal_map.h"
#include "text/time_text.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<unsigned char> Record(uint32_t round)
{
    std::vector<unsigned char> r(kMirelo214k2DataSize);
    for (std::size_t i = 4; i < kMirelo214k2StampOffset; ++i)
        r[i] = static_cast<unsigned char>(i * 37 + round);
    const uint32_t ymd = 20261218;
    for (int i = 0; i < 4; ++i) r[kMirelo214k2StampOffset + i] = static_cast<unsigned char>(ymd >> (8 * i));
    r[kMirelo214k2StampOffset + 4] = 88;
    r[kMirelo214k2StampOffset + 6] = static_cast<unsigned char>(round % 60);
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    long records = 200000;
    std::string map_path = std::string(MIRELO_SOURCE_DIR) + "/examples/signals.json";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--records") == 0) records = std::atol(argv[i + 1]);
        else if (std::strcmp(argv[i], "--map") == 0) map_path = argv[i + 1];
    }
    std::ifstream in(map_path);
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &root, &errors)) {
        std::fprintf(stderr, "%s: %s\n", map_path.c_str(), errors.c_str());
        return 1;
    }
    const SignalMap map = SignalMap::FromJson(root["types"]["mirelo214k_2"]["signals"]);
    const std::vector<unsigned char> record = Record(7);

    double sink = 0;
    auto t0 = Clock::now();
    for (long i = 0; i < records; ++i) {
        // What the observer does for every record anyway.
        auto bytes = std::make_shared<const std::vector<unsigned char>>(record.begin(), record.end());
        const auto stamp = StampText(bytes->data() + kMirelo214k2StampOffset);
        sink += static_cast<double>(stamp ? stamp->size() : 0) + (*bytes)[i % 1000];
    }
    auto t1 = Clock::now();
    for (long i = 0; i < records; ++i) {
        const std::vector<SignalValue> values = map.Decode(record.data());
        sink += values.back().value;
    }
    auto t2 = Clock::now();
    // What a round carries: the numbers by index, shared; the names stay in the map.
    for (long i = 0; i < records; ++i) {
        const auto values = std::make_shared<const std::vector<double>>(map.Values(record.data()));
        sink += values->back();
    }
    auto t3 = Clock::now();
    const double base_ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / records;
    const double decode_ns = std::chrono::duration<double, std::nano>(t2 - t1).count() / records;
    const double values_ns = std::chrono::duration<double, std::nano>(t3 - t2).count() / records;
    std::printf("records: %ld, signals per record: %zu\n", records, map.definitions().size());
    std::printf("record copy + stamp text (every record): %.0f ns\n", base_ns);
    std::printf("decode of the signals:                   %.0f ns (%.0f ns per signal)\n",
                decode_ns, decode_ns / static_cast<double>(map.definitions().size()));
    std::printf("ratio decode / copy + stamp:             %.2f\n", decode_ns / base_ns);
    std::printf("values by index, shared (a round's):     %.0f ns (%.0f ns per signal)\n",
                values_ns, values_ns / static_cast<double>(map.definitions().size()));
    return sink == 42.0 ? 2 : 0;
}
