// fieldsim's trace: one line per request or connection event, safe to write from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace fieldsim {

class Trace {
public:
    // Off until Open succeeds. path empty: standard error.
    bool Open(const std::string& path, std::string& error);
    ~Trace();

    bool on() const { return out_ != nullptr; }

    // "conn C req R unit U fn F addr A count N"
    void Request(uint32_t connection, uint32_t request, uint8_t unit, uint8_t function,
                 uint16_t address, uint16_t count);
    // "conn C EVENT", e.g. "conn 3 accepted 127.0.0.1:40522"
    void Event(uint32_t connection, const std::string& event);

private:
    void Write(const char* line);
    std::mutex mutex_;
    FILE* out_ = nullptr;
    bool owned_ = false;
};

}  // namespace fieldsim
