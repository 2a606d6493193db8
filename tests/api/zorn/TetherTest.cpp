/*
 * Checks that TETHER loads a handler library, gives it the registered interfaces and passes polls
 * and properties on to it. Cores supplies real simulated cores with short programs, while the
 * Tether fixture opens the same library to reach the probe in which the handler records its calls.
 * A test adds interfaces first, then calls init, polls through command and finally calls destroy.
 * Each test declares its Cores before the TETHER, so the interfaces outlive the object that refers
 * to them.
 */
#include "api/zorn/Tether.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "ZornTestSupport.h"
#include "api/zorn/KestroZornEx.h"
#include "support/Encoder.h"
#include "tetherlib/TetherProbe.h"

namespace kestro::zornint::tether_test {
namespace {

namespace enc = kestro::test;
using test::FreshId;
using test::ProgramBytes;
using test::WriteTempFile;

// read_reg and write_reg number the auxiliary registers from kFirstAuxRegister on, so the PC needs
// that offset. kStatus32 has none because Halted reads it through bank 1, which counts from zero.
constexpr int kAuxPc = Kestro_zorn_intf::kFirstAuxRegister + 0x06;
constexpr int kStatus32 = 0x0A;
constexpr uint32_t kCode = 0x1000;
// Polls after which a test gives up on a handler that never lets go.
constexpr int kMaxCommands = 100000;

#ifdef KESTRO_TEST_TETHER_HANDLER_LIBRARY
constexpr const char* kHandlerLibrary = KESTRO_TEST_TETHER_HANDLER_LIBRARY;
#else
constexpr const char* kHandlerLibrary = nullptr;
#endif
#ifdef KESTRO_TEST_TETHER_NO_HANDLER_LIBRARY
constexpr const char* kNoHandlerLibrary = KESTRO_TEST_TETHER_NO_HANDLER_LIBRARY;
#else
constexpr const char* kNoHandlerLibrary = nullptr;
#endif

// Cores of one system, each an extended interface as the stand-alone driver sets one up, each
// with a program of its own that loads 10 + its index into r1 and stops at a breakpoint.
class Cores {
public:
    explicit Cores(size_t count) {
        // The mask keeps the id a non-negative int. All interfaces share this one id, which makes
        // them cores of one system.
        const int id = static_cast<int>(FreshId() & 0x7FFFFFFF);
        for (size_t i = 0; i < count; ++i) {
            KESTRO_ZORN_EX* ex = get_KESTRO_ZORN_EX_interface_ex(id);
            ex->process_property("kestro_sc_mode", "0");
            ex->process_property("kestro_isa_halt_on_reset", "0");
            all.push_back(ex);
        }
    }
    ~Cores() {
        for (KESTRO_ZORN_EX* ex : all)
            ex->destroy();
    }
    // The first core goes through the full initialization, and the others are then prepared with
    // argument 0. A failed ASSERT leaves only this function, not the test that called it.
    void Prepare() {
        ASSERT_EQ(all[0]->init_ex(0, nullptr, nullptr), 1);
        ASSERT_EQ(all[0]->prepare_for_simulation(0), 1);
        for (size_t i = 1; i < all.size(); ++i)
            ASSERT_EQ(all[i]->get_zorn()->prepare_for_new_program(0), 1);
        for (size_t i = 0; i < all.size(); ++i) {
            ZORN* zorn = all[i]->get_zorn();
            std::vector<uint8_t> program =
                ProgramBytes({enc::Rru6(enc::op::kMov, 0, 1, static_cast<uint32_t>(10 + i)),
                              enc::Zop(enc::zop::kBrk, 1, 0)});
            // Each program has its own 0x100 bytes, so core 2 starts at 0x1200 and ends with 12 in
            // r1.
            const unsigned long at = kCode + 0x100 * i;
            ASSERT_EQ(zorn->write_memory(at, program.data(), program.size(), 0),
                      static_cast<int>(program.size()));
            ASSERT_EQ(zorn->write_reg(kAuxPc, at), 1);
        }
    }
    unsigned long Reg(size_t core, int reg) {
        unsigned long value = 0;
        EXPECT_EQ(all[core]->get_zorn()->read_reg(reg, &value), 1);
        return value;
    }
    // Bit 0 of the status register is the halt flag.
    bool Halted(size_t core) {
        unsigned long status32 = 0;
        EXPECT_EQ(all[core]->get_zorn()->read_banked_reg(1, kStatus32, &status32), 1);
        return (status32 & 1) != 0;
    }

