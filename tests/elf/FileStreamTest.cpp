/*
 * Exercises buffered file access through QFile and InputFile, together with the name objects that
 * can place a file inside an archive. The fixture supplies one temporary file, which a test fills
 * and then reads back by offset, by line or by character. A member name carries an origin and a
 * length, and an InputFile opened on it sees positions relative to that origin. Failures come back
 * as return values and error codes, and also as a message if a handler was passed.
 */
#include "elf/FileStream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "elf/Elf.h"
#include "elf/ErrorHandler.h"
#include "elf/FileName.h"

namespace file_stream_test {
namespace {

// Keeps the last message instead of printing it.
class RecordingHandler : public Tools::ErrorHandler {
public:
    std::string last;

protected:
    // Copies the text, so the message pointer need not outlive the call; each report replaces the
    // one before.
    void report(Severity, const char* message) override { last = message; }
};

class FileStreamTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kestro-stream-XXXXXX";
        int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = pattern;
    }
    void TearDown() override { std::remove(path_.c_str()); }
    void Write(const std::string& text) {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::string path_;
};

TEST_F(FileStreamTest, WrittenBytesReadBack) {
    std::string text;
    for (int i = 0; i < 3000; ++i) {
        text += static_cast<char>('a' + i % 26);
    }
    {
        // The 3000 bytes exceed the 1000-byte buffer, so writing has to empty it along the way.
        // The file is closed before it is opened for reading.
        Tools::QFile out(path_.c_str(), 1000, Tools::QFile::kWrite, 0);
        ASSERT_FALSE(out.error());
        ASSERT_EQ(out.buffer()->qwrite(text.data(), static_cast<uint32_t>(text.size())), 3000);
        EXPECT_TRUE(out.close());
    }
    Tools::QFile in(path_.c_str(), 512, Tools::QFile::kRead, 0);
    ASSERT_FALSE(in.error());
    EXPECT_EQ(in.getLength(), 3000u);
    char buffer[3100];
    // Reading across the end gives what is left, 10 bytes from 2990, and reading at the end gives
    // 0 rather than an error. The 2000-byte row spans several 512-byte buffers, and the last row
    // goes backwards.
    struct Row {
        uint32_t offset, length;
        int32_t expected;
    } rows[] = {{0, 10, 10}, {5, 100, 100}, {2990, 100, 10}, {3000, 4, 0}, {100, 2000, 2000}, {1, 1, 1}};
    for (const Row& row : rows) {
        ASSERT_EQ(in.read(row.offset, buffer, row.length), row.expected) << row.offset;
        EXPECT_EQ(std::string(buffer, row.expected), text.substr(row.offset, row.expected));
    }
}

TEST_F(FileStreamTest, LinesEndAtNewlineAndAtCtrlZ) {
    Write("first\r\nsecond\n\nlast\x1aignored\n");
    // A 4-byte buffer makes lines cross refills. The carriage return is dropped, an empty line
    // comes back as "" and not null, and Ctrl-Z ends the input, so "last" is returned without a
    // newline and null follows.
    Tools::QFile in(path_.c_str(), 4, Tools::QFile::kRead, 0);
    ASSERT_FALSE(in.error());
    const char* expected[] = {"first", "second", "", "last"};
    for (const char* line : expected) {
        const char* got = in.buffer()->qgets();
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, line);
    }
    EXPECT_EQ(in.buffer()->qgets(), nullptr);
}

TEST_F(FileStreamTest, LongLinesGrowTheLineStore) {
    std::string line(1000, 'x');
    Write(line + "\nend");
    Tools::QFile in(path_.c_str(), Tools::QFile::kDefaultBuffer, Tools::QFile::kRead, 0);
    EXPECT_EQ(std::string(in.buffer()->qgets()), line);
    EXPECT_STREQ(in.buffer()->qgets(), "end");
    EXPECT_EQ(in.buffer()->qgets(), nullptr);
}

TEST_F(FileStreamTest, MemberWindowOfAnArchive) {
    Write("HEADERmember-bytesTRAILER");
    Tools::FileName archive(path_.c_str());
    Tools::LibraryMemberName member(&archive, "m.o", 6, 12);
    Tools::LibraryMemberName nested(&member, "inner.o", 7, 100);
    EXPECT_EQ(member.origin(), 6u);
    // Origins add up through the nesting: 6 for the member plus 7 inside it.
    EXPECT_EQ(nested.origin(), 13u);
    std::ostringstream printed;
    nested.print(printed);
    EXPECT_EQ(printed.str(), path_ + "(m.o)(inner.o)");

    Tools::InputFile in(&member, nullptr);
    ASSERT_EQ(in.error(), 0);
    EXPECT_EQ(in.getLength(), 12u);
    EXPECT_EQ(std::string(in.getFileName()), path_ + "(m.o)");
    char buffer[32];
    EXPECT_EQ(in.read(0, buffer, 6), 6);
    EXPECT_EQ(std::string(buffer, 6), "member");
    EXPECT_FALSE(in.eof());
    // Position 7 of the 12-byte window leaves 5 bytes although 20 are asked for. That short read
    // sets eof; the read of exactly 6 before it did not.
    EXPECT_EQ(in.read(7, buffer, 20), 5);
    EXPECT_EQ(std::string(buffer, 5), "bytes");
    EXPECT_TRUE(in.eof());
    EXPECT_EQ(in.seek(13), -1);
    EXPECT_EQ(in.seek(11), 0);
    EXPECT_EQ(in.get(), 's');
    EXPECT_EQ(in.get(), -1);

    // The window never reaches past the file, whatever length the name claims.
    Tools::InputFile tail(&nested, nullptr);
    // The file has 25 bytes and the nested origin is 13, so 12 remain of the 100 claimed. The
    // limit is the end of the file, not the end of the enclosing member at 18.
    EXPECT_EQ(tail.getLength(), 12u);
}

TEST_F(FileStreamTest, MissingFileIsReportedThroughTheHandler) {
    RecordingHandler handler;
    Tools::InputFile in("/nonexistent/kestro/file", &handler);
    EXPECT_EQ(in.error(), 1);
    EXPECT_EQ(handler.last, "Can't open file /nonexistent/kestro/file");
    char byte;
    EXPECT_EQ(in.read(0, &byte, 1), -1);
    // Without a handler the error code is the only sign of the failure.
    Tools::InputFile quiet("/nonexistent/kestro/file", nullptr);
    EXPECT_EQ(quiet.error(), 1);
}

TEST(FileNameTest, NamesCompareWithoutCase) {
    Tools::FileName a("/tmp/Alpha");
    Tools::FileName b("/tmp/beta");
    Tools::LibraryFileName shown("/tmp/x", "Display");
    std::ostringstream printed;
    shown.print(printed);
    EXPECT_EQ(printed.str(), "Display");
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(a.sameFile(a));
    EXPECT_FALSE(a.sameFile(b));
    EXPECT_EQ(Tools::swapEndian(uint32_t{0x11223344}), 0x44332211u);
    EXPECT_EQ(Tools::swapEndian(uint16_t{0x1122}), 0x2211);
    EXPECT_EQ(Tools::strdup(nullptr), nullptr);
}

} // namespace

} // namespace file_stream_test
