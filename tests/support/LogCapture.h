#ifndef KESTRO_TESTS_SUPPORT_LOGCAPTURE_H
#define KESTRO_TESTS_SUPPORT_LOGCAPTURE_H

#include <cstdio>
#include <string>

#include "log/Logger.h"

namespace kestro::test {

// Sends a logger (the global one unless a core's is given) into a temporary file at a level for
// the lifetime of the object, so a test can read back the lines it produced.
class LogCapture {
public:
    explicit LogCapture(int level = log::kLevelError, log::Logger* logger = log::Logger::GetInstance());
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far.
    std::string Text();
    // Everything logged so far; reading empties it.
    std::string Take();

private:
    log::Logger* logger_;
    int saved_level_;
    FILE* saved_stream_;
    FILE* sink_;
};

} // namespace kestro::test

#endif
