/*
 * Formats diagnostic messages and writes each as one time-stamped line to a stream, stderr by
 * default. A message is assembled by a LogMessageBuilder directly in the buffer of the logger's
 * Log, and the builder holds that Log's mutex from construction to destruction, so lines from
 * different threads do not mix. Write must therefore be called while the builder is alive, and
 * code that runs in between must not log through the same logger.
 */
#include "log/Logger.h"

#include <cstring>

#include "util/Allocation.h"
#include "util/Os.h"
#include "util/SharedLibrary.h"

namespace kestro::log {

// Indexed by level, so kLevelDebug4, the highest level LogDiag looks up, must not exceed 7.
const char* const log_level_tab[8] = {
    "ERROR:", "WARN:", "INFO:", "DBG0:", "DBG1:", "DBG2:", "DBG3:", "DBG4:"};

int32_t Logger::level_ = 0;

namespace {

void LogSharedLibraryFailure(const char* text) {
    KLOG_ERROR("%s", text);
}

// The shared-library functions sit below the logger and report their failures through this.
const bool kSharedLibraryReporterInstalled =
    util::system::SharedLibrary::SetFailureReporter(LogSharedLibraryFailure);

} // namespace

// One allocation holds the time stamp followed by the message area, so a line goes out in a single
// write without copying.
Log::Log()
    : mutex_(false), buffer_(util::NewArray<char>(kStampSize + kMessageSize)), stream_(stderr),
      timestamps_(true) {
    buffer_[0] = '\0';
}

Log::~Log() {
    delete[] buffer_;
}

// `length` counts message characters; the stamp and the newline are added here. The return value
// is that same length, whatever the stream accepted.
int Log::Write(int length) {
    int line = length + kStampSize + 1;
    // A line that is too long loses its tail but keeps its newline. The terminator goes to index
    // `line`, so kMaxLine has to be below the buffer size.
    if (line > kMaxLine) {
        line = kMaxLine;
    }
    buffer_[line - 1] = '\n';
    buffer_[line] = '\0';
    if (timestamps_) {
        util::Os::Date date{};
        if (!util::Os::GetCurrentDate(&date)) {
            date = util::Os::Date{};
        }
        util::Os::SNPrintF(util::Vector<char>(buffer_, kStampSize), "%.2d:%.2d:%.2d.%.6u", date.hour,
                           date.minute, date.second, static_cast<unsigned>(date.microseconds));
        // The formatted stamp ends with a terminator; the blank in the last stamp byte separates
        // it from the message.
        buffer_[kStampSize - 1] = ' ';
    }
    fwrite(buffer_, 1, static_cast<size_t>(line), stream_);
    fflush(stream_);
    return length;
}

Logger::Logger(const char* name) : has_prefix_(false) {
    ioc::CopyItemName(name_, name);
    prefix_[0] = '\0';
    Init();
}

Logger::~Logger() = default;

Logger* Logger::GetInstance() {
    // The global logger never goes away before the process ends, so the pointer is kept.
    static Logger* instance = static_cast<Logger*>(ioc::Context::Global()->create_item(
        ioc::ContextItemInterface::kTypeLogger, ioc::ContextItemId::kLogger));
    return instance;
}

Logger* Logger::GetInstance(ioc::Context* context, const char* kind, int number) {
    Logger* logger = static_cast<Logger*>(
        context->create_item(ioc::ContextItemInterface::kTypeLogger, ioc::ContextItemId::kLogger));
    // A null or empty `kind` leaves the prefix alone. Kind "core" with number 2 gives "[core2] ".
    if (logger != nullptr && kind != nullptr && kind[0] != '\0') {
        util::Os::SNPrintF(util::Vector<char>(logger->prefix_, sizeof(logger->prefix_)), "[%s%d] ", kind,
                           number);
        logger->has_prefix_ = true;
    }
    return logger;
}

void Logger::SetLogLevel(int32_t level) {
    // Only the upper end is limited; a negative level is stored as given.
    level_ = level > kLevelDebug4 ? kLevelDebug4 : level;
}

void Logger::Emit(const char* level_prefix, const char* core_prefix, const char* format, va_list args) {
    LogMessageBuilder builder(this);
    builder.AppendString(level_prefix);
    builder.AppendString(core_prefix);
    builder.Append(format, args);
    builder.Write();
}

void Logger::LogDiag(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The level merely selects the prefix and is not compared with `level_`. One outside the table
    // yields a line without a prefix.
    Emit(level >= 0 && level <= kLevelDebug4 ? log_level_tab[level] : nullptr, nullptr, format, args);
    va_end(args);
}

void Logger::LogDiag(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Emit(nullptr, nullptr, format, args);
    va_end(args);
}

void Logger::LogJitRemoveTranslationsEvent(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Emit("[JIT-EVENT] REMOVE TRANSLATIONS: ", nullptr, format, args);
    va_end(args);
}

LogMessageBuilder::LogMessageBuilder(Logger* logger) : log_(&logger->log()), position_(0) {
    log_->mutex().acquire();
    log_->message()[0] = '\0';
}

LogMessageBuilder::~LogMessageBuilder() {
    log_->mutex().release();
}

void LogMessageBuilder::Append(const char* format, va_list args) {
    // Earlier appends reduce the room: after 6 characters, a 10-character result moves `position_`
    // to 16.
    int room = Log::kMessageSize - position_;
    int n = util::Os::VSNPrintF(util::Vector<char>(log_->message() + position_, room), format, args);
    // A cut (or failed) format fills the area: later appends add nothing.
    position_ = n >= 0 ? position_ + n : Log::kMessageSize;
}

// A call with a single int after the format picks the text-and-length overload instead, since C++
// ranks an ellipsis last.
void LogMessageBuilder::Append(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Append(format, args);
    va_end(args);
}

// Adds no terminator; Write goes by `position_`, so none is needed. A full buffer drops the
// character.
void LogMessageBuilder::Append(char character) {
    if (position_ < Log::kMessageSize) {
        log_->message()[position_++] = character;
    }
}

void LogMessageBuilder::AppendString(const char* text) {
    if (text == nullptr) {
        return;
    }
    char* message = log_->message();
    while (position_ < Log::kMessageSize && *text != '\0') {
        message[position_++] = *text++;
    }
    // The terminator is not counted in `position_`, so the next append overwrites it.
    if (position_ < Log::kMessageSize) {
        message[position_] = '\0';
    }
}

void LogMessageBuilder::Append(const void* pointer) {
    Append("%p", pointer);
}

void LogMessageBuilder::Append(const char* text, int length) {
    int room = Log::kMessageSize - position_;
    if (room <= 0 || length <= 0) {
        return;
    }
    // `text` needs no terminator within `length`, but if it ends sooner, strncpy pads with zero
    // bytes and these count as part of the message.
    int count = length < room ? length : room;
    strncpy(log_->message() + position_, text, static_cast<size_t>(count));
    position_ += count;
}

int LogMessageBuilder::Write() {
    return log_->Write(position_);
}

} // namespace kestro::log
