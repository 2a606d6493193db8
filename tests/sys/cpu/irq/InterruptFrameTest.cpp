// Interrupt entry and return with the frame in target memory (Wren11, Heron10) and the fast
// interrupts of priority 0 with the second register bank, through the core's real data path.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arch/Components.h"
#include "arch/Configuration.h"
#include "cosim/Delta.h"
#include "cosim/UpdateRecord.h"
#include "log/Logger.h"
#include "support/LogCapture.h"
#include "support/TestCore.h"
#include "sys/cpu/RegisterBanks.h"
#include "sys/cpu/State.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/irq/InterruptInterface.h"
#include "sys/cpu/regs/Status32.h"

namespace kestro::sys::cpu::interrupt_frame_test {
namespace {

using exc::ExceptionCauseEnum;
using exc::ExceptionVectorEnum;
using test::Family;
using test::FamilyNamed;
using test::LogCapture;
using test::TestCore;

constexpr uint32_t kVectors = 0x1000; // the test cores' INT_VECTOR_BASE
constexpr uint32_t kSp = 0x8000;
constexpr uint32_t kPc = TestCore::kCode;
constexpr uint32_t kDccm = 0x80000000; // 64 KiB; on Heron the rest of its region is unpopulated
constexpr uint32_t kUnpopulated = kDccm + 0x10000;
constexpr uint32_t kIrqCtrl = 0x0E, kIrqAct = 0x43, kIcause = 0x40A, kSelect = 0x40B, kPriority = 0x206;
constexpr uint32_t kPending = 0x416, kFastStatus = 0x0B;

uint32_t Handler(uint32_t line) {
    return 0x6000 + 0x10 * line;
}
// The value the tests load into core register r before an interrupt.
uint32_t Value(uint32_t r) {
    return 0x1000 * (r + 1) + r;
}

class InterruptFrameTest : public ::testing::Test, public TestCore {
protected:
    // A started core with interrupts; `tweak` adds options. Every register holds Value(r),
    // r28 the stack pointer kSp, and the lines' handlers are in the vector table.
    void StartCore(const Family& family, const Tweak& tweak = nullptr, bool dccm = false) {
        arch_tweak_ = [dccm, this](arch::Configuration& config, arch::CoreArch& core) {
            if (dccm) {
                auto* spad =
                    new arch::SpadArch(arch::SpadArch::KindToString(arch::SpadArch::kDccm), kDccm, 64 * 1024);
                ASSERT_TRUE(config.RegisterInstance(spad));
                core.ccms[arch::SpadArch::kDccm] = spad;
            }
        };
        Start(family, [&](arch::conf::SimOptions& sim, arch::conf::IsaOptions& isa) {
            isa.has_interrupts = true;
            if (tweak) {
                tweak(sim, isa);
            }
        });
        unit_ = core_->units().interrupts;
        State& s = S();
        for (uint32_t r = 0; r < 32; ++r) {
            s.R[r] = Value(r);
        }
        s.R[60] = 0x60;
        s.auxs[aux::LP_START] = 0x4100;
        s.auxs[aux::LP_END] = 0x4200;
        s.auxs[aux::JLI_BASE] = 0x29000;
        s.auxs[aux::AUX_291] = 0x29100;
        s.auxs[aux::AUX_292] = 0x29200;
        s.R[28] = kSp;
        s.IE = 1;
        s.E = 15;
        for (uint32_t line = 16; line < 32; ++line) {
            Fill(kVectors + 4 * line, WordBytes(Handler(line)));
        }
    }
    std::vector<uint8_t> WordBytes(uint32_t value) {
        std::vector<uint8_t> b(4);
        for (int i = 0; i < 4; ++i) {
            b[i] = static_cast<uint8_t>(value >> (BigEndian() ? 24 - 8 * i : 8 * i));
        }
        return b;
    }
    void SetLine(uint32_t line, uint32_t priority) {
        unit_->aux_reg_write(kSelect, line);
        unit_->aux_reg_write(kPriority, priority);
    }
    // Asserts `line` and serves the boundary.
    void Take(uint32_t line) {
        unit_->AssertInterrupt(line);
        core_->HandlePendingActions();
    }
    bool Pending(uint32_t line) {
        unit_->aux_reg_write(kSelect, line);
        uint32_t pending = 0;
        unit_->aux_reg_read(kPending, &pending);
        return pending != 0;
    }
    log::Logger* Log() { return core_->logger() != nullptr ? core_->logger() : log::Logger::GetInstance(); }

