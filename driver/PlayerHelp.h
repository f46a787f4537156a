// The player's --help and --version. Its command line is otherwise one file argument; these two
// words alone are the only exceptions, so a sound file named "--help" is played as ./--help.
// The man page is made from this text at build time (help2man): a line ending in ':' starts a
// section, option lines are indented by two spaces.
#pragma once

#include <cstdio>

// Prints the help or the version when `argument` is "--help" or "--version" and returns true
// with `status` set (0, or 1 when stdout cannot be written); returns false for anything else.
bool PlayerPrintInfo(const char* argument, std::FILE* out, std::FILE* errors, int& status);
