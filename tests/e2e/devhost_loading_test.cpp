// Plug-ins devhost cannot use: each says in one line what is wrong and how to mend it, in a run
// (exit status 1 before any device) and in devhost check (an error).
#include <elf.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "devhost_harness.h"

namespace {

using namespace devhost_test;

// A copy of a real plug-in whose ELF header names another machine than this one.
std::string ForeignCopy(const TempDir& dir)
{
    const std::string path = dir / "foreign_plugin.so";
    std::string bytes = ReadFile(MIRELO_BARE_MODBUS_PLUGIN_PATH);
    // Bytes 18 and 19 are indexed below, so a file shorter than the 52 bytes of the smaller,
    // 32-bit header stops here with an exception.
    if (bytes.size() < sizeof(Elf32_Ehdr)) throw std::runtime_error("no plug-in to copy");
    // e_machine, after e_ident and e_type in either class; little-endian on every target here.
    const uint16_t own = static_cast<uint16_t>(static_cast<unsigned char>(bytes[18]) |
                                               static_cast<unsigned char>(bytes[19]) << 8);
    // The two-way choice differs from own on every machine. On x86-64, own is 62 and other becomes
    // 183, written below as the bytes 0xb7 and 0x00; on anything else but AArch64 the copy claims
    // AArch64 too.
    const uint16_t other = own == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
    bytes[18] = static_cast<char>(other & 0xff);
    bytes[19] = static_cast<char>(other >> 8);
    WriteFile(path, bytes);
    return path;
}

struct LoadingCase {
    const char* name;
    std::string plugin;
    std::vector<std::string> line_parts;  // in this order, on one line
};

TEST(DevhostLoading, EachLoadingErrorSaysWhatIsWrongAndHowToMendIt)
{
    // ForeignCopy writes into this folder while the table is built, so it has to exist before
    // cases.
    TempDir dir;
    const std::vector<LoadingCase> cases = {
        {"no get_providers",
         MIRELO_NO_ENTRY_PLUGIN_PATH,
         {" has no get_providers: export extern \"C\" ProviderList get_providers()"}},
        {"get_providers with C++ linkage",
         MIRELO_MANGLED_ENTRY_PLUGIN_PATH,
         {" has get_providers with C++ linkage (as _Z13get_providersv): declare it extern \"C\""}},
        {"built for another machine",
         ForeignCopy(dir),
         {" is built for ", ", but this devhost runs on ", ": build the plug-in for this machine"}},
        {"a library that is missing",
         MIRELO_MISSING_LIBRARY_PLUGIN_PATH,
         {" needs the library libkrv_gone.so, which is not found: install it, or add its folder "
          "to the library path"}},
    };
    for (const LoadingCase& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value config;
        config["plugins"].append(c.plugin);
        config["devices"].append(Device(4001, 1502));
        const std::string path = dir / "config.json";
        WriteFile(path, Json::writeString(Json::StreamWriterBuilder(), config));

        // The same configuration goes through both commands. A run reports on stderr and check on
        // stdout, which is why the tuples below pair each name with a different stream.
        const Outcome run = RunDevhost({"--config", path, "--history", dir / "h.db", "--rounds",
                                        "1"},
                                       dir.path());
        const Outcome check = RunDevhost({"check", "--config", path}, dir.path());
        for (const auto& [what, text, status] :
             {std::make_tuple("run", run.err, run.exit_code),
              std::make_tuple("check", check.out, check.exit_code)}) {
            SCOPED_TRACE(what);
            EXPECT_EQ(status, 1) << text;
            const std::size_t at = text.find("plug-in " + c.plugin);
            // Ends the whole test at the first miss, since substr from npos would throw.
            ASSERT_NE(at, std::string::npos) << text;
            // If the text ends without a newline, find gives npos, and npos - at is still large
            // enough for substr to take the rest.
            const std::string line = text.substr(at, text.find('\n', at) - at);
            // Moves past each part found, so the next one must stand to its right. A missing part
            // leaves it in place, and the remaining parts are still looked for.
            std::size_t from = 0;
            for (const std::string& part : c.line_parts) {
                const std::size_t found = line.find(part, from);
                EXPECT_NE(found, std::string::npos) << "\"" << part << "\" in: " << line;
                if (found != std::string::npos) from = found + part.size();
            }
        }
    }
}

// The foreign copy names both machines: the file's and devhost's own.
TEST(DevhostLoading, AnotherMachineIsNamedBesideThisOne)
{
    TempDir dir;
    Json::Value config;
    config["plugins"].append(ForeignCopy(dir));
    config["devices"].append(Device(4001, 1502));
    WriteFile(dir / "config.json", Json::writeString(Json::StreamWriterBuilder(), config));
    const Outcome o = RunDevhost({"check", "--config", dir / "config.json"}, dir.path());
#if defined(__aarch64__)
    // The pairs mirror the choice in ForeignCopy: x86-64 for an AArch64 host, AArch64 for all
    // others.
    const std::string file = "x86-64", own = "AArch64";
#elif defined(__x86_64__)
    const std::string file = "AArch64", own = "x86-64";
#elif defined(__arm__)
    const std::string file = "AArch64", own = "ARM";
#else
    GTEST_SKIP() << "no name for this machine in the test";
    // Never used, as the skip returns first; the declaration lets the lines below compile.
    const std::string file, own;
#endif
    // The space after the name makes it end there, so a longer name with the same beginning does
    // not pass.
    EXPECT_NE(o.out.find("is built for " + file + " "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("but this devhost runs on " + own + " "), std::string::npos) << o.out;
}

}  // namespace
