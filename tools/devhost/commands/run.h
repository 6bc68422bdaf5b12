// devhost's run: the configured devices driven on their schedule until --rounds or a stop
// signal, in four steps (set up, drive, stop, summarise).
#pragma once

#include <string>
#include <vector>

// args is the whole command line (merged with the configuration file's run settings here);
// config_path the --config it named. Returns the exit status (app/exit_codes.h).
int Run(const std::vector<std::string>& args, const std::string& config_path);
