#include "drive/progress.h"

#include <cstdio>
#include <mutex>

#include "text/time_text.h"

void Progress(const std::string& line)
{
    static std::mutex mutex;
    // A local time first: a line of a long run says when it happened.
    const std::string text =
        LocalTimeText(std::chrono::system_clock::now()) + " devhost: " + line + "\n";
    std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}
