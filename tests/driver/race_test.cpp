// Commands and queries from one host thread while another completes rounds. Built with
// ThreadSanitizer, this fails on any unsynchronised access to the members the two threads
// share: the busy marker, the data-ready flag and the time of the last round.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mirelo214k_2.h"
#include "recorder.h"
#include "local_ports.h"

namespace {

constexpr int kIterations = 200;

std::string QueryText(const mirelo214k_2& d)
{
    try {
        d.Get_Value(0, "temp");
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    return "(no exception)";
}

}  // namespace

TEST(Race, CommandsAndQueriesWhileRoundsComplete)
{
    RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    // No controller: host calls then take no lock of the observer's, which would order the
    // two threads and hide the accesses this test is after.
    mirelo214k_2 d;
    ASSERT_EQ(d.Init(std::weak_ptr<KRVController>(), 1,
                     DeviceConfig(1001, "127.0.0.1", refusing.port())),
              1);
    const std::vector<unsigned char> cached(1319, 0x11);

    std::atomic<bool> go{false};
    std::thread rounds([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kIterations; ++i) {
            d.RefreshStatus();
            d.LoadFromCache(cached.data(), static_cast<int>(cached.size()));
        }
    });

    std::vector<std::string> answers;
    answers.reserve(kIterations);
    go = true;
    for (int i = 0; i < kIterations; ++i) {
        int out_bytes = 0;
        d.DeviceIoControl(320, "{}", 2, nullptr, 0, out_bytes);
        answers.push_back(QueryText(d));
    }
    rounds.join();

    // The data are marked ready a moment before the first round's time is set, so a query in
    // between finds them ready with no round time yet, which reads as timed out.
    for (const std::string& a : answers)
        EXPECT_TRUE(a == "数据未就绪" || a == "不支持变量" || a == "数据已超时") << a;
    EXPECT_EQ(QueryText(d), "不支持变量");
    EXPECT_TRUE(d.poll_busy_ == 0 || d.poll_busy_ == 320) << d.poll_busy_;
}
