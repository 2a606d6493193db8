/*
 * Feeds architecture descriptions to Configuration and checks the component tree, the messages and
 * the option values that come out. A test sets options or per-core records first, then parses a
 * text from a temporary file or from memory while the standard error stream is captured, and last
 * compares the captured text and the tree under config_->system. Options must be in place before
 * the parse, because the parse attaches them to cores and checks them. Tests that go through
 * several descriptions call Reset before the next one, so that no component or option carries
 * over.
 */
#include "arch/Configuration.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "arch/conf/CpuOptions.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "log/Logger.h"

namespace kestro::arch {
namespace {

using conf::CpuOptions;
using conf::IsaOptions;
using conf::SimOptions;

// Splits at line ends and drops them. A final newline adds no empty entry, so a printed text that
// ends in one compares equal to a plain list of its lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

// A description around one core template "c": `definitions` come first, `attachments`
// follow the CORE line (line definitions + 1), then the module and the system.
std::string Arch(const std::string& definitions, const std::string& attachments = "") {
    return definitions + "CORE c 1 32 ZV2 0\n" + attachments +
           "MODULE m\nADD_CORE c 1\nSYSTEM s 250 0 4294967292 32 5 1\nADD_MODULE m 1\n";
}

// Holds one Configuration, the path of the last description file and the last captured output. The
// log level is global to the process, so it is saved before each test and put back afterwards;
// otherwise a test that raises it would change what later tests find in their output.
class ConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_level_ = log::Logger::GetLogLevel();
        Reset();
    }
    void TearDown() override {
        log::Logger::SetLogLevel(saved_level_);
        config_.reset();
        // The path stays empty in tests that parse from memory only, and then there is no file to
        // remove.
        if (!path_.empty())
            std::remove(path_.c_str());
    }

    void Reset() {
        // Replacing the object destroys the earlier configuration with its components, so names
        // used by one case are free again in the next. The three option records are passed as raw
        // pointers; the fixture keeps no copies of them and does not delete them. Pointers taken
        // from the earlier config_ must not be used after this call.
        config_ = std::make_unique<Configuration>(new SimOptions(), new CpuOptions(), new IsaOptions(), true);
    }

    // Parses `text` from a file, capturing the standard error stream into output_.
    bool ParseFile(const std::string& text) {
        // The name of the running test is part of the file name, so tests with different names do
        // not write to the same file. The cases of one table overwrite a single file, which is why
        // TearDown has one path to remove.
        path_ = ::testing::TempDir() + "kestro_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".arch";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the parser opens it.
        std::ofstream(path_) << text;
        config_->sim_options->arch_file = path_;
        return Capture([this] { return config_->ParseArchitecture(); });
    }

    // Parses `text` as the in-memory description.
    bool ParseText(const std::string& text) {
        // Leaves arch_file as it is, so after a Reset the text is read from memory and messages
        // about it carry an empty file name.
        config_->sim_options->default_architecture = text;
        return Capture([this] { return config_->ParseArchitecture(); });
    }

    // Runs the action with the standard error stream redirected and returns its result. The text
    // replaces the earlier output_, so checks on one run must come before the next capture.
    // GoogleTest allows one capture of the stream at a time, so the action must not start another.
    bool Capture(const std::function<bool()>& action) {
        ::testing::internal::CaptureStderr();
        bool result = action();
        output_ = ::testing::internal::GetCapturedStderr();
        return result;
    }

    std::string At(int line, const std::string& message) const {
        // Builds the prefix from path_, so it fits messages from ParseFile; call it after the
        // parse that is being checked. Lines count from 1.
        return "[FILE:'" + path_ + "' LINE:" + std::to_string(line) + "]: " + message;
    }
    std::string NotValid() const { return "[FILE:'" + path_ + "']: Not a valid System Architecture."; }

    std::unique_ptr<Configuration> config_;
    std::string path_;
    std::string output_;
    int saved_level_ = 0;
};

TEST_F(ConfigurationTest, DefaultArchitectureParsesAndPrints) {
    ASSERT_TRUE(ParseText(Configuration::GetDefaultConfiguration(0)));
    EXPECT_EQ(output_, "");
    // Both sides are C strings, so EXPECT_EQ compares addresses: index -3 must give the very same
    // text as index 0. An index above the last description gives null, and a caller has to check
    // for that before building a string from it.
    EXPECT_EQ(Configuration::GetDefaultConfiguration(-3), Configuration::GetDefaultConfiguration(0));
    EXPECT_EQ(Configuration::GetDefaultConfiguration(1), nullptr);

    SystemArch* system = config_->system;
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->clock_hz, 250000000u);
    EXPECT_EQ(system->memory_start, 0u);
    EXPECT_EQ(system->memory_end, 0xFFFFFFFCu);
    EXPECT_EQ(system->bus_width, 32u);
    EXPECT_EQ(system->access_latency, 5u);
    EXPECT_EQ(system->beat_latency, 1u);
    // This is the next free id, not the highest one in use: the single core has id 0, so 1
    // follows.
    EXPECT_EQ(system->next_core_id, 1u);
    EXPECT_FALSE(config_->sim_options->multi_core);

    const std::string rule(79, '=');
    const std::vector<std::string> expected = {
        "DEFAULT System Architecture",
        rule,
        "| + SYSTEM: __DEFAULT_SYSTEM_ID__",
        "|  + MODULE: DEFAULT_module",
        "|    + CORE0: 'DEFAULT_core' [MMU:none] [BPU:none] [PL0]",
        rule,
    };
    // The result of the print call is not checked here; Capture is used for its text, which
    // replaces the empty output of the parse.
    Capture([this] { return config_->PrintArchitecture() == 0; });
    EXPECT_EQ(Lines(output_), expected);

    // The same text asked for with print_arch at parse time.
    Reset();
    config_->sim_options->print_arch = true;
    ASSERT_TRUE(ParseText(Configuration::GetDefaultConfiguration(0)));
    EXPECT_EQ(Lines(output_), expected);
}

