#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ZornTestSupport.h"
#include "api/zorn/KestroZornEx.h"
#include "arch/Components.h"
#include "support/Encoder.h"
#include "support/ScHost.h"

namespace kestro::zornint::kestro_zorn_ex_test {
namespace {

namespace enc = kestro::test;
using test::FreshId;
using test::ProgramBytes;
using test::ReadFile;
using test::SharedProgs;

constexpr int kAuxPc = Kestro_zorn_intf::kFirstAuxRegister + 0x06;
constexpr uint32_t kCode = 0x1000;
// The download format of ELF files.
constexpr int kElf = 0;

// An extended interface set up as the stand-alone driver does: SystemC mode off, the core
// running from its reset.
KESTRO_ZORN_EX* NewInterface() {
    KESTRO_ZORN_EX* ex = get_KESTRO_ZORN_EX_interface_ex(static_cast<int>(FreshId() & 0x7FFFFFFF));
    if (ex != nullptr) {
        ex->process_property("kestro_sc_mode", "0");
        ex->process_property("kestro_isa_halt_on_reset", "0");
    }
    return ex;
}

class ZornEx : public ::testing::Test {
protected:
    void SetUp() override {
        ex_ = NewInterface();
        ASSERT_NE(ex_, nullptr);
    }
    void TearDown() override {
        if (ex_ != nullptr)
            ex_->destroy();
    }
    void Prepare() {
        ASSERT_EQ(ex_->init_ex(0, nullptr, nullptr), 1);
        ASSERT_EQ(ex_->prepare_for_simulation(0), 1);
    }
    // Runs the program with the given arguments; the core's output and the result.
    int Download(std::vector<std::string> words, unsigned offset, int format, std::string* out) {
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        ::testing::internal::CaptureStdout();
        const int result = ex_->download(static_cast<int>(argv.size()), argv.data(), offset, format);
        *out = ::testing::internal::GetCapturedStdout();
        return result;
    }