    irq::InterruptInterface* unit_ = nullptr;
};

// What each AUX_IRQ_CTRL value puts in the frame, from the new stack pointer upwards, and that
// the return puts every saved register back.
TEST_F(InterruptFrameTest, FrameHoldsWhatAuxIrqCtrlNamesAndTheReturnRestoresIt) {
    constexpr uint32_t kPcWord = 0xFFFFFFF0, kStatusWord = 0xFFFFFFF1; // placeholders
    constexpr uint32_t kLpCount = 60, kAux = 0x10000;
    struct Row {
        const char* name;
        const char* family;
        uint32_t ctrl;
        Tweak tweak;
        bool big_endian;
        // Core register numbers, or kAux + an auxiliary register, or a placeholder.
        std::vector<uint32_t> frame;
    };
    std::vector<uint32_t> all;
    for (uint32_t r = 0; r < 32; ++r) {
        all.push_back(r);
    }
    all.push_back(kPcWord);
    all.push_back(kStatusWord);
    const auto none = Tweak();
    const Row rows[] = {
        {"nothing but PC and STATUS32", "Heron10", 0, none, false, {kPcWord, kStatusWord}},
        {"two pairs, r31 and the loop registers",
         "Wren11",
         0x0602,
         none,
         false,
         {0, 1, 2, 3, 31, kAux + aux::LP_END, kAux + aux::LP_START, kLpCount, kPcWord, kStatusWord}},
        {"sixteen pairs save r31 once", "Heron10", 0x0210, none, false, all},
        {"sixteen pairs on Wren11", "Wren11", 0x0210, none, false, all},
        {"eight pairs of the reduced file end in r31",
         "Heron10",
         0x0208,
         [](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) { isa.rgf_reduced = true; },
         false,
         {0, 1, 2, 3, 10, 11, 12, 13, 14, 15, 26, 27, 28, 29, 30, 31, kPcWord, kStatusWord}},
        {"pairs as 64-bit items",
         "Heron10",
         0x0002,
         [](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) { isa.ll64_option = true; },
         false,
         {0, 1, 2, 3, kPcWord, kStatusWord}},
        {"pairs as 64-bit items, big-endian",
         "Heron10",
         0x0202,
         [](arch::conf::SimOptions& sim, arch::conf::IsaOptions& isa) {
             isa.ll64_option = true;
             sim.big_endian = true;
         },
         true,
         {0, 1, 2, 3, 31, kPcWord, kStatusWord}},
        {"code density 2", "Heron10", 0x2000,
         [](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) { isa.code_density_option = 2; }, false,
         std::vector<uint32_t>{kAux + aux::AUX_292, kAux + aux::AUX_291, kAux + aux::JLI_BASE, kPcWord,
                               kStatusWord}},
        {"code density 1", "Wren11", 0x2000,
         [](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) { isa.code_density_option = 1; }, false,
         std::vector<uint32_t>{kAux + aux::JLI_BASE, kPcWord, kStatusWord}},
        {"no code density", "Wren11", 0x2000,
         [](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) { isa.code_density_option = 0; }, false,
         std::vector<uint32_t>{kPcWord, kStatusWord}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.family) + ": " + r.name);
        StartCore(FamilyNamed(r.family), r.tweak);
        ASSERT_EQ(BigEndian(), r.big_endian);
        State& s = S();
        s.auxs[kIrqCtrl] = r.ctrl;
        SetLine(20, 3);
        const uint32_t status = core_->status32().GetValue();
        LogCapture log(log::kLevelDebug2, Log());
        Take(20);
        const std::string text = log.Take();
        ASSERT_EQ(s.pc, Handler(20));
        const uint32_t size = 4 * static_cast<uint32_t>(r.frame.size());
        EXPECT_EQ(s.R[28], kSp - size);
        for (size_t i = 0; i < r.frame.size(); ++i) {
            const uint32_t what = r.frame[i];
            const uint32_t expected = what == kPcWord       ? kPc
                                      : what == kStatusWord ? status
                                      : what == 29          ? kPc // ILINK holds the PC before the pushes
                                      : what == 28          ? kSp
                                      : what >= kAux        ? s.auxs[what - kAux]
                                      : what == kLpCount    ? 0x60u
                                                            : Value(what);
            EXPECT_EQ(Word(kSp - size + 4 * static_cast<uint32_t>(i)), expected) << "frame word " << i;
        }
        const bool pairs = text.find("STD") != std::string::npos;
        EXPECT_EQ(pairs, std::string(r.name).find("64-bit") != std::string::npos) << text;

        // Clobber what was saved, then return.
        for (uint32_t what : r.frame) {
            if (what < 32 && what != 28) {
                s.R[what] = 0xDEAD0000 + what;
            }
        }
        s.R[60] = 0;
        s.auxs[aux::LP_START] = 0;
        s.auxs[aux::LP_END] = 0;
        s.auxs[aux::JLI_BASE] = 0;
        unit_->RescindInterrupt(20);
        EXPECT_EQ(core_->ExitException(), 2);
        EXPECT_EQ(s.next_pc, kPc);
        EXPECT_EQ(s.R[28], kSp);
        EXPECT_EQ(s.auxs[kIrqAct], 0u);
        EXPECT_EQ(core_->status32().GetValue(), status);
        for (uint32_t what : r.frame) {
            if (what < 28 || what == 30 || what == 31) {
                EXPECT_EQ(s.R[what], Value(what)) << "r" << what;
            } else if (what == kLpCount) {
                EXPECT_EQ(s.R[60], 0x60u);
                EXPECT_EQ(s.lpc_next, 0x60u);
            } else if (what >= kAux && what < kPcWord) {
                EXPECT_NE(s.auxs[what - kAux], 0u) << std::hex << what - kAux;
            }
        }
    }
}

// A co-simulated core records its frame word by word, a pair as two words, with the stack
// pointer, ILINK and the interrupt auxiliary registers the entry and the return write.
TEST_F(InterruptFrameTest, CoSimulationRecordsTheFrameAndTheContextRegisters) {
    StartCore(FamilyNamed("Heron10"), [](arch::conf::SimOptions& sim, arch::conf::IsaOptions& isa) {
        sim.cosim = true;
        isa.ll64_option = true;
    });
    ASSERT_NE(core_->delta(), nullptr);
    State& s = S();
    s.auxs[kIrqCtrl] = 0x0002; // two pairs: r0 to r3, then PC and STATUS32
    SetLine(20, 3);
    const uint32_t status = core_->status32().GetValue();
    const std::map<uint32_t, uint32_t> frame = {{kSp - 24, Value(0)}, {kSp - 20, Value(1)},
                                                {kSp - 16, Value(2)}, {kSp - 12, Value(3)},
                                                {kSp - 8, kPc},       {kSp - 4, status}};
    struct Seen {
        std::map<uint32_t, uint32_t> words, regs, auxs;
    };
    const auto seen = [this](uint32_t kind) {
        Zv2UpdateInfo record;
        core_->delta()->Clone(&record);
        Seen out;
        for (uint32_t i = 1; i <= record.header.uop_count; ++i) {
            const Zv2UopEntry& e = record.uops[i];
            if (e.mem_kind == kind && e.mem_size == 4) {
                out.words[e.mem_address] = e.mem_data[0];
            } else if (e.mem_kind == cosim::delta::kUopAuxWrite) {
                out.auxs[e.mem_address] = e.mem_data[0];
            } else if (e.reg[0].words == 1) {
                out.regs[e.reg[0].reg] = e.reg[0].data[0];
            }
        }
        return out;
    };

    core_->delta()->Clear();
    Take(20);
    ASSERT_EQ(s.pc, Handler(20));
    const Seen entry = seen(cosim::delta::kUopStore);
    EXPECT_EQ(entry.words, frame);
    EXPECT_EQ(entry.regs, (std::map<uint32_t, uint32_t>{{28, kSp - 24}, {29, kPc}}));
    EXPECT_EQ(entry.auxs, (std::map<uint32_t, uint32_t>{{kIrqAct, s.auxs[kIrqAct]}, {kIcause, 20}}));

    core_->delta()->Clear();
    unit_->RescindInterrupt(20);
    ASSERT_EQ(core_->ExitException(), 2);
    const Seen exit = seen(cosim::delta::kUopLoad);
    EXPECT_EQ(exit.words, frame);
    EXPECT_EQ(exit.regs, (std::map<uint32_t, uint32_t>{{28, kSp}, {29, kPc}}));
    EXPECT_EQ(exit.auxs, (std::map<uint32_t, uint32_t>{{kIrqAct, 0}}));
}

// A frame that runs into unpopulated memory: the fault is entered at once as an exception in
// the prologue, the line stays pending and the unit's state is as before. The push order shows
// in what was written before the fault.
TEST_F(InterruptFrameTest, FaultWhilePushingEntersTheExceptionAndLeavesTheLinePending) {
    for (bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "reverse push order" : "normal push order");
        StartCore(
            FamilyNamed("Heron10"),
            [reverse](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) {
                isa.enable_reverse_push_order = reverse;
            },
            true);
        State& s = S();
        // Ten words: STATUS32 and the PC fall in the unpopulated part, the rest in the DCCM.
        s.R[28] = kUnpopulated + 8;
        s.auxs[kIrqCtrl] = 0x0602;
        SetLine(20, 2);
        const size_t depth = core_->nesting_stack().size();
        Take(20);
        EXPECT_EQ(s.AE, 1) << "the exception is entered";
        EXPECT_EQ(s.auxs[aux::ECR],
                  Ecr(ExceptionVectorEnum::MemoryError, ExceptionCauseEnum::DataFromUnpopulatedRegion) |
                      0x80000000u)
            << "raised in the prologue";
        EXPECT_EQ(s.auxs[aux::EFA], reverse ? kUnpopulated : kUnpopulated + 4);
        EXPECT_EQ(s.R[28], kUnpopulated + 8);
        EXPECT_EQ(s.auxs[kIrqAct], 0u);
        EXPECT_EQ(core_->nesting_stack().size(), depth + 1) << "only the exception's entry";
        EXPECT_TRUE(Pending(20));
        // Reverse order writes the words below the faulting one first.
        EXPECT_EQ(Word(kUnpopulated - 32), reverse ? Value(0) : 0u);
        EXPECT_EQ(Word(kUnpopulated - 4), reverse ? 0x60u : 0u);
    }
}

