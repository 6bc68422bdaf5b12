// The poll cycle: one Modbus TCP connection and the 436 reads of the register map per round.
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "mirelo214k_2.h"
#include "register_map.h"

namespace {

// A marked round older than this counts as abandoned (a round that ended by an exception, or
// the hold-off of control command 320), and polling resumes.
constexpr int64_t kStaleBusySeconds = 61;

// libmodbus waits for its socket with select(), whose descriptor sets end below FD_SETSIZE: a
// socket numbered FD_SETSIZE or above aborts the whole process inside the library ("bit out of
// range"), in the connect already when it has to wait for the handshake. The connect's socket
// gets the lowest free descriptor, which a socket made and closed just before shows. A failed
// probe (no descriptor left) says nothing: the connect then fails on its own.
bool NextSocketFitsSelect()
{
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return true;
    ::close(probe);
    return probe < FD_SETSIZE;
}

}  // namespace

int mirelo214k_2::RefreshStatus()
{
    if (device_ip_.empty()) return 0;

    if (poll_busy_ != 0) {
        const boost::posix_time::time_duration since_round =
            boost::posix_time::second_clock::local_time() - last_round_time_.load();
        const int64_t seconds = since_round.total_seconds();
        if (seconds < kStaleBusySeconds) return 0;
        ReleaseContext();
    }

    poll_busy_ = 1;
    // A context still held here belongs to a call that has not finished; leave it to that call.
    if (modbus_ctx_ != nullptr) return 0;

    modbus_ctx_ = modbus_new_tcp(device_ip_.c_str(), device_port_);
    // A socket that select() cannot take is given up like a failed connect, before the library
    // waits on it. No second look at the connected socket (modbus_get_socket): it would catch
    // nothing. libmodbus connects without blocking, a TCP connect on Linux then always answers
    // "in progress", and the library waits for the handshake in select() inside modbus_connect;
    // a socket that came out too high all the same (another host thread took the probed
    // descriptor) has already aborted the process there (Debian builds libmodbus with glibc's
    // checked FD_SET), so a connect that returns had a socket below FD_SETSIZE. Only the host
    // can keep that race away (KRVDevice.h).
    if (modbus_ctx_ == nullptr || !NextSocketFitsSelect() || modbus_connect(modbus_ctx_) == -1) {
        poll_busy_ = 0;
        ReleaseContext();
        return 0;
    }
    modbus_set_slave(modbus_ctx_, unit_id_);

    // One request outstanding at a time, in map order, each reply stored as soon as it is in:
    // a round cut short leaves this round's values up to the failed read and older ones after.
    uint16_t reply[2];
    for (const RegisterRead& read : kRegisterMap) {
        if (modbus_read_registers(modbus_ctx_, read.address, read.count, reply) == -1) {
            ReleaseContext();
            poll_busy_ = 0;
            return 0;
        }
        store_reply(data_, read, reply);
    }

    // The link is closed before the round is completed, so the host's work in RoundDone never
    // holds the field device's connection open.
    ReleaseContext();
    RoundDone();
    poll_busy_ = 0;
    return 0;
}
