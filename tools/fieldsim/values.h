// Where the served register values come from: the default profile, or a --values file.
#pragma once

#include <array>
#include <cstdint>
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

}  // namespace fieldsim
