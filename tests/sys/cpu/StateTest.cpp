/*
 * Checks the CPU's State record from three sides: its memory layout, its start-up and reset, and
 * its pending-action word shared between threads. The layout test compiles the emitted C
 * declaration with the host compiler and compares the offsets it prints with the C++ ones, because
 * generated code and the simulator work on the same memory. The other tests fill fields with
 * telltale values, call Init or Reset, and look both at what changed and at what had to stay.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "arch/conf/IsaOptions.h"
#include "support/LogCapture.h"
#include "sys/cpu/State.h"

namespace state_test {
namespace {

using kestro::arch::conf::IsaOptions;
using kestro::test::LogCapture;
using namespace kestro::sys::cpu;

// Text that ends in a newline gives no extra empty line, and empty text gives an empty vector, so
// a count of lines does not depend on a final newline.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The code generator compiles the prelude with the host C compiler; the record it declares must
// put every field where the C++ record has it.
TEST(StateLayoutTest, EmittedDeclarationMatchesHostLayoutFieldByField) {
    if (std::system("command -v cc >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no host C compiler 'cc' found; the C layout of State cannot be checked";
    }
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("kestro_state_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto source = dir / "layout.c";
    const auto binary = dir / "layout";
    {
        // The inner block ends the stream's life, so the file is flushed and closed before the
        // compiler reads it.
        std::ofstream out(source);
        // The prelude comes before any include, so it must compile by itself, with its own
        // definitions of names such as uint32.
        out << GetStateDeclarationText() << "#include <stddef.h>\n#include <stdio.h>\nint main(void) {\n";
        for (const StateFieldInfo& field : kStateFields) {
            out << "    printf(\"%s %zu\\n\", \"" << field.name << "\", offsetof(State, " << field.name
                << "));\n";
        }
        out << "    printf(\"sizeof %zu\\n\", sizeof(State));\n    return 0;\n}\n";
    }
    // With -Werror a mere warning in the prelude fails the test. The quotes keep a temporary path
    // with spaces in one argument.
    const std::string compile =
        "cc -std=c99 -Wall -Werror -o '" + binary.string() + "' '" + source.string() + "'";
    ASSERT_EQ(std::system(compile.c_str()), 0) << "the emitted prelude does not compile as C: " << compile;

    std::map<std::string, size_t> c_offsets;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(binary.c_str(), "r"), pclose);
    ASSERT_NE(pipe, nullptr);
    char name[64];
    size_t offset;
    // The width 63 leaves room for the terminating zero in name. The loop ends at the first line
    // that does not give both a name and a number, which includes the end of the output.
    while (fscanf(pipe.get(), "%63s %zu", name, &offset) == 2) {
        c_offsets[name] = offset;
    }
    // Closing the pipe waits for the program to exit, so its directory is not removed while it
    // still runs.
    pipe.reset();
    std::filesystem::remove_all(dir);

    // The extra entry is the sizeof line. Two fields with the same name would share one map entry
    // and make the count too small.
    ASSERT_EQ(c_offsets.size(), kStateFieldCount + 1);
    for (const StateFieldInfo& field : kStateFields) {
        // Looked up with count first, since the subscript below would insert a missing name with
        // offset 0.
        ASSERT_TRUE(c_offsets.count(field.name)) << field.name;
        EXPECT_EQ(c_offsets[field.name], field.offset) << "field " << field.name;
    }
    EXPECT_EQ(c_offsets["sizeof"], sizeof(State));
}

TEST(StateLayoutTest, PreludeIsNineDeclarationsEndingWithTheStateRecordOnOneLine) {
    const std::vector<std::string> lines = Lines(GetStateDeclarationText());
    ASSERT_EQ(lines.size(), 9u);
    // rfind with position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(lines[0].rfind("typedef enum OperandDescription {", 0), 0u);
    EXPECT_EQ(lines[2], "typedef struct PTCEntry { uint32 tag_; paddr_t frame_; uint8* blk_; } PTCEntry;");
    EXPECT_EQ(lines[7], "struct cpuContext__ { int unused; }; typedef struct cpuContext__* cpuContext;");
    const std::string& state = lines[8];
    EXPECT_EQ(state.rfind("typedef struct State { cpuContext ctx; vaddr_t pc;", 0), 0u);
    EXPECT_NE(state.find(" uint32 R[64]; uint64* RPAIR; paddr_t* LPA;"), std::string::npos);
    EXPECT_NE(state.find(" uint32 auxs[0x936]; PTCEntry* ptc_R;"), std::string::npos);
    EXPECT_TRUE(state.ends_with(" uint32 commit_count; uint32 br_commit_count; } State;")) << state;
}

// A record of the core under test, zero-filled as the core creates it.
class StateFixture : public ::testing::Test {
protected:
    void SetUp() override { state_ = std::make_unique<State>(); }

    std::unique_ptr<State> state_;
    uint64 counters_[38] = {};
    // Not zero at the start, so that the reset test can see Reset clear it through the pointer
    // that Init stored.
    paddr_t reservation_ = 0x1234;
};

TEST_F(StateFixture, InitBindsCoreAndSetsStartValuesOnly) {
    State& s = *state_;
    // The first three values must survive Init; the four after them must be overwritten.
    s.R[5] = 0xAAAA5555;
    s.auxs[0x403] = 0x77;
    s.pending_actions = 0x2;
    s.pc = 0x100;
    s.pl[7] = 9;
    s.addr_avail[63] = 3;
    s.t_data = 11;

    // Init may do no more than store this pointer, as no Processor lives at that address.
    auto* fake_core = reinterpret_cast<Processor*>(0x1000);
    s.Init(StateBinding{fake_core, counters_, &reservation_, 6});

    EXPECT_EQ(s.ctx, fake_core);
    EXPECT_EQ(s.pct, counters_);
    EXPECT_EQ(s.LPA, &reservation_);
    EXPECT_EQ(s.pc, 0u);
    EXPECT_EQ(s.ibuff_addr, 0x80000000u);
    EXPECT_EQ(s.timer_expiry, ~uint64{0});
    EXPECT_EQ(s.pl[0], 6u);
    EXPECT_EQ(s.pl[7], 0u);
    EXPECT_EQ(s.addr_avail[63], 0u);
    EXPECT_EQ(s.t_data, 0u);
    EXPECT_EQ(s.cyc_fet, 1u);
    EXPECT_EQ(s.cyc_mem, 1u);
    // Not Init's to set.
    EXPECT_EQ(s.R[5], 0xAAAA5555u);
    EXPECT_EQ(s.auxs[0x403], 0x77u);
    EXPECT_EQ(s.pending_actions, 0x2u);

    // RPAIR views the same storage as R: pair n is r(2n) low, r(2n+1) high on this host.
    s.RPAIR[3] = 0x0000000B0000000Aull;
    // The low word 0xA of pair 3 lands in R[6] and the high word 0xB in R[7]. The write also needs
    // Init to have pointed RPAIR at R.
    EXPECT_EQ(s.R[6], 0xAu);
    EXPECT_EQ(s.R[7], 0xBu);
}

struct MaskCase {
    const char* name;
    uint32_t pc_size, lpc_size, addr_size;
    uint32_t pc_mask, lpc_mask, addr_mask;
    bool logs_error;
};

// A width of n gives a mask of the n low bits, and the PC mask also drops bit 0: 24 bits give
// 0x00FFFFFE, and a width of 1 leaves 0. Init is not called first, so Reset must cope with a
// record that was never bound.
TEST_F(StateFixture, ResetDerivesMasksFromWidths) {
    const MaskCase cases[] = {
        {"defaults", 32, 32, 32, 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFF, false},
        {"narrow", 24, 16, 20, 0x00FFFFFE, 0x0000FFFF, 0x000FFFFF, false},
        {"one bit", 1, 1, 4, 0x00000000, 0x00000001, 0x0000000F, false},
        // Widths the options should never hold: reported and taken as 32, never a bad shift.
        {"zero and too wide", 0, 33, 0, 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFF, true},
    };
    for (const MaskCase& c : cases) {
        IsaOptions options;
        options.pc_size = c.pc_size;
        options.lpc_size = c.lpc_size;
        options.addr_size = c.addr_size;
        LogCapture log;
        state_->Reset(options);
        EXPECT_EQ(state_->pc_mask, c.pc_mask) << c.name;
        EXPECT_EQ(state_->lpc_mask, c.lpc_mask) << c.name;
        EXPECT_EQ(state_->addr_mask, c.addr_mask) << c.name;
        const std::string text = log.Take();
        // Comparing for equality checks both directions: legal widths must not log the message
        // either.
        EXPECT_EQ(text.find("Illegal pc_size 0") != std::string::npos, c.logs_error)
            << c.name << ": " << text;
    }
}

TEST_F(StateFixture, ResetClearsFlagsButHaltAndAlignmentFromOptions) {
    State& s = *state_;
    s.Init(StateBinding{nullptr, counters_, &reservation_, 0});
    // The flags are walked as one run of char fields from raise_exception to X0. A field of
    // another type placed between them would break both loops.
    char* const first = &s.raise_exception;
    std::fill(first, &s.X0 + 1, 1);
    s.xmac_aa = -1;
    s.sstack_base = 5;
    s.xy_msw = 5;
    s.next_pc = s.lp_start = s.lp_end = 0x40;
    s.pc = 0x200;
    s.R[1] = 3;
    s.auxs[0x25] = 0x400;
    s.iterations = 17;
    s.pending_actions = 0x8;
    s.ibuff_addr = 0x10;

    // The flags are not filled again between rounds, so each Reset must also take back what the
    // one before it set: H is 1 in the first two rounds and 0 in the last two.
    for (bool halt : {true, false}) {
        for (bool no_align_check : {false, true}) {
            IsaOptions options;
            options.halt_on_reset = halt;
            options.disable_mem_align_check = no_align_check;
            s.Reset(options);
            for (const char* flag = first; flag <= &s.X0; ++flag) {
                const char expected = flag == &s.H ? halt : flag == &s.AD ? no_align_check : 0;
                EXPECT_EQ(*flag, expected) << "flag byte at offset " << flag - reinterpret_cast<char*>(&s);
            }
        }
    }
    EXPECT_EQ(reservation_, 0u);
    EXPECT_EQ(s.xmac_aa, 0);
    EXPECT_EQ(s.sstack_base, 0u);
    EXPECT_EQ(s.xy_msw, 0u);
    EXPECT_EQ(s.next_pc | s.lp_start | s.lp_end, 0u);
    // Left to the core's reset sequence, or outside what Reset owns.
    EXPECT_EQ(s.pc, 0x200u);
    EXPECT_EQ(s.R[1], 3u);
    EXPECT_EQ(s.auxs[0x25], 0x400u);
    EXPECT_EQ(s.iterations, 17);
    EXPECT_EQ(s.pending_actions, 0x8u);
    EXPECT_EQ(s.ibuff_addr, 0x10u);
}

// Devices and other threads post and clear their own bits concurrently; no update may be lost.
TEST_F(StateFixture, PendingActionUpdatesFromManyThreadsAreNotLost) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    // Shifted above the eight bits the threads use, so this part must come through their updates
    // untouched.
    StorePendingActions(state_.get(), kPendingStop << 8);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            // Each thread owns one bit. An update that was not atomic could write back an old copy
            // of the word and undo a neighbour's change.
            const uint32_t bit = 1u << t;
            for (int i = 0; i < kRounds; ++i) {
                PostPendingAction(state_.get(), bit);
                ClearPendingAction(state_.get(), bit);
            }
            // Ends with the bit set, which makes the expected word fixed: bits 0 to 7 give 0xFF.
            PostPendingAction(state_.get(), bit);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(LoadPendingActions(state_.get()), 0xFFu | kPendingStop << 8);
}

} // namespace

} // namespace state_test
