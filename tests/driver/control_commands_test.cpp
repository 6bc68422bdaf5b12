// Value queries, control commands and cache load.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "KRVTime.h"
#include "mirelo214k_2.h"
#include "recorder.h"
#include "local_ports.h"

namespace {

using boost::posix_time::second_clock;
using boost::posix_time::seconds;

// 4 bytes of data id, 654 registers (182 to 835) of two bytes each and a 7-byte stamp: 4 + 1308 +
// 7 = 1319.
constexpr int kRecordSize = 1319;
// The bytes below this offset come over from a cached record unchanged; the 7 from here on are
// rewritten when the load completes as a round.
constexpr int kStampOffset = 1312;

// Sleeps to just past the start of the next second, so that the one-second clock read by the
// test and by the driver shows the same second. That clock (second_clock, from time()) follows
// the kernel's coarse clock, which turns over up to a tick after the fine one: wait for it too.
void AlignToSecondStart()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto next = time_point_cast<std::chrono::seconds>(now) + std::chrono::seconds(1);
    std::this_thread::sleep_until(next + milliseconds(5));
    const std::time_t second = system_clock::to_time_t(next);
    // At most 100 sleeps of 1 ms or more, so a clock that is set back meanwhile cannot hang the
    // test.
    for (int i = 0; i < 100 && std::time(nullptr) < second; ++i)
        std::this_thread::sleep_for(milliseconds(1));
}

// Get_Value gives its answer as the text of a std::out_of_range, which this turns into a string to
// compare. A normal return yields a text that no test expects, and an exception of another type
// passes through and fails the test.
std::string QueryText(const mirelo214k_2& d, unsigned int index = 0,
                      const std::string& name = "")
{
    try {
        d.Get_Value(index, name);
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    return "(no exception)";
}

// A fresh recording host and an initialised driver for each test. The host is declared first and
// so destroyed last: the driver is given its controller in Init and must not outlive it.
struct ControlFixture : ::testing::Test {
    void SetUp() override { ASSERT_EQ(d.Init(host.controller, 1, DeviceConfig(1001)), 1); }

    // The recorder keeps collecting until Clear(), so a test that counts calls per case has to
    // clear it before each one.
    std::vector<RecordedCall> Forwarded() const { return host.recorder->CallsOf("DeviceIoControl"); }

    RecordingHost host;
    mirelo214k_2 d;
};

}  // namespace

TEST_F(ControlFixture, QueryBeforeTheFirstRoundSaysNotReady)
{
    EXPECT_EQ(QueryText(d), "数据未就绪");
    EXPECT_EQ(QueryText(d, 7, "temp"), "数据未就绪");
    // The largest index and a 300-character name change nothing: while no round is complete, the
    // answer does not depend on what is asked for.
    EXPECT_EQ(QueryText(d, 0xFFFFFFFFu, std::string(300, 'x')), "数据未就绪");
}

TEST_F(ControlFixture, QueryTellsTheAgeOfTheLastRound)
{
    const struct {
        const char* what;
        long age_seconds;  // negative: the clock was set back
        const char* text;
    } cases[] = {
        {"just now", 0, "不支持变量"},
        {"60 s ago", 60, "不支持变量"},
        {"61 s ago", 61, "数据已超时"},
        {"a day ago", 86400, "数据已超时"},
        {"clock set back by an hour", -3600, "不支持变量"},
    };
    // Set by hand, without a round, so that the age of last_round_time_ alone decides the answer.
    d.data_ready_ = true;
    // The driver reads the clock again after the test has. If the second turned in between, the 60
    // s case would be seen as 61 s and answer with the timeout text.
    AlignToSecondStart();
    for (const auto& c : cases) {
        // A negative age puts the last round in the future: -3600 gives a time an hour ahead,
        // which is below the 61 s limit and so not timed out.
        d.last_round_time_ = second_clock::local_time() - seconds(c.age_seconds);
        EXPECT_EQ(QueryText(d, 3, "temp"), c.text) << c.what;
    }
    EXPECT_TRUE(host.recorder->CallsOf("DeviceIoControl").empty());
}

TEST_F(ControlFixture, QueryAnswersNotSupportedAfterARound)
{
    // RoundDone has to leave both the ready flag and a current time behind, otherwise the query
    // would answer that the data is not ready or has timed out.
    d.RoundDone();
    EXPECT_EQ(QueryText(d, 1, "temp"), "不支持变量");
}

