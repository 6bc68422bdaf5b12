/*
 * Reads register values from a text file and fills a connection's register block from them or from
 * a computed profile. FromFile parses into a fresh object, so an error yields a message and no
 * partial result. ValuesFile wraps such a file: Current compares its inode, size and modification
 * time with the last ones seen, and parses again only when they differ.
 */
#include "values.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fieldsim {

namespace {

// Base 0 lets strtoul take decimal, 0x hexadecimal and leading-zero octal, so 010 is 8. Signs are
// refused first because strtoul would wrap a negative number into the unsigned range. On failure
// out is untouched.
bool ParseWord(const std::string& word, unsigned long max, unsigned long& out)
{
    if (word.empty() || word[0] == '-' || word[0] == '+') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(word.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > max) return false;
    out = v;
    return true;
}

}  // namespace

std::optional<RegisterValues> RegisterValues::FromFile(const std::string& path,
                                                       std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot open " + path;
        return std::nullopt;
    }
    RegisterValues v;
    v.fixed_ = true;
    std::string line;
    for (int line_no = 1; std::getline(in, line); ++line_no) {
        const std::size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string word;
        if (!(words >> word)) continue;
        const std::string where = path + ":" + std::to_string(line_no) + ": ";
        unsigned long address = 0;
        if (!ParseWord(word, kLastRegister, address) || address < kFirstRegister) {
            error = where + "\"" + word + "\" is not a register from 182 to 835";
            return std::nullopt;
        }
        int values = 0;
        // Values go to consecutive registers: "200 5 6" stores 5 in 200 and 6 in 201. A later line
        // naming the same register overwrites it.
        for (; words >> word; ++address, ++values) {
            unsigned long value = 0;
            if (address > kLastRegister) {
                error = where + "values run past register 835";
                return std::nullopt;
            }
            if (!ParseWord(word, 0xFFFF, value)) {
                error = where + "\"" + word + "\" is not a register value from 0 to 65535";
                return std::nullopt;
            }
            v.values_[address - kFirstRegister] = static_cast<uint16_t>(value);
        }
        if (values == 0) {
            error = where + "an address needs at least one value";
            return std::nullopt;
        }
    }
    return v;
}

// regs must have room for kRegisterCount values; regs[0] is register 182.
void RegisterValues::Fill(uint32_t connection, uint16_t* regs) const
{
    for (uint16_t i = 0; i < kRegisterCount; ++i) {
        const auto address = static_cast<uint16_t>(kFirstRegister + i);
        regs[i] = fixed_                       ? values_[i]
                  : profile_ == Profile::Meter ? MeterValue(connection, address)
                                               : DefaultValue(connection, address);
    }
}

// Look reads path_, so path_ must stay declared before seen_.
ValuesFile::ValuesFile(std::string path, RegisterValues first)
    : path_(std::move(path)), values_(first), seen_(Look())
{
}

std::optional<ValuesFile::Seen> ValuesFile::Look() const
{
    struct stat st {};
    if (stat(path_.c_str(), &st) != 0) return std::nullopt;
    Seen s;
    s.inode = static_cast<uint64_t>(st.st_ino);
    s.size = static_cast<int64_t>(st.st_size);
    s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return s;
}

RegisterValues ValuesFile::Current()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken before the file is read, so that a rewrite landing during the read can still show as a
    // change at the next call.
    const std::optional<Seen> now = Look();
    // A failed stat leaves now empty: a file briefly absent keeps the old values and stamp,
    // without a message.
    if (now && !(seen_ && *seen_ == *now)) {
        std::string error;
        if (std::optional<RegisterValues> read = RegisterValues::FromFile(path_, error)) {
            values_ = *read;
            seen_ = now;
        } else {
            std::fprintf(stderr, "fieldsim: %s changed but cannot be read (%s): serving the values "
                                 "it held before\n",
                         path_.c_str(), error.c_str());
            seen_ = now;  // said once per change
        }
    }
    return values_;
}

}  // namespace fieldsim