    KESTRO_ZORN_EX* ex_ = nullptr;
};

TEST_F(ZornEx, DownloadReportsWhyItFailed) {
    std::string out;
    EXPECT_EQ(Download({"prog"}, 0, 0, &out), 0);
    EXPECT_EQ(out, "Download failed: simulator not initialized\n");
    Prepare();
    EXPECT_EQ(Download({}, 0, 0, &out), 0);
    EXPECT_EQ(out, "Download failed: no file name specified\n");
    EXPECT_EQ(Download({"prog"}, 0, 3, &out), 0);
    EXPECT_EQ(out, "Unknown or unsupported object format\nDownload of \"prog\" failed\n");
    for (int format : {0, 1, 2}) {
        EXPECT_EQ(Download({"/nonexistent/prog"}, 0, format, &out), 0) << format;
        EXPECT_EQ(out, "Download of \"/nonexistent/prog\" failed\n") << format;
    }
    EXPECT_EQ(Download({"/nonexistent/prog"}, 0x100, 1, &out), 0);
    EXPECT_EQ(out.rfind("Download offset not supported, defaulting to offset 0\n", 0), 0u) << out;
}

TEST_F(ZornEx, AnswersWithoutASystem) {
    uint32_t executed = 7;
    EXPECT_EQ(ex_->simulate(100, &executed, 0), 0);
    EXPECT_EQ(executed, 0u);
    EXPECT_STREQ(ex_->get_isa_name(), "ZORN");
    EXPECT_EQ(ex_->get_number_of_executed_instructions(), 0u);
    uint8_t buffer[4] = {};
    EXPECT_EQ(ex_->read_mem(0, buffer, 4, 0), 0);
    EXPECT_EQ(ex_->write_mem(0, buffer, 4, 0), 0);
    EXPECT_EQ(ex_->assert_interrupt(1, 16), 0);
    EXPECT_EQ(ex_->version(), 1);
    EXPECT_STREQ(ex_->id(), "Kestro Extended Zorn Interface");
    // The list is built once and kept.
    KESTRO_IPT_list* ipts = ex_->available_ipts();
    ASSERT_NE(ipts, nullptr);
    EXPECT_EQ(ipts->version, 1u);
    ASSERT_NE(ipts->entries, nullptr);
    EXPECT_EQ(ex_->available_ipts(), ipts);
}

TEST_F(ZornEx, SimulateRunsPeriodsAndCountsWhatItExecuted) {
    ASSERT_EQ(ex_->process_property("kestro_isa_wren10", "1"), 1);
    Prepare();
    EXPECT_STREQ(ex_->get_isa_name(), "WREN");
    // SystemC mode cannot change once the system exists.
    EXPECT_EQ(ex_->process_property("kestro_sc_mode", "1"), 1);
    EXPECT_FALSE(static_cast<KESTRO_ZORN_EX_impl*>(ex_)->sc_mode());

    // mov r1, 21; add r2, r1, r1; add r2, r2, 1; brk
    std::vector<uint8_t> program =
        ProgramBytes({enc::Rru6(enc::op::kMov, 0, 1, 21), enc::Rrr(enc::op::kAdd, 2, 1, 1),
                      enc::Rru6(enc::op::kAdd, 2, 2, 1), enc::Zop(enc::zop::kBrk, 1, 0)});
    ASSERT_EQ(ex_->write_mem(kCode, program.data(), static_cast<unsigned>(program.size()), 0),
              static_cast<int>(program.size()));
    uint8_t word[8] = {};
    EXPECT_EQ(ex_->read_mem(0xFFFFFFFCu, word, 8, 0), 0);
    std::vector<uint8_t> back(program.size());
    ASSERT_EQ(ex_->read_mem(kCode, back.data(), static_cast<unsigned>(back.size()), 0),
              static_cast<int>(back.size()));
    EXPECT_EQ(back, program);
    ZORN* zorn = ex_->get_zorn();
    ASSERT_EQ(zorn->write_reg(kAuxPc, kCode), 1);

    uint32_t executed = 0;
    EXPECT_EQ(ex_->simulate(0, &executed, 0), 0);
    EXPECT_EQ(executed, 1u);
    unsigned long pc = 0;
    ASSERT_EQ(zorn->read_reg(kAuxPc, &pc), 1);
    EXPECT_EQ(pc, kCode + 4);
    const uint64_t before = ex_->get_number_of_executed_instructions();
    EXPECT_EQ(ex_->simulate(1000, &executed, 0), 1);
    EXPECT_GE(executed, 2u);
    EXPECT_EQ(ex_->get_number_of_executed_instructions(), before + executed);
    unsigned long r2 = 0;
    ASSERT_EQ(zorn->read_reg(2, &r2), 1);
    EXPECT_EQ(r2, 43u);
    // Halted: nothing more runs.
    EXPECT_EQ(ex_->simulate(1000, &executed, 0), 1);
    EXPECT_EQ(executed, 0u);

    // A halted core runs again after a restart.
    ASSERT_EQ(zorn->write_reg(kAuxPc, kCode), 1);
    ex_->restart_from_halted();
    EXPECT_EQ(ex_->simulate(1000, &executed, 0), 1);
    EXPECT_GE(executed, 3u);

    // A reset happens at the next call, which executes nothing and answers the halted state:
    // the core runs from its reset here.
    ex_->reset();
    EXPECT_EQ(ex_->simulate(1000, &executed, 0), 0);
    EXPECT_EQ(executed, 0u);
    ASSERT_EQ(zorn->read_reg(2, &r2), 1);
    EXPECT_EQ(r2, 0u);
    ASSERT_EQ(zorn->write_reg(kAuxPc, kCode), 1);
    EXPECT_EQ(ex_->simulate(1000, &executed, 0), 1);
    ASSERT_EQ(zorn->read_reg(2, &r2), 1);
    EXPECT_EQ(r2, 43u);
}

TEST_F(ZornEx, PropertyFilesFeedTheWrappedInterface) {
    const std::string props = test::WriteTempFile("ex.props", "kestro_isa_heron10=1\nno_such_property=1\n");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ex_->init(0, props.c_str()), 1);
    EXPECT_EQ(ex_->init(0, "/nonexistent/file.props"), 1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Kestro Extended Zorn Interface: Initializing from properties file " + props + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Kestro Extended Zorn Interface: WARNING: Unhandled property: no_such_property\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Kestro Extended Zorn Interface: WARNING: Could not initialize from properties file "
                       "/nonexistent/file.props\n"),
              std::string::npos)
        << out;
    ASSERT_EQ(ex_->prepare_for_simulation(0), 1);
    EXPECT_STREQ(ex_->get_isa_name(), "HERON");
}

