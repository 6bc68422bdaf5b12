/*
 * Reads the facts of an ELF file straight from its bytes, without loading it. ReadElfFacts maps
 * the file, takes class, byte order and machine from the header, and lets ReadDynamic walk the
 * section headers for needed libraries and dynamic symbols. MappedFile::At stands between the
 * file's own offsets and the memory: a header or table that does not fit in the file comes back as
 * null and is skipped. The strings are copied into ElfFacts, so the result outlives the mapping.
 * The remaining functions give this process's own class and machine, and names for messages.
 */
#include "plugin_host/elf_file.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

// The mapped file, unmapped when it goes.
class MappedFile {
public:
    explicit MappedFile(const std::string& path)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st {};
        // mmap refuses a length of zero, so an empty file is left unmapped, like one that is
        // missing or not a regular file: size_ stays 0 and At finds nothing.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            // The mapping stays valid after the descriptor is closed below.
            void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE,
                             fd, 0);
            if (p != MAP_FAILED) {
                data_ = static_cast<const unsigned char*>(p);
                size_ = static_cast<std::size_t>(st.st_size);
            }
        }
        ::close(fd);
    }
    ~MappedFile()
    {
        if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
    }
    // A copy would unmap the same memory a second time.
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }

    // A T at offset, or null when it does not lie within the file.
    template <typename T>
    const T* At(uint64_t offset, uint64_t count = 1) const
    {
        // The first test keeps the subtraction from wrapping, and dividing instead of multiplying
        // keeps a huge count from overflowing. In a file of 100 bytes, a 64-byte T at offset 40
        // gives 60 / 64 = 0, less than the count of 1, so null.
        if (offset > size_ || count > (size_ - offset) / sizeof(T)) return nullptr;
        return reinterpret_cast<const T*>(data_ + offset);
    }

private:
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

template <typename Ehdr, typename Shdr, typename Sym, typename Dyn>
void ReadDynamic(const MappedFile& file, ElfFacts& facts)
{
    const Ehdr* eh = file.At<Ehdr>(0);
    // The section headers are indexed as an array of Shdr below, which is right only if the file's
    // entries have that size.
    if (eh == nullptr || eh->e_shentsize != sizeof(Shdr)) return;
    const Shdr* sections = file.At<Shdr>(eh->e_shoff, eh->e_shnum);
    if (sections == nullptr) return;
    auto text_of = [&](const Shdr& strtab, uint64_t index) -> std::string {
        if (index >= strtab.sh_size) return {};
        const char* begin = file.At<char>(strtab.sh_offset + index);
        if (begin == nullptr) return {};
        const std::size_t room = static_cast<std::size_t>(strtab.sh_size - index);
        return std::string(begin, strnlen(begin, room));
    };
    for (unsigned i = 0; i < eh->e_shnum; ++i) {
        const Shdr& s = sections[i];
        if (s.sh_type != SHT_DYNSYM && s.sh_type != SHT_DYNAMIC) continue;
        // sh_link names the string table by its section index, so it must lie within the table of
        // sections.
        if (s.sh_link >= eh->e_shnum || s.sh_entsize == 0) continue;
        const Shdr& strtab = sections[s.sh_link];
        if (s.sh_type == SHT_DYNSYM) {
            const uint64_t n = s.sh_size / sizeof(Sym);
            const Sym* syms = file.At<Sym>(s.sh_offset, n);
            if (syms == nullptr) continue;
            // Entry 0 of an ELF symbol table is reserved and names nothing. Of the others, those
            // with section SHN_UNDEF are what the object expects from elsewhere.
            for (uint64_t k = 1; k < n; ++k) {
                std::string name = text_of(strtab, syms[k].st_name);
                if (name.empty()) continue;
                (syms[k].st_shndx == SHN_UNDEF ? facts.imported : facts.exported)
                    .push_back(std::move(name));
            }
        } else {
            const uint64_t n = s.sh_size / sizeof(Dyn);
            const Dyn* dyn = file.At<Dyn>(s.sh_offset, n);
            if (dyn == nullptr) continue;
            // DT_NULL ends the dynamic table; entries after it are not part of it.
            for (uint64_t k = 0; k < n && dyn[k].d_tag != DT_NULL; ++k)
                if (dyn[k].d_tag == DT_NEEDED)
                    facts.needed.push_back(text_of(strtab, dyn[k].d_un.d_val));
        }
    }
}

bool HostIsLittleEndian()
{
    const uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

}  // namespace

std::optional<ElfFacts> ReadElfFacts(const std::string& path)
{
    const MappedFile file(path);
    // The 16 ident bytes, then e_type and e_machine of two bytes each: all that is read before the
    // class is known.
    const unsigned char* ident = file.At<unsigned char>(0, EI_NIDENT + 4);
    if (ident == nullptr || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return std::nullopt;
    ElfFacts facts;
    facts.elf_class = ident[EI_CLASS];
    facts.byte_order = ident[EI_DATA];
    // e_machine follows e_type at the same place in both classes, in the file's byte order.
    const unsigned char* m = ident + EI_NIDENT + 2;
    // Put together byte by byte, so it is right on a host of either order: 3E 00 in a
    // little-endian file and 00 3E in a big-endian one both give 62, EM_X86_64.
    facts.machine = facts.byte_order == ELFDATA2MSB ? static_cast<uint16_t>(m[0] << 8 | m[1])
                                                    : static_cast<uint16_t>(m[1] << 8 | m[0]);
    const unsigned own_order = HostIsLittleEndian() ? ELFDATA2LSB : ELFDATA2MSB;
    // ReadDynamic uses the fields as they lie in the file, so for the other byte order only the
    // header facts are returned and the lists stay empty.
    if (facts.byte_order != own_order) return facts;
    if (facts.elf_class == ELFCLASS64)
        ReadDynamic<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, Elf64_Dyn>(file, facts);
    else if (facts.elf_class == ELFCLASS32)
        ReadDynamic<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, Elf32_Dyn>(file, facts);
    return facts;
}

unsigned HostElfClass()
{
    return sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
}

uint16_t HostElfMachine()
{
#if defined(__x86_64__)
    return EM_X86_64;
#elif defined(__i386__)
    return EM_386;
#elif defined(__aarch64__)
    return EM_AARCH64;
#elif defined(__arm__)
    return EM_ARM;
#else
    // Elsewhere, the machine this program was built for, from its own header.
    static const uint16_t machine = [] {
        const auto own = ReadElfFacts("/proc/self/exe");
        return own ? own->machine : static_cast<uint16_t>(EM_NONE);
    }();
    // Read from the file once and then kept; EM_NONE when that read failed.
    return machine;
#endif
}

std::string MachineName(uint16_t machine)
{
    switch (machine) {
        case EM_386: return "x86";
        case EM_X86_64: return "x86-64";
        case EM_ARM: return "ARM";
        case EM_AARCH64: return "AArch64";
        case EM_MIPS: return "MIPS";
        case EM_PPC: return "PowerPC";
        case EM_PPC64: return "PowerPC 64";
        case EM_RISCV: return "RISC-V";
        case EM_S390: return "S/390";
        default: return "machine " + std::to_string(machine);
    }
}

std::string ClassName(unsigned elf_class)
{
    return elf_class == ELFCLASS64 ? "64-bit" : elf_class == ELFCLASS32 ? "32-bit" : "unknown class";
}
