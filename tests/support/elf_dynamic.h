// Reads the dynamic section of an ELF shared object (32- or 64-bit, little-endian).
#pragma once

#include <string>
#include <vector>

struct ElfDynamic {
    std::string soname;
    std::vector<std::string> needed;
};

// Throws std::runtime_error when the file cannot be read or is not such an ELF object.
ElfDynamic ReadElfDynamic(const std::string& path);
