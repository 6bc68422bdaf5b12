// What devhost reads of a plug-in file before and beside dlopen: the ELF header's class and
// machine, the libraries it needs, and its dynamic symbols, for 32- and 64-bit ELF (an armhf
// devhost reads 32-bit objects, a build machine 64-bit ones).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ElfFacts {
    unsigned elf_class = 0;    // ELFCLASS32 or ELFCLASS64
    unsigned byte_order = 0;   // ELFDATA2LSB or ELFDATA2MSB
    uint16_t machine = 0;      // e_machine, in the host's byte order
    // Read only when the object is of this process's class and byte order.
    std::vector<std::string> needed;     // DT_NEEDED
    std::vector<std::string> imported;   // undefined dynamic symbols
    std::vector<std::string> exported;   // defined dynamic symbols
};

// Nothing when the file cannot be read or is no ELF object.
std::optional<ElfFacts> ReadElfFacts(const std::string& path);

// This process's own class and machine.
unsigned HostElfClass();
uint16_t HostElfMachine();

// "x86-64", "ARM", "AArch64", ... or "machine N"; "32-bit"/"64-bit".
std::string MachineName(uint16_t machine);
std::string ClassName(unsigned elf_class);
