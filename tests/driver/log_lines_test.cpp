// The driver's diagnostic lines when several devices work at once on host threads: every line
// reaches standard output whole, never mixed with another device's line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>

#include "KRVController.h"
#include "mirelo214k_2.h"
#include "recorder.h"

namespace {

// Points file descriptor 1 at a fresh temporary file for its lifetime, so that the test sees
// the bytes exactly as a log collector reading the process's standard output would.
class StdoutToFile {
public:
    StdoutToFile()
    {
        char pattern[] = "/tmp/log-lines-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        path_ = pattern;
        std::fflush(stdout);
        std::cout.flush();
        saved_ = dup(1);
        dup2(fd, 1);
        close(fd);
    }
    ~StdoutToFile()
    {
        Restore();
        unlink(path_.c_str());
    }
    // Ends the redirection (idempotent) and returns everything written meanwhile.
    std::string Finish()
    {
        Restore();
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    void Restore()
    {
        if (saved_ < 0) return;
        std::cout.flush();
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

Json::Value MobileConfig(uint32_t data_id)
{
    Json::Value config = DeviceConfig(data_id);
    config["appSetting"]["b_mode"] = "3";
    Json::Value& settings = config["thresholdSetting"];
    settings["s1"]["SignalName"] = "temperature";
    settings["s1"]["ID"] = "0418101";
    settings["s2"]["NMAlarmID"] = "A" + std::to_string(data_id);
    settings["s2"]["ID"] = 12;
    settings["s2"]["SignalNumber"] = "7";
    return config;
}

// The lines one device in mode 3 writes for MobileConfig.
std::set<std::string> MobileLines(uint32_t id)
{
    const std::string n = std::to_string(id);
    return {"InitSetting " + n + " b_mode_:3",
            "here 1",
            "here 2",
            "here s1",
            n + " NMAlarmID is missing",
            n + " SignalNumber is missing",
            "mobile:s1:;0418101;; level:0 value:0",
            "here s2",
            "mobile:s2:A" + n + ";12;7; level:0 value:0"};
}

}  // namespace

TEST(LogLines, DevicesOnSeveralThreadsNeverMixTheirLines)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 1500;  // per device, each a completed round with its "rvSize is" line
    constexpr int kSettings = 20;  // settings steps per device, between the rounds

    // No observer: the host services cost nothing, so the lines come as densely as they can.
    auto controller = std::make_shared<KRVController>();
    std::vector<std::unique_ptr<mirelo214k_2>> devices;
    std::set<std::string> allowed = {"rvSize is 0"};
    for (int t = 0; t < kThreads; ++t) {
        const uint32_t id = 4000000000u + static_cast<uint32_t>(t);
        devices.push_back(std::make_unique<mirelo214k_2>());
        ASSERT_EQ(devices.back()->Init(controller, 1, DeviceConfig(id)), 1);
        const std::set<std::string> lines = MobileLines(id);
        allowed.insert(lines.begin(), lines.end());
    }
    const std::vector<unsigned char> record(kMirelo214k2DataSize, 0x5A);

    StdoutToFile capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            mirelo214k_2& d = *devices[static_cast<std::size_t>(t)];
            const Json::Value config = MobileConfig(d.DataId());
            for (int i = 0; i < kRounds; ++i) {
                if (i % (kRounds / kSettings) == 0) d.InitSetting(config);
                d.LoadFromCache(record.data(), static_cast<int>(record.size()));
            }
        });
    }
    for (std::thread& t : threads) t.join();
    const std::string text = capture.Finish();

    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "the last line is cut";
    std::map<std::string, int> counts;
    std::vector<std::string> foreign;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (allowed.count(line))
            ++counts[line];
        else if (foreign.size() < 5)
            foreign.push_back(line);
    }
    EXPECT_TRUE(foreign.empty()) << "mixed lines, the first: \"" << foreign[0] << "\"";
    EXPECT_EQ(counts["rvSize is 0"], kThreads * kRounds);
    EXPECT_EQ(counts["here 1"], kThreads * kSettings);
}
