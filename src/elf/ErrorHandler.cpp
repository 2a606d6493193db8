/*
 * Formats diagnostics and writes them to standard error. err, warn and fatal pass a severity and
 * their arguments to vreport, which builds the text and calls report; fatal then ends the process.
 */
#include "elf/ErrorHandler.h"

#include <cstdio>
#include <cstdlib>

#include "elf/Format.h"

namespace Tools {

void ErrorHandler::vreport(Severity severity, const char* format, va_list args) {
    StringTransfer message;
    default_format.vprintf(message, format, args);
    report(severity, message.c_str());
}

// The severity is ignored here, so errors and warnings look the same in the output.
void ErrorHandler::report(Severity, const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
}

void ErrorHandler::fatal(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vreport(kFatal, format, args);
    va_end(args);
    std::exit(1);
}

void ErrorHandler::err(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vreport(kError, format, args);
    va_end(args);
}

void ErrorHandler::warn(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vreport(kWarning, format, args);
    va_end(args);
}

} // namespace Tools
