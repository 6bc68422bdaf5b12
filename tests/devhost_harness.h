// Running the built devhost from a test: a child process with its own temp directory, its
// standard output and error captured in files, a bounded wait and a kill on timeout; and the
// events it wrote, parsed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "local_ports.h"

namespace devhost_test {

// Runs devhost as a child process with a bounded wait and turns its output files and event lines
// into values a test can check. A test builds a configuration with Device and ConfigText, writes
// it out, and passes the arguments to RunDevhost, which returns an Outcome once the child is
// reaped. To act on devhost while it runs, a test holds a DevhostProcess instead, watches the
// events file with WaitForEvents, then calls Signal and Wait. ReadEvents reads the events file
// from the start on every call, so it serves both during a run and after it.
constexpr int kDefaultTimeoutMs = 60000;

// One JSON document (an MQTT payload, an HTTP answer); throws with the start of the text when it
// is none.
inline Json::Value ParseJson(const std::string& text)
{
    Json::CharReaderBuilder b;
    const std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    Json::Value v;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &v, &errors))
        throw std::runtime_error("not JSON: " + text.substr(0, 300));
    return v;
}

// A file that does not exist yet reads as an empty string, so a test may poll for output before
// devhost has created the file.
inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A private directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array.
        char tmpl[] = "/tmp/devhost-test-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir()
    {
        // The error_code overload reports a failed removal without throwing; an exception leaving
        // a destructor would end the test program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would remove the directory while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// How a run ended. Exit status 3 gives exited true, exit_code 3 and signal 0; death by SIGKILL
// gives exited false, exit_code -1 and signal 9.
struct Outcome {
    bool exited = false;  // false: killed on timeout or by a signal
    int exit_code = -1;
    int signal = 0;
    bool timed_out = false;
    std::string out;  // standard output
    std::string err;  // standard error
};

// One devhost process. Standard output and error go to files in dir.
class DevhostProcess {
public:
    DevhostProcess(const std::vector<std::string>& args, const std::string& dir,
                   const std::string& cwd = "")
        : out_path_(dir + "/devhost.stdout." + std::to_string(++Counter())),
          err_path_(dir + "/devhost.stderr." + std::to_string(Counter()))
    {
        // The argument vector is built before fork because allocating memory is not allowed in the
        // child. argv points into the strings of argv_text, so argv_text must not change after the
        // pointers are taken.
        std::vector<std::string> argv_text = {MIRELO_DEVHOST_PATH};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string where = cwd.empty() ? dir : cwd;

        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int in = open("/dev/null", O_RDONLY);
            // A failed setup step ends the child with status 127, the same status as a failed
            // execv, and Wait reports it as an ordinary exit code.
            if (out < 0 || err < 0 || in < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
                dup2(in, 0) < 0 || chdir(where.c_str()) != 0)
                _exit(127);
            // A signal mask survives execv. Clearing it keeps a signal blocked in the test
            // program, such as SIGTERM, from staying blocked in devhost.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }

    // Covers a test that leaves early, for instance through a failed ASSERT, without calling Wait.
    // SIGKILL cannot be caught or ignored, and the waitpid leaves no zombie behind.
    ~DevhostProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    DevhostProcess(const DevhostProcess&) = delete;
    DevhostProcess& operator=(const DevhostProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Tells whether Wait has reaped the child yet; a child that has already ended by itself still
    // counts as running until then.
    bool running() const { return pid_ > 0; }
    void Signal(int sig) const
    {
        // After Wait pid_ is -1, and kill with -1 would signal every process the user may signal.
        if (pid_ > 0) kill(pid_, sig);
    }
    std::string Stderr() const { return ReadFile(err_path_); }

    // Waits at most timeout_ms, then kills it.
    Outcome Wait(int timeout_ms = kDefaultTimeoutMs)
    {
        // Call this once per process: afterwards pid_ is -1, which waitpid takes to mean any
        // child.
        Outcome o;
        int status = 0;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            // WNOHANG returns 0 at once while the child runs, which lets the loop look at the
            // deadline.
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                o.timed_out = true;
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Cleared as soon as the child is reaped, because the system may give the same pid to
        // another process and the destructor would kill that one.
        pid_ = -1;
        o.exited = WIFEXITED(status);
        o.exit_code = o.exited ? WEXITSTATUS(status) : -1;
        o.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        o.out = ReadFile(out_path_);
        o.err = ReadFile(err_path_);
        return o;
    }

private:
    // One count for the whole test program, so several processes started in the same directory
    // write to separate output files.
    static int& Counter()
    {
        static int n = 0;
        return n;
    }

    // Members are initialized in declaration order: out_path_ raises the counter and err_path_
    // reuses its value, giving pairs such as devhost.stdout.1 and devhost.stderr.1. Swapping the
    // two declarations would break the pairing.
    std::string out_path_;
    std::string err_path_;
    pid_t pid_ = -1;
};

// The port of devhost's HTTP listener from its "http: listening on" line; 0 when none came in
// 30 s.
inline int ListeningPort(const DevhostProcess& p)
{
    static const std::regex line("http: listening on 127\\.0\\.0\\.1:([0-9]+)");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        std::smatch m;
        const std::string err = p.Stderr();
        if (std::regex_search(err, m, line)) return std::stoi(m[1]);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

// Whether pred holds, asked every 20 ms for at most `seconds`: a bound, not a time a test
// expects anything to take.
template <class Pred>
bool Eventually(Pred pred, int seconds = 30)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

inline Outcome RunDevhost(const std::vector<std::string>& args, const std::string& dir,
                          const std::string& cwd = "", int timeout_ms = kDefaultTimeoutMs)
{
    DevhostProcess p(args, dir, cwd);
    return p.Wait(timeout_ms);
}

// Every complete line of an events file, parsed; a line that is not JSON fails the parse.
inline std::vector<Json::Value> ReadEvents(const std::string& path)
{
    std::vector<Json::Value> events;
    std::istringstream in(ReadFile(path));
    std::string line;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    while (std::getline(in, line)) {
        if (in.eof()) break;  // a last line without its newline is still being written
        Json::Value v;
        std::string errors;
        if (!reader->parse(line.data(), line.data() + line.size(), &v, &errors))
            throw std::runtime_error("event line is not JSON: " + line);
        events.push_back(v);
    }
    return events;
}

// Unlike ReadEvents this returns false for a bad line and does not throw. Valid JSON that is not
// an object, such as a number, is refused too.
inline bool IsJsonObjectLine(const std::string& line)
{
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string errors;
    return reader->parse(line.data(), line.data() + line.size(), &v, &errors) && v.isObject();
}

// A negative device matches events of all devices. The parameter is 64 bits wide so that a full
// uint32_t id fits beside that marker.
inline std::vector<Json::Value> EventsOf(const std::vector<Json::Value>& events,
                                         const std::string& name, int64_t device = -1)
{
    std::vector<Json::Value> out;
    for (const Json::Value& e : events)
        if (e["event"].asString() == name && (device < 0 || e["device"].asInt64() == device))
            out.push_back(e);
    return out;
}

// Waits (bounded) until the events file holds at least n events that match.
inline bool WaitForEvents(const std::string& path, std::size_t n,
                          const std::function<bool(const Json::Value&)>& match,
                          int timeout_ms = kDefaultTimeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        std::size_t count = 0;
        // The whole file is read again on each pass, so match sees earlier events repeatedly and
        // must not keep a count of its own.
        for (const Json::Value& e : ReadEvents(path))
            if (match(e)) ++count;
        if (count >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A device object for the configuration.
inline Json::Value Device(uint32_t data_id, int port, const std::string& b_mode = "0")
{
    Json::Value d;
    d["type"] = "mirelo214k_2";
    d["data_id"] = data_id;
    d["ip"] = "127.0.0.1";
    d["port"] = port;
    d["appSetting"]["b_mode"] = b_mode;
    // Assigned explicitly so that the key appears in the configuration as an empty object.
    d["thresholdSetting"] = Json::Value(Json::objectValue);
    return d;
}

inline std::string ConfigText(const std::vector<Json::Value>& devices)
{
    Json::Value c;
    c["plugins"].append(MIRELO_PLUGIN_PATH);
    c["period_ms"] = 50;
    // Makes an empty device list come out as an empty array; without it the key would be missing.
    c["devices"] = Json::Value(Json::arrayValue);
    for (const Json::Value& d : devices) c["devices"].append(d);
    return Json::writeString(Json::StreamWriterBuilder(), c);
}


// The 1312 bytes before the stamp of a mirelo214k_2 record: the data id, then registers 182 to
// 835, two bytes each, little-endian.
inline std::string ExpectedRecordHex(uint32_t data_id, const std::vector<uint16_t>& registers)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string bytes;
    // Lowest byte first: id 1001 is 0x3e9, so the hex text starts with e9030000. With 654
    // registers the total is 4 + 2 * 654 = 1312 bytes.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(data_id >> (8 * i)));
    for (uint16_t r : registers) {
        bytes.push_back(static_cast<char>(r & 0xff));
        bytes.push_back(static_cast<char>(r >> 8));
    }
    std::string hex;
    // The unsigned type matters: a plain char of 0x80 or more could be negative and index outside
    // kDigits.
    for (unsigned char c : bytes) {
        hex.push_back(kDigits[c >> 4]);
        hex.push_back(kDigits[c & 0x0f]);
    }
    return hex;
}

// An empty device leaves out the --device option. A dump that does not exit with 0 throws, so the
// returned text is from a dump that succeeded.
inline std::string HistoryDump(const std::string& history, const std::string& dir,
                               const std::string& device = "")
{
    std::vector<std::string> args = {"dump", "--history", history};
    if (!device.empty()) {
        args.push_back("--device");
        args.push_back(device);
    }
    const Outcome o = RunDevhost(args, dir);
    if (!o.exited || o.exit_code != 0) throw std::runtime_error("dump failed: " + o.err);
    return o.out;
}

}  // namespace devhost_test