// What decides is whether the given bytes parse as JSON, not their shape: arrays, bare numbers and
// objects without a signal id are passed on too.
TEST_F(ControlFixture, PayloadCommandsPassJsonOnAndRefuseTheRest)
{
    const struct {
        const char* what;
        const char* payload;  // null: a null input pointer
        // Since -1 is taken by this meaning, the negative length case uses -4.
        int len;              // -1: strlen of the payload
        bool forwarded;
    } cases[] = {
        {"object with a text signal id", R"({"signal_id": "A1"})", -1, true},
        {"object with a number signal id", R"({"signal_id": 12})", -1, true},
        {"object without a signal id", R"({"other": 1})", -1, true},
        {"signal id null", R"({"signal_id": null})", -1, true},
        {"signal id a bool", R"({"signal_id": true})", -1, true},
        {"signal id an object", R"({"signal_id": {"x": 1}})", -1, true},
        {"an array", "[1, 2]", -1, true},
        {"a bare number", "42", -1, true},
        {"comments", "// select\n{\"signal_id\": /* which */ \"A1\"}", -1, true},
        {"not JSON", "abc", -1, false},
        {"unterminated object", R"({"signal_id": "A1")", -1, false},
        {"no bytes", "", 0, false},
        {"a JSON text cut short by its length", R"({"signal_id": "A1"})", 5, false},
        {"null input with a length", nullptr, 5, false},
        {"negative length", R"({"signal_id": "A1"})", -4, false},
    };
    for (int command : {310, 320}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(command) + ": " + c.what);
            host.recorder->Clear();
            // Command 320 leaves its mark behind even after a refused payload, so without this
            // reset the next case would start from the previous one's.
            d.poll_busy_ = 0;
            const int len = c.len == -1 ? static_cast<int>(std::strlen(c.payload)) : c.len;
            // The 0xAA fill and the 77 below are marks: any write by the driver to the buffer or
            // the count would show.
            unsigned char out[8];
            std::memset(out, 0xAA, sizeof out);
            int out_bytes = 77;

            const int result = d.DeviceIoControl(command, c.payload, len, out, sizeof out,
                                                 out_bytes);

            const auto forwarded = Forwarded();
            if (c.forwarded) {
                ASSERT_EQ(forwarded.size(), 1u);
                EXPECT_EQ(forwarded[0].i1, command);
                // The host gets exactly len bytes of the original text, comments included, not a
                // version written anew from the parsed value.
                EXPECT_EQ(forwarded[0].s1, std::string(c.payload, len));
                EXPECT_EQ(result, forwarded[0].result) << "the host's result is the driver's";
            } else {
                EXPECT_TRUE(forwarded.empty());
                EXPECT_EQ(result, -1);
            }
            EXPECT_EQ(out_bytes, 77) << "payload commands give no answer of their own";
            EXPECT_EQ(std::vector<unsigned char>(out, out + sizeof out),
                      std::vector<unsigned char>(sizeof out, 0xAA));
            EXPECT_EQ(d.poll_busy_, command == 320 ? 320 : 0);
        }
    }
}

TEST_F(ControlFixture, SuspendCommandMarksAPollAndResetsTheResult)
{
    // Any value other than -1 would do here; it makes the reset to -1 visible.
    d.control_result_ = 5;
    int out_bytes = 0;
    EXPECT_EQ(d.DeviceIoControl(320, "abc", 3, nullptr, 0, out_bytes), -1);
    EXPECT_EQ(d.poll_busy_, 320) << "kept although the payload failed";
    EXPECT_EQ(d.control_result_, -1);
}

