// Modbus replies: the input is what a field device sends. A server on 127.0.0.1 plays it,
// step by step, as the replies to the requests of one real poll round (RefreshStatus).
//
// The server judges the round as a correct Modbus TCP client would see the byte stream: when
// the driver sends request i+1 (or completes the round after request 436), it has taken the
// bytes after reply i-1 as reply i, and those must form a reply to request i (its transaction
// id, function 3, a byte count of twice the register count, all data there). The record must
// then hold, for every reply taken, exactly the values it carried, and nothing else of the
// record may change. Libmodbus 3.1.6 also takes replies whose protocol id is not 0, whose unit
// id is not the one asked, or whose MBAP length disagrees with the frame: those are counted as
// taken, not as faults, since the driver never sees the frame.
//
// Steps, chosen by one byte each (low 3 bits the kind, high 5 bits an argument n):
//   0  the next n+1 requests get correct replies (values made from the address)
//   1  one correct reply with the values taken from the input
//   2  correct, protocol id from the input      3  correct, unit id from the input
//   4  correct, MBAP length from the input      5  an exception reply, code from the input
//   6  a correct reply with one byte changed (position and mask from the input)
//   7  raw bytes: a length byte, then that many bytes; n&1: the transaction id set to the
//      request's; n&2: the server then shuts its side
// When the input runs out the server shuts its side; the round ends there.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "mirelo214k_2.h"
#include "register_map.h"

namespace {

constexpr std::size_t kRequestSize = 12;
constexpr std::size_t kReplyHeader = 9;  // MBAP (7), function, byte count
// How long the server waits for the driver's next request after a reply before it shuts its
// side; a reply the driver has taken is answered in microseconds, so this only cuts short the
// wait of a driver that is still expecting bytes.
constexpr int kNextRequestMs = 40;
// Bounds for a driver that has stopped talking altogether; libmodbus gives up within 0.5 s.
constexpr int kQuietMs = 3000;

struct Counts {
    std::atomic<unsigned long> protocol_id{0}, unit_id{0}, mbap_length{0};
};
Counts g_tolerated;

int g_listener = -1;
int g_port = 0;

void ReportTolerated()
{
    std::fprintf(stderr,
                 "replies taken with a protocol id other than 0: %lu, with a unit id other than "
                 "the one asked: %lu, with an MBAP length other than the frame's: %lu\n",
                 g_tolerated.protocol_id.load(), g_tolerated.unit_id.load(),
                 g_tolerated.mbap_length.load());
}

uint16_t Be16(const std::string& s, std::size_t at)
{
    return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) << 8 |
                                 static_cast<unsigned char>(s[at + 1]));
}

void PutBe16(std::string& s, std::size_t at, uint16_t v)
{
    s[at] = static_cast<char>(v >> 8);
    s[at + 1] = static_cast<char>(v & 0xFF);
}

struct Request {
    uint16_t tid = 0;
    uint16_t address = 0;
    uint16_t count = 0;
};

// A reply as a correct client takes it: the request's transaction id, function 3, a byte count
// of twice the register count and all the data; the protocol id, the unit id and the MBAP length
// are left to libmodbus, which does not check them strictly.
struct Judged {
    bool valid = false;
    std::size_t length = 0;
    std::vector<uint16_t> registers;
    bool odd_protocol_id = false, odd_unit_id = false, odd_mbap_length = false;
};

void CountTaken(const Judged& j)
{
    if (j.odd_protocol_id) ++g_tolerated.protocol_id;
    if (j.odd_unit_id) ++g_tolerated.unit_id;
    if (j.odd_mbap_length) ++g_tolerated.mbap_length;
}

Judged Judge(const std::string& stream, std::size_t at, const Request& request)
{
    Judged j;
    const std::size_t need = kReplyHeader + 2u * request.count;
    if (stream.size() < at + need) return j;
    if (Be16(stream, at) != request.tid) return j;
    if (static_cast<unsigned char>(stream[at + 7]) != 3) return j;
    if (static_cast<unsigned char>(stream[at + 8]) != 2 * request.count) return j;
    j.valid = true;
    j.length = need;
    for (uint16_t k = 0; k < request.count; ++k)
        j.registers.push_back(Be16(stream, at + kReplyHeader + 2u * k));
    j.odd_protocol_id = Be16(stream, at + 2) != 0;
    j.odd_unit_id = static_cast<unsigned char>(stream[at + 6]) != 1;
    j.odd_mbap_length = Be16(stream, at + 4) != need - 6;
    return j;
}

std::string CorrectReply(const Request& r, InputReader* values)
{
    std::string frame(kReplyHeader + 2u * r.count, '\0');
    PutBe16(frame, 0, r.tid);
    PutBe16(frame, 4, static_cast<uint16_t>(3 + 2 * r.count));
    frame[6] = 1;
    frame[7] = 3;
    frame[8] = static_cast<char>(2 * r.count);
    for (uint16_t k = 0; k < r.count; ++k)
        PutBe16(frame, kReplyHeader + 2u * k,
                values ? values->Word() : static_cast<uint16_t>(r.address * 31 + k + 1));
    return frame;
}

enum class Next { kRequest, kClosed, kQuiet };

