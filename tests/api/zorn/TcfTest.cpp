/*
 * Checks how XML tools configuration files are read, first by the parser alone and then through
 * the "tcf" property of an interface. The property tests write temporary files, process the
 * property with stderr captured, and look at the resulting options and messages. ProcessProperty
 * answers nonzero even for a file that is refused, so a failed read shows only in the log and in a
 * later BuildArchitecture that returns 0.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ZornTestSupport.h"
#include "arch/TcfConfiguration.h"

namespace kestro::zornint {
namespace {

using arch::TcfConfiguration;
using test::FreshId;
using test::ScopedLogLevel;
using test::WriteTempFile;

// The "other" configuration stands first and sets kestro_trace, so a reader that took the wrong
// node would show up in trace_flags. The properties go into the XML unescaped and must not contain
// markup characters.
std::string Tcf(const std::string& properties) {
    return "<config_list>\n  <configuration name=\"other\"><string>kestro_trace=1</string></configuration>\n"
           "  <configuration name=\"Kestro\"><string>" +
           properties + "</string></configuration>\n</config_list>\n";
}

// A null error means that the error text is not compared. The count is checked for failed parses
// too, which must leave no properties behind.
struct ReaderCase {
    const char* label;
    const char* text;
    bool ok;
    const char* error;
    size_t count;
};

// clang-format off
const ReaderCase kReaderCases[] = {
    {"not xml", "this is not < xml", false, TcfConfiguration::kTcfErrorParseXML, 0},
    {"no kestro node", "<r><configuration name=\"other\"><string>a=1</string></configuration></r>", false, TcfConfiguration::kTcfErrorConfigNode, 0},
    {"empty string", "<r><configuration name=\"Kestro\"><string></string></configuration></r>", false, TcfConfiguration::kTcfErrorConfigString, 0},
    {"string holds an element", "<r><configuration name=\"Kestro\"><string><x/></string></configuration></r>", false, TcfConfiguration::kTcfErrorConfigProps, 0},
    {"two properties and a comment", "<r><configuration name=\"Kestro\"><string>a=1\n# note\nb=2 trailing\n</string></configuration></r>", true, nullptr, 2},
};
// clang-format on

TEST(TcfReader, ParsesTheKestroConfigurationOrSaysWhy) {
    for (const ReaderCase& c : kReaderCases) {
        TcfConfiguration tcf;
        const std::string path = WriteTempFile("reader.tcf", c.text);
        EXPECT_EQ(tcf.Parse(path.c_str()), c.ok) << c.label;
        if (c.error != nullptr) {
            EXPECT_STREQ(tcf.error, c.error) << c.label;
        }
        // This has to be an ASSERT, because the checks below index the vector and would read past
        // the end of a shorter one.
        ASSERT_EQ(tcf.properties.size(), c.count) << c.label;
        // Only the last case gets here. Its "# note" line yields no property, and "b=2 trailing"
        // gives the value "2" because the value ends at the blank.
        if (c.count == 2) {
            EXPECT_EQ(tcf.properties[0].name, "a");
            EXPECT_EQ(tcf.properties[1].value, "2");
        }
    }
    TcfConfiguration missing;
    EXPECT_FALSE(missing.Parse("/nonexistent/file.tcf"));
    EXPECT_STREQ(missing.error, TcfConfiguration::kTcfErrorParseXML);
}

TEST(TcfProperty, AppliesTheFilesPropertiesAndGoesOnPastUnknownOnes) {
    ScopedLogLevel level(log::kLevelDebug0);
    const std::string inner = WriteTempFile("inner.tcf", Tcf("kestro_isa_xy=1\n"));
    // The unknown property stands between a known one and the nested file, so pc_size 24 together
    // with the inner file's xy_option proves that reading went on past it.
    const std::string outer =
        WriteTempFile("outer.tcf", Tcf("kestro_isa_pc_size=24\nno_such_property=1\ntcf=" + inner + "\n"));
    Kestro_zorn_intf intf(FreshId());
    ::testing::internal::CaptureStderr();
    EXPECT_NE(intf.ProcessProperty("tcf", outer.c_str()), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(intf.isa_options().pc_size, 24u);
    EXPECT_TRUE(intf.isa_options().xy_option);
    // Only the Kestro configuration is read.
    EXPECT_EQ(intf.sim_options()->trace_flags, 0);
    EXPECT_NE(err.find("Unknown Kestro property 'no_such_property'"), std::string::npos) << err;
}

// A file that names itself, here five times, is refused at once each time: the nesting limit
// alone would have let it be read 5^8 times.
TEST(TcfProperty, AFileThatNamesItselfIsReadOnce) {
    ScopedLogLevel level(log::kLevelError);
    // The file's text must contain its own path, so the path is put together before WriteTempFile
    // runs and has to match where that function puts the file.
    const std::string path = ::testing::TempDir() + "self.tcf";
    std::string lines = "kestro_isa_lpc_size=16\n";
    for (int i = 0; i < 5; ++i)
        lines += "tcf=" + path + "\n";
    WriteTempFile("self.tcf", Tcf(lines));
    Kestro_zorn_intf intf(FreshId());
    ::testing::internal::CaptureStderr();
    EXPECT_NE(intf.ProcessProperty("tcf", path.c_str()), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(intf.isa_options().lpc_size, 16u);
    const std::string refusal =
        "Could not read tools configuration file " + path + ": the file includes itself";
    size_t refusals = 0;
    // Searching again from at + 1 steps past the hit just counted. Five "tcf=" lines must give
    // exactly five refusals.
    for (size_t at = err.find(refusal); at != std::string::npos; at = err.find(refusal, at + 1))
        ++refusals;
    EXPECT_EQ(refusals, 5u) << err;
    // The configuration asked for was not read as written: the build fails.
    EXPECT_EQ(intf.BuildArchitecture(), 0);
}

// Two files that each name the other twice: every file is read once per outermost read.
TEST(TcfProperty, FilesNamedManyTimesAreReadOnce) {
    ScopedLogLevel level(log::kLevelWarn);
    const std::string a = ::testing::TempDir() + "a.tcf";
    const std::string b = ::testing::TempDir() + "b.tcf";
    // The pc_size line follows both mentions of b, so the value 20 shows that skipping the repeat
    // does not end the reading of a.
    WriteTempFile("a.tcf", Tcf("tcf=" + b + "\ntcf=" + b + "\nkestro_isa_pc_size=20\n"));
    WriteTempFile("b.tcf", Tcf("kestro_isa_lpc_size=12\n"));
    Kestro_zorn_intf intf(FreshId());
    ::testing::internal::CaptureStderr();
    EXPECT_NE(intf.ProcessProperty("tcf", a.c_str()), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(intf.isa_options().pc_size, 20u);
    EXPECT_EQ(intf.isa_options().lpc_size, 12u);
    EXPECT_NE(err.find("Tools configuration file " + b + " was read already"), std::string::npos) << err;
    // A later outermost read reads it again.
    EXPECT_NE(intf.ProcessProperty("tcf", b.c_str()), 0);
    // A skipped repeat is no failed read, unlike a file that includes itself, so the build still
    // succeeds.
    EXPECT_NE(intf.BuildArchitecture(), 0);
}

// Files may name files to a depth of eight: the eight of a chain are read, the ninth refused,
// and a configuration read only in part fails the build.
TEST(TcfProperty, NestedFilesAreReadUpToTheLimit) {
    ScopedLogLevel level(log::kLevelError);
    const int depth = Kestro_zorn_intf::kMaxTcfDepth;
    for (const int files : {depth, depth + 1}) {
        SCOPED_TRACE(files);
        std::string last;
        // The chain is written from its innermost file outwards, since each file needs the path of
        // the next. File i sets lpc_size to i before it names file i + 1, so the deepest file read
        // wins: eight files end at 8, and nine also end at 8 because the ninth is refused.
        for (int i = files; i >= 1; --i) {
            const std::string name = "chain" + std::to_string(files) + "_" + std::to_string(i) + ".tcf";
            std::string lines = "kestro_isa_lpc_size=" + std::to_string(i) + "\n";
            if (!last.empty())
                lines += "tcf=" + last + "\n";
            last = WriteTempFile(name, Tcf(lines));
        }
        Kestro_zorn_intf intf(FreshId());
        ::testing::internal::CaptureStderr();
        EXPECT_NE(intf.ProcessProperty("tcf", last.c_str()), 0);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(intf.isa_options().lpc_size, static_cast<uint32_t>(depth));
        const bool refused = err.find("tools configuration files nested too deeply") != std::string::npos;
        EXPECT_EQ(refused, files > depth) << err;
        EXPECT_EQ(intf.BuildArchitecture() != 0, files <= depth);
    }
}

// A FIFO named as a file is refused instead of waiting for a writer.
TEST(TcfProperty, AFifoIsRefused) {
    ScopedLogLevel level(log::kLevelError);
    const std::string fifo = ::testing::TempDir() + "property.fifo";
    // A FIFO left by an earlier run would make mkfifo fail, as it does not replace an existing
    // path.
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Kestro_zorn_intf intf(FreshId());
    ::testing::internal::CaptureStderr();
    // Opening a FIFO for reading normally blocks until a writer appears, so a lost check would
    // hang the test here instead of failing it.
    EXPECT_NE(intf.ProcessProperty("tcf", fifo.c_str()), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    unlink(fifo.c_str());
    EXPECT_NE(err.find("Could not read tools configuration file " + fifo), std::string::npos) << err;
    EXPECT_EQ(intf.BuildArchitecture(), 0);
}

// The error says why the file cannot be read, and a configuration that cannot be read fails
// the build instead of letting the run go on with another one.
TEST(TcfProperty, AnUnreadableFileSaysWhyAndFailsTheBuild) {
    ScopedLogLevel level(log::kLevelError);
    const std::string not_xml = WriteTempFile("not-xml.tcf", "plain text");
    // The cases fail at different stages: the path does not exist, it exists but is no file, or
    // the file is readable but its content is not XML.
    const struct {
        std::string path;
        std::string why;
    } cases[] = {
        {"/nonexistent/x.tcf", "no such file"},
        {::testing::TempDir(), "a directory"},
        {not_xml, "Failed to parse XML file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Kestro_zorn_intf intf(FreshId());
        ::testing::internal::CaptureStderr();
        EXPECT_NE(intf.ProcessProperty("tcf", c.path.c_str()), 0);
        // The build runs while stderr is still captured, so its messages land in err as well; the
        // check below searches for a substring and tolerates them.
        EXPECT_EQ(intf.BuildArchitecture(), 0);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Could not read tools configuration file " + c.path + ": " + c.why),
                  std::string::npos)
            << err;
    }
}

} // namespace
} // namespace kestro::zornint
