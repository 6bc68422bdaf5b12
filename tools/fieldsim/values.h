// Where the served register values come from: the default profile, or a --values file.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "profile.h"

namespace fieldsim {

class RegisterValues {
public:
    enum class Profile { Default, Meter };

    // A profile of profile.h: the default (every value new on every connection) or the meter
    // (a few registers move each round).
    explicit RegisterValues(Profile profile = Profile::Default) : profile_(profile) {}

    // Fixed values from a file in the format of README.md and fieldsim(1); registers it does not name are 0.
    static std::optional<RegisterValues> FromFile(const std::string& path, std::string& error);

    // Writes the values of registers 182..835 served on `connection` into regs.
    void Fill(uint32_t connection, uint16_t* regs) const;

private:
    Profile profile_ = Profile::Default;
    bool fixed_ = false;
    std::array<uint16_t, kRegisterCount> values_{};
};

// A --values file that may be rewritten while fieldsim runs: read again at a new connection
// when it has changed (another file renamed over it, another size or modification time), so
// that a test can move a value across a limit between rounds. A rewrite that cannot be read
// keeps the values served before, with a line on standard error. Safe for several connections.
class ValuesFile {
public:
    ValuesFile(std::string path, RegisterValues first);
    RegisterValues Current();

private:
    struct Seen {
        uint64_t inode = 0;
        int64_t size = -1;
        int64_t mtime_ns = 0;
        bool operator==(const Seen& o) const
        {
            return inode == o.inode && size == o.size && mtime_ns == o.mtime_ns;
        }
    };
    std::optional<Seen> Look() const;

    const std::string path_;
    std::mutex mutex_;
    RegisterValues values_;
    std::optional<Seen> seen_;
};

}  // namespace fieldsim
