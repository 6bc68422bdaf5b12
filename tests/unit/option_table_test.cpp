// The option table is the one source of the parser, --help and the man page's OPTIONS: every
// option the help names is in the man page, the man page renders without a groff warning, and
// every option is documented for users.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "app/options.h"

namespace {

// The options an entry of the help starts with ("  --name").
std::set<std::string> HelpOptions()
{
    std::set<std::string> names;
    std::istringstream in(HelpText());
    // A name counts only when exactly two spaces stand before it, so "  --rounds N" gives
    // "--rounds", while a deeper-indented line that mentions an option gives nothing. The whole
    // line has to match, which is why the pattern ends in ".*".
    const std::regex entry(R"(^  (--[a-z-]+)\b.*)");
    std::smatch m;
    for (std::string line; std::getline(in, line);)
        if (std::regex_match(line, m, entry)) names.insert(m[1]);
    return names;
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    // A file that cannot be opened reads as empty text, not as an error, so callers notice it only
    // by what they then fail to find.
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(OptionTable, TheManPageHasEveryOptionOfTheHelp)
{
    const std::set<std::string> names = HelpOptions();
    // Guards the loop below: if the layout of the help changed and the pattern matched nothing,
    // every later check would pass without looking at a single option.
    ASSERT_GT(names.size(), 20u);
    const std::string man = ManOptionsText();
    for (const std::string& name : names) {
        std::string escaped;
        // In the man page's source a hyphen is written as a backslash and a hyphen, so "--rounds"
        // is looked for as "\-\-rounds".
        for (char c : name) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
        // An entry is a .B line for a bare option or a .BI line for one followed by its value. The
        // newline or the quote after the name ends it, so the entry of --mqtt-auth cannot pass for
        // that of --mqtt.
        const bool entry = man.find(".TP\n.B " + escaped + "\n") != std::string::npos ||
                           man.find(".TP\n.BI " + escaped + " \"") != std::string::npos;
        EXPECT_TRUE(entry) << name;
    }
    // Hidden: for the build, not for users.
    EXPECT_EQ(names.count("--man-options"), 0u);
}

TEST(OptionTable, TheManPageRendersWithoutWarnings)
{
    if (std::system("command -v groff >/dev/null 2>&1") != 0) GTEST_SKIP() << "no groff";
    // A writable array, since mkstemp puts the real name over the X characters; the same array
    // then names the file for groff and for the removal.
    char name[] = "/tmp/option-table-test-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // The options text is only one section, so it gets the title and headings that the man macros
    // expect around it.
    const std::string page = ".TH DEVHOST 1\n.SH NAME\ndevhost \\- test\n.SH OPTIONS\n" +
                             ManOptionsText();
    ASSERT_EQ(write(fd, page.data(), page.size()), static_cast<ssize_t>(page.size()));
    close(fd);
    // -ww turns on all warnings and -z drops the typeset page, so with standard error sent into
    // the pipe, what is read back is only what groff complains of.
    const std::string command = "groff -ww -z -man " + std::string(name) + " 2>&1";
    std::FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string said;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) said += buffer;
    // Closed only after the output is read to its end, so groff is not cut off while writing. Both
    // results are checked because groff can warn and still exit with 0.
    const int status = pclose(p);
    std::remove(name);
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said, "");
}

TEST(OptionTable, EveryOptionIsDocumented)
{
    std::string docs = ReadAll(std::string(MIRELO_SOURCE_DIR) + "/README.md");
    // Only the .md files directly in docs are added, as the iterator does not go down into
    // subdirectories. Their order does not matter, since the names are looked for in the joined
    // text.
    for (const auto& page :
         std::filesystem::directory_iterator(std::string(MIRELO_SOURCE_DIR) + "/docs"))
        if (page.path().extension() == ".md") docs += ReadAll(page.path().string());
    for (const std::string& name : HelpOptions())
        EXPECT_NE(docs.find(name), std::string::npos) << name << " is in no document";
}

// The same words for the command line and the configuration file: the option's own message,
// with the name it was given under.
TEST(OptionTable, ParserRefusalsKeepTheirWords)
{
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--config", "c", "--rounds", "0"},
         "option --rounds needs a whole number from 1 to 4294967295, got \"0\""},
        {{"--config", "c", "--events-append=yes"}, "option --events-append takes no value"},
        {{"--config", "c", "--no-spread=1"}, "option --no-spread takes no value"},
        {{"dump", "--history", "h", "--rounds", "1"}, "unknown option \"--rounds\" for dump"},
        {{"probe", "--config", "c", "--history", "h"}, "unknown option \"--history\" for probe"},
        {{"--config", "c", "--json"}, "unknown option \"--json\""},
        {{"--config", "c", "--query", "a", "--query"}, "option --query needs a value"},
        {{"--config", "c", "--shard", "0/1", "--shard", "0/1"},
         "option --shard is given more than once"},
        {{"check"}, "check needs --config FILE"},
        {{"--rounds", "1"}, "--config FILE is required"},
        {{"x"}, "unexpected argument \"x\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        try {
            (void)ParseCommandLine(c.args);
            ADD_FAILURE() << "accepted";
        } catch (const UsageError& e) {
            // The whole message is compared, not a part of it, so a changed word or quote fails
            // here. An exception of another type is not caught and fails the test as well.
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // Asking for help wins over the rest of the line, even after a subcommand with options of its
    // own.
    EXPECT_EQ(ParseCommandLine({"dump", "--history", "h", "--help"}).kind,
              CommandLine::Kind::Help);
    EXPECT_EQ(ParseCommandLine({"-h"}).kind, CommandLine::Kind::Help);
    EXPECT_EQ(ParseCommandLine({"--man-options"}).kind, CommandLine::Kind::ManOptions);
    // check takes a run's options.
    const CommandLine check = ParseCommandLine({"check", "--config", "c", "--history", "h",
                                                "--workdir", "w", "--history-keep", "1d"});
    EXPECT_EQ(check.check.history_path, "h");
    EXPECT_EQ(check.check.workdir, "w");
}

}  // namespace
