// devhost dump: the records of a history file, decoded.
#pragma once

#include <ostream>

#include "options.h"

// Throws HistoryError when the file cannot be read. Returns the number of records printed.
std::size_t DumpHistory(const DumpOptions& options, std::ostream& out);
