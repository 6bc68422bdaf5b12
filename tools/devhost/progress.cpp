/*
 * Writes each prefixed line to standard error under one mutex, so concurrent callers' lines stay
 * whole.
 */
#include "progress.h"

#include <cstdio>
#include <mutex>

void Progress(const std::string& line)
{
    static std::mutex mutex;
    const std::string text = "devhost: " + line + "\n";
    std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}
