/*
 * Runs a two-pass option parser and its help printer over a small option table. For each parse
 * case OptionStats first counts what the words hold, the arrays are sized from that count, and
 * OptionParser then fills them. Occurrences and Words flatten the outcome to strings for
 * comparison, and captured stderr shows the error text. The other tests cover a buffer that is too
 * small, a table with no catch-all row, and help texts wrapped at a width.
 */
#include "util/OptionParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro::util {
namespace {

// These values fill the first column of kTable and also index the options array, so options[kProp]
// serves both -p and -prop. They run from 0 to 4, hence the options_max of 5 expected below.
enum : int32_t { kUnknown, kHelp, kProp, kProps, kGdb };

// clang-format off
const Descriptor kTable[] = {
    {kUnknown, 0, "",  "",      Arg::Unknown,  "Options:"},
    {kHelp,    0, "h", "help",  nullptr,       "  -h | -help      Help.\n"},
    {kProp,    0, "p", "prop",  Arg::NonEmpty, "  -p <a=b>        One."},
    {kProps,   0, "",  "props", Arg::NonEmpty, "  -props <a,b>    Many."},
    {kGdb,     0, "",  "gdb",   nullptr,       nullptr},
    {0,        0, nullptr, nullptr, nullptr,   nullptr},
};
// clang-format on

// Occurrences as "index:name" or "index:name=arg", blank-separated.
std::string Occurrences(const Option* buffer, uint32_t count) {
    std::string out;
    for (uint32_t i = 0; i < count; ++i) {
        if (!out.empty())
            out += ' ';
        // The name needs namelen because more text may follow it: for --prop=b=2 it is --prop. A
        // short option's name leaves out the dash, so -pc=3 comes out as 2:p=c=3.
        out += std::to_string(buffer[i].index()) + ':' + std::string(buffer[i].name, buffer[i].namelen);
        if (buffer[i].arg != nullptr)
            out += std::string("=") + buffer[i].arg;
    }
    return out;
}

std::string Words(const OptionParser& parser) {
    std::string out;
    for (uint32_t i = 0; i < parser.nonOptionsCount(); ++i)
        out += (i > 0 ? " " : "") + std::string(parser.nonOptions()[i]);
    return out;
}

// In an error case, occurrences and non_options hold what was gathered before the bad word, and
// message is the complete stderr text.
struct ParseCase {
    const char* label;
    std::vector<const char*> words;
    const char* occurrences;
    const char* non_options;
    bool error;
    const char* message;
};

// clang-format off
const ParseCase kParseCases[] = {
    {"mixed forms", {"prog", "-p", "a=1", "x", "--prop=b=2", "-pc=3", "-prop", "d", "y"},
     "2:p=a=1 2:--prop=b=2 2:p=c=3 2:-prop=d", "prog x y", false, ""},
    {"long name before short letter", {"-props", "a=1,b=2", "--props=c"}, "3:-props=a=1,b=2 3:--props=c", "", false, ""},
    {"double dash ends options", {"-h", "--", "-p", "x", "--"}, "1:h", "-p x --", false, ""},
    {"lone dash is a word", {"-", "-help", "--help"}, "1:-help 1:--help", "-", false, ""},
    {"next word taken as argument", {"-p", "-h"}, "2:p=-h", "", false, ""},
    {"no words", {}, "", "", false, ""},
    {"no abbreviation", {"-hel"}, "", "", true, "Unknown option ' -hel '\n"},
    {"unknown name up to equals", {"x", "--bogus=3", "y"}, "", "x", true, "Unknown option ' --bogus '\n"},
    {"no-argument option with argument", {"-gdb=1"}, "", "", true, "Unknown option ' -gdb=1 '\n"},
    {"short letter with trailing text", {"-hx"}, "", "", true, "Unknown option ' -hx '\n"},
    {"missing argument at the end", {"-p"}, "", "", true, "Option ' p ' requires a non-empty argument\n"},
    {"empty attached argument", {"--prop="}, "", "", true, "Option ' --prop ' requires a non-empty argument\n"},
    {"empty next word", {"-props", ""}, "", "", true, "Option ' -props ' requires a non-empty argument\n"},
    {"stops at the first error", {"-h", "-zz", "-p", "a", "w"}, "1:h", "", true, "Unknown option ' -zz '\n"},
};
// clang-format on

TEST(OptionParser, CountsThenStoresOccurrencesWordsAndErrors) {
    for (const ParseCase& c : kParseCases) {
        // No program name is skipped: prog in the first case comes back as a non-option word.
        const int32_t argc = static_cast<int32_t>(c.words.size());
        testing::internal::CaptureStderr();
        const OptionStats stats(kTable, argc, c.words.data());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.label << ": the counting pass is silent";
        EXPECT_EQ(stats.options_max, 5u) << c.label;

        std::vector<Option> options(stats.options_max);
        std::vector<Option> buffer(stats.buffer_max);
        OptionParser parser;
        testing::internal::CaptureStderr();
        const bool ok = parser.Parse(kTable, argc, c.words.data(), options.data(), stats.options_max,
                                     buffer.data(), stats.buffer_max);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.label;
        EXPECT_EQ(ok, !c.error) << c.label;
        EXPECT_EQ(parser.error(), c.error) << c.label;
        // Both passes must stop at the same word. With -h -zz -p a w the count ends at -zz too, so
        // buffer_max is 1 and the later -p is left out.
        EXPECT_EQ(parser.optionsCount(), stats.buffer_max) << c.label << ": both passes agree";
        EXPECT_EQ(Occurrences(buffer.data(), parser.optionsCount()), c.occurrences) << c.label;
        EXPECT_EQ(Words(parser), c.non_options) << c.label;
    }
}

TEST(OptionParser, SlotsHoldTheLastOccurrenceAndWritesStayInBounds) {
    // Four occurrences meet a buffer of two. The slots are still updated past that point: b
    // belongs to the third occurrence, yet it must reach options[kProp].
    const char* words[] = {"-p", "a", "-h", "-p", "b", "-props", "c"};
    std::vector<Option> options(5);
    Option buffer[2];
    OptionParser parser;
    ASSERT_TRUE(parser.Parse(kTable, 7, words, options.data(), 5, buffer, 2));
    EXPECT_STREQ(options[kProp].arg, "b");
    EXPECT_TRUE(options[kHelp].given());
    EXPECT_FALSE(options[kGdb].given());
    // Only as many occurrences as the buffer holds are kept.
    EXPECT_EQ(parser.optionsCount(), 2u);
    EXPECT_EQ(Occurrences(buffer, 2), "2:p=a 1:h");

    // A table without a catch-all row still refuses an unknown option.
    const Descriptor no_catch_all[] = {{1, 0, "h", "help", nullptr, nullptr},
                                       {0, 0, nullptr, nullptr, nullptr, nullptr}};
    // The parser is reused after a successful parse, so error() has to follow the latest call.
    const char* unknown[] = {"-x"};
    EXPECT_FALSE(parser.Parse(no_catch_all, 1, unknown, nullptr, 0, nullptr, 0));
    EXPECT_TRUE(parser.error());
}

TEST(OptionParser, UsageListsHelpTextsInRowOrderAndWraps) {
    // Each help text gets a line end added, so the -h text, which already ends in one, is followed
    // by an empty line. The kGdb row has a null text and adds nothing.
    EXPECT_EQ(FormatUsage(kTable),
              "Options:\n  -h | -help      Help.\n\n  -p <a=b>        One.\n  -props <a,b>    Many.\n");

    // clang-format off
    const struct {
        const char* text;
        int32_t width;
        // Continuation lines are indented to where the description starts. In the first case that
        // is 11 blanks: alpha beta gamma ends at column 27 and delta would reach 33, over the
        // width of 30. A word longer than the width is cut, and width 0 turns wrapping off.
        const char* expected;
    } cases[] = {
        {"  -a       alpha beta gamma delta epsilon", 30, "  -a       alpha beta gamma\n           delta epsilon\n"},
        {"  -a       alpha beta gamma delta epsilon zeta eta theta", 30,
         "  -a       alpha beta gamma\n           delta epsilon zeta\n           eta theta\n"},
        {"abcdefghijklmnopqrstuvwxy", 10, "abcdefghij\nklmnopqrst\nuvwxy\n"},
        {"first line fits\n  -b     second line is the one that wraps", 30,
         "first line fits\n  -b     second line is the\n         one that wraps\n"},
        {"  -a       alpha beta gamma delta epsilon", 0, "  -a       alpha beta gamma delta epsilon\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        const Descriptor table[] = {{1, 0, "a", "", nullptr, c.text},
                                    {0, 0, nullptr, nullptr, nullptr, nullptr}};
        EXPECT_EQ(FormatUsage(table, c.width), c.expected) << c.text << " at width " << c.width;
    }
}

} // namespace
} // namespace kestro::util
