// What the fuzz targets share: the driver's log lines silenced, a scratch working directory,
// and a host observer that keeps what a test needs to judge a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "HostObserver.h"
#include "KRVController.h"

// Sends std::cout (the driver's diagnostic lines) nowhere for the rest of the run.
void SilenceDriverLog();

// Makes a fresh temporary directory the working directory for the rest of the run; it is
// removed at exit. Returns its path.
std::string EnterScratchDir();

// Reports a fault of the code under test and aborts, so that the fuzzer keeps the input.
[[noreturn]] void Fault(const std::string& what);

// Counts the calls the driver makes and keeps the last record sent.
class CountingObserver : public HostObserver {
public:
    void OnSendSP(const KRVVDevice&, int data_type, const unsigned char* data, unsigned int len,
                  bool) override;
    void OnDeviceIoControl(const KRVVDevice&, int, const void*, int, const void*, int, int,
                           int) override;
    void OnSaveDeviceHistory(const KRVVDevice&, const unsigned char*, unsigned int) override;
    void Clear();

    int send_sp = 0;
    int io_control = 0;
    int history = 0;
    int last_data_type = 0;
    std::vector<unsigned char> last_record;
};

// A controller with a CountingObserver.
struct CountingHost {
    std::shared_ptr<CountingObserver> observer = std::make_shared<CountingObserver>();
    std::shared_ptr<KRVController> controller = std::make_shared<KRVController>(observer);
};

// Reads the input front to back; past its end every read gives zeros.
class InputReader {
public:
    InputReader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool Done() const { return pos_ >= size_; }
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t Word()
    {
        const uint16_t high = Byte();
        return static_cast<uint16_t>(high << 8 | Byte());
    }
    uint32_t Long()
    {
        const uint32_t high = Word();
        return high << 16 | Word();
    }
    // Up to n bytes (fewer at the end of the input).
    std::string Bytes(std::size_t n)
    {
        const std::size_t take = n < size_ - pos_ ? n : size_ - pos_;
        std::string out(reinterpret_cast<const char*>(data_ + pos_), take);
        pos_ += take;
        return out;
    }
    std::string Rest() { return Bytes(size_ - pos_); }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};
