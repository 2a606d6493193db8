/*
 * Drives a DMA controller through its auxiliary registers on a simulated core and checks the
 * copied data, status bits and interrupt lines. A test starts a core, fills memory, enables a
 * channel, writes its control word and addresses, then writes the start register; results are read
 * straight afterwards, because the transfer runs within that write. Low channels take their
 * descriptor from registers, higher ones from a table in memory. The base fixture swaps the core's
 * interrupt unit for a recorder and restores it before destruction; a derived one adds closely
 * coupled memory and extension registers.
 */
#include "sys/cpu/dma/DMAController.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "support/Encoder.h"
#include "support/LineRecorder.h"
#include "support/LogCapture.h"
#include "support/TestCore.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/ext/ExtensionInterfaces.h"
#include "sys/cpu/ext/ExtensionManager.h"
#include "sys/cpu/irq/InterruptInterface.h"

namespace kestro::sys::cpu::dma {
namespace {

namespace enc = kestro::test;
using test::FamilyNamed;
using test::LineRecorder;
using test::TestCore;

constexpr uint32_t kControl = 0x680, kEnable = 0x681, kDisable = 0x682, kPriority = 0x683;
constexpr uint32_t kStart = 0x685, kActive = 0x686, kStatus = 0x687, kDoneIrq = 0x688, kTable = 0x689;
// Each channel owns three consecutive registers from here, in the order control, source address,
// destination address, so channel 1 begins at 0x693.
constexpr uint32_t kCtrl0 = 0x690;

// CTRL fields.
constexpr uint32_t Op(uint32_t op) {
    // Bits 0 and 1: 1 copies a single block, 2 runs a linked list in one request, 3 runs one block
    // of a list per request. The controller writes 0 here once a descriptor is used up.
    return op;
}
// With this bit a start request moves one chunk and leaves the rest for later requests; without it
// one request moves the whole block.
constexpr uint32_t kRequestMode = 1u << 2;
constexpr uint32_t kToRegisters = 1u << 3;
constexpr uint32_t Code(uint32_t code) {
    // Element width: the tests use 0 for bytes, 3 for half-words and 5 for words, while 7 is
    // refused as an error.
    return code << 5;
}
constexpr uint32_t Size(uint32_t bytes_minus_1) {
    // The block length is in bytes, less one, whatever the element width: 16 bytes are Size(15),
    // which is 0xF00. The field covers bits 8 to 20, the mask 0x001FFF00 used below.
    return bytes_minus_1 << 8;
}
constexpr uint32_t Burst(uint32_t elements) {
    // Counts elements, not bytes, so Burst(2) with word elements makes chunks of 8 bytes.
    return elements << 21;
}
constexpr uint32_t kInterrupt = 1u << 29;
// A side that increments is programmed with the address of its last element, not its first: four
// words from 0x1000 take 0x100C.
constexpr uint32_t kSrcInc = 1u << 30;
constexpr uint32_t kDstInc = 1u << 31;
// The four-word copy: single block, words, 16 bytes, both sides incrementing.
constexpr uint32_t kFourWords = Op(1) | Code(5) | Size(15) | kSrcInc | kDstInc;

class DMAControllerTest : public ::testing::Test, public TestCore {
protected:
    // Called by the test body rather than from SetUp, so that each test, or each row of a table,
    // can pick its own interrupt configuration and start from a new core. Channels numbered below
    // register_channels have register descriptors; the rest use the memory table.
    void StartDma(uint32_t int_config = 0, uint32_t channels = 4, uint32_t register_channels = 2) {
        Start(FamilyNamed("Wren11"), [=](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) {
            isa.dmac_option = true;
            isa.dmac_channels = channels;
            isa.dmac_registers = register_channels;
            isa.dmac_int_config = int_config;
            // Lines are numbered from 20. In configuration 2 with four channels the error lines
            // follow the first four, so channel 1 reports errors on 20 + 4 + 1 = 25.
            isa.dmac_int_base_num = 20;
        });
        ASSERT_NE(core_->units().dma, nullptr);
        // The real interrupt unit is remembered before the recorder takes its place, because
        // TearDown has to hand it back to the core. The recorder is emptied as well, so lines from
        // an earlier row don't count.
        saved_interrupts_ = core_->units().interrupts;
        lines_ = LineRecorder{};
        core_->units().interrupts = &lines_;
        Sr(kControl, 1);
    }
    void TearDown() override {
        // The pointer is put back before Destroy, so the core is not taken down while it still
        // refers to a recorder owned by the fixture. A test that never started a core has nothing
        // to restore.
        if (core_ != nullptr) {
            core_->units().interrupts = saved_interrupts_;
        }
        Destroy();
    }
    // Marks the access as one made by the target program. Other tests pass 0 instead, since a
    // forbidden program access also raises an exception in the core.
    bool Sr(uint32_t aux, uint32_t value) { return core_->AuxRegWrite(aux, value, kAuxAccessProgram); }
    uint32_t Lr(uint32_t aux) {
        uint32_t value = 0;
        EXPECT_TRUE(core_->AuxRegRead(aux, &value, kAuxAccessProgram)) << std::hex << aux;
        return value;
    }
    void Channel(uint32_t c, uint32_t ctrl, uint32_t sar, uint32_t dar) {
        // Writing these three registers starts nothing; the copy waits for a write to kStart.
        Sr(kCtrl0 + 3 * c, ctrl);
        Sr(kCtrl0 + 3 * c + 1, sar);
        Sr(kCtrl0 + 3 * c + 2, dar);
    }
    void Words(uint32_t address, const std::vector<uint32_t>& words) {
        for (uint32_t w : words) {
            // Each word is written as its four host bytes. The assertion only leaves this helper,
            // so a failed write shows up as a test failure while the caller carries on.
            ASSERT_TRUE(core_->WriteBlock(address, 4, reinterpret_cast<const uint8_t*>(&w)));
            address += 4;
        }
    }
    void Descriptor(uint32_t address, uint32_t ctrl, uint32_t sar, uint32_t dar, uint32_t llp) {
        // A descriptor in memory is 16 bytes: control, source, destination, link. The table is
        // indexed by channel number, so channel 2's entry lies at the table base + 32. A link of 0
        // ends the list.
        Words(address, {ctrl, sar, dar, llp});
    }
    std::vector<uint32_t> WordsAt(uint32_t address, uint32_t n) {
        std::vector<uint32_t> words;
        for (uint32_t i = 0; i < n; ++i) {
            words.push_back(Word(address + 4 * i));
        }
        return words;
    }

