/*
 * Checks the reader of .tcf files by writing small XML texts to the temporary directory and
 * parsing each one by path. A table pairs each text with either the error that must be reported or
 * the properties that must come out, in order. The other tests cover paths that are not regular
 * files and what a reader keeps between calls. A reader gathers properties over successive calls,
 * so a test that needs a clean result constructs a new one.
 */
#include "arch/TcfConfiguration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace kestro::arch {
namespace {

// The stream is a temporary, so it is flushed and closed at the end of its statement and the file
// is complete before the path is returned. Binary mode keeps line ends as given. A second call
// with the same name overwrites the first file.
std::string Write(const std::string& name, const std::string& text) {
    const std::string path = ::testing::TempDir() + "kestro_tcf_" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// The inner text is inserted without escaping, so callers can pass markup, comments or entities.
// An empty argument gives a configuration with the right name and no children.
std::string Kestro(const std::string& inner) {
    return "<configuration name=\"Kestro\">" + inner + "</configuration>";
}

struct TcfCase {
    const char* label;
    std::string text;
    const char* error; // null: the file is read
    // Expected "name=value" strings in file order. Rows with an error leave this empty, which also
    // demands that a failed read adds nothing.
    std::vector<std::string> properties;
};

// Opens and closes the same number of elements, so Nested(2) is "<a><a></a></a>". The text stays
// well formed at any depth, and a refusal can only come from the nesting.
std::string Nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "<a>";
    for (int i = 0; i < depth; ++i)
        text += "</a>";
    return text;
}

// clang-format off
const TcfCase kTcfCases[] = {
    {"empty file", "", TcfConfiguration::kTcfErrorParseXML, {}},
    {"no element at all", "<?xml version=\"1.0\"?>\n<!-- nothing -->\n", TcfConfiguration::kTcfErrorParseXML, {}},
    {"unclosed element", "<r>" + Kestro("<string>a=1</string>"), TcfConfiguration::kTcfErrorParseXML, {}},
    {"elements nested beyond the parser's depth", "<r>" + Nested(5000) + "</r>", TcfConfiguration::kTcfErrorParseXML, {}},
    {"the root is the configuration", Kestro("<string>a=1</string>"), TcfConfiguration::kTcfErrorConfigNode, {}},
    {"configuration one level too deep", "<r><group>" + Kestro("<string>a=1</string>") + "</group></r>", TcfConfiguration::kTcfErrorConfigNode, {}},
    {"wrong element name", "<r><config name=\"Kestro\"><string>a=1</string></config></r>", TcfConfiguration::kTcfErrorConfigNode, {}},
    {"name differs in case", "<r><configuration name=\"kestro\"><string>a=1</string></configuration></r>", TcfConfiguration::kTcfErrorConfigNode, {}},
    {"no string element", "<r>" + Kestro("<text>a=1</text>") + "</r>", TcfConfiguration::kTcfErrorConfigString, {}},
    {"first string is empty", "<r>" + Kestro("<string/><string>a=1</string>") + "</r>", TcfConfiguration::kTcfErrorConfigString, {}},
    {"a later configuration is not searched", "<r>" + Kestro("") + Kestro("<string>a=1</string>") + "</r>", TcfConfiguration::kTcfErrorConfigString, {}},
    {"string starts with a comment", "<r>" + Kestro("<string><!-- c -->a=1</string>") + "</r>", TcfConfiguration::kTcfErrorConfigProps, {}},
    {"other nodes and unnamed configurations come first",
     "<r><!-- tools -->text<configuration><string>x=1</string></configuration>"
     "<configuration name=\"other\"><string>y=1</string></configuration>" + Kestro("<string>a=1</string>") + "</r>",
     nullptr, {"a=1"}},
    {"lines keep their order and only the first word counts",
     "<r>" + Kestro("<string>\n  a=1 b=2\n# c=3\n\nd=4# e=5\n</string>") + "</r>", nullptr, {"a=1", "d=4"}},
    {"entities and character data", "<r>" + Kestro("<string>p=x&amp;y\n<![CDATA[q=<1>]]></string>") + "</r>", nullptr, {"p=x&y"}},
    {"character data alone", "<r>" + Kestro("<string><![CDATA[q=<1>\nr=2]]></string>") + "</r>", nullptr, {"q=<1>", "r=2"}},
    {"empty value", "<r>" + Kestro("<string>flag=\nname</string>") + "</r>", nullptr, {"flag=", "name="}},
};
// clang-format on

TEST(TcfConfiguration, ReadsTheKestroPropertiesOrSaysWhyNot) {
    int index = 0;
    for (const TcfCase& c : kTcfCases) {
        SCOPED_TRACE(c.label);
        // The running index gives every row its own file, 0.tcf, 1.tcf and so on, because the
        // labels contain spaces and are meant for the trace only.
        const std::string path = Write(std::to_string(index++) + ".tcf", c.text);
        // A reader per row, since properties left by an earlier row would be counted in this one.
        TcfConfiguration tcf;
        EXPECT_EQ(tcf.Parse(path.c_str()), c.error == nullptr);
        if (c.error != nullptr) {
            EXPECT_STREQ(tcf.error, c.error);
        } else {
            EXPECT_EQ(tcf.error, nullptr);
        }
        // Joining with "=" makes a bare word and an empty value look alike: "name" and "flag="
        // read as "name=" and "flag=".
        std::vector<std::string> read;
        for (const util::Property& property : tcf.properties)
            read.push_back(property.name + "=" + property.value);
        EXPECT_EQ(read, c.properties);
    }
}

// Only a regular file is read: the XML reader would wait for ever for the writer of a FIFO.
TEST(TcfConfiguration, OnlyRegularFilesAreRead) {
    const std::string fifo = ::testing::TempDir() + "kestro_tcf_fifo";
    // A FIFO left by an interrupted run would make mkfifo fail, because it refuses an existing
    // path.
    unlink(fifo.c_str());
    // Stops the test on failure: without the FIFO its path would merely be absent and the row
    // would pass for the wrong reason.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::string> paths = {"", "/nonexistent/a.tcf", ::testing::TempDir(), "/dev/null",
                                            fifo};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        TcfConfiguration tcf;
        EXPECT_FALSE(tcf.Parse(path.c_str()));
        EXPECT_STREQ(tcf.error, TcfConfiguration::kTcfErrorParseXML);
    }
    unlink(fifo.c_str());
    // Null has its own check because a std::string in the list above cannot be built from it.
    TcfConfiguration none;
    EXPECT_FALSE(none.Parse(nullptr));
    EXPECT_STREQ(none.error, TcfConfiguration::kTcfErrorParseXML);
}