TEST_F(ControlFixture, PayloadNestedBeyondTheReadersLimitIsRefusedLikeAnyUnusablePayload)
{
    // The JSON reader gives up on nesting deeper than its stack limit (1000) by raising; the
    // driver answers such a payload as one that does not parse: -1, nothing forwarded, and
    // command 320 has set its marker and the control result before the payload was read.
    const struct {
        const char* what;
        std::string payload;
    } cases[] = {
        {"1200 open arrays", std::string(1200, '[')},
        {"1200 nested objects", [] {
             std::string s;
             for (int i = 0; i < 1200; ++i) s += R"({"a":)";
             return s;
         }()},
        {"nested arrays closed again", std::string(1200, '[') + std::string(1200, ']')},
        {"deep inside a valid member", R"({"signal_id": "A1", "x": )" + std::string(1100, '[')},
    };
    for (int command : {310, 320}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(command) + ": " + c.what);
            host.recorder->Clear();
            d.poll_busy_ = 0;
            // 310 must leave this 7 alone, while 320 replaces it with -1.
            d.control_result_ = 7;
            unsigned char out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
            int out_bytes = 77;
            // Starts at 0 so that a call that throws, and so assigns nothing, also fails the check
            // for -1.
            int result = 0;
            EXPECT_NO_THROW(result = d.DeviceIoControl(command, c.payload.data(),
                                                       static_cast<int>(c.payload.size()), out,
                                                       sizeof out, out_bytes));
            EXPECT_EQ(result, -1);
            EXPECT_TRUE(Forwarded().empty());
            EXPECT_EQ(d.poll_busy_, command == 320 ? 320 : 0);
            EXPECT_EQ(d.control_result_, command == 320 ? -1 : 7);
            EXPECT_EQ(out_bytes, 77);
            EXPECT_EQ(std::vector<unsigned char>(out, out + 4),
                      std::vector<unsigned char>(4, 0xAA));
        }
    }
}

TEST_F(ControlFixture, OtherCommandsAnswerWithTheControlResult)
{
    const struct {
        const char* what;
        int out_len;
        bool null_out;
        // The answer needs a non-null buffer of at least 4 bytes. Otherwise the count is set to 0
        // rather than left at 77, and nothing is written, not even the 2 bytes that would fit.
        int out_bytes;
    } cases[] = {
        {"a 4-byte buffer", 4, false, 4},
        {"a larger buffer", 8, false, 4},
        {"a 2-byte buffer", 2, false, 0},
        {"a zero size", 0, false, 0},
        {"a negative size", -1, false, 0},
        {"a null buffer claiming 4 bytes", 4, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host.recorder->Clear();
        unsigned char out[8];
        std::memset(out, 0xAA, sizeof out);
        int out_bytes = 77;
        // The payload "xyz" is not JSON, yet it is forwarded: only 310 and 320 have their input
        // parsed.
        const int result = d.DeviceIoControl(5, "xyz", 3, c.null_out ? nullptr : out, c.out_len,
                                             out_bytes);
        EXPECT_EQ(out_bytes, c.out_bytes);
        std::vector<unsigned char> expected(sizeof out, 0xAA);
        // The control result is still -1 here, whose four bytes are all 0xFF. The rest of a larger
        // buffer keeps its 0xAA.
        if (c.out_bytes == 4) std::fill(expected.begin(), expected.begin() + 4, 0xFF);
        EXPECT_EQ(std::vector<unsigned char>(out, out + sizeof out), expected);

        const auto forwarded = Forwarded();
        ASSERT_EQ(forwarded.size(), 1u) << "passed on whatever the buffer";
        EXPECT_EQ(forwarded[0].i1, 5);
        EXPECT_EQ(forwarded[0].s1, "xyz");
        // The host receives the count and bytes already filled in, so the driver has to write its
        // answer before it forwards the call.
        EXPECT_EQ(forwarded[0].i2, c.out_bytes) << "the host sees the answer";
        EXPECT_EQ(forwarded[0].bytes, std::vector<unsigned char>(c.out_bytes, 0xFF));
        EXPECT_EQ(result, forwarded[0].result);
    }
    EXPECT_EQ(d.poll_busy_, 0);
    EXPECT_EQ(d.control_result_, -1);
}

TEST_F(ControlFixture, ControlResultIsWrittenLittleEndian)
{
    // Four different bytes, so that a swapped order would show; with -1 every order looks the
    // same.
    d.control_result_ = 0x01020304;
    unsigned char out[4] = {};
    int out_bytes = 0;
    d.DeviceIoControl(0, nullptr, 0, out, sizeof out, out_bytes);
    EXPECT_EQ(out_bytes, 4);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 4),
              (std::vector<unsigned char>{0x04, 0x03, 0x02, 0x01}));
}


