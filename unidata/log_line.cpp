#include "log_line.h"

#include <mutex>

void WriteLogLine(const std::string& line)
{
    std::string whole;
    whole.reserve(line.size() + 1);
    whole += line;
    whole += '\n';
    // std::cout may be unsynchronised with stdio or point at another buffer; the lock keeps
    // the write and its flush of one line together whatever sits behind it.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::cout.write(whole.data(), static_cast<std::streamsize>(whole.size()));
    std::cout.flush();
}
