/*
 * Loads a whole ELF file into memory and walks its section headers to list symbols. Both public
 * functions go through Read(), which checks the magic, byte order and class, then picks the 32- or
 * 64-bit instantiation of Parse(). The Wanted value decides there which table is walked and which
 * symbols are kept. Malformed offsets end in an exception, because file contents are reached
 * through bounds-checked helpers.
 */
#include "elf_symbols.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

// Accepts a base name itself or one followed by a dot: ".bss" and ".bss.x" pass, ".bssx" does not.
bool IsWritableDataSection(const std::string& name)
{
    for (const char* base : {".data", ".bss", ".tdata", ".tbss"}) {
        const std::size_t n = std::strlen(base);
        if (name.compare(0, n, base) != 0) continue;
        if (name.size() == n) return true;
        if (name[n] == '.' && name.compare(0, 13, ".data.rel.ro") != 0) return true;
    }
    return false;
}

enum class Wanted { kWritableData, kImported };

template <typename Ehdr, typename Shdr, typename Sym, unsigned char (*Type)(unsigned char)>
std::vector<ElfSymbol> Parse(const std::vector<char>& file, Wanted wanted)
{
    auto at = [&](std::size_t off, std::size_t len) {
        // Testing off first keeps file.size() - off from wrapping, and comparing with that
        // difference avoids an overflow in off + len.
        if (off > file.size() || len > file.size() - off)
            throw std::runtime_error("ELF file truncated");
        return file.data() + off;
    };
    auto section = [&](const Ehdr& eh, std::size_t i) {
        Shdr sh;
        // Copied out because the header may sit at an unaligned offset in the buffer.
        std::memcpy(&sh, at(eh.e_shoff + i * eh.e_shentsize, sizeof sh), sizeof sh);
        return sh;
    };
    auto text = [&](const Shdr& strings, std::size_t off) {
        const char* s = at(strings.sh_offset + off, 1);
        // The length stops at the end of the file, so an unterminated last string is not read past
        // the buffer.
        return std::string(s, strnlen(s, file.size() - (strings.sh_offset + off)));
    };
    Ehdr eh;
    std::memcpy(&eh, at(0, sizeof eh), sizeof eh);
    const Shdr names = section(eh, eh.e_shstrndx);
    std::vector<ElfSymbol> out;
    bool found = false;
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        const Shdr sh = section(eh, i);
        if (sh.sh_type != (wanted == Wanted::kImported ? SHT_DYNSYM : SHT_SYMTAB)) continue;
        found = true;
        // sh_link of a symbol table is the index of its string table.
        const Shdr strings = section(eh, sh.sh_link);
        for (std::size_t k = 0; k + sizeof(Sym) <= sh.sh_size; k += sizeof(Sym)) {
            Sym s;
            std::memcpy(&s, at(sh.sh_offset + k, sizeof s), sizeof s);
            if (wanted == Wanted::kImported) {
                // Entry 0 of a symbol table is a nameless undefined placeholder; the st_name test
                // drops it.
                if (s.st_shndx == SHN_UNDEF && s.st_name != 0)
                    out.push_back({text(strings, s.st_name), std::string()});
                continue;
            }
            const unsigned char type = Type(s.st_info);
            if (type != STT_OBJECT && type != STT_TLS) continue;
            // Indexes from SHN_LORESERVE up, such as SHN_ABS, are markers and not positions in the
            // section table.
            if (s.st_shndx == SHN_UNDEF || s.st_shndx >= SHN_LORESERVE) continue;
            const std::string where = text(names, section(eh, s.st_shndx).sh_name);
            if (IsWritableDataSection(where)) out.push_back({text(strings, s.st_name), where});
        }
    }
    // Only a missing table is an error; a table without matching symbols gives an empty list.
    if (!found) throw std::runtime_error("no such symbol table (stripped?)");
    return out;
}

// ELF32_ST_TYPE and ELF64_ST_TYPE are macros, so functions are needed to pass them as template
// arguments.
unsigned char Type32(unsigned char info) { return ELF32_ST_TYPE(info); }
unsigned char Type64(unsigned char info) { return ELF64_ST_TYPE(info); }

std::vector<ElfSymbol> Read(const std::string& path, Wanted wanted)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The size test must come first: it makes the EI_DATA and EI_CLASS bytes below readable.
    if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0)
        throw std::runtime_error(path + " is not an ELF file");
    if (file[EI_DATA] != ELFDATA2LSB) throw std::runtime_error("not a little-endian ELF file");
    if (file[EI_CLASS] == ELFCLASS64)
        return Parse<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, Type64>(file, wanted);
    if (file[EI_CLASS] == ELFCLASS32)
        return Parse<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, Type32>(file, wanted);
    throw std::runtime_error("unknown ELF class");
}

}  // namespace

std::vector<ElfSymbol> WritableDataObjects(const std::string& path)
{
    return Read(path, Wanted::kWritableData);
}

std::vector<std::string> ImportedSymbols(const std::string& path)
{
    std::vector<std::string> names;
    for (const ElfSymbol& s : Read(path, Wanted::kImported)) names.push_back(s.name);
    return names;
}