// RefreshStatus returns 0 whether it polls or not, so the test tells the two apart by poll_busy_.
TEST(SuspendCommand, HoldsPollingOffUntilTheLastRoundIs61SecondsOld)
{
    RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    RecordingHost host;
    mirelo214k_2 d;
    ASSERT_EQ(d.Init(host.controller, 1, DeviceConfig(1001, "127.0.0.1", refusing.port())), 1);
    d.data_ready_ = true;
    int out_bytes = 0;
    ASSERT_EQ(d.DeviceIoControl(320, "{}", 2, nullptr, 0, out_bytes), 0);

    AlignToSecondStart();
    // An age of 60 is below the limit of 61, so RefreshStatus returns before it touches the mark
    // or opens a connection.
    d.last_round_time_ = second_clock::local_time() - seconds(60);
    EXPECT_EQ(d.RefreshStatus(), 0);
    EXPECT_EQ(d.poll_busy_, 320) << "60 s: no poll";

    // At 61 the held mark counts as stale: RefreshStatus sets poll_busy_ to 1, fails on the
    // refused connect and puts it back to 0.
    d.last_round_time_ = second_clock::local_time() - seconds(61);
    EXPECT_EQ(d.RefreshStatus(), 0);
    EXPECT_EQ(d.poll_busy_, 0) << "61 s: a poll ran, failed to connect and cleared the mark";
    // A context left here would make the next RefreshStatus return early with poll_busy_ at 1.
    EXPECT_EQ(d.modbus_ctx_, nullptr);
}

TEST_F(ControlFixture, CacheLoadTakesOnlyAWholeRecord)
{
    // One byte more than a record, so that the call with the oversized length still names memory
    // the test owns.
    std::vector<unsigned char> cached(kRecordSize + 1);
    // Because 13 is odd, the pattern repeats only every 256 bytes, so data copied to a slightly
    // shifted place would not compare equal.
    for (std::size_t i = 0; i < cached.size(); ++i) cached[i] = static_cast<unsigned char>(i * 13);
    const std::vector<unsigned char> before(d.RecordBytes(), d.RecordBytes() + kRecordSize);

    EXPECT_FALSE(d.LoadFromCache(cached.data(), kRecordSize - 1));
    EXPECT_FALSE(d.LoadFromCache(cached.data(), kRecordSize + 1));
    EXPECT_FALSE(d.LoadFromCache(cached.data(), 0));
    EXPECT_FALSE(d.LoadFromCache(cached.data(), -kRecordSize));
    EXPECT_FALSE(d.LoadFromCache(nullptr, kRecordSize));
    EXPECT_FALSE(d.LoadFromCache(std::string(kRecordSize - 1, 'x')));
    EXPECT_FALSE(d.data_ready_);
    EXPECT_TRUE(d.last_round_time_.load().is_not_a_date_time());
    EXPECT_EQ(std::vector<unsigned char>(d.RecordBytes(), d.RecordBytes() + kRecordSize), before);
    // A refused load leaves no trace at the host either: Init from the fixture is still the only
    // call.
    EXPECT_EQ(host.recorder->Ops(), (std::vector<std::string>{"Init"}));

    // An accepted load ends like a completed round: the record gets a new stamp, is sent and
    // saved, and queries are answered as after a poll.
    EXPECT_TRUE(d.LoadFromCache(cached.data(), kRecordSize));
    EXPECT_TRUE(d.data_ready_);
    EXPECT_EQ(std::memcmp(d.RecordBytes(), cached.data(), kStampOffset), 0);
    EXPECT_EQ(decode_ttime(d.RecordBytes() + kStampOffset), d.last_round_time_.load())
        << "the cached stamp gives way to the time of this round";
    EXPECT_NE(std::memcmp(d.RecordBytes() + kStampOffset, cached.data() + kStampOffset, 7), 0);
    const auto sent = host.recorder->CallsOf("SendSP");
    ASSERT_EQ(sent.size(), 1u);
    // The bytes sent equal the record with its new stamp, so the stamp has to be written before
    // the record goes to the host.
    EXPECT_EQ(sent[0].bytes,
              std::vector<unsigned char>(d.RecordBytes(), d.RecordBytes() + kRecordSize));
    EXPECT_EQ(host.recorder->CallsOf("SaveDeviceHistory").size(), 1u);
    EXPECT_EQ(QueryText(d), "不支持变量");
}

TEST_F(ControlFixture, CacheLoadThroughTheTextForm)
{
    std::string cached(kRecordSize, '\x5A');
    EXPECT_TRUE(d.LoadFromCache(cached));
    EXPECT_EQ(d.RecordBytes()[0], 0x5A);
    // Byte 1311, the last before the stamp. Together with byte 0 it shows that both ends of the
    // cached part arrived; the stamp is left out because it is replaced.
    EXPECT_EQ(d.RecordBytes()[kStampOffset - 1], 0x5A);
}