// A frame that cannot be read back: the return gives 1, the priority is active again and the
// exception runs on top of the interrupt.
TEST_F(InterruptFrameTest, FaultWhilePoppingKeepsThePriorityActive) {
    StartCore(FamilyNamed("Heron10"), nullptr, true);
    State& s = S();
    SetLine(20, 2);
    Take(20);
    ASSERT_EQ(s.auxs[kIrqAct], 0x4u);
    unit_->RescindInterrupt(20);
    s.R[28] = kUnpopulated;
    EXPECT_EQ(core_->ExitException(), 1);
    EXPECT_EQ(s.auxs[kIrqAct], 0x4u);
    EXPECT_EQ(s.AE, 1);
    EXPECT_EQ(s.auxs[aux::EFA], kUnpopulated);
    EXPECT_EQ(s.R[28], kUnpopulated);
}

// The frame's address must be a multiple of 4.
TEST_F(InterruptFrameTest, MisalignedStackPointerIsAMisalignedAccess) {
    StartCore(FamilyNamed("Wren11"));
    State& s = S();
    s.R[28] = kSp + 2;
    SetLine(20, 2);
    Take(20);
    EXPECT_EQ(s.AE, 1);
    EXPECT_EQ(s.auxs[aux::ECR] & 0x00FFFFFFu,
              Ecr(ExceptionVectorEnum::MisalignedAccess, ExceptionCauseEnum::Zero));
    EXPECT_EQ(s.auxs[aux::EFA], kSp - 2);
    EXPECT_TRUE(Pending(20));
}

