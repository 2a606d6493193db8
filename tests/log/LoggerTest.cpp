/*
 * Checks the text a logger writes: the layout of a line, the level gate, the length limit,
 * diagnostics and the message builder. The fixture points a logger at a temporary file through
 * Capture, which has to happen before the first message, and Output reads the file back. The log
 * level is static and so shared between loggers, which is why the fixture saves it before each
 * test and restores it afterwards. The registry test at the end only looks at where loggers are
 * stored and needs no fixture.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ioc/Context.h"
#include "log/Logger.h"

namespace logger_test {
namespace {

using kestro::ioc::Context;
using kestro::log::Logger;

// Redirects a logger into a temporary file and restores the level afterwards.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_level_ = Logger::GetLogLevel();
        sink_ = tmpfile();
        // A fatal failure in SetUp keeps the test body from running, so no test logs to a null
        // stream.
        ASSERT_NE(sink_, nullptr);
    }
    void TearDown() override {
        Logger::SetLogLevel(saved_level_);
        fclose(sink_);
    }
    Logger* Capture(Logger* logger) {
        logger->log().set_stream(sink_);
        return logger;
    }
    // Returns everything written so far, so a second call repeats the earlier text. Reading stops
    // at end of file, which leaves the position where the next message is appended.
    std::string Output() {
        fflush(sink_);
        std::string text;
        rewind(sink_);
        // An int, because EOF must stay distinct from every byte value that fgetc can return.
        int c;
        while ((c = fgetc(sink_)) != EOF) {
            text.push_back(static_cast<char>(c));
        }
        return text;
    }

    FILE* sink_ = nullptr;
    int saved_level_ = 0;
};

// The time stamp that starts every line: "HH:MM:SS.uuuuuu " (16 characters).
bool IsStamp(const std::string& text) {
    // A d stands for a digit and any other character for itself. Only the shape is tested, so
    // 99:99:99.999999 followed by a space would pass.
    const char* const shape = "dd:dd:dd.dddddd ";
    // Comparing the lengths first keeps the loop inside both strings.
    if (text.size() != strlen(shape))
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i])
            return false;
    }
    return true;
}

TEST_F(LoggerTest, GlobalLineIsStampLevelPrefixAndMessage) {
    Context context(nullptr, Context::kSystem, 0, Context::kNSystem);
    Logger* logger = Capture(Logger::GetInstance(&context, "", 0));
    logger->LogMsgEvent<kestro::log::kLevelInfo>("hello %d", 42);
    const std::string out = Output();
    // This check has to be fatal: substr(16) throws when the text is shorter than 16 characters.
    ASSERT_GE(out.size(), 16u) << out;
    EXPECT_TRUE(IsStamp(out.substr(0, 16))) << out;
    EXPECT_EQ(out.substr(16), "INFO:hello 42\n");
}

TEST_F(LoggerTest, CoreLineCarriesCpuPrefix) {
    Context core(nullptr, Context::kProcessor, 3, Context::kNProcessor);
    Logger* logger = Capture(Logger::GetInstance(&core, "CPU", 3));
    EXPECT_STREQ(logger->prefix(), "[CPU3] ");
    logger->LogMsgEvent<kestro::log::kLevelWarn>("text");
    std::string out = Output();
    // The stamp takes 16 characters, the level, prefix and text another 16, and the newline one,
    // 33 in all.
    ASSERT_EQ(out.size(), 16u + strlen("WARN:[CPU3] text") + 1u);
    EXPECT_EQ(out.substr(16), "WARN:[CPU3] text\n");
    EXPECT_TRUE(IsStamp(out.substr(0, 16))) << out;
}

// Level 0 lets only errors through, 2 adds warnings and information, and 3 adds kLevelDebug0. A
// setting of 12 is cut to 7, while -1 is kept and silences even errors.
TEST_F(LoggerTest, LevelGateAndClamp) {
    struct Row {
        int set;
        int read_back;
        bool error, warn, info, debug0;
    };
    const Row rows[] = {
        {0, 0, true, false, false, false},    {2, 2, true, true, true, false},
        {3, 3, true, true, true, true},       {12, 7, true, true, true, true},
        {-1, -1, false, false, false, false},
    };
    for (const Row& row : rows) {
        Logger::SetLogLevel(row.set);
        EXPECT_EQ(Logger::GetLogLevel(), row.read_back);
        EXPECT_EQ(Logger::IsEnabled(kestro::log::kLevelError), row.error) << row.set;
        EXPECT_EQ(Logger::IsEnabled(kestro::log::kLevelWarn), row.warn) << row.set;
        EXPECT_EQ(Logger::IsEnabled(kestro::log::kLevelInfo), row.info) << row.set;
        EXPECT_EQ(Logger::IsEnabled(kestro::log::kLevelDebug0), row.debug0) << row.set;
    }
}

TEST_F(LoggerTest, GatedMacroFormatsNothingBelowTheLevel) {
    Context context(nullptr, Context::kSystem, 0, Context::kNSystem);
    Logger* logger = Capture(Logger::GetInstance(&context, "", 0));
    int evaluated = 0;
    Logger::SetLogLevel(0);
    // The macro tests the level before it evaluates its arguments, so the increment does not
    // happen. Code that logs must therefore not depend on side effects in the arguments.
    KLOG_TO(logger, kestro::log::kLevelWarn, "%d", ++evaluated);
    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(Output(), "");
    KLOG_TO(logger, kestro::log::kLevelError, "%d", ++evaluated);
    EXPECT_EQ(evaluated, 1);
    EXPECT_NE(Output().find("ERROR:1\n"), std::string::npos);
}

TEST_F(LoggerTest, LongMessagesAreCutAtTheLineLimit) {
    Context context(nullptr, Context::kSystem, 0, Context::kNSystem);
    Logger* logger = Capture(Logger::GetInstance(&context, "", 0));
    // The fields are the length of the message, of the whole line, and of the part after the
    // stamp, which includes the level text.
    struct Row {
        size_t message;
        size_t line;
        size_t kept;
    };
    // The message area after the prefix "INFO:" (5 bytes) keeps at most 2030 bytes in all.
    const Row rows[] = {{2100, 2047, 2030}, {2025, 2047, 2030}, {2026, 2047, 2030}, {0, 22, 5}};
    for (const Row& row : rows) {
        // Empties the file for each row. Without the rewind the next write would start at the old
        // offset and leave a gap of zero bytes before it.
        rewind(sink_);
        ASSERT_EQ(ftruncate(fileno(sink_), 0), 0);
        std::string message(row.message, 'x');
        logger->LogMsgEvent<kestro::log::kLevelInfo>("%s", message.c_str());
        std::string out = Output();
        ASSERT_EQ(out.size(), row.line) << row.message;
        EXPECT_EQ(out.back(), '\n');
        EXPECT_EQ(out.substr(16, row.kept), "INFO:" + std::string(row.kept - 5, 'x'));
    }
}

TEST_F(LoggerTest, DiagnosticsIgnoreTheLevel) {
    Context context(nullptr, Context::kSystem, 0, Context::kNSystem);
    Logger* logger = Capture(Logger::GetInstance(&context, "CPU", 1));
    // Level 0 would stop a warning sent through the gated macro, yet the three calls below still
    // write.
    Logger::SetLogLevel(0);
    logger->LogDiag(kestro::log::kLevelWarn, "w%d", 1);
    logger->LogDiag("plain");
    logger->LogJitRemoveTranslationsEvent("page 0x%x", 16);
    std::string out = Output();
    // The leading space is the last character of the stamp, so this also shows that no CPU prefix
    // comes before the level.
    EXPECT_NE(out.find(" WARN:w1\n"), std::string::npos);
    EXPECT_NE(out.find(" plain\n"), std::string::npos);
    EXPECT_NE(out.find(" [JIT-EVENT] REMOVE TRANSLATIONS: page 0x10\n"), std::string::npos);
}

TEST_F(LoggerTest, BuilderStopsAppendingWhenFull) {
    Context context(nullptr, Context::kSystem, 0, Context::kNSystem);
    Logger* logger = Capture(Logger::GetInstance(&context, "", 0));
    kestro::log::LogMessageBuilder builder(logger);
    std::string big(3000, 'b');
    builder.Append("%s", big.c_str());
    // The builder's position stops at 2048 for 3000 bytes, and the three later appends do not move
    // it. The line written is one byte shorter, 2047.
    EXPECT_EQ(builder.position(), 2048);
    builder.Append('z');
    builder.AppendString("more");
    builder.Append("abc", 3);
    EXPECT_EQ(builder.position(), 2048);
    builder.Write();
    EXPECT_EQ(Output().size(), 2047u);
}

TEST(LoggerRegistryTest, LoggerIsTheContextsLoggerItem) {
    Context context(nullptr, Context::kProcessor, 0, Context::kNProcessor);
    Logger* logger = Logger::GetInstance(&context, "CPU", 0);
    // GetInstance leaves the logger in the context under this name, so the context can hand back
    // the same object.
    EXPECT_EQ(context.get_item("logger"), logger);
    EXPECT_EQ(logger->get_type(), kestro::ioc::ContextItemInterface::kTypeLogger);
    Logger* global = Logger::GetInstance();
    EXPECT_EQ(global, Context::Global()->get_item("logger"));
    // Asking again returns the logger already held by the global context and does not make a
    // second one.
    EXPECT_EQ(Logger::GetInstance(), global);
}

} // namespace

} // namespace logger_test
