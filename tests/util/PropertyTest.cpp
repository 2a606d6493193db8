/*
 * Exercises the parsing of name=value properties at each level: one pair, a separated list, a file
 * or text with one property per line, and a command line whose words go to a callback. The list
 * parsers append to a vector of Property, which the tests compare whole, using the equality and
 * printing functions defined here. The file tests share a fixture that sends the same content
 * through both the file and the text route.
 */
#include "util/Property.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kestro::util {

// Printed by gtest when a list comparison fails.
void PrintTo(const Property& property, std::ostream* out) {
    *out << "(\"" << property.name << "\", \"" << property.value << "\")";
}
// This stands outside the unnamed namespace so that argument-dependent lookup finds it when
// std::vector compares its elements.
bool operator==(const Property& a, const Property& b) {
    return a.name == b.name && a.value == b.value;
}

namespace {

using List = std::vector<Property>;

TEST(PropertyTest, ParsePropSplitsAtTheFirstEquals) {
    const struct {
        const char* text;
        const char* name;
        const char* value;
    } cases[] = {
        {"a=1", "a", "1"}, {"a", "a", ""}, {"a=b=c", "a", "b=c"},     {"=v", "", "v"},
        {"a=", "a", ""},   {"", "", ""},   {"a b=c d", "a b", "c d"},
    };
    for (const auto& c : cases) {
        // Stale starting values show that both outputs are overwritten, even when the text has no
        // equals sign and the value must become empty.
        std::string name = "stale";
        std::string value = "stale";
        parse_prop(c.text, &name, &value);
        EXPECT_EQ(name, c.name) << "text \"" << c.text << "\"";
        EXPECT_EQ(value, c.value) << "text \"" << c.text << "\"";
    }
    std::string name = "stale";
    std::string value = "stale";
    parse_prop(nullptr, &name, &value);
    EXPECT_EQ(name, "");
    EXPECT_EQ(value, "");
}

// Separators before the first non-empty token are skipped, so ,,a=1 yields one property. Empty
// tokens in the middle or at the end are kept as empty pairs, and a text of separators alone keeps
// them all: two commas give three. With no separators the whole text is one token.
TEST(PropertyTest, ParsePropStringKeepsEmptyTokens) {
    const struct {
        const char* text;
        const char* separators;
        List expected;
    } cases[] = {
        {"a=1,b=2", ",@", {{"a", "1"}, {"b", "2"}}},
        {"a=1@b=2,c", ",@", {{"a", "1"}, {"b", "2"}, {"c", ""}}},
        {"a=1,,b=2", ",@", {{"a", "1"}, {"", ""}, {"b", "2"}}},
        {"x=1,", ",@", {{"x", "1"}, {"", ""}}},
        {",,a=1", ",@", {{"a", "1"}}},
        {",@a=1", ",@", {{"a", "1"}}},
        {",,", ",@", {{"", ""}, {"", ""}, {"", ""}}},
        {"", ",@", {{"", ""}}},
        {"a=1,b;c=2", ";", {{"a", "1,b"}, {"c", "2"}}},
        {"a=1,b", "", {{"a", "1,b"}}},
    };
    for (const auto& c : cases) {
        List list;
        parse_prop_string(c.text, c.separators, &list);
        EXPECT_EQ(list, c.expected) << "text \"" << c.text << "\"";
    }
}

TEST(PropertyTest, ParsePropStringAppendsWithDefaultSeparators) {
    List list = {{"old", "0"}};
    parse_prop_string("a=1@b=2", &list);
    EXPECT_EQ(list, (List{{"old", "0"}, {"a", "1"}, {"b", "2"}}));
    // A null text still appends one entry, as an empty text does, which takes the list from three
    // to four.
    parse_prop_string(nullptr, &list);
    EXPECT_EQ(list.size(), 4u);
    parse_prop_string("a=1", nullptr); // no list: nothing to do, no crash
}

// Reads the same content through a file and as text; both must agree.
class PropertyFileTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (!path_.empty())
            std::remove(path_.c_str());
    }

    // The last argument of parse_prop_file selects the route: true takes the first argument as the
    // content itself, and leaving it out takes it as a path.
    List ParseBoth(const std::string& content) {
        List from_text;
        EXPECT_TRUE(parse_prop_file(content.c_str(), &from_text, true));
        List from_file;
        EXPECT_TRUE(parse_prop_file(WriteFile(content).c_str(), &from_file));
        EXPECT_EQ(from_file, from_text);
        return from_file;
    }

    // The first call creates the file and later calls in the same test reuse its path, so TearDown
    // has one file to remove.
    std::string WriteFile(const std::string& content) {
        if (path_.empty()) {
            std::string pattern = ::testing::TempDir() + "kestro_props_XXXXXX";
            int fd = mkstemp(pattern.data());
            EXPECT_GE(fd, 0);
            close(fd);
            path_ = pattern;
        }
        // Opening with wb truncates the file, so nothing of a longer earlier case is left behind.
        FILE* file = std::fopen(path_.c_str(), "wb");
        EXPECT_NE(file, nullptr);
        std::fwrite(content.data(), 1, content.size(), file);
        std::fclose(file);
        return path_;
    }

    std::string path_;
};

