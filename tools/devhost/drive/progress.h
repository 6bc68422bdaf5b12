// devhost's human-readable lines on standard error, each written whole.
#pragma once

#include <string>

void Progress(const std::string& line);
