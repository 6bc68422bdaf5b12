// Value queries and control commands.
#include "mirelo214k_2.h"

#include <cstdint>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <json/reader.h>

#include "byte_order.h"

namespace {

// A round older than this counts as stale: the poll cycle retries a link at the same age.
constexpr int64_t kStaleAfterSeconds = 61;

constexpr int kCommand310 = 310;
constexpr int kCommandHoldPoll = 320;

// The payload of a command that carries one: a JSON text. A missing buffer or a negative
// length is read as an empty payload, which does not parse. The reader raises, instead of
// failing, on nesting deeper than its limit; the caller cannot use such a payload either, and
// the exception would only carry the reader's own text out of the command.
bool PayloadIsJson(const void* in, int in_len)
{
    const char* begin = static_cast<const char*>(in);
    if (begin == nullptr || in_len < 0) {
        begin = "";
        in_len = 0;
    }
    Json::Value payload;
    Json::Reader reader;  // comments allowed
    // The payload's members, "signal_id" among them, select nothing: only its form counts.
    try {
        return reader.parse(begin, begin + in_len, payload, false);
    } catch (const Json::Exception&) {
        return false;
    }
}

}  // namespace

std::string mirelo214k_2::Get_Value(unsigned int /*index*/, const std::string& /*name*/) const
{
    if (!data_ready_) throw std::out_of_range("数据未就绪");
    const int64_t age =
        (boost::posix_time::second_clock::local_time() - last_round_time_.load()).total_seconds();
    if (age >= kStaleAfterSeconds) throw std::out_of_range("数据已超时");
    throw std::out_of_range("不支持变量");
}

int mirelo214k_2::DeviceIoControl(int command, const void* in, int in_len, void* out, int out_len,
                                  int& out_bytes)
{
    if (command == kCommand310 || command == kCommandHoldPoll) {
        if (command == kCommandHoldPoll) {
            // Marks a poll as under way, so that polling stays off until the last round is
            // stale. Set before the payload is read, and kept whatever it turns out to be.
            poll_busy_ = kCommandHoldPoll;
            control_result_ = -1;
        }
        if (!PayloadIsJson(in, in_len)) return -1;
    } else if (out == nullptr || out_len < 4) {
        out_bytes = 0;
    } else {
        store_le32(static_cast<unsigned char*>(out), static_cast<uint32_t>(control_result_));
        out_bytes = 4;
    }
    return KRVVDevice::DeviceIoControl(command, in, in_len, out, out_len, out_bytes);
}