    LineRecorder lines_;
    irq::InterruptInterface* saved_interrupts_ = nullptr;
};

const std::vector<uint32_t> kSource = {0x11111111, 0x22222222, 0x33333333, 0x44444444};

TEST_F(DMAControllerTest, FourWordCopyWithRegisterDescriptor) {
    StartDma();
    Words(0x1000, kSource);
    Sr(kEnable, 1);
    Channel(0, kFourWords, 0x100C, 0x200C);
    Sr(kStart, 1);
    EXPECT_EQ(WordsAt(0x2000, 4), kSource);
    EXPECT_EQ(Lr(kStatus), 1u);
    EXPECT_EQ(Lr(kCtrl0) & 0x001FFF00, 0u) << "the size field is used up";
    EXPECT_EQ(Lr(kCtrl0) & 3, 0u) << "a single block clears its operation";
    EXPECT_EQ(Lr(kActive), 0u);
}

TEST_F(DMAControllerTest, StartRequestsThatDoNothing) {
    const struct {
        const char* name;
        bool controller_on;
        // A mask of channels: the value 2 enables channel 1 only, so the start request for channel
        // 0 has no enabled channel to serve.
        uint32_t enabled;
    } cases[] = {
        {"controller off", false, 1},
        {"channel not enabled", true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartDma();
        Sr(kControl, c.controller_on ? 1 : 0);
        Words(0x1000, kSource);
        Sr(kEnable, c.enabled);
        Channel(0, kFourWords, 0x100C, 0x200C);
        Sr(kStart, 1);
        EXPECT_EQ(Word(0x2000), 0u);
        EXPECT_EQ(Lr(kStatus), 0u);
        // The control word must come back whole. A request that is dropped may not use up the size
        // or clear the operation, or a later valid request would find a spent descriptor.
        EXPECT_EQ(Lr(kCtrl0), kFourWords);
    }
}

TEST_F(DMAControllerTest, BurstsPerRequestMode) {
    // Burst length 2: request mode 0 runs every chunk in one request; mode 1 one chunk per
    // request, the done bit only with the last.
    const struct {
        uint32_t mode;
        // Running totals, not amounts per request: {2, 4} means that the first request copies
        // words 0 and 1 and the second adds words 2 and 3.
        std::vector<uint32_t> words_after_request; // words copied after each request
        std::vector<uint32_t> status_after_request;
    } cases[] = {
        {0, {4}, {1}},
        {kRequestMode, {2, 4}, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        StartDma();
        Words(0x1000, kSource);
        Sr(kEnable, 1);
        Channel(0, kFourWords | Burst(2) | c.mode, 0x100C, 0x200C);
        for (size_t r = 0; r < c.words_after_request.size(); ++r) {
            Sr(kStart, 1);
            const uint32_t copied = c.words_after_request[r];
            for (uint32_t i = 0; i < 4; ++i) {
                // Words past the running total must still read 0, which catches a request that
                // runs ahead of its chunk.
                EXPECT_EQ(Word(0x2000 + 4 * i), i < copied ? kSource[i] : 0u)
                    << "request " << r << " word " << i;
            }
            EXPECT_EQ(Lr(kStatus), c.status_after_request[r]) << "request " << r;
        }
    }
}

TEST_F(DMAControllerTest, InvalidDescriptorsEndWithError) {
    const struct {
        const char* name;
        // Channels 0 and 1 are register channels here, which is why a linked list on channel 0 is
        // invalid.
        uint32_t channel;
        uint32_t ctrl;
        uint32_t dar;
    } cases[] = {
        {"width code 7", 1, Op(1) | Code(7) | Size(15) | kSrcInc | kDstInc, 0x200C},
        {"linked list on a register channel", 0, Op(2) | Code(5) | Size(15) | kSrcInc | kDstInc, 0x200C},
        {"registers below the extension range", 1, Op(1) | Code(5) | Size(3) | kToRegisters, 0x100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartDma(2);
        Words(0x1000, kSource);
        Sr(kEnable, 0x3);
        Channel(c.channel, c.ctrl, 0x100C, c.dar);
        Sr(kStart, 1u << c.channel);
        // Error bits sit 16 above the done bits: an error on channel 1 gives 0x20000, and its done
        // bit stays 0.
        EXPECT_EQ(Lr(kStatus), 1u << (16 + c.channel));
        EXPECT_EQ(Lr(kEnable), 0x3u & ~(1u << c.channel)) << "the channel is disabled";
        EXPECT_EQ(Word(0x2000), 0u);
        EXPECT_EQ(lines_.asserted, (std::vector<uint32_t>{20 + 4 + c.channel})) << "the channel's error line";
    }
}

TEST_F(DMAControllerTest, StatusWriteClearsOnlyErrors) {
    StartDma(2);
    Words(0x1000, kSource);
    Sr(kEnable, 0x3);
    Channel(0, kFourWords, 0x100C, 0x200C);
    // Width code 7 makes channel 1 fail while channel 0 completes, so one start request leaves
    // both a done bit and an error bit to tell apart.
    Channel(1, Op(1) | Code(7), 0x100C, 0x200C);
    Sr(kStart, 0x3);
    // Bit 0 is channel 0 done, bit 17 is the error of channel 1.
    ASSERT_EQ(Lr(kStatus), 0x00020001u);
    Sr(kStatus, 0xFFFFFFFF);
    EXPECT_EQ(Lr(kStatus), 0x00000001u);
    // Only the error line of channel 1 drops, 20 + 4 + 1.
    EXPECT_EQ(lines_.rescinded, (std::vector<uint32_t>{25}));
    // Enabling or disabling a channel clears its done bit.
    Sr(kDisable, 0x1);
    EXPECT_EQ(Lr(kStatus), 0u);
    // Channel 1 was already disabled by its error, so disabling channel 0 leaves no channel
    // enabled.
    EXPECT_EQ(Lr(kEnable), 0u);
}

TEST_F(DMAControllerTest, SharedDoneLineStaysUntilTheLastBitClears) {
    // Configuration 1 gives the channels one common line, number 20. Each completion asserts it
    // again, but it may only be rescinded when no done bit is left, or the second channel's
    // interrupt would be lost.
    StartDma(1);
    Words(0x1000, kSource);
    Sr(kEnable, 0x3);
    Channel(0, kFourWords | kInterrupt, 0x100C, 0x200C);
    Channel(1, kFourWords | kInterrupt, 0x100C, 0x300C);
    Sr(kStart, 0x3);
    EXPECT_EQ(Lr(kDoneIrq), 0x3u);
    EXPECT_EQ(lines_.asserted, (std::vector<uint32_t>{20, 20})) << "one shared line";
    Sr(kDoneIrq, 0x1);
    EXPECT_TRUE(lines_.rescinded.empty()) << "a done bit is still pending";
    Sr(kDoneIrq, 0x2);
    EXPECT_EQ(lines_.rescinded, (std::vector<uint32_t>{20}));
}

TEST_F(DMAControllerTest, HighPriorityChannelsRunFirst) {
    StartDma();
    Words(0x1000, kSource);
    Sr(kEnable, 0x3);
    // Both write the same destination; the later run wins.
    Channel(0, Op(1) | Code(5) | Size(3), 0x1000, 0x2000);
    // One word without increments, so start and end address are the same. If channel 1 ran last,
    // the destination would hold 0x22222222.
    Channel(1, Op(1) | Code(5) | Size(3), 0x1004, 0x2000);
    Sr(kPriority, 0x2);
    Sr(kStart, 0x3);
    EXPECT_EQ(Word(0x2000), kSource[0]) << "channel 1 ran in the first round";
}

TEST_F(DMAControllerTest, LinkedListRunsToItsEnd) {
    // Only channels 0 and 1 have register descriptors, so channel 2 reads its descriptor from the
    // table.
    StartDma(0, 4, 2);
    constexpr uint32_t kTableBase = 0x8000;
    Words(0x1000, kSource);
    Sr(kTable, kTableBase);
    const uint32_t one_word = Code(5) | Size(3);
    // Channel 2's table entry links to a second descriptor, which ends the list.
    Descriptor(kTableBase + 32, Op(2) | one_word, 0x1000, 0x2000, 0x9000);
    // This descriptor copies word 2 to 0x2008, leaving a gap at 0x2004, so the two blocks can't be
    // mistaken for one longer copy.
    Descriptor(0x9000, Op(2) | one_word, 0x1008, 0x2008, 0);
    Sr(kEnable, 0x4);
    Sr(kStart, 0x4);
    EXPECT_EQ(Word(0x2000), kSource[0]);
    EXPECT_EQ(Word(0x2008), kSource[2]);
    EXPECT_EQ(Lr(kStatus), 0x4u);
    EXPECT_EQ(Word(kTableBase + 32) & 3, 0u) << "a followed descriptor is cleared";
    EXPECT_EQ(Word(0x9000) & 3, 2u) << "the last keeps its operation";
}

TEST_F(DMAControllerTest, CyclicListEndsAtAClearedDescriptor) {
    StartDma(0, 4, 2);
    constexpr uint32_t kTableBase = 0x8000;
    Words(0x1000, kSource);
    Sr(kTable, kTableBase);
    const uint32_t one_word = Op(2) | Code(5) | Size(3);
    Descriptor(kTableBase + 32, one_word, 0x1000, 0x2000, 0x9000);
    // The link leads back to the table entry. That entry's operation was cleared when its link was
    // followed, so the second visit finds operation 0 and the run ends as done instead of looping.
    Descriptor(0x9000, one_word, 0x1004, 0x2004, kTableBase + 32);
    Sr(kEnable, 0x4);
    Sr(kStart, 0x4);
    EXPECT_EQ(WordsAt(0x2000, 2), (std::vector<uint32_t>{kSource[0], kSource[1]}));
    EXPECT_EQ(Lr(kStatus), 0x4u);
}

TEST_F(DMAControllerTest, OverlongListEndsWithError) {
    StartDma(0, 4, 2);
    constexpr uint32_t kTableBase = 0x8000;
    constexpr uint32_t kChain = 0x10000;
    Sr(kTable, kTableBase);
    // Single bytes keep the work per descriptor small; it is the number of links that matters
    // here, not the data.
    const uint32_t one_byte = Op(2) | Code(0) | Size(0);
    Descriptor(kTableBase + 32, one_byte, 0x1000, 0x2000, kChain);
    // With the table entry in front and the terminator behind, the list has kMaxLinkedDescriptors
    // + 4 descriptors. The list does end properly, so the error can only come from the limit on
    // links.
    const uint32_t n = DMAController::kMaxLinkedDescriptors + 2;
    for (uint32_t i = 0; i < n; ++i) {
        Descriptor(kChain + 16 * i, one_byte, 0x1000, 0x2000, kChain + 16 * (i + 1));
    }
    Descriptor(kChain + 16 * n, one_byte, 0x1000, 0x2000, 0);
    Sr(kEnable, 0x4);
    Sr(kStart, 0x4);
    // An error on channel 2 is bit 18, and the done bit stays clear although many blocks were
    // copied before the limit was reached.
    EXPECT_EQ(Lr(kStatus), 0x4u << 16);
    EXPECT_EQ(Lr(kEnable), 0u);
}

TEST_F(DMAControllerTest, OneBlockPerRequestFollowsTheLinks) {
    StartDma(0, 4, 2);
    constexpr uint32_t kTableBase = 0x8000;
    Words(0x1000, kSource);
    Sr(kTable, kTableBase);
    const uint32_t one_word = Op(3) | Code(5) | Size(3);
    Descriptor(kTableBase + 32, one_word, 0x1000, 0x2000, 0x9000);
    Descriptor(0x9000, one_word, 0x1004, 0x2004, 0x9010);
    Descriptor(0x9010, one_word, 0x1008, 0x2008, 0);
    Sr(kEnable, 0x4);
    // Request r copies exactly word r: after the first, words 1 and 2 still read 0, which shows
    // that the controller keeps its place in the list between requests.
    for (uint32_t r = 0; r < 3; ++r) {
        Sr(kStart, 0x4);
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(Word(0x2000 + 4 * i), i <= r ? kSource[i] : 0u) << "request " << r << " word " << i;
        }
    }
    EXPECT_EQ(core_->units().dma->link_reload_mask(), 0u);
    Sr(kStatus, 0);
    Sr(kStart, 0x4);
    // A further start request is accepted but finds no descriptor to run, so processing channel 2
    // by hand reports idle rather than an error.
    EXPECT_EQ(core_->units().dma->ProcessTransaction(2), DMAController::kIdle) << "the list is used up";
}

TEST_F(DMAControllerTest, ForbiddenDirectionsFailWithoutAborting) {
    StartDma();
    test::LogCapture log(log::kLevelError);
    for (uint32_t aux : {0x682u, 0x684u, 0x685u}) {
        uint32_t value = 0;
        EXPECT_FALSE(core_->AuxRegRead(aux, &value, 0)) << std::hex << aux;
    }
    // The value is kept first so that the refused write can be shown to leave the stored register
    // untouched.
    const uint32_t build = S().auxs[0xCD];
    EXPECT_FALSE(core_->AuxRegWrite(0xCD, 0x1234, 0));
    EXPECT_EQ(S().auxs[0xCD], build);
    EXPECT_NE(log.Text().find("DMA auxiliary register 0x682 cannot be read"), std::string::npos);
    // A program's LR of a write-only register is an illegal instruction.
    uint32_t value = 0;
    EXPECT_FALSE(core_->AuxRegRead(0x685, &value, kAuxAccessProgram));
    EXPECT_EQ(S().auxs[aux::ECR], Ecr(exc::ExceptionCauseEnum::IllegalInstruction));
}

// A target program programs channel 0, starts it and reads the status back.
TEST_F(DMAControllerTest, TargetProgramCopiesAndReadsStatus) {
    Start(FamilyNamed("Wren11"), [](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) {
        isa.dmac_option = true;
        isa.dmac_channels = 2;
        isa.dmac_registers = 2;
        isa.dmac_int_config = 0;
    });
    Words(0x1000, kSource);
    // Register 62 as an operand means that the next word of the program holds a long immediate.
    // That is why each mov, sr and lr below is followed by a plain number: the value to load or
    // the auxiliary register to access.
    auto mov = [](uint32_t reg) { return enc::Rrr(enc::op::kMov, 0, reg, 62); };
    auto sr = [](uint32_t reg) { return enc::Rrr(enc::op::kSr, 0, reg, 62); };
    auto lr = [](uint32_t reg) { return enc::Rrr(enc::op::kLr, 0, reg, 62); };
    Program({mov(0),
             1,
             sr(0),
             kControl, // controller on
             mov(0),
             1,
             sr(0),
             kEnable, // channel 0 enabled
             mov(0),
             kFourWords,
             sr(0),
             kCtrl0, //
             mov(0),
             0x100C,
             sr(0),
             kCtrl0 + 1, //
             mov(0),
             0x200C,
             sr(0),
             kCtrl0 + 2, //
             mov(0),
             1,
             sr(0),
             kStart, // start
             lr(1),
             kStatus,
             lr(2),
             kCtrl0, //
             enc::Zop(enc::zop::kBrk, 1, 0)});
    core_->RunInInterpreter(100);
    EXPECT_EQ(WordsAt(0x2000, 4), kSource);
    EXPECT_EQ(S().R[1], 1u) << "done bit of channel 0";
    // The size and operation fields are cleared and the rest survives: 0xC0000FA1 becomes
    // 0xC00000A0.
    EXPECT_EQ(S().R[2], kFourWords & ~0x001FFF03u);
}

// Auxiliary registers 0x10000 to 0x1001F of an extension, which the controller may move data
// from and to.
class RegisterFile final : public ZORN_kestroext {
public:
    static constexpr unsigned kFirst = 0x10000;
    unsigned version() override { return 2; }
    const char* name() override { return "dma-registers"; }
    // The object is a member of the test fixture, so releasing the extension must not delete it.
    void release() override {}
    int set_property(const char*, const char*) override { return 0; }
    void set_simulator_access(ZORN_kestroext_simulator_access*) override {}
    void prepare_for_new_simulation() override {}
    EiaInstructionDescriptor** get_eia_instructions() override { return nullptr; }
    unsigned execute(EiaInstructionDescriptor*, EiaOperands32) override { return 0; }
    const unsigned char* get_conditions() override { return nullptr; }
    int eval_condition(unsigned char) override { return 0; }
    const unsigned char* get_core_registers() override { return nullptr; }
    int read_core_reg(unsigned, unsigned*, unsigned char) override { return 0; }
    int write_core_reg(unsigned, unsigned, unsigned char) override { return 0; }
    // Pairs of first and last register, closed by a 0: this one claims 0x10000 to 0x1001F.
    const unsigned* get_aux_ranges() override { return ranges_; }
    // The index is not checked, so the caller may only pass registers from the declared range.
    // Returning 1 reports success.
    int read_aux_reg(unsigned reg, unsigned* value, unsigned char) override {
        *value = regs[reg - kFirst];
        return 1;
    }
    int write_aux_reg(unsigned reg, unsigned value, unsigned char) override {
        regs[reg - kFirst] = value;
        return 1;
    }
    const unsigned* get_interrupt_acks() override { return nullptr; }
    void acknowledge_interrupt(unsigned) override {}
    const unsigned* get_protection_group() override { return nullptr; }
    unsigned get_flags() override { return 0; }
    unsigned get_latency() override { return 1; }
    EiaNamedCondition** get_named_conditions() override { return nullptr; }
    unsigned execute64(EiaInstructionDescriptor*, EiaOperands64) override { return 0; }
    unsigned get_mode() override { return 0; }

    // Public so that tests can seed and inspect the registers directly, without going through the
    // controller under test.
    unsigned regs[32] = {};

private:
    const unsigned ranges_[3] = {kFirst, kFirst + 31, 0};
};

constexpr uint32_t kDccm = 0x80000000;
// The source counterpart of kToRegisters; with both bits set a transfer runs from registers to
// registers.
constexpr uint32_t kFromRegisters = 1u << 4;

// A core with a data closely coupled memory at kDccm and the extension's registers.
class DmaCcmTransferTest : public DMAControllerTest {
protected:
    void SetUp() override {
        // Set before Start, so that the memory is part of the configuration from which the core is
        // built.
        arch_tweak_ = [](arch::Configuration& config, arch::CoreArch& core) {
            // Two different names meet here: arch::SpadArch::kDccm is the kind of memory, plain
            // kDccm its base address 0x80000000. The size of 64 KiB ends it at 0x8000FFFF.
            auto* spad =
                new arch::SpadArch(arch::SpadArch::KindToString(arch::SpadArch::kDccm), kDccm, 64 * 1024);
            ASSERT_TRUE(config.RegisterInstance(spad));
            core.ccms[arch::SpadArch::kDccm] = spad;
        };
        Start(FamilyNamed("Wren11"), [&](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) {
            isa.dmac_option = true;
            isa.dmac_channels = 2;
            isa.dmac_registers = 2;
            // The extension is held by pointer. As a fixture member it lives until after TearDown,
            // and so outlasts the core.
            isa.extensions.loaded.insert(&registers_);
        });
        ASSERT_NE(core_->units().dma, nullptr);
        core_->units().extensions->LoadExtensions();
        ASSERT_TRUE(core_->Reset());
        // This fixture doesn't go through StartDma, but it inherits the TearDown that writes this
        // pointer back into the core, so it has to be recorded here too.
        saved_interrupts_ = core_->units().interrupts;
        Sr(kControl, 1);
        Sr(kEnable, 1);
    }
    // Runs channel 0 once; its status word.
    uint32_t Transfer(uint32_t ctrl, uint32_t sar, uint32_t dar) {
        Channel(0, ctrl, sar, dar);
        Sr(kStart, 1);
        const uint32_t status = Lr(kStatus);
        // Undoes what the transfer left behind, so that several transfers can share one core: the
        // status write clears an error bit, and the enable write clears a done bit and turns a
        // channel back on that an error had disabled.
        Sr(kStatus, 0xFFFFFFFF);
        Sr(kEnable, 1);
        return status;
    }
    std::vector<uint8_t> Pattern(uint32_t n, uint8_t first) {
        std::vector<uint8_t> bytes(n);
        for (uint32_t i = 0; i < n; ++i) {
            // Neighbouring bytes differ by 0x11, so a byte in the wrong lane is noticed. For the
            // lengths used here no byte equals the 0xEE filler: twelve bytes from 0x10 end at
            // 0xCB.
            bytes[i] = static_cast<uint8_t>(first + 0x11 * i);
        }
        return bytes;
    }

    RegisterFile registers_;
};

// Byte and half-word elements into the closely coupled memory are gathered into words; the
// bytes around the block keep their values, whatever the block's offset in its first word.
TEST_F(DmaCcmTransferTest, PackingIntoTheCcmKeepsTheBytesAroundTheBlock) {
    struct Case {
        const char* name;
        uint32_t code;
        uint32_t offset;
        uint32_t bytes;
    };
    const Case cases[] = {
        {"bytes from offset 1 into a partial last word", 0, 1, 6},
        {"bytes from offset 3 over three words", 0, 3, 8},
        {"half-words from offset 2", 3, 2, 8},
        {"half-words ending on a word boundary", 3, 0, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows reach at most byte 11 of these 16, so there is always filler behind the block,
        // and in front of it when the offset is not 0.
        Fill(kDccm, std::vector<uint8_t>(16, 0xEE));
        const std::vector<uint8_t> source = Pattern(c.bytes, 0x10);
        Fill(0x1000, source);
        const uint32_t ctrl = Op(1) | Code(c.code) | Size(c.bytes - 1) | kSrcInc | kDstInc;
        // End addresses name the last element.
        const uint32_t last = c.bytes - (c.code == 0 ? 1 : 2);
        EXPECT_EQ(Transfer(ctrl, 0x1000 + last, kDccm + c.offset + last), 1u);
        std::vector<uint8_t> expected(16, 0xEE);
        std::copy(source.begin(), source.end(), expected.begin() + c.offset);
        EXPECT_EQ(Bytes(kDccm, 16), expected);
    }
}

// Elements out of the closely coupled memory are taken from whole words: into registers, and
// into memory outside it.
TEST_F(DmaCcmTransferTest, UnpackingFromTheCcmIntoRegistersAndPlainMemory) {
    const std::vector<uint8_t> source = Pattern(12, 0x21);
    Fill(kDccm, source);
    // Bytes from offset 1 into four registers: each byte lands in all four lanes.
    EXPECT_EQ(Transfer(Op(1) | kToRegisters | Code(0) | Size(3) | kSrcInc | kDstInc, kDccm + 4,
                       RegisterFile::kFirst + 3),
              1u);
    for (uint32_t i = 0; i < 4; ++i) {
        // The multiplication repeats the byte in each lane: source[1] is 0x32, so register 0 must
        // hold 0x32323232.
        EXPECT_EQ(registers_.regs[i], source[1 + i] * 0x01010101u) << i;
    }
    // Half-words from offset 2 into memory outside the closely coupled memory.
    Fill(0x2000, std::vector<uint8_t>(12, 0));
    // Eight bytes are four half-words. The end addresses kDccm + 8 and 0x2006 put the first
    // elements at kDccm + 2 and 0x2000, so the two sides have different alignment within a word.
    EXPECT_EQ(Transfer(Op(1) | Code(3) | Size(7) | kSrcInc | kDstInc, kDccm + 8, 0x2006), 1u);
    EXPECT_EQ(Bytes(0x2000, 8), std::vector<uint8_t>(source.begin() + 2, source.begin() + 10));
    EXPECT_EQ(Bytes(0x2008, 4), std::vector<uint8_t>(4, 0));
}

// Registers to registers step one register per element; a register below 0x10000 ends the
// block with an error.
TEST_F(DmaCcmTransferTest, RegisterToRegisterTransfers) {
    for (uint32_t i = 0; i < 4; ++i) {
        registers_.regs[i] = 0xA0000000u + i;
    }
    // Register addresses count registers, not bytes, so the last of four is the first + 3, where
    // memory would need + 12. The destination is registers 0x10 to 0x13.
    EXPECT_EQ(Transfer(Op(1) | kToRegisters | kFromRegisters | Code(5) | Size(15) | kSrcInc | kDstInc,
                       RegisterFile::kFirst + 3, RegisterFile::kFirst + 0x13),
              1u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(registers_.regs[0x10 + i], 0xA0000000u + i) << i;
    }
    // A fixed source fills the destination with one register.
    EXPECT_EQ(Transfer(Op(1) | kToRegisters | kFromRegisters | Code(5) | Size(7) | kDstInc,
                       RegisterFile::kFirst + 2, RegisterFile::kFirst + 0x19),
              1u);
    // Without kSrcInc the source address names the one register that is read each time, here
    // number 2. The destination still ends at its address, so two words fill 0x18 and 0x19.
    EXPECT_EQ(registers_.regs[0x18], 0xA0000002u);
    EXPECT_EQ(registers_.regs[0x19], 0xA0000002u);
    // The low registers belong to the core: the transfer fails.
    EXPECT_EQ(Transfer(Op(1) | kToRegisters | kFromRegisters | Code(5) | Size(3) | kSrcInc | kDstInc,
                       RegisterFile::kFirst, 0x20),
              0x10000u);
}

} // namespace
} // namespace kestro::sys::cpu::dma