    std::vector<KESTRO_ZORN_EX*> all;
};

// The test handler library, held open by the test as well so that its probe outlives the
// interface's own handle; the probe is cleared for every test.
class Tether : public ::testing::Test {
protected:
    // A skip here still runs TearDown, which is why that checks library_ for null.
    void SetUp() override {
        if (kHandlerLibrary == nullptr)
            GTEST_SKIP() << "the test handler library was not built";
        // dlopen counts references and returns the copy already loaded for the same file, so the
        // probe found here is the one that the interface's handler writes to.
        library_ = dlopen(kHandlerLibrary, RTLD_NOW);
        ASSERT_NE(library_, nullptr) << dlerror();
        auto function = reinterpret_cast<TetherProbeFunction>(dlsym(library_, kTetherProbeSymbol));
        ASSERT_NE(function, nullptr);
        probe_ = function();
        *probe_ = TetherProbe{};
    }
    void TearDown() override {
        if (library_ != nullptr)
            dlclose(library_);
    }
    // Polls until the handler lets go; the number of commands that answered 1.
    static int CommandUntilDone(TETHER& tether) {
        // The final command, which answers 0, is not counted, so a program that ends during the
        // first poll gives 0. The cap turns an endless handler into a failed check instead of a
        // hang.
        int commands = 0;
        while (tether.command() != 0 && commands < kMaxCommands)
            ++commands;
        return commands;
    }

