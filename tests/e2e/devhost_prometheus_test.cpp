// devhost's /metrics as Prometheus itself takes them: a real Prometheus server (Debian's
// prometheus) on loopback scrapes devhost every second, and queries through its HTTP API give
// the figures devhost's own counters imply. Every wait is bounded and ends as soon as its
// condition holds; nothing is asserted about how fast devhost polls.
#include <gtest/gtest.h>

#ifdef DEVHOST_WITH_HTTP

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>

#include "devhost_harness.h"
#include "fieldsim.h"
#include "http_client.h"
#include "local_ports.h"

extern char** environ;

using namespace devhost_test;

namespace {

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr uint32_t kHealthy = 1001;
constexpr uint32_t kRefused = 1002;

std::string Dechunked(const std::string& body)
{
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t eol = body.find("\r\n", at);
        if (eol == std::string::npos) break;
        const std::size_t size = std::stoul(body.substr(at, eol - at), nullptr, 16);
        if (size == 0) break;
        out += body.substr(eol + 2, size);
        at = eol + 2 + size + 2;
    }
    return out;
}

std::string Get(int port, const std::string& path)
{
    const http_test::Reply r = http_test::Request("127.0.0.1", port, "GET", path);
    if (r.status != 200)
        throw std::runtime_error("GET " + path + ": status " + std::to_string(r.status) + ": " +
                                 r.body.substr(0, 300));
    return r.Header("transfer-encoding") == "chunked" ? Dechunked(r.body) : r.body;
}

std::string UrlEncoded(const std::string& text)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Prometheus on 127.0.0.1 and a free port, scraping one target every second, its storage in a
// directory of the test's; stopped (SIGTERM, then SIGKILL) and reaped when the object goes.
class PrometheusServer {
public:
    PrometheusServer(const std::string& dir, int target_port) : dir_(dir), port_(ClosedPort())
    {
        std::ofstream conf(dir_ + "/prometheus.yml");
        conf << "global:\n"
                "  scrape_interval: 1s\n"
                "  scrape_timeout: 1s\n"
                "  evaluation_interval: 1s\n"
                "scrape_configs:\n"
                "  - job_name: devhost\n"
                "    static_configs:\n"
                "      - targets: ['127.0.0.1:"
             << target_port << "']\n";
        conf.close();
        std::filesystem::create_directory(dir_ + "/data");
        const std::vector<std::string> args = {
            kPrometheus,
            "--config.file=" + dir_ + "/prometheus.yml",
            "--storage.tsdb.path=" + dir_ + "/data",
            "--web.listen-address=127.0.0.1:" + std::to_string(port_),
            "--log.level=warn",
        };
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const std::string out = dir_ + "/prometheus.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int rc = posix_spawn(&pid_, kPrometheus, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start prometheus");
    }
    ~PrometheusServer()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    PrometheusServer(const PrometheusServer&) = delete;
    PrometheusServer& operator=(const PrometheusServer&) = delete;

    std::string Log() const { return ReadFile(dir_ + "/prometheus.log"); }

    // The result list of an instant query; empty while Prometheus is not up yet.
    Json::Value Query(const std::string& promql) const
    {
        try {
            const Json::Value r =
                ParseJson(Get(port_, "/api/v1/query?query=" + UrlEncoded(promql)));
            if (r["status"].asString() != "success") return Json::Value(Json::arrayValue);
            return r["data"]["result"];
        } catch (const std::runtime_error&) {
            return Json::Value(Json::arrayValue);
        }
    }

    // The value of the one series of a query, once the query gives one that holds (at most
    // 60 s: Prometheus starts, then needs two scrapes for a rate).
    std::optional<double> WaitForValue(const std::string& promql,
                                       const std::function<bool(double)>& holds) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::optional<double> last;
        while (std::chrono::steady_clock::now() < deadline) {
            const Json::Value result = Query(promql);
            if (result.size() == 1) {
                last = std::stod(result[0]["value"][1].asString());
                if (holds(*last)) return last;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return std::nullopt;
    }

private:
    std::string dir_;
    int port_;
    pid_t pid_ = -1;
};

std::string Dev(uint32_t id)
{
    return "device=\"" + std::to_string(id) + "\"";
}

