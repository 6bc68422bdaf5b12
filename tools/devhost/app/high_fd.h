// devhost keeps its own descriptors out of the low range (below FD_SETSIZE, 1024): libmodbus
// waits on a device socket with select(), which cannot take a descriptor at or beyond it, so
// the low numbers are left to the device sockets. Code of devhost that opens a file, a pipe or
// a socket of its own moves it up at once:
//
//     const int fd = MoveAboveLowRange(::open(path, O_RDONLY | O_CLOEXEC));
//
// Libraries that open their own (SQLite, libmosquitto, the HTTP listener) keep theirs where
// the kernel puts them; the descriptor budget leaves room for them below FD_SETSIZE.
#pragma once

#include <cstdio>

// fd moved to the lowest free number at or beyond FD_SETSIZE, close-on-exec (the old number is
// closed); fd itself when it is negative, already beyond, or the descriptor limit does not
// reach beyond FD_SETSIZE (then there is no room above, and it stays where it is).
int MoveAboveLowRange(int fd);

// open(2) and fopen(3) of a file whose descriptor goes above the low range; mode as fopen's
// ("r", "w", "a", with "+" and "e" as fopen takes them). Null/-1 with errno as open left it.
int OpenAboveLowRange(const char* path, int flags, unsigned mode = 0644);
std::FILE* FopenAboveLowRange(const char* path, const char* mode);