// Waits up to ms for the driver's next request; fills `request` when one came whole.
Next AwaitRequest(int fd, int ms, Request& request)
{
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (bytes.size() < kRequestSize) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return Next::kQuiet;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[kRequestSize];
        const ssize_t n = recv(fd, buf, kRequestSize - bytes.size(), 0);
        if (n <= 0) return Next::kClosed;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    request.tid = Be16(bytes, 0);
    if (Be16(bytes, 2) != 0 || Be16(bytes, 4) != 6 || bytes[6] != 1 || bytes[7] != 3)
        Fault("the driver sent a request that is not read holding registers for unit 1");
    request.address = Be16(bytes, 8);
    request.count = Be16(bytes, 10);
    return Next::kRequest;
}

// What the server saw of one round.
struct Session {
    std::vector<std::vector<uint16_t>> taken;  // the registers of each reply the driver took
};

void SendAll(int fd, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;  // the driver has gone; what it took is judged all the same
        sent += static_cast<std::size_t>(n);
    }
}

void Play(int fd, InputReader in, Session& session)
{
    std::string stream;      // every byte sent on this connection
    std::size_t taken_to = 0;  // where the driver's next reply starts in it
    bool shut = false;
    int auto_replies = 0;
    Request request;
    std::size_t index = 0;
    Next next = AwaitRequest(fd, kQuietMs, request);
    while (next == Next::kRequest) {
        if (index >= kRegisterReads) Fault("the driver sent more than 436 requests in a round");
        const RegisterRead& read = kRegisterMap[index];
        if (request.address != read.address || request.count != read.count)
            Fault("request " + std::to_string(index + 1) + " is not the register map's");

        if (!shut) {
            std::string reply;
            if (auto_replies > 0) {
                --auto_replies;
                reply = CorrectReply(request, nullptr);
            } else if (in.Done()) {
                shutdown(fd, SHUT_WR);
                shut = true;
            } else {
                const uint8_t step = in.Byte();
                const int n = step >> 3;
                reply = CorrectReply(request, nullptr);
                switch (step & 7) {
                case 0: auto_replies = n; break;
                case 1: reply = CorrectReply(request, &in); break;
                case 2: PutBe16(reply, 2, in.Word()); break;
                case 3: reply[6] = static_cast<char>(in.Byte()); break;
                case 4: PutBe16(reply, 4, in.Word()); break;
                case 5:
                    reply.resize(9);
                    PutBe16(reply, 4, 3);
                    reply[7] = static_cast<char>(0x83);
                    reply[8] = static_cast<char>(in.Byte());
                    break;
                case 6: {
                    const std::size_t at = in.Byte() % reply.size();
                    reply[at] = static_cast<char>(reply[at] ^ (in.Byte() | 1));
                    break;
                }
                default:
                    reply = in.Bytes(in.Byte());
                    if ((n & 1) && reply.size() >= 2) PutBe16(reply, 0, request.tid);
                    break;
                }
                if ((step & 7) == 7 && (n & 2)) {
                    SendAll(fd, reply);
                    stream += reply;
                    reply.clear();
                    shutdown(fd, SHUT_WR);
                    shut = true;
                }
            }
            SendAll(fd, reply);
            stream += reply;
        }

        // The driver's answer to this reply: its next request (it took the reply), or a close.
        const Request asked = request;
        next = AwaitRequest(fd, shut ? kQuietMs : kNextRequestMs, request);
        if (next == Next::kQuiet && !shut) {
            shutdown(fd, SHUT_WR);
            shut = true;
            next = AwaitRequest(fd, kQuietMs, request);
        }
        const Judged judged = Judge(stream, taken_to, asked);
        if (next == Next::kRequest) {
            if (!judged.valid)
                Fault("reply " + std::to_string(index + 1) +
                      " was taken although it is no reply to its request");
            session.taken.push_back(judged.registers);
            CountTaken(judged);
            taken_to += judged.length;
        } else if (judged.valid && index + 1 == kRegisterReads) {
            // The last reply: whether it was taken shows in the completed round.
            session.taken.push_back(judged.registers);
        }
        ++index;
    }
}

void Serve(InputReader in, Session& session)
{
    pollfd p{g_listener, POLLIN, 0};
    if (poll(&p, 1, kQuietMs) <= 0) return;  // the driver did not connect
    const int fd = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Play(fd, in, session);
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SilenceDriverLog();
    g_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (g_listener < 0 || bind(g_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(g_listener, 4) != 0 ||
        getsockname(g_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        Fault("cannot listen on 127.0.0.1");
    g_port = ntohs(addr.sin_port);
    std::atexit(ReportTolerated);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    CountingHost host;
    mirelo214k_2 device;
    Json::Value config;
    config["data_id"] = 1;
    config["ip"] = "127.0.0.1";
    config["port"] = g_port;
    device.Init(host.controller, 1, config);

    Session session;
    std::thread server(Serve, InputReader(data, size), std::ref(session));
    device.RefreshStatus();
    server.join();

    const bool completed = host.observer->send_sp == 1;
    if (completed && session.taken.size() != kRegisterReads)
        Fault("a round completed without a reply taken for every request");
    if (!completed && session.taken.size() == kRegisterReads) session.taken.pop_back();
    if (device.modbus_ctx_ != nullptr || device.poll_busy_ != 0)
        Fault("the round left a context or its marker behind");

    // The record: the values of every reply taken, zero (as constructed) everywhere else.
    mirelo214k_2_Data_t expected;
    std::memset(&expected, 0, sizeof expected);
    for (std::size_t i = 0; i < session.taken.size(); ++i)
        store_reply(expected, kRegisterMap[i], session.taken[i].data());
    if (std::memcmp(record_bytes(device.data_) + 4, record_bytes(expected) + 4, 1308) != 0)
        Fault("the record does not hold exactly the values of the replies taken");
    return 0;
}