TEST(DevhostPrometheus, ARealServerScrapesItAndItsQueriesGiveDevhostsFigures)
{
    if (access(kPrometheus, X_OK) != 0)
        GTEST_SKIP() << "prometheus is not installed (Debian's prometheus package)";
    TempDir dir;
    FieldSim sim;
    RefusingPort refused;
    Json::Value healthy = Device(kHealthy, sim.port());
    Json::Value volts;
    volts["name"] = "voltage";
    volts["register"] = 200;
    volts["type"] = "u16";
    volts["scale"] = 0.1;
    volts["unit"] = "V";
    healthy["signals"].append(volts);
    WriteFile(dir / "site.json", ConfigText({healthy, Device(kRefused, refused.port())}));
    DevhostProcess devhost({"--config", dir / "site.json", "--period-ms", "200", "--http",
                            "127.0.0.1:0"},
                           dir.path());
    const int port = ListeningPort(devhost);
    ASSERT_NE(port, 0) << devhost.Stderr();
    PrometheusServer prometheus(dir.path(), port);

    // Scraped, and taken whole: no error of the exposition.
    ASSERT_TRUE(prometheus.WaitForValue("up{job=\"devhost\"}", [](double v) { return v == 1; }))
        << prometheus.Log();

    // Rounds of the healthy device: every poll completes one (bar one now and then that a
    // loaded machine makes late), so the rates of both counters agree.
    const std::string rounds_rate = "rate(devhost_rounds_total{" + Dev(kHealthy) + "}[30s])";
    const std::optional<double> rate =
        prometheus.WaitForValue(rounds_rate, [](double v) { return v > 0; });
    ASSERT_TRUE(rate) << prometheus.Log();
    // No more than one round a period (5 a second), with room for Prometheus's extrapolation
    // to the window's ends.
    EXPECT_LE(*rate, 10.0);
    auto one = [&prometheus](const std::string& promql) {
        const Json::Value r = prometheus.Query(promql);
        if (r.size() != 1) throw std::runtime_error(promql + ": " + r.toStyledString());
        return std::stod(r[0]["value"][1].asString());
    };
    const double polls = one("rate(devhost_polls_total{" + Dev(kHealthy) + "}[30s])");
    EXPECT_NEAR(polls, *rate, 0.2 * polls);

    // The device that never answers: its rounds' rate is 0, not empty, and its connect
    // failures are its polls; its other reasons are there at 0.
    EXPECT_EQ(one("rate(devhost_rounds_total{" + Dev(kRefused) + "}[30s])"), 0.0);
    const double refused_polls = one("rate(devhost_polls_total{" + Dev(kRefused) + "}[30s])");
    EXPECT_GT(refused_polls, 0);
    EXPECT_NEAR(one("rate(devhost_poll_failures_total{" + Dev(kRefused) +
                    ",reason=\"connect\"}[30s])"),
                refused_polls, 0.2 * refused_polls);
    EXPECT_EQ(one("devhost_poll_failures_total{" + Dev(kRefused) + ",reason=\"read\"}"), 0.0);

    // The median round time Prometheus reads from the histogram's buckets (bounds doubling
    // from 5 ms) agrees with devhost's own (from its finer buckets) within the width of one
    // bucket and a little.
    const std::optional<double> median = prometheus.WaitForValue(
        "histogram_quantile(0.5, devhost_round_duration_seconds_bucket{" + Dev(kHealthy) + "})",
        [](double v) { return std::isfinite(v) && v > 0; });
    ASSERT_TRUE(median) << prometheus.Log();
    const Json::Value st = ParseJson(Get(port, "/status.json"));
    const double own = st["devices"][0]["median_round_ms"].asDouble() / 1000.0;
    ASSERT_GT(own, 0);
    EXPECT_LE(*median, own * 3) << own;
    EXPECT_GE(*median, own / 3) << own;
    // Over the last 30 s, as a dashboard asks: a round time within the histogram's bounds.
    const std::optional<double> recent = prometheus.WaitForValue(
        "histogram_quantile(0.5, rate(devhost_round_duration_seconds_bucket{" + Dev(kHealthy) +
            "}[30s]))",
        [](double v) { return std::isfinite(v); });
    ASSERT_TRUE(recent) << prometheus.Log();
    EXPECT_GT(*recent, 0);
    EXPECT_LE(*recent, 10.24);

    // The value with its unit while the device is ok; none of the device that is not.
    const Json::Value value = prometheus.Query("devhost_signal_value");
    ASSERT_EQ(value.size(), 1u) << value;
    EXPECT_EQ(value[0]["metric"]["device"].asString(), "1001");
    EXPECT_EQ(value[0]["metric"]["signal"].asString(), "voltage");
    EXPECT_EQ(value[0]["metric"]["unit"].asString(), "V");
    EXPECT_EQ(prometheus.Query("devhost_build_info == 1").size(), 1u);
    EXPECT_EQ(prometheus.Query("process_start_time_seconds{job=\"devhost\"} > 0").size(), 1u);

    devhost.Signal(SIGTERM);
    EXPECT_TRUE(devhost.Wait().exited);
}

}  // namespace

#else

TEST(DevhostPrometheus, NotBuilt)
{
    GTEST_SKIP() << "devhost was built without --http";
}

#endif