// A return that finds a line of higher priority than every other active one enters it on the
// frame of the one that ends; the last return of the chain pops that frame.
TEST_F(InterruptFrameTest, ReturnChainsIntoAPendingHigherPriority) {
    StartCore(FamilyNamed("Wren11"));
    State& s = S();
    SetLine(21, 1);
    SetLine(20, 0);
    Take(21);
    ASSERT_EQ(s.auxs[kIrqAct], 0x2u);
    unit_->RescindInterrupt(21);
    const uint32_t frame_sp = s.R[28];
    s.pc = Handler(21) + 8;
    unit_->AssertInterrupt(20);
    EXPECT_EQ(core_->ExitException(), 4);
    EXPECT_EQ(s.pc, Handler(20));
    EXPECT_EQ(s.R[28], frame_sp);
    EXPECT_EQ(s.auxs[kIrqAct], 0x1u);
    uint32_t icause = 0;
    unit_->aux_reg_read(kIcause, &icause);
    EXPECT_EQ(icause, 20u);
    EXPECT_EQ(core_->nesting_stack().back(), 3u);
    unit_->RescindInterrupt(20);
    EXPECT_EQ(core_->ExitException(), 2);
    EXPECT_EQ(s.next_pc, kPc);
    EXPECT_EQ(s.R[28], kSp);
    EXPECT_EQ(s.auxs[kIrqAct], 0u);
}

