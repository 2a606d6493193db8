#ifndef KESTRO_TESTS_ARCH_CONF_LOGCAPTURE_H
#define KESTRO_TESTS_ARCH_CONF_LOGCAPTURE_H

#include <cstdio>
#include <string>
#include <unistd.h>

#include "log/Logger.h"

namespace kestro::arch::conf::testing {

// Sends the global logger into a temporary file at the given level for the lifetime of the
// object, so a test can read back the lines it produced.
class LogCapture {
public:
    explicit LogCapture(int level = kestro::log::kLevelError)
        : logger_(kestro::log::Logger::GetInstance()), saved_level_(kestro::log::Logger::GetLogLevel()),
          saved_stream_(logger_->log().stream()), sink_(tmpfile()) {
        kestro::log::Logger::SetLogLevel(level);
        logger_->log().set_stream(sink_);
    }
    ~LogCapture() {
        logger_->log().set_stream(saved_stream_);
        kestro::log::Logger::SetLogLevel(saved_level_);
        fclose(sink_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far; reading empties it.
    std::string Take() {
        fflush(sink_);
        rewind(sink_);
        std::string text;
        for (int c = fgetc(sink_); c != EOF; c = fgetc(sink_)) {
            text.push_back(static_cast<char>(c));
        }
        rewind(sink_);
        (void)!ftruncate(fileno(sink_), 0);
        return text;
    }

private:
    kestro::log::Logger* logger_;
    int saved_level_;
    FILE* saved_stream_;
    FILE* sink_;
};

} // namespace kestro::arch::conf::testing

#endif
