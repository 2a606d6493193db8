/*
 * Checks a printf-style formatter whose conversions are looked up per letter and whose text goes
 * to an output object. Most tests run a format into a StringTransfer, which collects the text
 * across calls; others use an output that records its pieces, or a bounded buffer. Conversions
 * fetch their arguments from a va_list, so argument types must match the format exactly. The same
 * formatting also serves conversions added by the caller, objects that print themselves, and error
 * handler messages.
 */
#include "elf/Format.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elf/ErrorHandler.h"
#include "elf/FileName.h"
#include "elf/FileStream.h"

namespace elf_format_test {
namespace {

// Runs one format through the shared default_format and returns the text. Arguments pass through C
// varargs without conversion to the type a format letter expects, so "%ld" needs a long and "%u"
// an unsigned.
std::string Formatted(const char* format, ...) {
    Tools::StringTransfer out;
    va_list args;
    va_start(args, format);
    Tools::default_format.vprintf(out, format, args);
    va_end(args);
    return out.str();
}

class Named : public Tools::Printable {
public:
    // Keeps the pointer without copying, so the text must outlive the object.
    explicit Named(const char* text) : text_(text) {}
    void print(Tools::FormattedOutput& out) const override { out.write(text_); }

private:
    const char* text_;
};

const Named kObject("object");
// Typed null pointers, so that varargs passes the pointer type the conversion reads back.
const Tools::Printable* const kNoObject = nullptr;
const char* const kNoString = nullptr;

struct Case {
    std::string actual;
    std::string expected;
    const char* format;
};

// Takes the expected text first, although Case stores the actual text first. __VA_OPT__ drops the
// comma when a format has no arguments. The format is expanded twice, so it should be a plain
// literal.
#define ROW(expected, format, ...)                                                                           \
    Case {                                                                                                   \
        Formatted(format __VA_OPT__(, ) __VA_ARGS__), expected, format                                       \
    }

TEST(FormatTest, ConversionsGiveTheirText) {
    // Precision sets the minimum digits before width pads: -7 with "%8.3d" becomes -007 and then
    // gets four spaces. A precision or a minus flag cancels zero padding. A negative "*" width
    // means left alignment, and a negative "*" precision counts as none. The 0x prefix counts
    // towards the width and is left out for zero, while "%#.0o" still prints one 0. An unknown
    // conversion consumes nothing, so in "%hd %d" the 5 goes to "%d".
    const Case cases[] = {
        ROW("", ""),
        ROW("plain text", "plain text"),
        ROW("100%", "100%%"),
        ROW("%", "%"),
        ROW("a%%b", "a%%%%b"),
        // Signed integers.
        ROW("0", "%d", 0),
        ROW("-42", "%d", -42),
        ROW("-2147483648", "%d", INT_MIN),
        ROW("   42", "%5d", 42),
        ROW("42   |", "%-5d|", 42),
        ROW("00042", "%05d", 42),
        ROW("-0042", "%05d", -42),
        ROW("42   ", "%-05d", 42),
        ROW("+5", "%+d", 5),
        ROW(" 5", "% d", 5),
        ROW("-5", "%+d", -5),
        ROW("007", "%.3d", 7),
        ROW("", "%.0d", 0),
        ROW("    -007", "%8.3d", -7),
        ROW("     007", "%08.3d", 7),
        ROW("   7", "%*d", 4, 7),
        ROW("7   |", "%*d|", -4, 7),
        ROW("007", "%.*d", 3, 7),
        ROW("7", "%.*d", -1, 7),
        // Unsigned integers in three bases.
        ROW("4294967295", "%u", 4294967295u),
        ROW("ff", "%x", 255u),
        ROW("FF", "%X", 255u),
        ROW("0xff", "%#x", 255u),
        ROW("0XAB", "%#X", 0xABu),
        ROW("0", "%#x", 0u),
        ROW("0000beef", "%08x", 0xBEEFu),
        ROW("0x0000beef", "%#010x", 0xBEEFu),
        ROW("17", "%o", 15u),
        ROW("017", "%#o", 15u),
        ROW("0", "%#o", 0u),
        ROW("0", "%#.0o", 0u),
        ROW("00017", "%#.5o", 15u),
        // The prefix "l" reads a long.
        ROW(std::to_string(LONG_MAX), "%ld", LONG_MAX),
        ROW(std::to_string(LONG_MIN), "%ld", LONG_MIN),
        ROW(std::to_string(ULONG_MAX), "%lu", ULONG_MAX),
        ROW("deadbeef+10", "%lx+%lx", 0xDEADBEEFul, 16ul),
        // Characters and strings.
        ROW("A", "%c", 'A'),
        ROW("  A", "%3c", 'A'),
        ROW("A  |", "%-3c|", 'A'),
        ROW("abc", "%s", "abc"),
        ROW("  abc", "%5s", "abc"),
        ROW("abc  |", "%-5s|", "abc"),
        ROW("ab", "%.2s", "abc"),
        ROW("   ab", "%5.2s", "abc"),
        ROW("<NULL>", "%s", kNoString),
        ROW("  <NULL>", "%8s", kNoString),
        // Printable objects.
        ROW("object", "%O", &kObject),
        ROW("  object", "%8O", &kObject),
        ROW("obj|", "%.3O|", &kObject),
        ROW("<NULL>", "%O", kNoObject),
        // What no conversion takes stands as written and takes no argument.
        ROW("%q", "%q"),
        ROW("%-5q", "%-5q"),
        ROW("%hd 5", "%hd %d", 5),
        ROW("%l", "%l"),
        ROW("%5", "%5"),
        ROW("%!x", "%!x"),
        // Mixed.
        ROW("fid:3", "fid:%d", 3),
        ROW("a.a(m.o) at 0x40", "%s(%s) at %#x", "a.a", "m.o", 0x40u),
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << "format \"" << c.format << "\"";
    }
}

TEST(FormatTest, CountsTheCharactersProduced) {
    Tools::StringTransfer out;
    // Five columns, the bar and two letters make 8. The result counts this call alone, while the
    // output keeps appending.
    EXPECT_EQ(Tools::default_format.printf(out, "%5d|%s", 1, "ab"), 8);
    EXPECT_EQ(out.str(), "    1|ab");
    EXPECT_EQ(out.printf("%c", 'z'), 1);
    EXPECT_EQ(out.str(), "    1|abz");
    EXPECT_EQ(Tools::default_format.printf(out, nullptr), 0);
}

// Records each piece an output receives.
class Pieces : public Tools::FormattedOutput {
public:
    using FormattedOutput::write;
    void write(const char* text, size_t length) override { pieces.emplace_back(text, length); }
    std::vector<std::string> pieces;
};

TEST(FormatTest, LiteralRunsPassWholeAndPaddingInPiecesOfSixteen) {
    Pieces out;
    // An empty string in 37 left-aligned columns is padding alone, sent as 16 + 16 + 5 spaces. The
    // empty string itself produces no piece.
    Tools::default_format.printf(out, "run one%-37sx", "");
    const std::vector<std::string> expected = {"run one", std::string(16, ' '), std::string(16, ' '),
                                               std::string(5, ' '), "x"};
    EXPECT_EQ(out.pieces, expected);
}

TEST(FormatTest, SprintfStaysTerminatedAndCountsWhatDidNotFit) {
    struct Row {
        size_t size;
        const char* stored;
        size_t overflow;
    };
    // The text has 10 characters and the terminator takes one place. Size 11 therefore just fits,
    // size 8 stores 7 and counts 3 lost, and size 1 holds only the terminator. printf returns 10
    // in each row, stored or not.
    const Row rows[] = {{16, "abcdefghij", 0}, {11, "abcdefghij", 0}, {8, "abcdefg", 3}, {1, "", 10}};
    for (const Row& row : rows) {
        char buffer[16];
        std::memset(buffer, '#', sizeof(buffer));
        Tools::Sprintf out(buffer, row.size);
        EXPECT_EQ(out.printf("%s%s", "abcde", "fghij"), 10) << row.size;
        EXPECT_STREQ(buffer, row.stored) << row.size;
        EXPECT_EQ(out.length(), std::strlen(row.stored)) << row.size;
        EXPECT_EQ(out.overflow(), row.overflow) << row.size;
        // A size of 16 uses the whole array, so there is no byte behind it to examine.
        if (row.size < sizeof(buffer)) {
            EXPECT_EQ(buffer[row.size], '#') << "written beyond " << row.size;
        }
    }
    char untouched = '#';
    // With size 0 there is no room even for the terminator, so nothing may be written and all 4
    // digits count as overflow.
    Tools::Sprintf none(&untouched, 0);
    none.printf("%d", 1234);
    EXPECT_EQ(untouched, '#');
    EXPECT_EQ(none.overflow(), 4u);
}

// A binary conversion plugged into a format of one's own, with "w" declared as a prefix that
// asks for 8 digits.
void Binary(Tools::FormattedOutput& out, const Tools::Format::Spec& spec, va_list* args) {
    // The list arrives by pointer, so taking a value here moves the caller's position on and the
    // next conversion reads the following argument.
    unsigned value = va_arg(*args, unsigned);
    std::string digits;
    // Starts at bit 7 or bit 3, giving 8 or 4 digits. Higher bits are dropped: without the prefix
    // 0x1F prints as 1111.
    for (int bit = spec.prefix == 'w' ? 7 : 3; bit >= 0; --bit) {
        digits += (value >> bit) & 1 ? '1' : '0';
    }
    Tools::Format::writeField(out, spec, digits.data(), digits.size());
}

TEST(FormatTest, ConversionsArePluggedInPerLetter) {
    Tools::Format own;
    EXPECT_TRUE(own.registerConversion('b', &Binary));
    EXPECT_TRUE(own.declarePrefix('w'));
    // Digits and the percent sign already have a meaning inside a format, so they are refused as
    // letters.
    EXPECT_FALSE(own.registerConversion('1', &Binary));
    EXPECT_FALSE(own.declarePrefix('%'));
    Tools::StringTransfer out;
    // "%wb" gives 8 digits, and "%6b" pads 0101 to six columns through writeField. No "d" was
    // registered in this table, so "%d" stands as written.
    own.printf(out, "%b %wb %6b|%-6b| %d", 5u, 5u, 5u, 5u);
    EXPECT_EQ(out.str(), "0101 00000101   0101|0101  | %d");

    // The default format keeps its own table.
    Tools::Pformat extended;
    extended.registerConversion('b', &Binary);
    // The output appends, so the earlier text has to go before the next comparison.
    out.clear();
    extended.printf(out, "%b", 3u);
    EXPECT_EQ(out.str(), "0011");
    EXPECT_EQ(Formatted("%b", 3u), "%b");
}

TEST(FormatTest, FileNamesPrintThemselvesInFormats) {
    Tools::FileName archive("lib.a");
    Tools::LibraryMemberName member(&archive, "m.o", 6, 12);
    Tools::LibraryMemberName nested(&member, "inner.o", 7, 100);
    Tools::LibraryFileName shown("/tmp/x", "Display");
    // The cast matters because varargs does not convert a derived pointer to the Printable pointer
    // that "%O" reads.
    EXPECT_EQ(Formatted("[%O]", static_cast<const Tools::Printable*>(&nested)), "[lib.a(m.o)(inner.o)]");
    EXPECT_EQ(Formatted("[%-8O]", static_cast<const Tools::Printable*>(&shown)), "[Display ]");
    // The shared null name prints as nothing, so only the brackets remain.
    EXPECT_EQ(Formatted("[%O]", static_cast<const Tools::Printable*>(&Tools::nullFileName)), "[]");
}

TEST(FormatTest, NamesOfDescriptorFiles) {
    Tools::QFile file(0, Tools::QFile::kRead, 64);
    EXPECT_STREQ(file.getFileName(), "fid:0");
    // The name is built from the descriptor number even when that number is invalid.
    Tools::QFile bad(-1, Tools::QFile::kRead, 64);
    EXPECT_STREQ(bad.getFileName(), "fid:-1");
}

class RecordingHandler : public Tools::ErrorHandler {
public:
    std::string last;

protected:
    void report(Severity, const char* message) override { last = message; }
};

TEST(FormatTest, HandlerMessagesAreFormattedWhole) {
    RecordingHandler handler;
    // The "#" before "%d" is literal text, while the one in "%#lx" is a flag that adds 0x.
    handler.warn("section #%d at %#lx", 3, 0x40ul);
    EXPECT_EQ(handler.last, "section #3 at 0x40");
    // A long name is not cut short.
    const std::string name(3000, 'n');
    handler.err("Can't open file %s", name.c_str());
    EXPECT_EQ(handler.last, "Can't open file " + name);
}

} // namespace
} // namespace elf_format_test
