#include "trace.h"

#include <cerrno>
#include <cstring>

namespace fieldsim {

bool Trace::Open(const std::string& path, std::string& error)
{
    if (path.empty()) {
        out_ = stderr;
        return true;
    }
    out_ = std::fopen(path.c_str(), "w");
    if (out_ == nullptr) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    owned_ = true;
    return true;
}

Trace::~Trace()
{
    if (owned_) std::fclose(out_);
}

void Trace::Request(uint32_t connection, uint32_t request, uint8_t unit, uint8_t function,
                    uint16_t address, uint16_t count)
{
    if (!on()) return;
    char line[128];
    std::snprintf(line, sizeof line, "conn %u req %u unit %u fn %u addr %u count %u\n",
                  connection, request, unsigned{unit}, unsigned{function}, unsigned{address},
                  unsigned{count});
    Write(line);
}

void Trace::Event(uint32_t connection, const std::string& event)
{
    if (!on()) return;
    const std::string line = "conn " + std::to_string(connection) + " " + event + "\n";
    Write(line.c_str());
}

void Trace::Write(const char* line)
{
    // One fputs and flush under the lock: lines of different connections never interleave, and
    // a reader sees a request's line before the request is answered.
    std::lock_guard<std::mutex> lock(mutex_);
    std::fputs(line, out_);
    std::fflush(out_);
}

}  // namespace fieldsim
