// Control commands: the input chooses the command (310, 320, 5 or any code), the output
// buffer's size and whether there is one, and gives the payload. Nothing may be raised, and the
// answer must keep the command's rules: a refused payload reaches neither the host nor the
// buffer, other commands answer with 4 bytes exactly when the buffer holds them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "mirelo214k_2.h"

namespace {

constexpr unsigned char kUntouched = 0xAA;

int ChooseCommand(InputReader& in)
{
    switch (in.Byte() % 4) {
    case 0: return 310;
    case 1: return 320;
    case 2: return 5;
    default: return static_cast<int>(in.Long());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SilenceDriverLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    InputReader in(data, size);
    const int command = ChooseCommand(in);
    const int out_len = static_cast<int8_t>(in.Byte());  // negative sizes too
    const bool null_out = in.Byte() & 1;
    const std::string rest = in.Rest();
    // The payload in a buffer of exactly its size, so that a read past it is seen.
    std::vector<char> payload(rest.begin(), rest.end());

    CountingHost host;
    mirelo214k_2 device;
    Json::Value config;
    config["data_id"] = 1;
    config["ip"] = "127.0.0.1";
    config["port"] = 502;
    device.Init(host.controller, 1, config);

    std::vector<unsigned char> out(out_len > 0 ? static_cast<std::size_t>(out_len) : 0,
                                   kUntouched);
    int out_bytes = -7;
    const int32_t busy_before = device.poll_busy_;
    const int result = device.DeviceIoControl(command, payload.empty() ? nullptr : payload.data(),
                                              static_cast<int>(payload.size()),
                                              null_out || out.empty() ? nullptr : out.data(),
                                              out_len, out_bytes);
    const bool untouched =
        out.empty() || std::all_of(out.begin(), out.end(),
                                   [](unsigned char b) { return b == kUntouched; });

    if (command == 310 || command == 320) {
        if (result == -1) {
            if (host.observer->io_control != 0) Fault("a refused payload reached the host");
        } else if (host.observer->io_control != 1) {
            Fault("an accepted payload did not reach the host once");
        }
        if (!untouched || out_bytes != -7) Fault("a payload command answered in the buffer");
        if (command == 310 && device.poll_busy_ != busy_before) Fault("310 changed the marker");
        if (command == 320 && device.poll_busy_ != busy_before && device.poll_busy_ != 320)
            Fault("320 left a marker other than 320");
    } else {
        const bool room = !null_out && out_len >= 4;
        if (out_bytes != (room ? 4 : 0)) Fault("wrong answer size for another command");
        if (room && std::memcmp(out.data(), "\xff\xff\xff\xff", 4) != 0)
            Fault("the answer is not the control result -1");
        if (host.observer->io_control != 1) Fault("another command did not reach the host once");
    }
    return 0;
}
