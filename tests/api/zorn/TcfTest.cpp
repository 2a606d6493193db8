#include <gtest/gtest.h>

#include <string>

#include "ZornTestSupport.h"
#include "arch/TcfConfiguration.h"

namespace kestro::zornint {
namespace {

using arch::TcfConfiguration;
using test::FreshId;
using test::ScopedLogLevel;
using test::WriteTempFile;

std::string Tcf(const std::string& properties) {
    return "<config_list>\n  <configuration name=\"other\"><string>kestro_trace=1</string></configuration>\n"
           "  <configuration name=\"Kestro\"><string>" +
           properties + "</string></configuration>\n</config_list>\n";
}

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
        ASSERT_EQ(tcf.properties.size(), c.count) << c.label;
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

TEST(TcfProperty, AFileThatNamesItselfEndsWithAnErrorLine) {
    ScopedLogLevel level(log::kLevelError);
    const std::string path = ::testing::TempDir() + "self.tcf";
    WriteTempFile("self.tcf", Tcf("kestro_isa_lpc_size=16\ntcf=" + path + "\n"));
    Kestro_zorn_intf intf(FreshId());
    ::testing::internal::CaptureStderr();
    EXPECT_NE(intf.ProcessProperty("tcf", path.c_str()), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(intf.isa_options().lpc_size, 16u);
    EXPECT_NE(
        err.find("Could not read tools configuration file " + path + ": tools configuration files nested"),
        std::string::npos)
        << err;
    // After the error the interface reads files again.
    const std::string plain = WriteTempFile("plain.tcf", Tcf("kestro_isa_pc_size=20\n"));
    EXPECT_NE(intf.ProcessProperty("tcf", plain.c_str()), 0);
    EXPECT_EQ(intf.isa_options().pc_size, 20u);
}

TEST(TcfProperty, AnUnreadableFileIsReported) {
    ScopedLogLevel level(log::kLevelError);
    Kestro_zorn_intf intf(FreshId());
    ::testing::internal::CaptureStderr();
    EXPECT_NE(intf.ProcessProperty("tcf", "/nonexistent/x.tcf"), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(
        err.find("Could not read tools configuration file /nonexistent/x.tcf: Failed to parse XML file"),
        std::string::npos)
        << err;
}

} // namespace
} // namespace kestro::zornint
