// devhost: the bench host. Loads device plug-ins and drives their devices on a schedule, as the
// site controller does, keeping their history in SQLite. This file only dispatches to the
// commands.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "app/exit_codes.h"
#include "app/options.h"
#include "commands/check.h"
#include "commands/client.h"
#include "commands/dump.h"
#include "commands/probe.h"
#include "commands/run.h"
#include "drive/progress.h"

namespace {

// Hands back the code along with the report, so a caller can end with a single return. Code 1
// therefore also covers damaged history records and unexpected exceptions, not just bad input.
int Fail(const std::string& message)
{
    Progress(message);
    return kExitBadInput;
}

}  // namespace

int main(int argc, char** argv)
{
    CommandLine cl;
    try {
        cl = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& e) {
        Progress(std::string(e.what()) + "; try 'devhost --help'");
        return kExitBadInput;
    }
    switch (cl.kind) {
        case CommandLine::Kind::Help:
            std::cout << HelpText();
            return kExitOk;
        case CommandLine::Kind::Version:
            std::cout << VersionText();
            return kExitOk;
        case CommandLine::Kind::ManOptions:
            std::cout << ManOptionsText();
            return kExitOk;
        case CommandLine::Kind::Dump:
            return RunDump(cl.dump);
        case CommandLine::Kind::Check:
            try {
                return RunCheck(cl.check);
            } catch (const std::exception& e) {
                return Fail(std::string("stopped: ") + e.what());
            }
        case CommandLine::Kind::Probe:
            try {
                return Probe(cl.probe);
            } catch (const std::exception& e) {
                return Fail(std::string("stopped: ") + e.what());
            }
        case CommandLine::Kind::Command:
        case CommandLine::Kind::Query:
            return RunClient(cl.client, cl.kind == CommandLine::Kind::Query);
        case CommandLine::Kind::Run:
            break;
    }
    try {
        return Run(cl.args, cl.run.config_path);
    } catch (const std::exception& e) {
        // Nothing a plug-in raises gets here; this is devhost's own failure (no thread, no
        // memory).
        return Fail(std::string("stopped: ") + e.what());
    }
}