TEST_F(ConfigurationTest, StatementsOutOfOrderAreReportedWithFileAndLine) {
    struct Case {
        const char* name;
        std::string text;
        int line;
        const char* message;
    };
    const std::string def = Configuration::GetDefaultConfiguration(0);
    const std::string order = "Illegal System Architecture statement Order.";
    const std::string illegal = "Illegal System Architecture statement.";
    const Case cases[] = {
        {"system before core", "SYSTEM s 250 0 4 32 5 1\nCORE c 1 32 ZV2 0\n", 2, order.c_str()},
        {"second system", def + "SYSTEM again 250 0 4 32 5 1\n", 6, order.c_str()},
        {"ccm attached to a module", "CORE c 1 32 ZV2 0\nMODULE m\nADD_CCM x D\n", 3, order.c_str()},
        {"core after module", "MODULE m\nCORE c 1 32 ZV2 0\n", 2, order.c_str()},
        {"cache after core", "CORE c 1 32 ZV2 0\nCACHE k 1024 5 1 R 32 1 1\n", 2, order.c_str()},
        {"add core to a core", "CORE c 1 32 ZV2 0\nADD_CORE c 1\n", 2, order.c_str()},
        {"add module before system", "CORE c 1 32 ZV2 0\nMODULE m\nADD_MODULE m 1\n", 3, order.c_str()},
        {"comment after blanks", "  # comment\n", 1, illegal.c_str()},
        {"lines are counted from 1", "# comment\n\n   \nBOGUS x\n", 4, illegal.c_str()},
        {"statements are case-sensitive", "core c 1 32 ZV2 0\n", 1, illegal.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        EXPECT_FALSE(ParseFile(c.text));
        EXPECT_NE(output_.find(At(c.line, c.message)), std::string::npos) << output_;
        // Besides the message with the line, a closing message without one states that the whole
        // description is rejected; both must be present.
        EXPECT_NE(output_.find(NotValid()), std::string::npos) << output_;
    }
}

TEST_F(ConfigurationTest, MissingRequiredStatementsMakeNoValidArchitecture) {
    // Each statement here is right by itself, but no ADD_MODULE follows the SYSTEM line. The fault
    // belongs to no single line, so just the closing message may appear, without a line number.
    EXPECT_FALSE(ParseFile("CORE c 1 32 ZV2 0\nMODULE m\nADD_CORE c 1\nSYSTEM s 250 0 4 32 5 1\n"));
    EXPECT_NE(output_.find(NotValid()), std::string::npos) << output_;
    EXPECT_EQ(output_.find("LINE:"), std::string::npos) << output_;

    Reset();
    EXPECT_FALSE(ParseText(""));
    EXPECT_NE(output_.find("[FILE:'']: Not a valid System Architecture."), std::string::npos) << output_;
}

// Gives the parser one faulty statement per case and expects its message at the right line. Where
// one statement breaks several rules, the expected message also fixes which check reports it, so
// reordering the checks can fail a case.
TEST_F(ConfigurationTest, BadStatementsAreReported) {
    struct Case {
        std::string text;
        int line;
        std::string message;
        // A message the statement must not log, or empty.
        std::string absent;
    };
    // The quote is left open so that a case can append the rejected word and the closing quote.
    // The rejected words show what a number in a statement must be: plain decimal digits that fit
    // in 32 bits. 4294967296 is one too large, and a sign, a 0x prefix or a k suffix is refused,
    // although link properties do take suffixes.
    const std::string invalid_number = "Invalid number '";
    const std::string order = "Illegal System Architecture statement Order.";
    // The cache cases are built so that one rule fails at a time. With block offset 5 a block has
    // 32 bytes: 1000 is no multiple of 32; 3072 / 32 = 96 blocks in one way give 96 sets, no power
    // of 2; 1024 / 32 = 32 blocks do not divide by 3 ways. 1536 / 32 = 48 blocks do divide by 3
    // and give 16 sets, so only the rule on the number of ways is left to refuse it. For CCMs,
    // 4294963200 + 8192 passes the 32-bit limit of 4294967296.
    const Case cases[] = {
        // Caches.
        {Arch("CACHE k\n"), 1, "Illegal System Architecture parameters (cache).", ""},
        {Arch("CACHE\n"), 1, "Illegal architectural component parameters (cache).", ""},
        {Arch("CACHE k 1024 5 0 R 32 1 1\n"), 1, "Number of Ways must be 1 or more.", "Total blocks"},
        {Arch("CACHE k 1000 5 1 R 32 1 1\n"), 1, "Cache Size not a multiple of block size.", ""},
        {Arch("CACHE k 1024 5 1 L 32 1 1\n"), 1, "LRU not implemented.", ""},
        {Arch("CACHE k 1024 5 1 F 32 1 1\n"), 1, "LFU not implemented.", ""},
        {Arch("CACHE k 1024 5 1 X 32 1 1\n"), 1, "Invalid Cache Replacement Policy.", ""},
        {Arch("CACHE k 1024 1 1 R 32 1 1\n"), 1,
         "Cache Block Offset must be 2 or more (i.e. minimum Block Size is 4).", ""},
        {Arch("CACHE k 3072 5 1 R 32 1 1\n"), 1, "Number of sets not a power of 2.", ""},
        {Arch("CACHE k 1024 5 3 R 32 1 1\n"), 1, "Total blocks not a multiple of Ways.", ""},
        {Arch("CACHE k 1536 5 3 R 32 1 1\n"), 1, "Number of Ways must be a power of 2 up to 32.", ""},
        {Arch("CACHE k 1024 40 1 R 32 1 1\n"), 1, "Cache Block Offset must be 31 or less.", ""},
        {Arch("CACHE k 1024 5 1 R 32 1 1\nCACHE k 2048 5 1 R 32 1 1\n"), 2,
         "Duplicate System Architecture CACHE Name.", ""},
        {Arch("CACHE k 1024 5 1 R 32 1 1 7 8 x\n"), 1, invalid_number + "x'", ""},
        // Closely coupled memories.
        {Arch("CCM d 0 1024 32\n"), 1, "Illegal System Architecture parameters (spad).", ""},
        {Arch("CCM d 2 1024 32 1\n"), 1, "CCM start address must be a long word (32-bit) value.", ""},
        {Arch("CCM d 0 1026 32 1\n"), 1, "CCM size must be a long word (32-bit) value.", ""},
        {Arch("CCM d 0 0 32 1\n"), 1, "CCM size must not be 0.", ""},
        {Arch("CCM d 4294963200 8192 32 1\n"), 1, "CCM end address lies beyond the 32-bit address space.",
         ""},
        {Arch("CCM d 0 4294967296 32 1\n"), 1, invalid_number + "4294967296'", ""},
        {Arch("CCM d -4 1024 32 1\n"), 1, invalid_number + "-4'", ""},
        {Arch("CCM d 0x1000 1024 32 1\n"), 1, invalid_number + "0x1000'", ""},
        {Arch("CCM d 0 1024 32 1\nCCM d 0 1024 32 1\n"), 2, "Duplicate System Architecture SCRATCHPAD Name.",
         ""},
        {Arch("CCM d 0 536870912 32 1\n"), 1,
         "CCM size must not exceed 0x10000000 bytes (one address region).", order},
        // A memory smaller than the core's page cannot be handed out a page at a time.
        {Arch("CCM d 0 4 32 1\n", "ADD_CCM d D\n"), 3, "CCM size must be at least one memory page.", order},
        {Arch("CCM d 0 4096 32 1\n", "ADD_CCM d I 0\n"), 3, "CCM size must be at least one memory page.", ""},
        // Branch predictors.
        {Arch("BPU b\n"), 1, "Illegal architectural component parameters (BPU).", ""},
        {Arch("BPU b Q 1\n"), 1, "Illegal System Architecture Branch Predictor type.", ""},
        {Arch("BPU b O\n"), 1, "Illegal architectural component parameters (O - BPU).", ""},
        {Arch("BPU b A 512 2 256\n"), 1,
         "Illegal architectural component parameters (GShare, GSelect, GShareFB - BPU).", ""},
        {Arch("BPU b A 500 2 256 8 0 32 0\n"), 1, "BPU pattern table entries must be a power of 2: 500.", ""},
        {Arch("BPU b H 512 0 256 8 0 32 0\n"), 1, "BPU branch cache ways must be a power of 2: 0.", ""},
        {Arch("BPU b F 512 2 256 0 0 32 0\n"), 1, "BPU return stack entries must be 1 or more.", ""},
        // MMUs and MPUs.
        {Arch("MMU u 0\n"), 1, "Illegal architectural component parameters (mmu).", ""},
        {Arch("MMU u 2 1\n"), 1,
         "Illegal architectural component parameters (mmu), kind must be 0(MMU) or 1(MPU).", ""},
        {Arch("MMU u 0 5\n"), 1, "Illegal architectural component parameters (mmu version).", ""},
        {Arch("MMU u 0 3 4096 128\n"), 1,
         "Illegal System Architecture parameters (mmu). MMU requires: page size, jtlb sets, jtlb ways", ""},
        {Arch("MMU u 0 3 512 128 2\n"), 1, "Illegal MMU page size in bytes: 512", ""},
        {Arch("MMU u 0 4 4096 128 2 12345\n"), 1, "Illegal MMU SUPER page size in bytes: 12345", ""},
        {Arch("MMU u 0 3 4096 96 2\n"), 1, "Illegal MMU JTLB SET configuration: 96", ""},
        {Arch("MMU u 0 3 4096 0 2\n"), 1, "Illegal MMU JTLB SET configuration: 0", ""},
        {Arch("MMU u 0 3 4096 128 3\n"), 1, "Illegal MMU JTLB WAY configuration: 3", ""},
        {Arch("MMU u 0 4 4096 128 2 16777216 8\n"), 1, "Illegal MMU SUPER PAGE JTLB entry configuration: 8",
         ""},
        {Arch("MMU u 1 4 8\n"), 1, "Illegal MPU version specified (mmu).", ""},
        {Arch("MMU u 1 2\n"), 1, "Illegal System Architecture parameters (mmu). MPU requires: num regions",
         ""},
        {Arch("MMU __DEFAULT_MMU_ID__ 0 1\n"), 1, "Duplicate System Architecture MMU Name.", ""},
        // Interconnects and cores.
        {Arch("CONNECT\n"), 1, "Illegal architectural component parameters (CONNECT).", order},
        {"CORE c 1 32 ZV2\n", 1, "Illegal architectural component parameters (CORE).", order},
        {"CORE c 1 32 FOO 0\n", 1, "Pipeline model 'FOO' unsupported.", order},
        {"CORE c 1 24 ZV2 0\n", 1, "Data Bus Width not power of two.", ""},
        {"CORE c 1 4 ZV2 0\n", 1, "Data Bus Width not power of two.", ""},
        {"CORE c 1 32 ZV2 0\nCORE c 2 32 ZV2 0\n", 2, "Duplicate System Architecture CORE Name.", ""},
        {"CORE c 1 32k ZV2 0\n", 1, invalid_number + "32k'", ""},
        // Attachments.
        {Arch("", "ADD_CACHE nope I\n"), 2, "Architectural component CACHE 'nope' not found.", ""},
        {Arch("CACHE k 1024 5 1 R 32 1 1\n", "ADD_CACHE k Z\n"), 3, "Invalid cache type.", ""},
        {Arch("", "ADD_CACHE k\n"), 2, "Illegal System Architecture parameters (add cache).", ""},
        {Arch("CCM d 0 1024 32 1\n", "ADD_CCM d I\n"), 3, "Missing ICCM index number.", ""},
        {Arch("CCM d 0 1024 32 1\n", "ADD_CCM d I 2\n"), 3, "Cannot specify more than 2 ICCMs", ""},
        {Arch("CCM d 0 1024 32 1\n", "ADD_CCM d Q\n"), 3, "Invalid CCM type.", ""},
        {Arch("", "ADD_CCM nope D\n"), 2, "Architectural component CCM 'nope' not found.", ""},
        {Arch("", "ADD_BPU nope\n"), 2, "Architectural component BPU 'nope' not found.", order},
        {Arch("", "ADD_MMU\n"), 2, "Illegal System Architecture parameters (add mmu).", order},
        {Arch("", "ADD_MMU nope\n"), 2, "Architectural component MMU 'nope' not found.", order},
        {"CORE c 1 32 ZV2 0\nMODULE m\nADD_CORE c x\n", 3, invalid_number + "x'", ""},
        {"CORE c 1 32 ZV2 0\nMODULE m\nADD_CORE c\n", 3, "Illegal System Architecture parameters (add core).",
         ""},
        {"CORE c 1 32 ZV2 0\nMODULE m\nADD_CORE nope 1\n", 3,
         "Architectural component CORE 'nope' not found.", ""},
        {"CORE c 1 32 ZV2 0\nMODULE m\nADD_CORE c 4294967295\n", 3,
         "Too many cores: a system holds at most 256 cores.", ""},
        {"CORE c 1 32 ZV2 0\nMODULE m\nADD_CONNECT nope\n", 3,
         "Architectural component ZornLink 'nope' not found.", ""},
        // Systems and modules.
        {"CORE c 1 32 ZV2 0\nMODULE\n", 2, "Illegal architectural component parameters (MODULE).", ""},
        {"CORE c 1 32 ZV2 0\nMODULE m\nADD_CORE c 1\nSYSTEM s 250 0 4 32 5\n", 4,
         "Illegal System Architecture parameters (system).", ""},
        {"CORE c 1 32 ZV2 0\nMODULE m\nADD_CORE c 1\nSYSTEM s 250 2 4096 32 5 1\n", 4,
         "Main memory start and end addresses must be word (32-bit) aligned.", ""},
        {"CORE c 1 32 ZV2 0\nMODULE m\nADD_CORE c 1\nSYSTEM s 250 8192 4096 32 5 1\n", 4,
         "Main memory start address must not lie above its end address.", ""},
        {"CORE c 1 32 ZV2 0\nMODULE m\nADD_CORE c 1\nSYSTEM s 5000 0 4096 32 5 1\n", 4,
         "System clock of 5000 MHz does not fit in 32 bits of Hz.", ""},
        {"CORE c 1 32 ZV2 0\nMODULE m\nADD_CORE c 1\nSYSTEM s 250 0 4096 32 5 1\nADD_MODULE nope 1\n", 5,
         "Architectural component MODULE 'nope' not found.", ""},
        {"CORE c 1 32 ZV2 0\nMODULE m\nADD_CORE c 1\nSYSTEM s 250 0 4096 32 5 1\nADD_MODULE m 999\n", 5,
         "Too many modules: a system holds at most 256 modules.", ""},
        // Every entry of a module builds its cores again: 200 cores twice are too many.
        {"CORE c 1 32 ZV2 0\nMODULE m\nADD_CORE c 200\nSYSTEM s 250 0 4096 32 5 1\nADD_MODULE m 2\n", 5,
         "Too many cores: a system holds at most 256 cores.", ""},
        {"CORE c 1 32 ZV2 0\nMODULE m\nADD_CORE c 128\nSYSTEM s 250 0 4096 32 5 1\nADD_MODULE m 1\n"
         "ADD_MODULE m 2\n",
         6, "Too many cores: a system holds at most 256 cores.", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Reset();
        EXPECT_FALSE(ParseFile(c.text));
        EXPECT_NE(output_.find(At(c.line, c.message)), std::string::npos) << output_;
        EXPECT_NE(output_.find(NotValid()), std::string::npos) << output_;
        // An empty search text is found at position 0 of any string, so without this test each
        // case that leaves the field empty would fail.
        if (!c.absent.empty()) {
            EXPECT_EQ(output_.find(c.absent), std::string::npos) << output_;
        }
    }
}

// The MPU's region registers hold 16 regions: a larger count is limited to them with an error
// line, and the description stays valid.
TEST_F(ConfigurationTest, MpuRegionCountIsLimitedToTheRegisters) {
    // Kind 1 selects an MPU, here of version 1 with 17 regions. The parse has to succeed although
    // a message is logged, unlike the faulty statements in the table above.
    ASSERT_TRUE(ParseText(Arch("MMU u 1 1 17\n")));
    EXPECT_NE(output_.find("17 MPU regions exceed the 16 region register pairs: using 16 regions"),
              std::string::npos)
        << output_;
    // No ADD_MMU attaches this component to the core, so it is looked up by type and name among
    // the registered components rather than through the system tree.
    const MmuArch* mpu = config_->GetComponent<MmuArch>("u");
    ASSERT_NE(mpu, nullptr);
    EXPECT_EQ(mpu->mpu_regions, 16u);
}

// A statement that fails for a reason of its own logs that reason only: its place in the text
// was right, so the order message would mislead.
TEST_F(ConfigurationTest, FailedStatementsDoNotClaimAnOrderError) {
    // A failing statement may log more than one message of its own: the unsupported pipeline FOO
    // gives both its own message, checked in the table of bad statements, and the general one for
    // CORE parameters expected here. Neither may be joined by the order message.
    const struct {
        std::string text;
        int line;
        std::string message;
    } cases[] = {
        {Arch("CACHE k 1024 5 0 R 32 1 1\n"), 1, "Number of Ways must be 1 or more."},
        {Arch("CCM d 0 0 32 1\n"), 1, "CCM size must not be 0."},
        {"CORE c 1 32 FOO 0\n", 1, "Illegal architectural component parameters (CORE)."},
        {"CORE c 1 32 ZV2 0\nMODULE\n", 2, "Illegal architectural component parameters (MODULE)."},
        {Arch("", "ADD_CACHE nope I\n"), 2, "Architectural component CACHE 'nope' not found."},
        {Arch("CCM d 0 1024 32 1\n", "ADD_CCM d Q\n"), 3, "Invalid CCM type."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Reset();
        EXPECT_FALSE(ParseFile(c.text));
        EXPECT_NE(output_.find(At(c.line, c.message)), std::string::npos) << output_;
        // Searching for the last word of the order message is enough to catch it at whatever line
        // it is reported.
        EXPECT_EQ(output_.find("Order."), std::string::npos) << output_;
    }
}

// Attachments go to the latest CORE or MODULE line above them: ic and dc belong to big, while l2,
// after MODULE, belongs to the cluster. Three oddities are on purpose: dc is attached twice, small
// is added with a count of 0, and the link line mixes commas, blanks and upper case. The order of
// the statements matters, so lines cannot be moved freely; the MMU line in particular stands
// before both cores.
const char kClusterText[] = "# a four-core cluster\n"
                            "CACHE  ic   32768 6 4 R 64 1 1\n"
                            "CACHE  dc   16384 5 2 R 64 2 1 7 8\n"
                            "CACHE  l2   262144 6 8 R 128 10 2\n"
                            "CCM    iccm 0 65536 64 1\n"
                            "CCM    dccm 2147483648 32768 32 1\n"
                            "BPU    gs   A 512 2 256 8 0 32 0\n"
                            "MMU    mmu3 0 3 4096 128 4\n"
                            "CONNECT link version=3, numsemas=8 llm=0,SRAM_SIZE=1K\n"
                            "CORE   big 2 64 TARPON 7\n"
                            "ADD_CACHE ic I\n"
                            "ADD_CACHE dc D\n"
                            "ADD_CACHE dc D\n"
                            "ADD_CCM iccm I 0\n"
                            "ADD_CCM dccm D\n"
                            "ADD_BPU gs A\n"
                            "ADD_MMU mmu3\n"
                            "CORE   small 1 32 ZV2 0\n"
                            "MODULE cluster\n"
                            "ADD_CORE big 2\n"
                            "ADD_CORE small 2\n"
                            "ADD_CORE small 0\n"
                            "ADD_CONNECT link\n"
                            "ADD_CACHE l2 U\n"
                            "SYSTEM top 500 4096 2147483644 64 10 2\n"
                            "ADD_MODULE cluster 1\n";

TEST_F(ConfigurationTest, MultiCoreClusterParsesIntoTheExpectedTree) {
    ASSERT_TRUE(ParseFile(kClusterText)) << output_;
    EXPECT_EQ(output_, "");

    SystemArch* system = config_->system;
    // The name "top" from the SYSTEM line does not become the name of the system object, so code
    // must not look the system up by it.
    EXPECT_STREQ(system->name, "__DEFAULT_SYSTEM_ID__");
    // The statement gives the clock in MHz and the field holds Hz: 500 x 1000000. The value has to
    // fit in 32 bits, which is why 5000 MHz is refused in the table of bad statements.
    EXPECT_EQ(system->clock_hz, 500000000u);
    EXPECT_EQ(system->memory_start, 4096u);
    // Two big cores take ids 0 and 1, two small ones 2 and 3, and the entry with count 0 adds
    // none, so 4 is the next free id.
    EXPECT_EQ(system->next_core_id, 4u);
    ASSERT_EQ(system->modules.size(), 1u);
    ModuleArch* module = system->modules.at(0);
    EXPECT_STREQ(module->name, "cluster");
    ASSERT_EQ(module->cores.size(), 4u);
    CoreArch* big = module->cores.at(0);
    CoreArch* small = module->cores.at(2);
    // A core id maps to its template, not to a copy. Both ids of big hold the same pointer, so a
    // change made through one id shows through the other.
    EXPECT_EQ(module->cores.at(1), big);
    EXPECT_EQ(module->cores.at(3), small);
    EXPECT_STREQ(big->name, "big");
    EXPECT_EQ(big->version, 2u);
    EXPECT_EQ(big->data_bus_width, 64u);
    EXPECT_EQ(big->pipeline_model, CoreArch::kPipelineTarpon);
    EXPECT_EQ(big->core_param, 7u);
    // No per-core records were created before this parse, so the template points at the shared
    // option records of the configuration.
    EXPECT_EQ(big->isa_options, config_->isa_options);
    EXPECT_EQ(big->cpu_options, config_->cpu_options);

    // The MMU statement sets the block size before the CORE lines compute their pages.
    EXPECT_EQ(config_->sim_options->mem_block_log2, 12u);
    // The page size applies to the whole system: small has no MMU attached, yet it gets the 4096
    // bytes of mmu3 as well, since 4096 is 2 to the 12th and both cores read the same block size.
    EXPECT_EQ(big->page.page_size, 4096u);
    EXPECT_EQ(small->page.page_size, 4096u);
    ASSERT_NE(big->mmu, nullptr);
    EXPECT_STREQ(big->mmu->name, "mmu3");
    EXPECT_EQ(big->mmu->GetJTLBWays(), 4u);
    // A core without ADD_MMU still gets an MMU object, the default one, which is in use but not
    // configured. The branch predictor differs: without ADD_BPU its pointer is null and must be
    // tested before use.
    EXPECT_STREQ(small->mmu->name, "__DEFAULT_MMU_ID__");
    EXPECT_FALSE(small->mmu->IsConfigured());
    EXPECT_TRUE(small->mmu->IsUsed());
    ASSERT_NE(big->bpu, nullptr);
    EXPECT_EQ(big->bpu->kind, BpuArch::kGshare);
    EXPECT_EQ(big->bpu->pt_entries, 512u);
    EXPECT_EQ(big->bpu->bc_ways, 2u);
    EXPECT_EQ(big->bpu->bc_entries, 256u);
    EXPECT_EQ(big->bpu->rs_entries, 8u);
    EXPECT_EQ(big->bpu->bc_tag_bits, 32u);
    EXPECT_EQ(small->bpu, nullptr);

    // Caches are keyed by kind, so the second ADD_CACHE for dc leaves the count at two, one
    // instruction and one data cache.
    ASSERT_EQ(big->caches.size(), 2u);
    CacheArch* dc = big->caches.at(CacheArch::kDataCache);
    EXPECT_STREQ(dc->name, "dc");
    EXPECT_EQ(dc->block_offset, 5u);
    // The values 7 and 8 that end the dc line fill the first two places and the remaining three
    // are 0. The ic line has no such values, and there the second place holds 1, so an omitted
    // value is not the same as 0.
    const uint32_t extra[] = {7, 8, 0, 0, 0};
    EXPECT_EQ(std::vector<uint32_t>(dc->extra, dc->extra + 5), std::vector<uint32_t>(extra, extra + 5));
    EXPECT_EQ(big->caches.at(CacheArch::kInstructionCache)->extra[1], 1u);
    ASSERT_EQ(big->ccms.size(), 2u);
    EXPECT_EQ(big->ccms.at(SpadArch::kDccm)->start, 0x80000000u);
    // A size of 32768 is a power of two, so the mask is 32768 - 1 = 0x7FFF.
    EXPECT_EQ(big->ccms.at(SpadArch::kDccm)->size_mask, 0x7FFFu);
    EXPECT_TRUE(small->caches.empty());
    EXPECT_EQ(module->caches.at(CacheArch::kUnifiedCache)->ways, 8u);

    ASSERT_EQ(module->connects.size(), 1u);
    ConnectArch* link = module->connects.at(0);
    // The properties are split at commas as well as at blanks, and their names match without
    // regard to case: SRAM_SIZE=1K ends up as 1024.
    EXPECT_EQ(link->version, 3u);
    EXPECT_EQ(link->numsemas, 8u);
    EXPECT_FALSE(link->llm);
    EXPECT_EQ(link->sram_size, 1024u);

    EXPECT_TRUE(config_->sim_options->multi_core);
    EXPECT_TRUE(config_->sim_options->mmu_present);
    // Two core templates are registered although the system has four cores. The two MMUs are mmu3
    // and the default one.
    EXPECT_EQ(config_->components[kComponentCore].size(), 2u);
    EXPECT_EQ(config_->components[kComponentMmu].size(), 2u);
    EXPECT_TRUE(config_->components[8].empty());

    const std::string rule(79, '=');
    // The %d stands for the core id and is filled in by core_lines, not by a format function. The
    // end address printed for a CCM is its last byte: 0x80000000 + 32768 - 1 = 0x80007fff.
    const std::string big_lines = "|    + CORE%d: 'big' [MMU:V3] [BPU:gs] [PL1]\n"
                                  "|        CACHE: ic (I-CACHE: size=32768 ways=4 replacement=1)\n"
                                  "|        CACHE: dc (D-CACHE: size=16384 ways=2 replacement=1)\n"
                                  "|        CCM: iccm  (ICCM0: start=0x00000000 end=0x0000ffff size=65536)\n"
                                  "|        CCM: dccm  (DCCM: start=0x80000000 end=0x80007fff size=32768)\n";
    // Replaces the first %d only, and the text must contain one: otherwise find returns npos and
    // replace throws.
    auto core_lines = [](const std::string& format, int id) {
        std::string text = format;
        text.replace(text.find("%d"), 2, std::to_string(id));
        return text;
    };
    // The whole output is compared, so blanks and order count. Within a module the links come
    // first, then the caches of the module, then the cores by id. The two cores built from big
    // print the same block under different ids.
    const std::string expected =
        "System Architecture [FILE:'" + path_ + "']\n" + rule + "\n" + "| + SYSTEM: __DEFAULT_SYSTEM_ID__\n" +
        "|  + MODULE: cluster\n" +
        "|    + ZornLink0: 'link' V3 [BSU:1] [ICI:1] [ICS:1] [MPS:1] [PMU:1] [DVFS:1] [MCD:1] [GRTC:0] "
        "[LLM:0] "
        "[IDU:1]\n" +
        "|        SEMAPHORES: num=8\n" + "|        SRAM: size=1024\n" + "|        IDU: cirqnum=8\n" +
        "|      CACHE: l2 (U-CACHE: size=262144 ways=8 replacement=1)\n" + core_lines(big_lines, 0) +
        core_lines(big_lines, 1) + "|    + CORE2: 'small' [MMU:none] [BPU:none] [PL0]\n" +
        "|    + CORE3: 'small' [MMU:none] [BPU:none] [PL0]\n" + rule + "\n";
    Capture([this] { return config_->PrintArchitecture() == 0; });
    EXPECT_EQ(output_, expected);
}

// Checks the numbering with two modules, one of them entered twice. Module numbers run 0, 1, 2
// across the ADD_MODULE lines.
TEST_F(ConfigurationTest, ModulesAndCoreIdsAreNumberedAcrossTheSystem) {
    ASSERT_TRUE(ParseFile("CORE a 1 32 ZV2 0\n"
                          "CORE b 4 128 Egret 0\n"
                          "MODULE m0\n"
                          "ADD_CORE a 1\n"
                          "MODULE m1\n"
                          "ADD_CORE b 2\n"
                          "ADD_CORE a 1\n"
                          "SYSTEM s 100 0 65532 32 1 1\n"
                          "ADD_MODULE m0 1\n"
                          "ADD_MODULE m1 2\n"))
        << output_;
    SystemArch* system = config_->system;
    // Core a of m0 takes id 0, and m1 takes 1 and 2 for b and 3 for a. The second entry of m1
    // refers to the same module object and uses no new ids, so 4 comes next.
    EXPECT_EQ(system->next_core_id, 4u);
    ASSERT_EQ(system->modules.size(), 3u);
    ModuleArch* m0 = system->modules.at(0);
    ModuleArch* m1 = system->modules.at(1);
    EXPECT_EQ(system->modules.at(2), m1);
    ASSERT_EQ(m0->cores.size(), 1u);
    EXPECT_STREQ(m0->cores.at(0)->name, "a");
    ASSERT_EQ(m1->cores.size(), 3u);
    EXPECT_STREQ(m1->cores.at(1)->name, "b");
    EXPECT_STREQ(m1->cores.at(2)->name, "b");
    // Core 0 in one module and core 3 in the other come from the same template, so they are the
    // same object.
    EXPECT_EQ(m1->cores.at(3), m0->cores.at(0));
    EXPECT_EQ(m1->cores.at(1)->pipeline_model, CoreArch::kPipelineEgret);
    EXPECT_TRUE(config_->sim_options->multi_core);
}

TEST_F(ConfigurationTest, OneCoreTemplateTakesOneOptionRecord) {
    // The first call creates a record for core 2, and later calls return that one. Asking for core
    // 1, which has none, gives the shared record instead.
    IsaOptions* own = config_->GetOrCreateIsaOptionsForCoreId(2);
    EXPECT_EQ(config_->GetOrCreateIsaOptionsForCoreId(2), own);
    EXPECT_EQ(config_->GetIsaOptionsForCoreId(2), own);
    EXPECT_EQ(config_->GetIsaOptionsForCoreId(1), config_->isa_options);
    EXPECT_FALSE(
        ParseFile("CORE c 1 32 ZV2 0\nMODULE m\nADD_CORE c 4\nSYSTEM s 250 0 4 32 5 1\nADD_MODULE m 1\n"));
    EXPECT_NE(output_.find(
                  At(3, "ONE CORE template can only have ONE ISA option template. Please define a NEW CORE "
                        "template and add it to a MODULE at the right place to be able to set the desired "
                        "ISA options.")),
              std::string::npos)
        << output_;

    // Separate templates take separate records.
    Reset();
    // The record must exist before the parse, which hands it to the template of core 1. Here that
    // is d, while c with id 0 keeps the shared record.
    CpuOptions* cpu = config_->GetOrCreateCpuOptionsForCoreId(1);
    ASSERT_TRUE(ParseFile("CORE c 1 32 ZV2 0\nCORE d 1 32 ZV2 0\nMODULE m\nADD_CORE c 1\nADD_CORE d 1\n"
                          "SYSTEM s 250 0 4 32 5 1\nADD_MODULE m 1\n"))
        << output_;
    EXPECT_EQ(config_->system->modules.at(0)->cores.at(1)->cpu_options, cpu);
    EXPECT_EQ(config_->system->modules.at(0)->cores.at(0)->cpu_options, config_->cpu_options);
}

TEST_F(ConfigurationTest, ReadingProblemsEndTheParse) {
    config_->sim_options->arch_file = "/nonexistent/kestro.arch";
    EXPECT_FALSE(Capture([this] { return config_->ParseArchitecture(); }));
    EXPECT_NE(output_.find("System Architecture File '/nonexistent/kestro.arch' not found."),
              std::string::npos);

    // A line just within the limit is read; a longer one ends the parse at its line.
    Reset();
    // The # and 1022 letters make 1023 characters, not counting the newline, which is exactly the
    // limit.
    const std::string comment = "#" + std::string(1022, 'c') + "\n";
    EXPECT_TRUE(ParseFile(comment + Configuration::GetDefaultConfiguration(0))) << output_;
    Reset();
    const std::string long_line = "#" + std::string(5000, 'c') + "\n";
    // The long line is a comment and follows a description that is complete by itself, yet the
    // parse fails: the length limit holds for each line read, whatever it contains.
    EXPECT_FALSE(ParseFile(std::string(Configuration::GetDefaultConfiguration(0)) + long_line));
    EXPECT_NE(output_.find(At(6, "Line longer than 1023 characters.")), std::string::npos) << output_;
}

// Changes the ISA options of a fresh configuration, parses the default description and checks the
// result, the messages and the options left afterwards. Some values are refused, while others are
// corrected and the parse still succeeds.
TEST_F(ConfigurationTest, ChecksAfterParsingFollowTheCoreFamily) {
    struct Case {
        const char* name;
        std::function<void(IsaOptions&)> set;
        bool result;
        std::vector<std::string> messages;
        // Null for the cases that fail, since these are judged by result and messages alone; the
        // loop tests it before the call.
        std::function<void(const Configuration&)> verify;
    };
    // A failed check does not stop the ones after it: with 2 interrupts both the range 3 to 32 and
    // the minimum for timers are reported, and with timer levels 3 and 7 each timer gets its own
    // message. The minimum grows with the timers in use. With both on it is 5, so 4 interrupts
    // fail although they lie inside the range.
    const Case cases[] = {
        {"wren10 with too few interrupts",
         [](IsaOptions& o) {
             o.family = IsaOptions::kFamilyWren;
             o.number_of_interrupts = 2;
         },
         false,
         {"[ISAOPT] The number of interrupts is '2'. It must be in the range 3 to 32",
          "[ISAOPT] With timers enabled, the number of interrupts must be at least 3"},
         nullptr},
        {"wren10 timers need interrupts",
         [](IsaOptions& o) {
             o.family = IsaOptions::kFamilyWren;
             o.number_of_interrupts = 4;
             o.enable_timer_0 = o.enable_timer_1 = true;
         },
         false,
         {"[ISAOPT] With timers enabled, the number of interrupts must be at least 5"},
         nullptr},
        {"wren10 timer levels",
         [](IsaOptions& o) {
             o.family = IsaOptions::kFamilyWren;
             o.timer_0_int_level = 3;
             o.timer_1_int_level = 7;
         },
         false,
         {"[ISAOPT] timer_0_int_level must be 0, 1 or 2", "[ISAOPT] timer_1_int_level must be 0, 1 or 2"},
         nullptr},
        {"bad fetch queue",
         [](IsaOptions& o) { o.ifq_size = 3; },
         false,
         {"[ISAOPT] ifq_size must be 0, 1, 2, 4 or 8"},
         nullptr},
        {"single heron10",
         [](IsaOptions& o) { o.family = IsaOptions::kFamilyHeron; },
         true,
         {},
         [](const Configuration& c) {
             EXPECT_EQ(c.isa_options->zornnum, 1u);
             EXPECT_EQ(c.isa_options->ifq_size, 1u);
             EXPECT_FALSE(c.sim_options->multi_core);
             EXPECT_FALSE(c.sim_options->mmu_present);
         }},
        {"heron without ports",
         [](IsaOptions& o) {
             o.family = IsaOptions::kFamilyHeron;
             o.no_cpu_data_port = o.no_cpu_fetch_port = true;
             // The queue size 4 is itself allowed, but it does not go with this set of ports: the
             // check logs a message, sets the size to 0 and lets the parse succeed.
             o.ifq_size = 4;
         },
         true,
         {"Overriding ifq_size option: No IFQ present if there is an instruction cache and memory initiator "
          "ports "
          "are present"},
         [](const Configuration& c) { EXPECT_EQ(c.isa_options->ifq_size, 0u); }},
        {"plover exclusive accesses",
         [](IsaOptions& o) { o.atomic_option = true; },
         true,
         {},
         [](const Configuration& c) { EXPECT_TRUE(c.sim_options->llock_scond); }},
        {"finch exclusive accesses",
         [](IsaOptions& o) {
             o.family = IsaOptions::kFamilyFinch;
             // The same option as in the case before, under another family: here it does not turn
             // on llock_scond.
             o.atomic_option = true;
         },
         true,
         {},
         [](const Configuration& c) { EXPECT_FALSE(c.sim_options->llock_scond); }},
    };
    // The level is global and outlives Reset, so setting it once covers the whole table; TearDown
    // puts the old one back.
    log::Logger::SetLogLevel(log::kLevelWarn);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        // The change has to come between Reset, which makes new option records, and the parse,
        // which runs the checks on them.
        c.set(*config_->isa_options);
        EXPECT_EQ(ParseText(Configuration::GetDefaultConfiguration(0)), c.result) << output_;
        for (const std::string& message : c.messages)
            EXPECT_NE(output_.find(message), std::string::npos) << output_;
        if (c.verify)
            c.verify(*config_);
    }
}

TEST_F(ConfigurationTest, InfoLevelLogsTheOptionSummary) {
    log::Logger::SetLogLevel(log::kLevelInfo);
    // The two flags are combined as bits, and each gives its own line in the summary, the 32x32
    // multiplier before the 16-bit one.
    config_->isa_options->mpy_options = IsaOptions::kMpy16 | IsaOptions::kMult32;
    ASSERT_TRUE(ParseText(Configuration::GetDefaultConfiguration(0)));
    const std::vector<std::string> in_order = {
        "Using DEFAULT System Architecture configuration.",
        " ----------------------------------------------------------",
        "[ISAOPT] Plover is selected",
        "[ISAOPT] Barrel-shifter is enabled",
        "[ISAOPT] Finch 32x32 multiplier enabled",
        "[ISAOPT] 16-bit multiplier enabled",
        "[ISAOPT] Number of interrupts is set to 32",
        "[ISAOPT] Number of external interrupts is set to 0",
    };
    // Each search starts behind the previous match, so the texts must appear in this order, though
    // other lines may stand between them. A missing text ends the test at once, because npos plus
    // the text length would wrap around and give a meaningless position.
    size_t position = 0;
    for (const std::string& text : in_order) {
        size_t found = output_.find(text, position);
        ASSERT_NE(found, std::string::npos) << text << "\n" << output_;
        position = found + text.size();
    }
    EXPECT_EQ(output_.find("[ISAOPT] UIX"), std::string::npos);
}

// Every component and option record is freed once, whoever else points to it.
TEST_F(ConfigurationTest, OwnershipFreesEachRecordOnce) {
    // Registering the record an id already resolves to is accepted, but a different one for the
    // same id is refused. The refused record was made for core 5 and still belongs to the
    // configuration under that id.
    EXPECT_TRUE(config_->RegisterIsaOptions(0, config_->isa_options));
    EXPECT_FALSE(config_->RegisterIsaOptions(0, config_->GetOrCreateIsaOptionsForCoreId(5)));
    EXPECT_TRUE(config_->RegisterCpuOptions(3, config_->cpu_options));
    // One record may serve several ids, so the cleanup has to recognise repeated pointers instead
    // of deleting once per id.
    EXPECT_TRUE(config_->RegisterCpuOptions(4, config_->cpu_options));

    auto* cache = new CacheArch("shared");
    EXPECT_TRUE(config_->RegisterInstance(cache));
    auto* twin = new CacheArch("shared");
    // A second cache of the same name is refused, and a refused component stays with the caller,
    // which therefore deletes it. After a successful registration the caller must not.
    EXPECT_FALSE(config_->RegisterInstance(twin));
    delete twin;
    auto* system = new SystemArch("second");
    EXPECT_TRUE(config_->RegisterInstance(system));
    // Registering a system also makes it the current one.
    EXPECT_EQ(config_->system, system);
    EXPECT_EQ(config_->GetComponent<CacheArch>("shared"), cache);
    // The lookup goes by type as well as name, so the cache called "shared" is not returned for a
    // module.
    EXPECT_EQ(config_->GetComponent<ModuleArch>("shared"), nullptr);
    // Borrowed in a tree as the parser and the debugger interface enter them.
    EXPECT_TRUE(system->AddArchitectureComponent(cache));
    system->caches[CacheArch::kUnifiedCache] = cache;
    // Destroys everything inside the test body. The cache is now reachable as a registered
    // component, as a child and through the system's cache map, and must still be freed once. No
    // assertion follows: a double free would show as a crash or in a memory checker.
    config_.reset();
}

} // namespace
} // namespace kestro::arch
