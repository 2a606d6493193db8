#ifndef KESTRO_ELF_ERRORHANDLER_H
#define KESTRO_ELF_ERRORHANDLER_H

#include <cstdarg>

namespace Tools {

// Receives the messages of the file layer, formatted by `default_format` (whose conversions the
// printf check below covers). The default writes them to the standard error stream; `fatal`
// ends the process with status 1 after its message.
class ErrorHandler {
public:
    virtual ~ErrorHandler() = default;

    void fatal(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void err(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void warn(const char* format, ...) __attribute__((format(printf, 2, 3)));

protected:
    enum Severity { kFatal, kError, kWarning };
    virtual void report(Severity severity, const char* message);

private:
    void vreport(Severity severity, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
};

} // namespace Tools

#endif
