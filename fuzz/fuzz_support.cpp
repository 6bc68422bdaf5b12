/*
 * Redirects std::cout, moves the process into a temporary directory, reports faults and records
 * the calls a host observer receives. The two setup functions change process-wide state, keep what
 * is needed to undo it in function-local statics, and register exit handlers that restore it. Each
 * is meant to run once, since a second call would overwrite the saved value.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <streambuf>

namespace {

class NullBuffer : public std::streambuf {
protected:
    // A result other than end-of-file tells the stream the character was written, so std::cout
    // never enters a failed state.
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

std::string& ScratchDir()
{
    static std::string dir;
    return dir;
}

void RemoveScratchDir()
{
    std::error_code ec;
    // Leaves the directory before deleting it; the error codes keep a failure from throwing during
    // exit.
    std::filesystem::current_path("/", ec);
    if (!ScratchDir().empty()) std::filesystem::remove_all(ScratchDir(), ec);
}

}  // namespace

std::streambuf*& CoutBuffer()
{
    static std::streambuf* buffer = nullptr;
    return buffer;
}

void RestoreCout()
{
    std::cout.rdbuf(CoutBuffer());
}

void SilenceDriverLog()
{
    static NullBuffer nowhere;
    CoutBuffer() = std::cout.rdbuf(&nowhere);
    // The stream library flushes std::cout after every static is gone, the buffer above too;
    // by then std::cout must have its own one back.
    std::atexit(RestoreCout);
}

std::string EnterScratchDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "mirelo-fuzz-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern then holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) Fault("mkdtemp failed");
    ScratchDir() = pattern;
    std::filesystem::current_path(pattern);
    std::atexit(RemoveScratchDir);
    return pattern;
}

// abort skips the exit handlers, so a fault leaves the scratch directory on disk.
void Fault(const std::string& what)
{
    std::fprintf(stderr, "FAULT: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

void CountingObserver::OnSendSP(const KRVVDevice&, int data_type, const unsigned char* data,
                                unsigned int len, bool)
{
    ++send_sp;
    last_data_type = data_type;
    last_record.assign(data, data + len);
}

void CountingObserver::OnDeviceIoControl(const KRVVDevice&, int, const void*, int, const void*,
                                         int, int, int)
{
    ++io_control;
}

void CountingObserver::OnSaveDeviceHistory(const KRVVDevice&, const unsigned char*, unsigned int)
{
    ++history;
}

void CountingObserver::Clear()
{
    send_sp = io_control = history = last_data_type = 0;
    last_record.clear();
}
