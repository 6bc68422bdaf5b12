/*
 * Loads a whole ELF file into memory, checks its identification bytes and walks the section
 * headers to the dynamic section, collecting the soname and the needed libraries. The 32- and
 * 64-bit layouts share one template that differs only in the struct types. Failures surface as
 * std::runtime_error.
 */
#include "elf_dynamic.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

template <typename Ehdr, typename Shdr, typename Dyn>
ElfDynamic Parse(const std::vector<char>& file)
{
    // Bounds check for reads from the file. Comparing len with the remaining size avoids the sum
    // off + len, which could wrap around.
    auto at = [&](std::size_t off, std::size_t len) {
        if (off > file.size() || len > file.size() - off)
            throw std::runtime_error("ELF file truncated");
        return file.data() + off;
    };
    Ehdr eh;
    std::memcpy(&eh, at(0, sizeof eh), sizeof eh);
    ElfDynamic out;
    bool found = false;
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Shdr sh;
        // Copied rather than cast, since an offset in the buffer need not be aligned for the
        // struct.
        std::memcpy(&sh, at(eh.e_shoff + i * eh.e_shentsize, sizeof sh), sizeof sh);
        if (sh.sh_type != SHT_DYNAMIC) continue;
        Shdr str;
        // sh_link of the dynamic section is the index of its string table.
        std::memcpy(&str, at(eh.e_shoff + sh.sh_link * eh.e_shentsize, sizeof str), sizeof str);
        auto text = [&](std::size_t off) {
            const char* s = at(str.sh_offset + off, 1);
            // strnlen stops at the end of the file if no terminator comes first.
            return std::string(s, strnlen(s, file.size() - (str.sh_offset + off)));
        };
        for (std::size_t k = 0; k + sizeof(Dyn) <= sh.sh_size; k += sizeof(Dyn)) {
            Dyn d;
            std::memcpy(&d, at(sh.sh_offset + k, sizeof d), sizeof d);
            if (d.d_tag == DT_NULL) break;
            if (d.d_tag == DT_NEEDED) out.needed.push_back(text(d.d_un.d_val));
            if (d.d_tag == DT_SONAME) out.soname = text(d.d_un.d_val);
        }
        found = true;
    }
    if (!found) throw std::runtime_error("no dynamic section");
    return out;
}

}  // namespace

ElfDynamic ReadElfDynamic(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0)
        throw std::runtime_error(path + " is not an ELF file");
    if (file[EI_DATA] != ELFDATA2LSB) throw std::runtime_error("not a little-endian ELF file");
    if (file[EI_CLASS] == ELFCLASS64) return Parse<Elf64_Ehdr, Elf64_Shdr, Elf64_Dyn>(file);
    if (file[EI_CLASS] == ELFCLASS32) return Parse<Elf32_Ehdr, Elf32_Shdr, Elf32_Dyn>(file);
    throw std::runtime_error("unknown ELF class");
}