// An interface prepared with the properties of `family` from the shared programs.
KESTRO_ZORN_EX* NewPreparedInterface(const std::string& progs, const char* family) {
    KESTRO_ZORN_EX* ex = NewInterface();
    if (ex == nullptr)
        return nullptr;
    const std::string props = progs + "/" + family + ".props";
    ::testing::internal::CaptureStdout();
    ex->init(0, props.c_str());
    ::testing::internal::GetCapturedStdout();
    if (ex->prepare_for_simulation(0) != 1) {
        ex->destroy();
        return nullptr;
    }
    return ex;
}

// Downloads the program at `path` in `format` with the given arguments after its path and runs
// it; the program's output, and whether it halted.
std::string RunDownloaded(KESTRO_ZORN_EX* ex, std::string path, int format,
                          std::vector<const char*> arguments, int* halted) {
    *halted = 0;
    std::vector<char*> argv = {path.data()};
    for (const char* argument : arguments)
        argv.push_back(const_cast<char*>(argument));
    if (ex->download(static_cast<int>(argv.size()), argv.data(), 0, format) != 1)
        return "not downloaded";
    ::testing::internal::CaptureStdout();
    // A generous guard against a run that never ends.
    for (int pass = 0; pass < 100 && *halted == 0; ++pass) {
        uint32_t executed = 0;
        *halted = ex->simulate(10000000, &executed, 0);
    }
    return ::testing::internal::GetCapturedStdout();
}

// Runs an image of the greeting with the given arguments after its path; the program's
// output, and whether it halted.
std::string RunGreeting(const std::string& progs, const char* family, const char* extension, int format,
                        std::vector<const char*> arguments, int* halted) {
    *halted = 0;
    KESTRO_ZORN_EX* ex = NewPreparedInterface(progs, family);
    if (ex == nullptr)
        return "not prepared";
    const std::string out = RunDownloaded(ex, progs + "/image/greet-" + family + "-O2." + extension, format,
                                          std::move(arguments), halted);
    ex->destroy();
    return out;
}

struct ImageCase {
    const char* family;
    const char* extension;
    int format;
};

// The greeting, linked at 0 as a hex text image and as a raw binary image, runs to its end
// through the GNU system-call hostlink and prints what the ELF build prints.
TEST(ZornExImages, HexAndBinaryImagesRunToTheirHalt) {
    const std::string progs = SharedProgs();
    if (progs.empty())
        GTEST_SKIP() << "the shared target programs are not available";
    const std::string expected = ReadFile(progs + "/expected/greet.out");
    ASSERT_FALSE(expected.empty());
    const ImageCase cases[] = {
        {"heron", "hex", 1},  {"heron", "bin", 2},  {"wren", "hex", 1},  {"wren", "bin", 2},
        {"plover", "hex", 1}, {"plover", "bin", 2}, {"finch", "hex", 1}, {"finch", "bin", 2},
    };
    for (const ImageCase& c : cases) {
        SCOPED_TRACE(std::string(c.family) + " " + c.extension);
        int halted = 0;
        EXPECT_EQ(RunGreeting(progs, c.family, c.extension, c.format, {"one", "two"}, &halted), expected);
        EXPECT_EQ(halted, 1);
    }
}

