/*
 * Plays the server side of one Modbus TCP connection on its own thread. The registers are filled
 * once at the start; after that each request is received, decoded for the trace, and answered by
 * libmodbus or by a fault. Requests are numbered from 1, and the faults are chosen by that number.
 * The loop ends when the peer leaves, a fault closes the connection or the server stops, and the
 * socket is closed on return.
 */
#include "connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include <modbus/modbus.h>

namespace fieldsim {

namespace {

// The longest an idle connection waits before it looks at the stop flag again.
constexpr int kStopCheckMs = 100;
constexpr uint8_t kReadHoldingRegisters = 0x03;
constexpr uint8_t kReadInputRegisters = 0x04;

struct ModbusFree {
    void operator()(modbus_t* ctx) const
    {
        // modbus_free does not close the socket, so modbus_close has to come first.
        modbus_close(ctx);
        modbus_free(ctx);
    }
};
struct MappingFree {
    void operator()(modbus_mapping_t* m) const { modbus_mapping_free(m); }
};

// The fields of a request behind the MBAP header, as far as the frame has them.
struct Request {
    uint8_t unit = 0;
    uint8_t function = 0;
    uint16_t address = 0;
    uint16_t count = 0;
};

// header is the length of the MBAP header with the unit id as its last byte. With 7, the unit is
// frame[6], the function frame[7] and the address frame[8] and frame[9], high byte first: 00 B6 is
// 182. Fields beyond length stay 0.
Request Decode(const uint8_t* frame, int length, int header)
{
    Request r;
    if (length > header - 1) r.unit = frame[header - 1];
    if (length > header) r.function = frame[header];
    if (length >= header + 3) r.address = static_cast<uint16_t>(frame[header + 1] << 8 | frame[header + 2]);
    if (length >= header + 5) r.count = static_cast<uint16_t>(frame[header + 3] << 8 | frame[header + 4]);
    return r;
}

// Waits ms milliseconds, or less when the server stops meanwhile.
void Delay(uint32_t ms, const std::atomic<bool>& stop)
{
    // Sleeps in slices of at most 20 ms, so that a long delay does not hold up the server's stop.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(20),
                                                          until - std::chrono::steady_clock::now()));
}

// A read reply that carries one register more than the request asked for: well framed, so the
// client reads all of it at once, but its length does not fit the request.
void SendMalformed(int fd, const uint8_t* req, const Request& r)
{
    // The cap keeps the data at 125 registers or 250 bytes, which fits both the one-byte count and
    // the frame buffer. A request for 10 registers gets 11: 22 data bytes, a length field of 25
    // and 31 bytes sent.
    const unsigned registers = std::min<unsigned>(r.count, 124u) + 1;
    uint8_t frame[7 + 2 + 2 * 125] = {};
    const unsigned bytes = 2 * registers;
    const unsigned pdu = 3 + bytes;  // unit, function, byte count, data
    frame[0] = req[0];               // transaction id
    frame[1] = req[1];
    // The length field counts what follows it, from the unit id on; bytes 2 and 3, the protocol
    // id, stay 0 as Modbus requires.
    frame[4] = static_cast<uint8_t>(pdu >> 8);
    frame[5] = static_cast<uint8_t>(pdu);
    frame[6] = r.unit;
    frame[7] = r.function;
    frame[8] = static_cast<uint8_t>(bytes);
    for (unsigned i = 0; i < bytes; ++i) frame[9 + i] = static_cast<uint8_t>(0xA5 ^ i);
    (void)send(fd, frame, 6 + pdu, MSG_NOSIGNAL);
}

}  // namespace

void ServeConnection(int fd, uint32_t connection, const ServerState& server)
{
    // The address is never used: the context does not connect but is given the accepted socket
    // below.
    std::unique_ptr<modbus_t, ModbusFree> ctx(modbus_new_tcp("127.0.0.1", 0));
    std::unique_ptr<modbus_mapping_t, MappingFree> mapping(
        modbus_mapping_new_start_address(0, 0, 0, 0, kFirstRegister, kRegisterCount,
                                         kFirstRegister, kRegisterCount));
    if (!ctx || !mapping) {
        // The context does not own fd yet, so its deleter would leave the socket open.
        close(fd);
        return;
    }
    modbus_set_socket(ctx.get(), fd);  // modbus_close in ModbusFree closes fd from here on
    if (server.values_file != nullptr)
        server.values_file->Current().Fill(connection, mapping->tab_registers);
    else
        server.values.Fill(connection, mapping->tab_registers);
    // Both tables hold the same values, so function 4 reads what function 3 does.
    std::copy(mapping->tab_registers, mapping->tab_registers + kRegisterCount,
              mapping->tab_input_registers);

    const Options& options = server.options;
    const bool faulty = options.faults.AppliesTo(connection);
    // A connection the faults do not apply to runs the same code below with a default Faults.
    const Faults none{};
    const Faults& faults = faulty ? options.faults : none;
    const int header = modbus_get_header_length(ctx.get());
    uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH];

    for (uint32_t number = 1; !server.stop; ) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, kStopCheckMs);
        if (ready == 0) continue;
        if (ready < 0) break;
        const int length = modbus_receive(ctx.get(), req);
        if (length <= 0) break;  // peer gone, or a frame libmodbus could not take

        const Request r = Decode(req, length, header);
        server.trace.Request(connection, number, r.unit, r.function, r.address, r.count);

        // A silent request gets no reply but is still traced and counted, also towards
        // close_after.
        if (faults.silent_at != number) {
            if (faults.delay_ms) Delay(faults.delay_ms, server.stop);
            // The first match wins, so a request picked for a fault gets it even when its unit or
            // function would be refused anyway. The delay above comes before all of these replies.
            if (faults.exception_at == number)
                modbus_reply_exception(ctx.get(), req, faults.exception_code);
            else if (faults.malformed_at == number)
                SendMalformed(fd, req, r);
            else if (r.unit != options.unit)
                modbus_reply_exception(ctx.get(), req, MODBUS_EXCEPTION_GATEWAY_TARGET);
            else if (r.function != kReadHoldingRegisters &&
                     !(options.input_registers && r.function == kReadInputRegisters))
                modbus_reply_exception(ctx.get(), req, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
            else
                modbus_reply(ctx.get(), req, length, mapping.get());  // 02 outside 182..835
        }
        // Checked after the reply: with close_after 3 the third request is still answered.
        if (faults.close_after != 0 && number >= faults.close_after) {
            server.trace.Event(connection, "closing after " + std::to_string(number) +
                                               " requests");
            break;
        }
        ++number;
    }
    server.trace.Event(connection, "closed");
}

}  // namespace fieldsim
