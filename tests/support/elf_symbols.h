// Reads the symbol tables of an ELF object (32- or 64-bit, little-endian).
#pragma once

#include <string>
#include <vector>

struct ElfSymbol {
    std::string name;     // as stored (mangled)
    std::string section;  // name of the section it is defined in
};

// The data objects (STT_OBJECT and STT_TLS) defined in sections the program writes at run
// time: .data, .bss and the thread-local .tdata and .tbss, with their .name variants. Not
// .data.rel.ro, which is read-only once relocated. Uses .symtab, so the file must not be
// stripped. Throws std::runtime_error when the file cannot be read, is not such an ELF object
// or has no symbol table.
std::vector<ElfSymbol> WritableDataObjects(const std::string& path);

// The names the object takes from elsewhere when it is loaded: the undefined symbols of its
// dynamic symbol table (.dynsym).
std::vector<std::string> ImportedSymbols(const std::string& path);