    void* library_ = nullptr;
    TetherProbe* probe_ = nullptr;
};

TEST(TetherInterface, EntryPointGivesAnInterfaceWithoutHandlerOrLibrary) {
    KESTRO_TETHER* tether = get_KESTRO_TETHER_interface();
    ASSERT_NE(tether, nullptr);
    EXPECT_EQ(tether->version(), 1);
    EXPECT_STREQ(tether->id(), "Kestro TETHER Interface");
    EXPECT_EQ(tether->command(), 0);
    EXPECT_EQ(tether->process_property("stub_anything", "1"), 0);
    EXPECT_EQ(tether->destroy(), 0);
    auto* impl = static_cast<TETHER*>(tether);
    EXPECT_EQ(impl->handler(), nullptr);
    // The list begins with a null entry even before anything is added.
    EXPECT_EQ(impl->zorn_list(), std::vector<ZORN*>{nullptr});
    // destroy() does not free the object, as the calls after it show, so the test deletes it
    // through its concrete type.
    delete impl;
}

// The handler library lies in the lib folder of the installation whose bin folder holds the
// program that runs (here the test program).
TEST(TetherInterface, InstalledLibraryIsInTheLibFolderBesideTheProgramsFolder) {
    char self[PATH_MAX] = {};
    // readlink writes no terminator; the zeroed array and the byte held back supply it.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    std::string installation(self);
    // The first cut removes the program's name and the second its folder: /opt/k/bin/test becomes
    // /opt/k/bin and then /opt/k.
    installation.resize(installation.rfind('/'));
    installation.resize(installation.rfind('/'));
    EXPECT_EQ(TETHER::InstalledLibraryPath(), installation + "/lib/zornhand.so");
}

TEST_F(Tether, OneCoreGetsItsOwnInterfaceAndIsDrivenToItsHalt) {
    Cores cores(1);
    cores.Prepare();
    TETHER tether(kHandlerLibrary);
    tether.add(cores.all[0]);
    EXPECT_EQ(tether.init(nullptr), 1);
    EXPECT_EQ(probe_->single_calls, 1);
    // With one interface the handler's single entry point receives the ZORN itself rather than a
    // list.
    EXPECT_EQ(probe_->single, cores.all[0]->get_zorn());
    EXPECT_EQ(probe_->single_reserved, 0);
    EXPECT_EQ(probe_->multi_calls, 0);
    // The program ends within the handler's first slice of instructions.
    EXPECT_EQ(CommandUntilDone(tether), 0);
    EXPECT_EQ(probe_->polls, 1);
    EXPECT_EQ(probe_->last_argument, 1);
    EXPECT_TRUE(cores.Halted(0));
    EXPECT_EQ(cores.Reg(0, 1), 10u);

    // A second init keeps the handler it has.
    EXPECT_EQ(tether.init(nullptr), 1);
    EXPECT_EQ(probe_->single_calls, 1);

    ::testing::internal::CaptureStderr();
    // destroy() answers 1 when it had a handler to release and 0 on the repeated call below. The
    // handler prints its summary during this call, hence the capture.
    EXPECT_EQ(tether.destroy(), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "tether stub: 1 of 1 cores halted after 1 polls\n");
    EXPECT_EQ(probe_->destroyed, 1);
    EXPECT_EQ(tether.handler(), nullptr);
    EXPECT_EQ(tether.command(), 0);
    EXPECT_EQ(tether.destroy(), 0);
}

TEST_F(Tether, ThreeCoresGoToTheHandlerAsOneListBetweenNullEntries) {
    Cores cores(3);
    cores.Prepare();
    TETHER tether(kHandlerLibrary);
    for (KESTRO_ZORN_EX* ex : cores.all)
        tether.add(ex);
    EXPECT_EQ(tether.init(nullptr), 1);
    EXPECT_EQ(probe_->single_calls, 0);
    EXPECT_EQ(probe_->multi_calls, 1);
    // The count covers the interfaces only, although the list has five entries with the null at
    // either end.
    EXPECT_EQ(probe_->count, 3);
    EXPECT_EQ(probe_->multi_reserved, 0);
    const ZORN* expected[5] = {nullptr, cores.all[0]->get_zorn(), cores.all[1]->get_zorn(),
                               cores.all[2]->get_zorn(), nullptr};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(probe_->list[i], expected[i]) << i;
    CommandUntilDone(tether);
    for (size_t core = 0; core < 3; ++core) {
        SCOPED_TRACE(core);
        EXPECT_TRUE(cores.Halted(core));
        EXPECT_EQ(cores.Reg(core, 1), 10u + core);
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(tether.destroy(), 1);
    // rfind with position 0 tests for a prefix, which leaves the number of polls open.
    EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("tether stub: 3 of 3 cores halted", 0), 0u);
}

// The answers are what the handler returns to successive polls, and polls is how many of them a
// single command uses up. For "3,7,1", both 3 and 7 have bit 1 set and are polled again, then 1
// ends the command with 1 after three polls. 13 is 8 + 4 + 1, so its bit 2 makes the command
// answer 0, while 9 has only the ignored bit 3 beside bit 0.
struct PollCase {
    const char* answers;
    int command;
    int polls;
};

// Busy answers (bit 1) are polled again at once; then bit 0 without bit 2 goes on.
TEST_F(Tether, CommandPollsWhileBusyThenGoesOnOnlyWithBitZeroWithoutBitTwo) {
    // clang-format off
    const PollCase cases[] = {
        {"1",     1, 1}, {"0",     0, 1}, {"5",     0, 1}, {"4",     0, 1},
        {"2,1",   1, 2}, {"2,5",   0, 2}, {"2,2,0", 0, 3}, {"3,7,1", 1, 3},
        {"9",     1, 1}, {"13",    0, 1},
    };
    // clang-format on
    Cores cores(1);
    // The cores are not prepared here, because the scripted answers decide the result and no
    // program has to run.
    TETHER tether(kHandlerLibrary);
    tether.add(cores.all[0]);
    ASSERT_EQ(tether.init(nullptr), 1);
    for (const PollCase& c : cases) {
        SCOPED_TRACE(c.answers);
        // The probe's counter runs on across commands, so it is cleared to count the polls of this
        // case alone.
        probe_->polls = 0;
        ASSERT_EQ(tether.process_property("stub_answers", c.answers), 1);
        EXPECT_EQ(tether.command(), c.command);
        EXPECT_EQ(probe_->polls, c.polls);
    }
    ::testing::internal::CaptureStderr();
    // Capturing and dropping stderr keeps the handler's summary out of the test output.
    tether.destroy();
    ::testing::internal::GetCapturedStderr();
}

TEST_F(Tether, PropertiesFileGoesToTheHandlerWithTheUnhandledNamed) {
    // The comment line must not reach the handler, while "stub_empty=" must arrive with an empty
    // value.
    const std::string path = WriteTempFile("tether.props", "stub_first=1\nother=2\n# note\nstub_empty=\n");
    Cores cores(1);
    TETHER tether(kHandlerLibrary);
    tether.add(cores.all[0]);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(tether.init(path.c_str()), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Kestro TETHER Interface: Initializing from properties file: " + path +
                  "\nKestro TETHER Interface: Unhandled property: other\n");
    // The probe lists "other" too: the handler was offered it in file order and declined it, which
    // led to the "Unhandled property" line.
    EXPECT_STREQ(probe_->properties, "stub_first=1;other=2;stub_empty=;");
    EXPECT_EQ(tether.process_property("stub_more", nullptr), 1);
    EXPECT_EQ(tether.process_property("more", "1"), 0);
    ::testing::internal::CaptureStderr();
    tether.destroy();
    ::testing::internal::GetCapturedStderr();
}

TEST_F(Tether, UnreadablePropertiesFileIsOnlyReported) {
    Cores cores(1);
    TETHER tether(kHandlerLibrary);
    tether.add(cores.all[0]);
    ::testing::internal::CaptureStdout();
    // init still answers 1 and keeps its handler, so a bad properties path costs only the
    // properties.
    ASSERT_EQ(tether.init("/nonexistent/tether.props"), 1);
    EXPECT_EQ(
        ::testing::internal::GetCapturedStdout(),
        "Kestro TETHER Interface: Initializing from properties file: /nonexistent/tether.props\n"
        "Kestro TETHER Interface: Could not initialize from properties file: /nonexistent/tether.props\n");
    EXPECT_NE(tether.handler(), nullptr);
    ::testing::internal::CaptureStderr();
    tether.destroy();
    ::testing::internal::GetCapturedStderr();
}

// The number of interfaces selects the entry point: one asks for the single one, several for the
// multi one. The message is a regular expression matched against the stderr of the child process.
struct FailureCase {
    const char* label;
    const char* library;
    size_t interfaces;
    bool refuse;
    const char* message;
};

// Every failure to make a handler ends the process with status 1 after its lines.
TEST_F(Tether, InitFailuresEndTheProcessWithStatusOne) {
    // In this style the child starts the test program afresh and runs this test again up to the
    // statement under test, so the fixture, the cores and probe_->refuse are set up anew there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The cases keep only the character pointers of these two strings, so both must live until the
    // loop ends.
    const std::string missing = ::testing::TempDir() + "no-such-dir/zornhand.so";
    const std::string no_handler = kNoHandlerLibrary != nullptr ? kNoHandlerLibrary : "";
    // clang-format off
    const FailureCase cases[] = {
        {"no interface", kHandlerLibrary, 0, false,
         "Kestro TETHER Interface: ERROR: no ZORN interfaces registered for TETHER handler \"[^\"]*\"\n"
         "Kestro TETHER Interface: ERROR: could not load TETHER handler\n"},
        {"no library", missing.c_str(), 1, false,
         "Kestro TETHER Interface: ERROR: could not open DLL \"[^\"]*no-such-dir/zornhand.so\"\n"},
        {"no single entry point", no_handler.c_str(), 1, false,
         "Kestro TETHER Interface: ERROR: failed to find handler function in DLL \"[^\"]*\"\n"
         "Kestro TETHER Interface: ERROR: could not load TETHER handler\n"},
        {"no multi entry point", no_handler.c_str(), 3, false,
         "Kestro TETHER Interface: ERROR: failed to find handler function in DLL \"[^\"]*\"\n"
         "Kestro TETHER Interface: ERROR: could not load TETHER handler\n"},
        {"null handler", kHandlerLibrary, 2, true,
         "Kestro TETHER Interface: ERROR: could not load TETHER handler\n"},
    };
    // clang-format on
    Cores cores(3);
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.library[0] == '\0')
            continue;
        // The flag makes the handler library return a null handler, and it must be set before init
        // runs in the child.
        probe_->refuse = c.refuse ? 1 : 0;
        EXPECT_EXIT(
            {
                TETHER tether(c.library);
                for (size_t i = 0; i < c.interfaces; ++i)
                    tether.add(cores.all[i]);
                tether.init(nullptr);
            },
            ::testing::ExitedWithCode(1), c.message);
    }
}

} // namespace
} // namespace kestro::zornint::tether_test
