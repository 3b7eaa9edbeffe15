/*
 * Writes each reason to standard error as one line, built whole and flushed at once. The form that
 * takes an Error appends its message and goes through the plain one.
 */
#include "base/Report.h"

#include <cstdio>
#include <string>

#include "platform/encoding.h"
#include "platform/module.h"

void Report(std::string_view what) {
    const std::string line =
        platform::Narrow(platform::ApplicationName()) + ": " + std::string(what) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    // Windows buffers standard error when it is no console.
    std::fflush(stderr);
}

void Report(std::string_view what, const Error& error) {
    Report(std::string(what) + ": " + error.message);
}
