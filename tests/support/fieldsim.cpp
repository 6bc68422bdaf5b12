/*
 * Starts the simulator as a child process, learns its port from the first line on its standard
 * output and sends its standard error to a file in a fresh temporary directory. Stderr() and
 * Trace() reread that file on each call, so they show what has been written by then, also after
 * Stop(). The destructor stops the child before it removes the file and the directory. The static
 * functions need no running child: they compute or write register values from the constants and
 * functions in profile.h.
 */
#include "fieldsim.h"

#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "../../tools/fieldsim/profile.h"

extern char** environ;

namespace {

constexpr int kStartupTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 5000;

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Reads from fd until a newline, EOF or the deadline; returns what came before the newline.
std::string ReadLine(int fd, int timeout_ms)
{
    // One fixed deadline for the whole line, so bytes trickling in or interrupted calls do not
    // extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return line;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return line;
        char c = 0;
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // EOF or a read error returns the partial line, which the constructor then quotes in its
        // error message.
        if (n <= 0 || c == '\n') return line;
        line += c;
    }
}

// Checks every 10 ms, and reaps the child when it finds it exited. ECHILD also counts as exited:
// there is no such child left to wait for.
bool WaitExited(pid_t pid, int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

FieldSim::FieldSim(std::vector<std::string> extra_args)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/fieldsim-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("fieldsim: mkdtemp failed");
    dir_ = tmpl;
    stderr_path_ = dir_ + "/stderr";

    // A bound on its life, so that a test that dies leaves no server behind; a caller that runs
    // longer (a benchmark) gives its own --max-seconds.
    std::vector<std::string> args = {MIRELO_FIELDSIM_PATH, "--port", "0", "--bind", "127.0.0.1"};
    // The default bound is left out when the caller names the option, so the child gets it once.
    if (std::find(extra_args.begin(), extra_args.end(), "--max-seconds") == extra_args.end())
        args.insert(args.end(), {"--max-seconds", "120"});
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    // O_CLOEXEC keeps both pipe ends from leaking into the child; the copy that adddup2 makes on
    // standard output stays open across the exec.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("fieldsim: pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    // posix_spawn returns the error number itself, which is why rc and not errno goes to strerror.
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Without closing the parent's write end, a child that dies at startup would give no EOF, and
    // ReadLine would sit out its full timeout.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        pid_ = -1;
        throw std::runtime_error(std::string("fieldsim: cannot start ") + argv[0] + ": " +
                                 std::strerror(rc));
    }

    const std::string line = ReadLine(out[0], kStartupTimeoutMs);
    close(out[0]);
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.compare(0, prefix.size(), prefix) == 0) port_ = std::atoi(line.c_str() + prefix.size());
    if (port_ <= 0) {
        // The destructor does not run when the constructor throws, so the child has to be stopped
        // here. Stopping it first also lets the message include its last error output.
        Stop();
        throw std::runtime_error("fieldsim did not come up; first line \"" + line +
                                 "\", standard error: " + ReadFile(stderr_path_));
    }
}

FieldSim::~FieldSim()
{
    Stop();
    if (!stderr_path_.empty()) unlink(stderr_path_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
}

void FieldSim::Stop()
{
    // The guard also matters for kill(): a pid of -1 would signal every process the user may
    // signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!WaitExited(pid_, kStopTimeoutMs)) {
        kill(pid_, SIGKILL);
        // SIGKILL cannot be caught, so this wait needs no time limit.
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

std::string FieldSim::Stderr() const
{
    return ReadFile(stderr_path_);
}

std::string FieldSim::Trace() const
{
    std::istringstream all(Stderr());
    std::string line, trace;
    while (std::getline(all, line))
        if (line.compare(0, 5, "conn ") == 0) trace += line + '\n';
    return trace;
}

std::vector<uint16_t> FieldSim::MeterRegisters(uint32_t connection)
{
    std::vector<uint16_t> regs;
    regs.reserve(fieldsim::kRegisterCount);
    // Both ends are included: 182 to 835 makes 654 values.
    for (uint32_t a = fieldsim::kFirstRegister; a <= fieldsim::kLastRegister; ++a)
        regs.push_back(fieldsim::MeterValue(connection, static_cast<uint16_t>(a)));
    return regs;
}

std::vector<uint16_t> FieldSim::DefaultRegisters(uint32_t connection)
{
    std::vector<uint16_t> regs;
    regs.reserve(fieldsim::kRegisterCount);
    for (uint32_t a = fieldsim::kFirstRegister; a <= fieldsim::kLastRegister; ++a)
        regs.push_back(fieldsim::DefaultValue(connection, static_cast<uint16_t>(a)));
    return regs;
}

void FieldSim::WriteValuesFile(const std::string& path, const std::vector<uint16_t>& registers)
{
    std::ofstream out(path);
    out << "# registers " << fieldsim::kFirstRegister << " onwards, one per line\n";
    // Each line holds an address and its value: the element at index 3 is written for register
    // 185.
    for (std::size_t i = 0; i < registers.size(); ++i)
        out << fieldsim::kFirstRegister + i << ' ' << registers[i] << '\n';
    if (!out) throw std::runtime_error("cannot write " + path);
}