// From user mode the frame goes on the kernel stack, or with AUX_IRQ_CTRL.U on the user stack;
// either way the return leaves the user stack pointer as it was.
TEST_F(InterruptFrameTest, UserModeFrameGoesOnTheStackThatAuxIrqCtrlUNames) {
    constexpr uint32_t kUserSp = 0x7000;
    for (bool on_user_stack : {false, true}) {
        SCOPED_TRACE(on_user_stack ? "AUX_IRQ_CTRL.U = 1" : "AUX_IRQ_CTRL.U = 0");
        StartCore(FamilyNamed("Heron10"));
        State& s = S();
        core_->SetOperatingMode(0, kUserMode);
        s.irq_arch_U = 1;
        s.R[28] = kUserSp;
        s.auxs[aux::AUX_USER_SP] = kSp;
        s.auxs[kIrqCtrl] = on_user_stack ? 0x0800u : 0u;
        const uint32_t status = core_->status32().GetValue();
        SetLine(20, 2);
        Take(20);
        ASSERT_EQ(s.pc, Handler(20));
        EXPECT_EQ(s.U, 0);
        EXPECT_EQ(s.auxs[kIrqAct], 0x80000004u);
        const uint32_t frame = on_user_stack ? kUserSp - 8 : kSp - 8;
        EXPECT_EQ(Word(frame + 4), status);
        EXPECT_EQ(s.R[28], on_user_stack ? kSp : frame) << "the handler runs on the kernel stack";
        EXPECT_EQ(s.auxs[aux::AUX_USER_SP], on_user_stack ? frame : kUserSp);
        unit_->RescindInterrupt(20);
        EXPECT_EQ(core_->ExitException(), 2);
        EXPECT_EQ(s.U, 1);
        EXPECT_EQ(s.R[28], kUserSp);
        EXPECT_EQ(s.auxs[aux::AUX_USER_SP], kSp);
        EXPECT_EQ(s.auxs[kIrqAct], 0u);
    }
}

