/*
 * Redirects one logger's stream and sets the level shared by all loggers, restoring both on
 * destruction, so nested captures must end in reverse order.
 */
#include "support/LogCapture.h"

#include <unistd.h>

namespace kestro::test {

LogCapture::LogCapture(int level, log::Logger* logger)
    : logger_(logger), saved_level_(log::Logger::GetLogLevel()), saved_stream_(logger->log().stream()),
      sink_(tmpfile()) {
    log::Logger::SetLogLevel(level);
    logger_->log().set_stream(sink_);
}

LogCapture::~LogCapture() {
    // The logger must let go of sink_ before it is closed below.
    logger_->log().set_stream(saved_stream_);
    log::Logger::SetLogLevel(saved_level_);
    fclose(sink_);
}

std::string LogCapture::Text() {
    fflush(sink_);
    rewind(sink_);
    std::string text;
    for (int c = fgetc(sink_); c != EOF; c = fgetc(sink_)) {
        text.push_back(static_cast<char>(c));
    }
    return text;
}

std::string LogCapture::Take() {
    const std::string text = Text();
    // Truncating does not move the file position; without this, later output would follow a gap of
    // zero bytes.
    rewind(sink_);
    (void)!ftruncate(fileno(sink_), 0);
    return text;
}

} // namespace kestro::test
