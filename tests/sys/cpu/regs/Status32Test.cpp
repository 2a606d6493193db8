/*
 * Checks two register views that keep their flag bits in separate bytes of the core State.
 * SetValue on a Status32 spreads a 32-bit value over those bytes and GetValue packs them again,
 * with a layout chosen by the core's family, version and options. The tests are mostly tables: a
 * row describes a core, Fixture builds the state and view for it, and the test writes, reads back
 * or inspects the bytes. Further tests cover the interrupt check posted when an enable bit rises,
 * access through the auxiliary register interface, and VecCtrl, which also forwards writes to a
 * vector unit if there is one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "arch/conf/IsaOptions.h"
#include "sys/cpu/State.h"
#include "sys/cpu/regs/Status32.h"
#include "sys/cpu/regs/VecCtrl.h"

namespace status32_test {
namespace {

using kestro::arch::conf::IsaOptions;
using kestro::sys::cpu::kPendingInterrupt;
using kestro::sys::cpu::LoadPendingActions;
using kestro::sys::cpu::State;
using kestro::sys::cpu::StorePendingActions;
using kestro::sys::cpu::aux::AuxRegisterInterface;
using kestro::sys::cpu::aux::CoreBinding;
using kestro::sys::cpu::aux::Register;
using kestro::sys::cpu::aux::Status32;
using kestro::sys::cpu::aux::VecCtrl;

// A core configuration as the rows below name it.
struct Core {
    // The one field without a default, so a row can be as short as {F}. Rows fill the fields by
    // position: {W, 2, false, true} means version 2, no interrupts, unaligned access. Reordering
    // the fields would silently change the rows.
    uint32_t family;
    uint32_t version = 1;
    bool has_interrupts = false;
    bool unaligned = false;
    uint8_t banks = 1;
};

constexpr uint32_t F = IsaOptions::kFamilyFinch;
constexpr uint32_t P = IsaOptions::kFamilyPlover;
constexpr uint32_t W = IsaOptions::kFamilyWren;
constexpr uint32_t H = IsaOptions::kFamilyHeron;

// A zero-filled state and the view of one core.
struct Fixture {
    explicit Fixture(const Core& core) {
        options.family = core.family;
        options.version = core.version;
        options.has_interrupts = core.has_interrupts;
        options.unaligned_option = core.unaligned;
        // The option holds the bank count minus one, so a single bank is stored as 0.
        options.rgf_num_banks = static_cast<uint8_t>(core.banks - 1);
        options.rgf_bank_field_lsb = 16;
        // The bank field starts at bit 16 and grows with the number of banks: two banks need bit
        // 16, four need bits 16 to 17, eight need 16 to 18. A single bank also gets 16 here, yet
        // the layouts below show no bank bit for it.
        options.rgf_bank_field_msb = core.banks <= 2 ? 16 : core.banks <= 4 ? 17 : 18;
        // The options are complete before the view is requested, since they decide which layout
        // GetInstance picks.
        view.reset(Status32::GetInstance(CoreBinding{state.get(), options}));
    }
    // Reports whether the interrupt check was posted and then clears the whole pending word, so
    // the next call sees just what was posted in between.
    bool TakePending() {
        const bool posted = (LoadPendingActions(state.get()) & kPendingInterrupt) != 0;
        StorePendingActions(state.get(), 0);
        return posted;
    }

    IsaOptions options;
    std::unique_ptr<State> state = std::make_unique<State>();
    // Declared last and therefore destroyed first, before the state and options it was bound to.
    std::unique_ptr<Status32> view;
};

// Writing all ones shows exactly the bits a layout holds; writing zero clears them again.
struct LayoutRow {
    const char* name;
    Core core;
    Status32::Kind kind;
    uint32_t bits;
};

// Rows differ by one feature where possible, so the masks can be compared. Interrupts on a version
// 2 Wren add bits 1 to 4 and bit 31, turning 0x0000FFE1 into 0x8000FFFF; unaligned access adds bit
// 19, version 4 adds bit 20. Version 1 of the same family ignores the interrupt option.
const LayoutRow kLayouts[] = {
    {"finch", {F}, Status32::kFinch, 0x00000F07},
    {"plover", {P}, Status32::kPlover, 0x00005FFF},
    {"wren_v1", {W}, Status32::kWren, 0x00003FFF},
    {"wren_v1_interrupts_ignored", {W, 1, true}, Status32::kWren, 0x00003FFF},
    {"wren_v2", {W, 2}, Status32::kWren, 0x0000FFE1},
    {"wren_v2_interrupts", {W, 2, true}, Status32::kWren, 0x8000FFFF},
    {"wren_v2_unaligned", {W, 2, false, true}, Status32::kWren, 0x0008FFE1},
    {"wren_v4_user_sleep", {W, 4}, Status32::kWren, 0x0010FFE1},
    {"wren_v2_two_banks", {W, 2, false, false, 2}, Status32::kWren, 0x0001FFE1},
    {"wren_v2_four_banks", {W, 2, false, false, 4}, Status32::kWren, 0x0003FFE1},
    {"heron_v1", {H}, Status32::kHeron, 0x0008FFE1},
    {"heron_v2", {H, 2}, Status32::kHeron, 0x0018FFE1},
    {"heron_v2_interrupts_eight_banks", {H, 2, true, false, 8}, Status32::kHeron, 0x801FFFFF},
};

TEST(Status32Test, EachLayoutHoldsExactlyItsBits) {
    for (const LayoutRow& row : kLayouts) {
        SCOPED_TRACE(row.name);
        Fixture fixture(row.core);
        EXPECT_EQ(fixture.view->GetKind(), row.kind);
        fixture.view->SetValue(0xFFFFFFFF);
        EXPECT_EQ(fixture.view->GetValue(), row.bits);
        fixture.view->SetValue(0);
        EXPECT_EQ(fixture.view->GetValue(), 0u);
    }
}

TEST(Status32Test, ValuesRoundTripThroughTheFlagBytes) {
    // The first four patterns form two complementary pairs, so each bit is tried both set and
    // clear. On the Finch layout 0x5A5A5A5A reads back as 0x5A5A5A5A & 0x00000F07 = 0x00000A02.
    static constexpr uint32_t kPatterns[] = {0xA5A5A5A5, 0x5A5A5A5A, 0x80012345, 0x7FFEDCBA, 0x00000F00};
    for (const LayoutRow& row : kLayouts) {
        SCOPED_TRACE(row.name);
        for (uint32_t pattern : kPatterns) {
            Fixture fixture(row.core);
            fixture.view->SetValue(pattern);
            // Snapshot taken after the first write. Comparing it with the whole State later also
            // catches changes that the packed value cannot show, such as a write to a byte outside
            // the layout.
            const State written = *fixture.state;
            EXPECT_EQ(fixture.view->GetValue(), pattern & row.bits) << std::hex << pattern;
            // Packing and unpacking again leaves every flag byte as it was.
            fixture.view->SetValue(fixture.view->GetValue());
            EXPECT_EQ(std::memcmp(&written, fixture.state.get(), sizeof(State)), 0) << std::hex << pattern;
        }
    }
}

// One bit of a layout and the flag byte it lands in, both ways.
struct FlagRow {
    const char* name;
    Core core;
    uint32_t bit;
    char State::*flag;
};

// A bit that depends on an option needs a core with that option: bit 19 on Wren needs unaligned
// access and bit 31 on Heron needs interrupts. Otherwise the layout would drop the written bit.
const FlagRow kFlags[] = {
    {"finch_h", {F}, 0, &State::H},
    {"finch_e2", {F}, 2, &State::E2},
    {"finch_v", {F}, 8, &State::V},
    {"finch_z", {F}, 11, &State::Z},
    {"plover_a1", {P}, 3, &State::A1},
    {"plover_ae", {P}, 5, &State::AE},
    {"plover_u", {P}, 7, &State::U},
    {"plover_l", {P}, 12, &State::L},
    {"plover_sc", {P}, 14, &State::SC},
    {"wren_v1_a2", {W}, 4, &State::A2},
    {"wren_v1_dz", {W}, 13, &State::DZ},
    {"wren_v2_d", {W, 2}, 6, &State::D},
    {"wren_v2_sc", {W, 2}, 14, &State::SC},
    {"wren_v2_es", {W, 2}, 15, &State::ES},
    {"wren_v2_ad", {W, 2, false, true}, 19, &State::AD},
    {"wren_v4_us", {W, 4}, 20, &State::US},
    {"heron_ad", {H}, 19, &State::AD},
    {"heron_us", {H, 2}, 20, &State::US},
    {"heron_ie", {H, 1, true}, 31, &State::IE},
    {"heron_n", {H}, 10, &State::N},
    {"heron_c", {H}, 9, &State::C},
};

TEST(Status32Test, EachBitMapsToItsFlagByte) {
    for (const FlagRow& row : kFlags) {
        SCOPED_TRACE(row.name);
        Fixture fixture(row.core);
        fixture.view->SetValue(1u << row.bit);
        EXPECT_EQ(fixture.state.get()->*row.flag, 1);
        fixture.view->SetValue(0);
        EXPECT_EQ(fixture.state.get()->*row.flag, 0);
        // Sets the byte behind the view's back. The last value written through the view was 0, so
        // the expected bit can appear only if GetValue reads the state afresh.
        fixture.state.get()->*row.flag = 1;
        EXPECT_EQ(fixture.view->GetValue(), 1u << row.bit);
    }
}

TEST(Status32Test, MultiBitFields) {
    Fixture banks({H, 1, false, false, 4});
    // With four banks the field is bits 16 and 17, so 0x30000 unpacks to 3, and bank 2 packs to 2
    // << 16 = 0x20000.
    banks.view->SetValue(0x30000);
    EXPECT_EQ(banks.state->RB, 3);
    banks.state->RB = 2;
    EXPECT_EQ(banks.view->GetValue(), 0x20000u);

    Fixture priority({W, 2, true});
    // The priority occupies bits 1 to 4: 9 is written as 0x12, and 0xF reads back as 0x1E.
    priority.view->SetValue(0x9u << 1);
    EXPECT_EQ(priority.state->E, 9);
    priority.state->E = 0xF;
    EXPECT_EQ(priority.view->GetValue(), 0x1Eu);

    // Without interrupts the priority field and IE are neither written nor read.
    Fixture none({H});
    none.view->SetValue(0x8000001E);
    EXPECT_EQ(none.state->E, 0);
    EXPECT_EQ(none.state->IE, 0);
    none.state->E = 3;
    none.state->IE = 1;
    EXPECT_EQ(none.view->GetValue(), 0u);
}

// Two writes in a row; the second posts the take-interrupt check only when an enable rose.
struct InterruptRow {
    const char* name;
    Core core;
    uint32_t first;
    uint32_t second;
    bool posted;
};

// What counts is a change from 0 to 1 in an enable bit. Going from 0x2 to 0x6 posts because bit 2
// is new, although bit 1 was already set. Going from 0x80000000 to 0x8000001E does not, since only
// the priority changes. Without interrupts the layout holds none of the enable bits, so nothing
// can rise.
const InterruptRow kInterrupts[] = {
    {"finch_e1_rises", {F}, 0x0, 0x2, true},
    {"finch_e2_rises", {F}, 0x2, 0x6, true},
    {"finch_e1_stays", {F}, 0x2, 0x2, false},
    {"finch_enables_clear", {F}, 0x6, 0x0, false},
    {"plover_e2_rises", {P}, 0x0, 0x4, true},
    {"plover_other_flags", {P}, 0x0, 0x0F00, false},
    {"wren_v1_e1_rises", {W}, 0x0, 0x2, true},
    {"heron_ie_rises", {H, 1, true}, 0x0, 0x80000000, true},
    {"heron_ie_stays", {H, 1, true}, 0x80000000, 0x8000001E, false},
    {"heron_ie_clears", {H, 1, true}, 0x80000000, 0x0, false},
    {"heron_without_interrupts", {H}, 0x0, 0x80000006, false},
    {"wren_v2_ie_rises", {W, 2, true}, 0x0, 0x80000000, true},
};

TEST(Status32Test, RisingEnablePostsTheInterruptCheck) {
    for (const InterruptRow& row : kInterrupts) {
        SCOPED_TRACE(row.name);
        Fixture fixture(row.core);
        fixture.view->SetValue(row.first);
        // The first write may itself post the check, as 0x2 does on Finch. Dropping that here
        // keeps it from being mistaken for the effect of the second write.
        fixture.TakePending();
        fixture.view->SetValue(row.second);
        EXPECT_EQ(fixture.TakePending(), row.posted);
    }
}

TEST(Status32Test, HeronIeWriteSetsPriorityAndPostsOnce) {
    Fixture fixture({H, 1, true});
    // The value is 0x8000000A: bit 31 together with priority 5. Writing it again raises nothing,
    // so no second check is posted.
    fixture.view->SetValue(0x80000000 | 0x5u << 1);
    EXPECT_EQ(fixture.state->IE, 1);
    EXPECT_EQ(fixture.state->E, 5);
    EXPECT_TRUE(fixture.TakePending());
    fixture.view->SetValue(0x80000000 | 0x5u << 1);
    EXPECT_FALSE(fixture.TakePending());
}

TEST(Status32Test, AuxAccessClaimsOnlyRegisterTen) {
    Fixture fixture({P});
    fixture.view->SetValue(0x0F06);
    // The setup value sets the enable bits 1 and 2 and so posts a check. Draining it lets the last
    // expectation speak for AuxWrite alone.
    fixture.TakePending();
    Register reg{Status32::kStatus32Register, 0};
    EXPECT_TRUE(fixture.view->AuxRead(&reg));
    EXPECT_EQ(reg.value, 0x0F06u);

    // False tells the caller that the register belongs to someone else; the value passed in must
    // then stay untouched.
    Register other{0xB, 0x1234};
    EXPECT_FALSE(fixture.view->AuxRead(&other));
    EXPECT_EQ(other.value, 0x1234u);
    EXPECT_FALSE(fixture.view->AuxWrite(other));

    // A write of register 10 is claimed but changes nothing: whole-register writes go through
    // SetValue.
    EXPECT_TRUE(fixture.view->AuxWrite(Register{Status32::kStatus32Register, 0}));
    EXPECT_EQ(fixture.view->GetValue(), 0x0F06u);
    EXPECT_FALSE(fixture.TakePending());
}

TEST(Status32Test, UnknownFamilyIsFatal) {
    IsaOptions options;
    // Not one of the families that GetInstance handles.
    options.family = 3;
    State state{};
    // The expected text is matched against the error output of the dying process and includes the
    // source position of the check, so moving that check within Status32.cpp means updating this
    // string.
    EXPECT_DEATH(Status32::GetInstance(CoreBinding{&state, options}),
                 "src/sys/cpu/regs/Status32.cpp:42: error: UNREACHABLE CODE");
}

// Records the writes that reach the vector floating-point unit.
struct RecordingUnit : AuxRegisterInterface {
    // Refuses reads, so a value the view returns below cannot have come from the unit.
    bool AuxRead(Register*) override { return false; }
    bool AuxWrite(const Register& reg) override {
        writes.push_back(reg.value);
        return true;
    }
    std::vector<uint32_t> writes;
};

TEST(VecCtrlTest, FlagBitsLiveInTheStateBytes) {
    IsaOptions options;
    auto state = std::make_unique<State>();
    RecordingUnit unit;
    VecCtrl view(CoreBinding{state.get(), options, &unit});

    struct Row {
        uint32_t written;
        char vad;
        char vsc;
    };
    // The two flags are bits 24 and 4, together 0x01000010. The last row is its complement: both
    // flags clear while the other bits are set, which must still read back unchanged.
    static constexpr Row kRows[] = {
        {0xFFFFFFFF, 1, 1}, {0x01000010, 1, 1}, {0x00000000, 0, 0}, {0xFEFFFFEF, 0, 0}};
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.written);
        EXPECT_TRUE(view.AuxWrite(Register{VecCtrl::kVecCtrlRegister, row.written}));
        EXPECT_EQ(state->VAD, row.vad);
        EXPECT_EQ(state->VSC, row.vsc);
        Register reg{VecCtrl::kVecCtrlRegister, 0};
        EXPECT_TRUE(view.AuxRead(&reg));
        EXPECT_EQ(reg.value, row.written);
        EXPECT_EQ(unit.writes.back(), row.written);
    }

    // The vector engines set the flags directly; a read shows them.
    state->VAD = 1;
    // The last row left 0xFEFFFFEF in the register; the flag set in the state adds bit 24, giving
    // 0xFFFFFFEF.
    Register reg{VecCtrl::kVecCtrlRegister, 0};
    EXPECT_TRUE(view.AuxRead(&reg));
    EXPECT_EQ(reg.value, 0xFFFFFFEFu);

    Register other{0x547, 7};
    EXPECT_FALSE(view.AuxRead(&other));
    EXPECT_FALSE(view.AuxWrite(other));
    // Four rows, four forwarded writes: the write to the foreign register 0x547 was not passed on.
    EXPECT_EQ(unit.writes.size(), 4u);
}

TEST(VecCtrlTest, WorksWithoutAVectorUnit) {
    IsaOptions options;
    auto state = std::make_unique<State>();
    VecCtrl view(CoreBinding{state.get(), options});
    // With no unit to forward to, the write is still claimed and still updates the flag bytes.
    EXPECT_TRUE(view.AuxWrite(Register{VecCtrl::kVecCtrlRegister, 0x10}));
    EXPECT_EQ(state->VSC, 1);
    EXPECT_EQ(state->VAD, 0);
}

} // namespace

} // namespace status32_test