// A debugger's argument vector may hold a null entry within its count: the arguments end there.
TEST(ZornExImages, ANullArgumentEndsTheArguments) {
    const std::string progs = SharedProgs();
    if (progs.empty())
        GTEST_SKIP() << "the shared target programs are not available";
    int halted = 0;
    EXPECT_EQ(RunGreeting(progs, "wren", "bin", 2, {"one", nullptr, "three"}, &halted),
              "Hello, world\n1 argument(s)\n  1: one\n");
    EXPECT_EQ(halted, 1);
}

// One simulation runs a little-endian program, then a big-endian one, then the little-endian
// one again: each load switches the byte order of the whole simulation before it runs.
TEST(ZornExByteOrder, ProgramsOfEitherOrderRunOneAfterAnotherInOneSimulation) {
    const std::string progs = SharedProgs();
    if (progs.empty() || ReadFile(progs + "/elf-be/greet-heron-O2.elf").empty())
        GTEST_SKIP() << "the shared big-endian target programs are not available";
    const std::string expected = ReadFile(progs + "/expected/greet.out");
    ASSERT_FALSE(expected.empty());
    for (const char* family : {"heron", "wren", "plover", "finch"}) {
        SCOPED_TRACE(family);
        KESTRO_ZORN_EX* ex = NewPreparedInterface(progs, family);
        ASSERT_NE(ex, nullptr);
        const std::string name = std::string("/greet-") + family + "-O2.elf";
        for (const char* dir : {"/elf", "/elf-be", "/elf"}) {
            SCOPED_TRACE(dir);
            ASSERT_EQ(ex->prepare_for_simulation(0), 1);
            int halted = 0;
            EXPECT_EQ(RunDownloaded(ex, progs + dir + name, kElf, {"one", "two"}, &halted), expected);
            EXPECT_EQ(halted, 1);
        }
        ex->destroy();
    }
}

} // namespace
} // namespace kestro::zornint::kestro_zorn_ex_test

namespace kestro::zornint::kestro_zorn_ex_test {
namespace {

// In SystemC mode the host's callbacks reach the core's SystemC context as the system is
// built, so the core's reset reaches the host; callbacks given later replace them there. Out
// of SystemC mode the core never sees them.
TEST(ZornExSystemC, HostCallbacksReachTheCoreOnlyInSystemCMode) {
    for (const bool sc_mode : {true, false}) {
        SCOPED_TRACE(sc_mode);
        KESTRO_ZORN_EX* ex = get_KESTRO_ZORN_EX_interface_ex(static_cast<int>(FreshId() & 0x7FFFFFFF));
        ASSERT_NE(ex, nullptr);
        ex->process_property("kestro_sc_mode", sc_mode ? "1" : "0");
        ex->process_property("kestro_isa_halt_on_reset", "0");
        kestro::test::ScHost host;
        ex->receive_callbacks(&host);
        ASSERT_EQ(ex->init_ex(0, nullptr, nullptr), 1);
        ASSERT_EQ(ex->prepare_for_simulation(0), 1);
        arch::CoreArch* core = static_cast<KESTRO_ZORN_EX_impl*>(ex)->wrapped()->core_arch();
        ASSERT_NE(core, nullptr);
        EXPECT_EQ(core->sc_context.GetCallbacks(), sc_mode ? &host : nullptr);
        EXPECT_EQ(host.Calls().find("reset") != std::string::npos, sc_mode) << host.Calls();

        kestro::test::ScHost other;
        ex->receive_callbacks(&other);
        EXPECT_EQ(core->sc_context.GetCallbacks(), sc_mode ? &other : nullptr);
        ex->destroy();
    }
}

} // namespace
} // namespace kestro::zornint::kestro_zorn_ex_test
