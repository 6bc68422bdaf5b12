// Runs a fuzz target's LLVMFuzzerTestOneInput over stored inputs, without libFuzzer: every
// regular file in each directory named on the command line (in name order), or the file
// itself. A directory that does not exist holds no inputs. The suite runs this over each
// target's seed corpus and its crashers, so that what once failed stays mended.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

// The 64-bit forms: on a 32-bit machine the plain ones fail (EOVERFLOW) for inode numbers and
// directory offsets that need 64 bits, as an emulated ARM build meets them on the build machine.
bool IsRegular(const std::string& path)
{
    struct stat64 st;
    return stat64(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> Inputs(const std::string& where)
{
    if (IsRegular(where)) return {where};
    std::vector<std::string> files;
    if (DIR* dir = opendir(where.c_str())) {
        while (const dirent64* entry = readdir64(dir)) {
            const std::string name = entry->d_name;
            if (name.empty() || name[0] == '.') continue;
            const std::string path = where + "/" + name;
            if (IsRegular(path)) files.push_back(path);
        }
        closedir(dir);
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char** argv)
{
    // Every input is read before the target starts: its set-up may change the working
    // directory.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> inputs;
    for (int i = 1; i < argc; ++i) {
        for (const std::string& path : Inputs(argv[i])) {
            std::ifstream in(path, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "cannot read %s\n", path.c_str());
                return 1;
            }
            const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
            inputs.emplace_back(path, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        }
    }
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    for (const auto& input : inputs) {
        std::fprintf(stderr, "replaying %s (%zu bytes)\n", input.first.c_str(),
                     input.second.size());
        // A copy of exactly the input's size, so that the sanitizers see any read past it.
        const std::vector<uint8_t> bytes = input.second;
        LLVMFuzzerTestOneInput(bytes.empty() ? nullptr : bytes.data(), bytes.size());
    }
    std::fprintf(stderr, "%zu inputs replayed\n", inputs.size());
    return 0;
}