// A priority-0 line with fast interrupts: no frame, the handler in bank 1 with the kernel stack
// pointer, a chained second handler on the same saved state, and the return to the user code's
// own registers.
TEST_F(InterruptFrameTest, FastInterruptRunsInTheSecondBankWithoutAFrame) {
    constexpr uint32_t kUserSp = 0x7000, kEret = 0x1234;
    for (const char* family : {"Heron10", "Wren11"}) {
        SCOPED_TRACE(family);
        StartCore(FamilyNamed(family), [](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) {
            isa.fast_irq = true;
            isa.rgf_num_banks = 1;
            isa.rgf_banked_regs = 32;
        });
        State& s = S();
        core_->SetOperatingMode(0, kUserMode);
        s.irq_arch_U = 1;
        s.R[28] = kUserSp;
        s.auxs[aux::AUX_USER_SP] = kSp;
        s.auxs[aux::ERET] = kEret;
        Fill(kUserSp - 8, std::vector<uint8_t>(16, 0xA5));
        Fill(kSp - 8, std::vector<uint8_t>(16, 0xA5));
        SetLine(22, 0);
        SetLine(23, 0);
        SetLine(24, 1);
        const uint32_t status = core_->status32().GetValue();
        Take(22);
        ASSERT_EQ(s.pc, Handler(22));
        EXPECT_EQ(s.RB, 1);
        EXPECT_EQ(core_->register_banks().current_bank(), 1u);
        EXPECT_EQ(s.R[29], kPc);
        EXPECT_EQ(s.auxs[kFastStatus], status);
        EXPECT_EQ(s.auxs[kIrqAct], 0x80000001u);
        EXPECT_EQ(s.R[28], kSp) << "bank 1 receives the kernel stack pointer";
        EXPECT_EQ(s.R[5], 0u) << "bank 1 after reset";
        EXPECT_EQ(s.U, 0);
        EXPECT_EQ(s.auxs[aux::ERET], std::string(family) == "Wren11" ? kPc : kEret);
        EXPECT_EQ(core_->nesting_stack().back(), 3u);
        for (uint32_t r = 0; r < 32; ++r) {
            if (r != 28 && r != 29) {
                s.R[r] = 0xBB00 + r;
            }
        }

        // A second priority-0 line chains; a priority-1 line waits for the return.
        unit_->RescindInterrupt(22);
        unit_->AssertInterrupt(23);
        unit_->AssertInterrupt(24);
        EXPECT_EQ(core_->ExitException(), 4);
        EXPECT_EQ(s.pc, Handler(23));
        EXPECT_EQ(s.R[29], kPc);
        EXPECT_EQ(s.auxs[kFastStatus], status);
        EXPECT_EQ(core_->register_banks().current_bank(), 1u);
        unit_->RescindInterrupt(23);
        EXPECT_EQ(core_->ExitException(), 2);
        EXPECT_EQ(s.next_pc, kPc);
        EXPECT_EQ(core_->register_banks().current_bank(), 0u);
        EXPECT_EQ(s.RB, 0);
        EXPECT_EQ(s.U, 1);
        for (uint32_t r = 0; r < 32; ++r) {
            if (r != 28 && r != 29) {
                EXPECT_EQ(s.R[r], Value(r)) << "r" << r;
            }
        }
        EXPECT_EQ(s.R[28], kUserSp);
        EXPECT_EQ(s.auxs[aux::AUX_USER_SP], kSp);
        EXPECT_EQ(s.auxs[kIrqAct], 0u);
        EXPECT_EQ(core_->status32().GetValue(), status);
        EXPECT_EQ(Word(kUserSp - 4), 0xA5A5A5A5u) << "nothing was pushed";
        EXPECT_EQ(Word(kSp - 4), 0xA5A5A5A5u);
        EXPECT_NE(LoadPendingActions(&s) & kPendingInterrupt, 0u) << "line 24 is taken next";
        EXPECT_EQ(core_->register_banks().read_reg(1, 5), 0xBB05u) << "bank 1 keeps its registers";
    }
}

} // namespace
} // namespace kestro::sys::cpu::interrupt_frame_test