// A word ends at white space or at #, and the rest of the line is ignored. The carriage return in
// the fifth case counts as white space, so it does not end up in the value.
TEST_F(PropertyFileTest, TakesTheFirstWordOfEachLine) {
    const struct {
        const char* content;
        List expected;
    } cases[] = {
        {"  foo=1 bar=2 # baz=3\n", {{"foo", "1"}}},
        {"# a=1\n", {}},
        {"a=1\n\n   \nb=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1#comment\n", {{"a", "1"}}},
        {"\tk=v=w\r\n", {{"k", "v=w"}}},
        {"flag\n", {{"flag", ""}}},
        {"", {}},
        {"\n\n", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseBoth(c.content), c.expected) << "content \"" << c.content << "\"";
}

TEST_F(PropertyFileTest, OverlongLinesAreCutWithoutLosingTheNextLine) {
    // At 3000 characters the filler is longer than the 2047 that a line can keep.
    const std::string filler(3000, 'x');
    // The first word ends before the cut: kept, the rest of the line ignored as always.
    EXPECT_EQ(ParseBoth("a=1 " + filler + " b=9\nc=2\n"), (List{{"a", "1"}, {"c", "2"}}));
    // The first word runs past the cut: dropped rather than kept with a cut value.
    EXPECT_EQ(ParseBoth("k=" + filler + "\nc=2\n"), (List{{"c", "2"}}));
    // A cut word on a last line without a line end is dropped as well.
    EXPECT_EQ(ParseBoth("k=" + filler), List{});
    // A word of exactly 2047 characters fills the line and is whole.
    const std::string longest = "k=" + std::string(2045, 'v');
    EXPECT_EQ(ParseBoth(longest + "\nc=2\n"), (List{{"k", std::string(2045, 'v')}, {"c", "2"}}));
    // One character more no longer fits.
    EXPECT_EQ(ParseBoth(longest + "v\nc=2\n"), (List{{"c", "2"}}));
}

TEST_F(PropertyFileTest, FailsOnlyWhenTheFileCannotBeOpened) {
    // The existing entry shows that failed calls leave the list as it was.
    List list = {{"old", "0"}};
    EXPECT_FALSE(parse_prop_file("/nonexistent/kestro/props", &list));
    EXPECT_FALSE(parse_prop_file(::testing::TempDir().c_str(), &list)); // a directory
    EXPECT_FALSE(parse_prop_file(nullptr, &list, false));
    EXPECT_TRUE(parse_prop_file(nullptr, &list, true)); // a null text has no lines
    EXPECT_EQ(list, (List{{"old", "0"}}));
    // A null list is refused even though the file can be opened.
    EXPECT_FALSE(parse_prop_file(WriteFile("a=1\n").c_str(), nullptr));
}

List delivered;
// The name is recorded before it is judged, so refused properties appear in delivered too. A
// result of 0 makes parse_props print its "not supported" line and go on with the next property.
int Accept(const char* name, const char* value) {
    delivered.push_back({name, value});
    return std::string(name) != "bad";
}

// -on= delivers the value 1 and -off= the value 0, while -props= is split at commas. Words of
// another form, such as -prop without an equals sign, are passed over silently.
TEST(PropertyTest, ParsePropsDeliversEachWordToTheCallback) {
    const struct {
        const char* text;
        List expected;
        const char* output;
    } cases[] = {
        {"-props=a=1,b=2", {{"a", "1"}, {"b", "2"}}, ""},
        {"-prop=x=y=z -on=f\t-off=g", {{"x", "y=z"}, {"f", "1"}, {"g", "0"}}, ""},
        {"noeq -x=1 -prop -on x=1", {}, ""},
        {"  -prop=bad=1  -on=good ", {{"bad", "1"}, {"good", "1"}}, "prop bad not supported\n"},
        {"-props=bad,bad=2", {{"bad", ""}, {"bad", "2"}}, "prop bad not supported\nprop bad not supported\n"},
        {"", {}, ""},
    };
    for (const auto& c : cases) {
        // The list is shared by all runs of Accept, so it has to be emptied before each one.
        delivered.clear();
        ::testing::internal::CaptureStdout();
        parse_props(c.text, Accept);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.output) << "text \"" << c.text << "\"";
        EXPECT_EQ(delivered, c.expected) << "text \"" << c.text << "\"";
    }
    delivered.clear();
    parse_props(nullptr, Accept);
    parse_props("-on=a", nullptr);
    EXPECT_TRUE(delivered.empty());
}

} // namespace
} // namespace kestro::util