// A second file read by the same reader adds its properties after the first file's, and a
// failure after a success leaves the error of the failure.
TEST(TcfConfiguration, ReadsAppendAndTheLastFailureIsReported) {
    const std::string one = Write("one.tcf", "<r>" + Kestro("<string>a=1</string>") + "</r>");
    const std::string two = Write("two.tcf", "<r>" + Kestro("<string>b=2</string>") + "</r>");
    // Well-formed XML without a configuration, so this read fails at the search for the node and
    // not in the parser.
    const std::string bad = Write("bad.tcf", "<r/>");
    TcfConfiguration tcf;
    EXPECT_TRUE(tcf.Parse(one.c_str()));
    EXPECT_TRUE(tcf.Parse(two.c_str()));
    // Must stop the test if it fails, as the next line indexes the second property.
    ASSERT_EQ(tcf.properties.size(), 2u);
    EXPECT_EQ(tcf.properties[1].name, "b");
    EXPECT_FALSE(tcf.Parse(bad.c_str()));
    EXPECT_STREQ(tcf.error, TcfConfiguration::kTcfErrorConfigNode);
    // The failed read took nothing away from the two properties gathered before it.
    EXPECT_EQ(tcf.properties.size(), 2u);
    EXPECT_TRUE(tcf.Parse(one.c_str()));
    EXPECT_EQ(tcf.error, nullptr);
}

} // namespace
} // namespace kestro::arch
