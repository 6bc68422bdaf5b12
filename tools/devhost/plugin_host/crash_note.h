// Naming a plug-in that crashes devhost. A fault in a plug-in call (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT) ends the process, as it must: the plug-in's memory cannot be trusted after
// it. Before it ends, the handler writes one line to standard error naming the device, its type,
// the plug-in file and the call, then a backtrace, and a last "crash" event to the events file;
// then it ends with the signal's own status, so that systemd restarts devhost. Everything it
// writes is prepared before each call: the handler only copies bytes with write().
//
// What the history writer committed stays: SQLite's write-ahead log makes a committed group
// durable at its commit; the handler does not call into SQLite.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// The plug-in file that serves a device type, as the loader found it; empty when unknown.
void NotePluginOfType(const std::string& type, const std::string& plugin);
std::string PluginOfType(const std::string& type);

// Installs the handler for the process (once; later calls do nothing). Loads what backtrace()
// needs now, since loading it inside the handler is not safe.
void InstallCrashHandler();

// The descriptor the events go to, for the handler's last line; -1 for none.
void SetCrashEventsDescriptor(int fd);

// What the handler says of one device, prepared once: its data id, and the texts of its type
// and plug-in, made once for all the devices of that pair (thousands of devices would otherwise
// each hold two copies of a plug-in's path).
class DeviceCrashText {
public:
    DeviceCrashText(uint32_t device, const std::string& type, const std::string& plugin);

    uint32_t device() const { return device_; }
    // " (type t, plug-in /p.so)", after "device 7".
    const std::string& who_tail() const { return texts_->who_tail; }
    // ","type":"t","plugin":"/p.so","call":"", after {"event":"crash","device":7.
    const std::string& event_tail() const { return texts_->event_tail; }

    struct Texts {
        std::string who_tail;
        std::string event_tail;
    };

private:
    uint32_t device_;
    std::shared_ptr<const Texts> texts_;
};

// While it lives, a fault on this thread is a fault in this device's call (poll, command,
// query, settings, restore, set-up).
class InPluginCall {
public:
    InPluginCall(const DeviceCrashText& device, const char* call);
    ~InPluginCall();
    InPluginCall(const InPluginCall&) = delete;
    InPluginCall& operator=(const InPluginCall&) = delete;

private:
    const DeviceCrashText* outer_device_;
    const char* outer_call_;
};
