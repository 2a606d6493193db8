#ifndef KESTRO_LOG_LOGGER_H
#define KESTRO_LOG_LOGGER_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "ioc/Context.h"
#include "util/Thread.h"

namespace kestro::log {

enum LogLevel {
    kLevelError = 0,
    kLevelWarn = 1,
    kLevelInfo = 2,
    kLevelDebug0 = 3,
    kLevelDebug1 = 4,
    kLevelDebug2 = 5,
    kLevelDebug3 = 6,
    kLevelDebug4 = 7,
};

extern const char* const log_level_tab[8];

// The buffer of one logger: a 16-byte time-stamp area followed by a 2048-byte message area,
// written to the stream with one call so that lines never mix.
class Log {
public:
    static constexpr int kStampSize = 16;
    static constexpr int kMessageSize = 2048;
    static constexpr int kMaxLine = 2047;

    Log();
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    void Init(FILE* stream) { stream_ = stream; }
    void Destroy() {}
    // Stamps and writes a line whose message takes the first `length` bytes of the message
    // area; returns the length.
    int Write(int length);

    concurrent::Mutex& mutex() { return mutex_; }
    char* message() { return buffer_ + kStampSize; }
    FILE* stream() const { return stream_; }
    void set_stream(FILE* stream) { stream_ = stream; }

private:
    concurrent::Mutex mutex_;
    char* buffer_;
    FILE* stream_;
    bool timestamps_;
};

class Logger : public ioc::ContextItemInterface {
public:
    // The process-wide level: a message of level L is produced when level_ >= L.
    static int32_t level_;

    explicit Logger(const char* name);
    ~Logger() override;

    const char* get_name() const override { return name_; }
    Type get_type() const override { return kTypeLogger; }

    // The global logger, created on first use in the global context.
    static Logger* GetInstance();
    // The logger of `context`; a non-empty kind gives lines the prefix "[<kind><number>] ".
    static Logger* GetInstance(ioc::Context* context, const char* kind, int number);

    static void SetLogLevel(int32_t level);
    static int32_t GetLogLevel() { return level_; }
    static bool IsEnabled(int level) { return level_ >= level; }

    void Init() { log_.Init(stderr); }
    void Destroy() {}

    // Callers test the level first; these only format and write.
    template <int L> __attribute__((format(printf, 2, 3))) void LogMsgEvent(const char* format, ...) {
        va_list args;
        va_start(args, format);
        Emit(log_level_tab[L], has_prefix_ ? prefix_ : nullptr, format, args);
        va_end(args);
    }
    // The level prefix and the message, whatever the level; no core prefix.
    void LogDiag(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // The message alone.
    void LogDiag(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void LogJitRemoveTranslationsEvent(const char* format, ...) __attribute__((format(printf, 2, 3)));

    bool has_prefix() const { return has_prefix_; }
    const char* prefix() const { return prefix_; }
    Log& log() { return log_; }

private:
    void Emit(const char* level_prefix, const char* core_prefix, const char* format, va_list args);

    char name_[256];
    Log log_;
    bool has_prefix_;
    char prefix_[32];
};

// Builds one line in a logger's buffer while holding its mutex.
class LogMessageBuilder {
public:
    explicit LogMessageBuilder(Logger* logger);
    ~LogMessageBuilder();
    LogMessageBuilder(const LogMessageBuilder&) = delete;
    LogMessageBuilder& operator=(const LogMessageBuilder&) = delete;

    void Append(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    void Append(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Append(char character);
    void AppendString(const char* text);
    void Append(const void* pointer);
    void Append(const char* text, int length);
    int Write();

    int position() const { return position_; }

private:
    Log* log_;
    int position_;
};

} // namespace kestro::log

// Level-gated logging: nothing is formatted unless the process-wide level allows it.
#define KLOG(level, ...)                                                                                     \
    do {                                                                                                     \
        if (::kestro::log::Logger::level_ >= (level))                                                        \
            ::kestro::log::Logger::GetInstance()->LogMsgEvent<(level)>(__VA_ARGS__);                         \
    } while (0)
// The same on a given logger, e.g. a core's.
#define KLOG_TO(logger, level, ...)                                                                          \
    do {                                                                                                     \
        if (::kestro::log::Logger::level_ >= (level))                                                        \
            (logger)->LogMsgEvent<(level)>(__VA_ARGS__);                                                     \
    } while (0)
#define KLOG_ERROR(...) KLOG(::kestro::log::kLevelError, __VA_ARGS__)
#define KLOG_WARN(...) KLOG(::kestro::log::kLevelWarn, __VA_ARGS__)
#define KLOG_INFO(...) KLOG(::kestro::log::kLevelInfo, __VA_ARGS__)
// Debug level n is logger level 3 + n.
#define KLOG_DEBUG(n, ...) KLOG(::kestro::log::kLevelDebug0 + (n), __VA_ARGS__)

#endif
