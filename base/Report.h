#pragma once
// The one place where the program's reasons reach standard error, each a line
// after the program's name: what an installation, a download or an unpacking
// could not do, and why, for the publisher. The player reads the window.
#include <string_view>

#include "base/Error.h"

void Report(std::string_view what);
// "WHAT: the error's message".
void Report(std::string_view what, const Error& error);
