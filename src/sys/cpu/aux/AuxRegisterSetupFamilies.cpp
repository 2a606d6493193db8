// The per-family auxiliary-register set-ups and the rows they share.
#include <algorithm>

#include "AuxRegisterSetup.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "log/Logger.h"
#include "sys/cpu/State.h"
#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/map/MemoryMapInterface.h"

namespace kestro::sys::cpu::aux {

using arch::CacheArch;
using arch::MmuArch;
using arch::SpadArch;
using namespace setup;

namespace {

// Vector numbers per family column, in the order of AuxRegisterSetup::Family.
struct VectorRow {
    // One row per line of the include below, found by the numeric value of the vector enum, so the
    // rows must stand in the order of exc::ExceptionVectorEnum.
    uint32_t numbers[5];
};
constexpr VectorRow kVectorRows[] = {
#define KESTRO_EXC_VECTOR(name, finch, plover, wren10, wren11, heron10)                                      \
    {{finch, plover, wren10, wren11, heron10}},
#include "sys/cpu/exc/ExceptionVectors.inc"
#undef KESTRO_EXC_VECTOR
};

// Neither index is checked: the caller passes an enum value that has a row and a family below 5,
// the number of columns.
uint32_t VectorNumber(exc::ExceptionVectorEnum vector, AuxRegisterSetup::Family family) {
    return kVectorRows[static_cast<uint8_t>(vector)].numbers[family];
}

} // namespace

// The three arrays belong to the caller and are written in place, each indexed by register number.
// inputs.isa is dereferenced here and must not be null, whereas the core, simulation options,
// memory map and module may be null and are tested where they are used.
AuxRegisterSetup::AuxRegisterSetup(const AuxRegisterSetupInputs& inputs, Family family, uint32_t* values,
                                   uint32_t* masks, uint8_t* attributes, const State& state)
    : in_(inputs), isa_(*inputs.isa), family_(family), values_(values), masks_(masks),
      attributes_(attributes), pc_mask_(state.pc_mask), addr_mask_(state.addr_mask) {
    // The caller's choice is only the starting value: SetupFloatingPointExtensions can still
    // switch checking on for the Wren families.
    result_.permission_checking = inputs.permission_checking;
}

// ---- Table helpers --------------------------------------------------------------------------------

void AuxRegisterSetup::PresentRange(uint32_t first, uint32_t last) {
    // The range includes its last number. The second bound keeps the loop inside the register
    // arrays when the last number lies beyond them.
    for (uint32_t number = first; number <= last && number < kAuxRegCount; ++number) {
        Present(number);
    }
}

// The list ends at its first zero entry, so it must carry that terminator and cannot name register
// 0.
void AuxRegisterSetup::PresentList(const uint16_t* list) {
    for (; *list != 0; ++list) {
        Present(*list);
    }
}

// Replaces all three entries of a register, so anything an earlier step put there is lost. A
// caller that wants to keep the current mask, value or attributes passes that entry back in. The
// present flag is added here, so the attributes argument can leave it out.
void AuxRegisterSetup::Define(uint32_t number, uint8_t attributes, uint32_t mask, uint32_t value) {
    attributes_[number] = attributes | kAuxPresent;
    masks_[number] = mask;
    values_[number] = value;
}

// A missing core and a core without this kind of cache both give null, which the callers take as
// "no registers to set up".
const CacheArch* AuxRegisterSetup::Cache(CacheArch::CacheKind kind) const {
    if (in_.core == nullptr) {
        return nullptr;
    }
    const auto found = in_.core->caches.find(kind);
    return found != in_.core->caches.end() ? found->second : nullptr;
}

const SpadArch* AuxRegisterSetup::Ccm(SpadArch::Kind kind) const {
    if (in_.core == nullptr) {
        return nullptr;
    }
    const auto found = in_.core->ccms.find(kind);
    return found != in_.core->ccms.end() ? found->second : nullptr;
}

// A unit of kind kNone counts as no unit at all, so the two predicates below and the register
// steps need only one null test.
const MmuArch* AuxRegisterSetup::MemoryUnit() const {
    return in_.core != nullptr && in_.core->mmu != nullptr && in_.core->mmu->kind != MmuArch::kNone
               ? in_.core->mmu
               : nullptr;
}

bool AuxRegisterSetup::HasMmu() const {
    const MmuArch* unit = MemoryUnit();
    return unit != nullptr && (unit->kind == MmuArch::kMmu || unit->kind == MmuArch::kMmuV4);
}

bool AuxRegisterSetup::HasMpu() const {
    const MmuArch* unit = MemoryUnit();
    return unit != nullptr && unit->kind == MmuArch::kMpu;
}

// Without a memory map the address passes through unchanged, so the base fields built from it then
// hold the full start address.
uint32_t AuxRegisterSetup::RegionBase(uint32_t address) const {
    return in_.memory_map != nullptr ? in_.memory_map->GetRegionBase(address) : address;
}

uint32_t AuxRegisterSetup::ProtectionViolationVector() const {
    // Finch reports MPU faults with a vector of their own.
    return VectorNumber(Is(kFinch) ? exc::ExceptionVectorEnum::MemoryProtectionViolation
                                   : exc::ExceptionVectorEnum::ProtectionViolation,
                        family_);
}

// ---- Shared rows ----------------------------------------------------------------------------------

bool AuxRegisterSetup::CheckConfiguration() {
    // Option sanitising refuses these already; a record that skipped it must not reach the
    // encodings below, which would silently describe a different core.
    if (!IsPowerOfTwo(isa_.version)) {
        KLOG_ERROR("[OPTIONS] Core version %u is not a power of two: no auxiliary registers", isa_.version);
        return false;
    }
    // rgf_num_banks counts the banks beyond the first: 7 means eight banks, and it is also the
    // largest number that fits the three-bit field SetRegisterFileBuild writes.
    if (isa_.rgf_num_banks > 7) {
        KLOG_ERROR("[OPTIONS] %u register banks exceed the 8 the register file holds: no auxiliary registers",
                   isa_.rgf_num_banks + 1u);
        return false;
    }
    // 0x220 to 0x237 hold three registers for each of at most eight actionpoints.
    if (isa_.num_actionpoints > 8) {
        KLOG_ERROR(
            "[OPTIONS] %u actionpoints exceed the 8 the auxiliary registers hold: no auxiliary registers",
            isa_.num_actionpoints);
        return false;
    }
    return true;
}

// Registers whose mask has more to say than the address width are narrowed with an AND; the ones
// that hold a plain address get the width outright. This has to run before SetFamilyValues,
// because the vector base build register copies the INT_VECTOR_BASE value set at the end.
void AuxRegisterSetup::NarrowAddressMasks() {
    masks_[LP_START] &= pc_mask_;
    masks_[LP_END] &= pc_mask_;
    masks_[INT_VECTOR_BASE] &= pc_mask_;
    if (IsZv2()) {
        masks_[JLI_BASE] &= pc_mask_;
    }
    if (IsZv21()) {
        masks_[AUX_292] &= pc_mask_;
        masks_[AUX_291] &= addr_mask_;
    }
    masks_[PC] = pc_mask_;
    if (!Is(kFinch)) {
        for (uint32_t number : {ERET, ERBTA, BTA, BTA_L1, BTA_L2}) {
            masks_[number] = pc_mask_;
        }
        masks_[EFA] = addr_mask_;
    }
    if (IsZv21()) {
        for (uint32_t number : {STACK_TOP, STACK_BASE, AUX_264, AUX_265}) {
            masks_[number] = addr_mask_;
        }
    }
    // The mask has already been narrowed above, so preset bits outside the program counter width
    // or below the table's alignment do not reach the reset value.
    values_[INT_VECTOR_BASE] = isa_.intvbase_preset & masks_[INT_VECTOR_BASE];
}

void AuxRegisterSetup::SetIdentityAndBuildVersions() {
    static constexpr uint32_t kIdentityBase[] = {0x20, 0x30, 0x40, 0x40, 0x50};
    // The low byte is the family's base plus log2 of the core version, and the next byte is
    // zornnum. A Wren11 of version 4 with zornnum 3 gives 0x40 + 2 = 0x42 and so 0x342. The base
    // table follows the order of Family, and CheckConfiguration has made sure the version has an
    // exact log2.
    values_[IDENTITY] = ((kIdentityBase[family_] + Log2(isa_.version)) & 0xFF) | (isa_.zornnum & 0xFF) << 8;
    values_[BCR_VER] = 2;
    if (!Is(kFinch)) {
        values_[BTA_LINK_BUILD] = Is(kPlover) ? 1 : 0;
    }
    values_[MINMAX_BUILD] = 2;
}

void AuxRegisterSetup::SetVectorBaseBuild() {
    const uint32_t interrupts = isa_.number_of_interrupts;
    uint32_t code = 0;
    // The low bits tell the interrupt count, and a count without a code of its own falls back to 1
    // in that field. On Wren10, 3 interrupts give 0xF, 8 give 0xE, 16 give 0xC and any other count
    // gives 0xD. Wren11 and Heron10 use a fixed code whatever the count.
    switch (family_) {
    case kFinch:
        code = interrupts == 8 ? 2 : interrupts == 16 ? 0 : 1;
        break;
    case kPlover:
        code = 4 + (interrupts == 16 ? 0 : 1);
        break;
    case kWren10:
        code = 0xC | (interrupts == 3 ? 3 : interrupts == 8 ? 2 : interrupts == 16 ? 0 : 1);
        break;
    case kWren11:
    case kHeron10:
        code = 0x10;
        masks_[VECBASE_AC_BUILD] &= ~3u;
        break;
    }
    // The base address is the reset value of INT_VECTOR_BASE, so NarrowAddressMasks must have set
    // it by now.
    values_[VECBASE_AC_BUILD] = values_[INT_VECTOR_BASE] | code;
}

void AuxRegisterSetup::SetRegisterFileBuild() {
    const uint32_t ports = isa_.rgf_two_wr_ports ? 1u << 8 : 0;
    const uint32_t reduced = isa_.rgf_reduced ? 1u << 9 : 0;
    // Outside the Zv21 families the register has no bank fields, so only the write port and
    // reduced file bits join version 1.
    if (!IsZv21()) {
        values_[RF_BUILD] = 1 | ports | reduced;
        return;
    }
    const uint32_t banked = isa_.rgf_banked_regs;
    // Only 8, 16 and 32 banked registers have a code; any other number reads as 0.
    const uint32_t banked_code = banked == 8 ? 1 : banked == 16 ? 2 : banked == 32 ? 3 : 0;
    // With one extra bank and 16 banked registers, and neither option bit set, this is 2 | 1 << 11
    // | 2 << 14 = 0x8802.
    values_[RF_BUILD] = 2 | ports | reduced | (isa_.rgf_num_banks & 7u) << 11 | banked_code << 14;
    masks_[RF_BUILD] = 0xFFFF;
}

void AuxRegisterSetup::SetIsaConfig() {
    if (Is(kPlover)) {
        return; // Plover has no ISA_CONFIG
    }
    uint32_t value = Is(kFinch) ? 1 : 2;
    // The program counter width is coded in steps of four bits from 16: a 16-bit counter gives 0,
    // a 32-bit one gives 4 and so 0x400. The address size below uses the same code at bit 16.
    value |= ((isa_.pc_size / 4 - 4) & 7) << 8;
    // A loop counter under 8 bits, including none at all, leaves the field 0. From there 8 bits
    // give 1 and 32 bits give 7; without the test, a size of 0 would wrap to 7 and look like a
    // 32-bit counter.
    if (isa_.lpc_size >= 8) {
        value |= ((isa_.lpc_size / 4 - 1) & 7) << 12;
    }
    if (!Is(kFinch)) {
        const bool big_endian = in_.sim != nullptr && in_.sim->big_endian;
        value |= ((isa_.addr_size / 4 - 4) & 7) << 16;
        value |= (big_endian ? kIsaConfigBigEndian : 0) | (isa_.atomic_option ? 1u : 0) << 21;
        // Heron10 reports unaligned access whether or not the option is set; on the other families
        // the bit follows the option.
        value |= (isa_.unaligned_option || Is(kHeron10) ? 1u : 0) << 22;
        value |= (isa_.code_density_option & 0xF) << 24 | (isa_.div_rem_option & 0xFu) << 28;
        if (Is(kHeron10) && isa_.ll64_option) {
            value |= 1u << 23;
        }
    }
    values_[ISA_CONFIG] = value;
    // Siskin shares the Finch set-up and differs here in attributes and mask, so it needs no
    // family of its own.
    if (Is(kFinch) && isa_.siskin) {
        attributes_[ISA_CONFIG] = 0x81;
        masks_[ISA_CONFIG] = 0x7FFFF;
    }
}

void AuxRegisterSetup::SetStatus32Masks() {
    // Without the divide option, bit 13 disappears from STATUS32 and from each saved copy, so that
    // a copy cannot bring back a bit the live register lacks. The Zv21 families do the same
    // further down, on the one mask all copies derive from.
    if (Is(kWren10) && isa_.div_rem_option == 0) {
        for (uint32_t number : {STATUS32, ERSTATUS, STATUS32_L1, STATUS32_L2}) {
            masks_[number] &= ~(1u << 13);
        }
    }
    if (!IsZv21()) {
        return;
    }
    // The Zv21 mask starts from the baseline and is widened first, then cut back option by option.
    // Bit 19 is part of the Heron10 constant, while Wren11 gains it below only with the unaligned
    // option.
    uint32_t mask = masks_[STATUS32] | (Is(kWren11) ? 0xFFFF : 0x8FFFF);
    if (isa_.traits().status32_us_bit) {
        mask |= 1u << 20;
    }
    if (isa_.rgf_num_banks > 0) {
        const uint32_t lsb = isa_.rgf_bank_field_lsb;
        // Raising msb to at least lsb keeps the width at one bit or more; otherwise the unsigned
        // subtraction would wrap. A field from bit 16 to bit 17 has width 2 and gives 3 << 16 =
        // 0x30000.
        const uint32_t msb = std::max(isa_.rgf_bank_field_msb, isa_.rgf_bank_field_lsb);
        // The bank field lies within bits 18..16 whatever the options say.
        mask |= (ShiftLeft(LowBits(msb - lsb + 1), lsb)) & 0x70000;
    }
    // Bit 31 and bits 4 to 1 are set or cleared as a group, so the result does not depend on what
    // the baseline mask held for them.
    constexpr uint32_t kInterruptBits = 0x8000001E;
    mask = isa_.has_interrupts ? mask | kInterruptBits : mask & ~kInterruptBits;
    if (isa_.code_density_option == 0) {
        mask &= ~(1u << 15);
    }
    if (!isa_.stack_checking) {
        mask &= ~(1u << 14);
    }
    if (isa_.div_rem_option == 0) {
        mask &= ~(1u << 13);
    }
    if (Is(kWren11) && isa_.unaligned_option) {
        mask |= 1u << 19;
    }
    masks_[STATUS32] = mask;
    // The saved copies drop bit 0, which only the live STATUS32 keeps.
    masks_[ERSTATUS] = mask & ~1u;
    // A core that has interrupts but no fast interrupt gets an empty STATUS32_L1 mask.
    // SetupInterruptsZv21 later defines the register with the mask left here, so this must run
    // first.
    masks_[STATUS32_L1] = isa_.has_interrupts && !isa_.fast_irq ? 0 : mask & ~1u;
    masks_[STATUS32_L2] = mask & ~1u;
    masks_[ECR] = 0xC0FFFFFF;
}

// Rows every family sets, after the register set and the address masks.
void AuxRegisterSetup::SetFamilyValues() {
    SetIdentityAndBuildVersions();
    SetVectorBaseBuild();
    SetRegisterFileBuild();
    SetIsaConfig();
    // These three families keep timer interrupt levels as single bits in AUX_IRQ_LEVEL. On Finch,
    // bit 6 is always set and bit 7 is set unless timer 1 has level 1; on Plover and Wren10, bit 4
    // is set when timer 1 has level 2.
    if (Is(kFinch) || Is(kPlover) || Is(kWren10)) {
        uint32_t levels = isa_.timer_0_int_level == 2 ? 1u << 3 : 0;
        if (Is(kFinch)) {
            levels |= 1u << 6 | (isa_.timer_1_int_level != 1 ? 1u << 7 : 0);
        } else if (isa_.timer_1_int_level == 2) {
            levels |= 1u << 4;
        }
        values_[AUX_IRQ_LEVEL] = levels;
    }
    if (Is(kPlover) || Is(kWren10)) {
        // One bit per interrupt line. With 16 interrupts the enable mask is 0xFFFF and the trigger
        // mask 0xFFF8: the three lowest lines are always in the enable mask and never in the
        // trigger mask.
        const uint32_t lines = LowBits(isa_.number_of_interrupts);
        masks_[AUX_IENABLE] = lines | 7;
        masks_[AUX_ITRIGGER] = lines & ~7u;
    }
    if ((Is(kFinch) && !isa_.siskin) || Is(kPlover)) {
        Define(STATUS, 0x81, 0xFEFFFFFF, 0);
    }
    if (Is(kPlover)) {
        Present(BTA_L1);
        Present(BTA_L2);
    }
    // This comes before every option step, so steps such as SetupStackChecking can still add bits
    // to the finished status masks.
    SetStatus32Masks();
}

void AuxRegisterSetup::SetupDebugRegisters() {
    if (!IsZv2() || !isa_.enable_debug_regs) {
        return;
    }
    Present(DEBUG);
    // Assigns the DEBUG mask outright, so this step has to come before SetupActionpoints, which
    // adds its own bits to it.
    masks_[DEBUG] = Is(kWren10) ? 0xF7C00803 : 0xF7E00803;
    if (Is(kWren10)) {
        return;
    }
    const uint32_t banks = isa_.rgf_num_banks + 1u;
    // More banks open more bits of the mask, in steps at 1, 2, up to 4 and above 4 banks. Bit 31
    // stays only with the crypt unit and bit 0 is always added: two banks without the unit end up
    // as 0x90001.
    uint32_t mask = banks == 1 ? 0x80000000 : banks == 2 ? 0x80090000 : banks <= 4 ? 0x800B0000 : 0x800F0000;
    if (!isa_.extensions.HasExtensionCryptUnit()) {
        mask &= ~0x80000000u;
    }
    mask |= 1;
    // The same mask goes to a different register number on each of the two families, and only
    // Wren11 also replaces the attributes.
    const uint32_t number = Is(kWren11) ? AUX_01F : AUX_00F;
    if (Is(kWren11)) {
        attributes_[number] = 0xB1;
    }
    Present(number);
    masks_[number] = mask;
}

void AuxRegisterSetup::SetupLoopAndJumpTables() {
    // A loop counter of size 0 means the core has no hardware loops, and then the loop bounds are
    // not made present here.
    if (isa_.lpc_size > 0) {
        Present(LP_START);
        Present(LP_END);
    }
    if (IsZv2() && isa_.code_density_option >= 1) {
        Present(JLI_BASE);
        // The density levels build on each other: level 1 brings JLI_BASE, and level 2 keeps it
        // and adds two more registers.
        if (isa_.code_density_option >= 2) {
            Present(AUX_291);
            Present(AUX_292);
        }
    }
}

void AuxRegisterSetup::SetupStackChecking() {
    if (!isa_.stack_checking) {
        return;
    }
    // Plover adds bit 14 to its status masks here, because SetStatus32Masks returns early for
    // families before Zv21. The Zv21 families already had the bit kept or cleared there from the
    // same option.
    if (Is(kPlover)) {
        Present(AUX_0C5);
        values_[AUX_0C5] = 1;
        Present(STACK_TOP);
        Present(STACK_BASE);
        masks_[STATUS32] |= 1u << 14;
        masks_[ERSTATUS] |= 1u << 14;
    } else if (IsZv21()) {
        Present(AUX_0C5);
        values_[AUX_0C5] = 2;
        for (uint32_t number : {STACK_TOP, STACK_BASE, AUX_264, AUX_265}) {
            Present(number);
        }
    }
}

void AuxRegisterSetup::SetupInterruptsZv21() {
    if (!IsZv21() || !isa_.has_interrupts) {
        return;
    }
    const uint32_t levels = isa_.number_of_levels;
    // Rounds the number of levels up to a power of two and takes one off, which gives the bits
    // needed to hold a level number. Five levels go to 8 and give mask 7, four give 3, and a
    // single level gives 0.
    uint32_t level_mask = 1;
    while (level_mask < levels) {
        level_mask <<= 1;
    }
    level_mask -= 1;
    // Starts from the highest vector number, interrupts plus 15, and copies its top bit into every
    // lower position, which yields the smallest all-ones mask that covers it. With 20 interrupts,
    // 35 = 0x23 becomes 0x3F. The mask is then held to eight bits.
    uint32_t cause_mask = isa_.number_of_interrupts + 15;
    for (uint32_t shift = 1; shift < 32; shift <<= 1) {
        cause_mask |= cause_mask >> shift;
    }
    cause_mask &= 0xFF;
    const uint32_t externals = isa_.number_of_external_interrupts;

    Define(AUX_IRQ_LV12, 0x83, LowBits(levels) | 0x80000000, 0);
    Define(AUX_206, 0x83, level_mask, 0);
    Define(AUX_IENABLE, 0x83, 1, 0);
    Define(AUX_ITRIGGER, 0x83, externals != 0 ? 1 : 0, 0);
    Define(AUX_IRQ_PENDING, 0x81, 1, 0);
    Define(ICAUSE1, 0x81, cause_mask, 0);
    Define(AUX_IRQ_HINT, 0x83, cause_mask, 0);
    Define(ICAUSE2, 0x83, cause_mask, 0);
    // Passes the baseline mask back in, so only the attributes and the value change; AUX_0F3 below
    // does the same.
    Define(AUX_40F, 0x81, masks_[AUX_40F], 0);
    Define(AUX_IRQ_LEVEL, 0x81, level_mask, 0);
    // Packs the interrupt set-up into one word, with levels stored less one. 32 interrupts, 16 of
    // them external, 4 levels and the fast interrupt give 1 | 0x2000 | 0x100000 | 3 << 24 | 1 <<
    // 28 = 0x13102001.
    Define(AUX_0F3, 0x81, masks_[AUX_0F3],
           1 | (isa_.number_of_interrupts & 0xFF) << 8 | (externals & 0xFF) << 16 |
               ((levels - 1) & 0xFu) << 24 | (isa_.fast_irq ? 1u : 0) << 28);
    // The condition covers both tests: the mask is empty only when the core has the fast interrupt
    // and no more than that one level.
    Define(AUX_00E, 0x83, isa_.fast_irq && levels == 1 ? 0 : 0x2E1F, 0);
    Define(AUX_IRQ_PULSE_CANCEL, 0x82, 1, 0);
    Define(STATUS32_L1, 0x83, masks_[STATUS32_L1], 0);
}

void AuxRegisterSetup::SetupTimers() {
    const bool timer0 = isa_.enable_timer_0;
    const bool timer1 = isa_.enable_timer_1;
    const bool rtc = IsZv21() && isa_.rtc_option;
    // The count, control and limit registers appear per timer, so a core with only timer 1 has no
    // timer 0 registers from this step.
    if (timer0) {
        Present(COUNT0);
        Present(CONTROL0);
        Present(LIMIT0);
        values_[LIMIT0] = 0xFFFFFF;
    }
    if (timer1) {
        Present(COUNT1);
        Present(CONTROL1);
        Present(LIMIT1);
        values_[LIMIT1] = 0xFFFFFF;
    }
    if (rtc) {
        PresentRange(AUX_103, AUX_105);
    }
    // TIMER_BUILD stays absent when the core has no timer of any kind.
    if (!timer0 && !timer1 && !rtc) {
        return;
    }
    Present(TIMER_BUILD);
    uint32_t value = (timer0 ? 1u << 8 : 0) | (timer1 ? 1u << 9 : 0);
    switch (family_) {
    case kFinch:
        value |= 3;
        break;
    case kPlover:
        value |= 2;
        break;
    case kWren10:
        value |= 4;
        break;
    case kWren11:
    case kHeron10:
        value |= 4 | (rtc ? 1u << 10 : 0);
        // The level fields exist only on these two families, and only for a timer that is there,
        // so the level option of a missing timer does not show. On Wren11 with both timers, the
        // rtc and levels 1 and 0, the value is 4 | 0x700 | 1 << 16 = 0x10704.
        if (timer0) {
            value |= (static_cast<uint32_t>(isa_.timer_0_int_level) & 0xF) << 16;
        }
        if (timer1) {
            value |= (static_cast<uint32_t>(isa_.timer_1_int_level) & 0xF) << 20;
        }
        masks_[TIMER_BUILD] = 0xFF07FF;
        break;
    }
    values_[TIMER_BUILD] = value;
}

void AuxRegisterSetup::SetupMultiplyBuild() {
    using arch::conf::IsaOptions;
    const uint32_t options = isa_.mpy_options;
    const uint32_t latency = isa_.mpy_latency;
    // Only latencies 1 to 4 have an encoding. Testing the range first also keeps the subtractions
    // below from wrapping at latency 0.
    const bool short_latency = latency >= 1 && latency <= 4;
    switch (family_) {
    case kFinch:
        if ((options & (IsaOptions::kMpy16 | IsaOptions::kMult32 | IsaOptions::kMult32Dsp)) != 0) {
            uint32_t value = 0;
            if ((options & (IsaOptions::kMult32 | IsaOptions::kMult32Dsp)) != 0) {
                // When both 32-bit multiplier options are set, the Dsp one decides the code. MULHI
                // comes with either, and keeps the value it already had.
                value = (options & IsaOptions::kMult32Dsp) != 0 ? 5 : 4;
                Define(MULHI, 0x82, 0xFFFFFFFF, values_[MULHI]);
            }
            if (short_latency) {
                // Latencies 1, 2, 3 and 4 become 1, 5, 9 and 13 in the field at bit 8; any other
                // latency leaves it 0.
                value |= (4 * latency - 3) << 8;
            }
            if ((options & IsaOptions::kMpy16) != 0) {
                value |= 1u << 16;
            }
            Present(MULTIPLY_BUILD);
            values_[MULTIPLY_BUILD] = value;
        }
        break;
    case kPlover:
        if ((options & IsaOptions::kMpy32) != 0) {
            Present(MULTIPLY_BUILD);
            values_[MULTIPLY_BUILD] = 2;
        }
        break;
    case kWren10:
    case kWren11:
        if ((options & (IsaOptions::kMpy16 | IsaOptions::kMpy32)) != 0) {
            // Latency is stored less one at bit 10, beside the flag in bit 8. Latency 3 gives
            // 0x20100 | 0x800 = 0x20900, and kMpy32 makes it 0x20906. Outside 1 to 4, both flag
            // and field are left out.
            uint32_t value = short_latency ? 0x20100 | (latency - 1) << 10 : 0x20000;
            if ((options & IsaOptions::kMpy32) != 0) {
                value += 6;
            }
            Present(MULTIPLY_BUILD);
            values_[MULTIPLY_BUILD] = value;
        }
        break;
    case kHeron10: {
        const uint32_t macs = IsaOptions::kMac | IsaOptions::kMacd | IsaOptions::kQmpyh;
        if ((options & (IsaOptions::kMpy16 | IsaOptions::kMpy32 | macs)) != 0) {
            // The options are tested from the widest unit down and the first match wins, so a core
            // with both kMacd and kMac reports kMacd. Together with kMpy32 that gives 0x22206.
            uint32_t value = (options & IsaOptions::kQmpyh) != 0  ? 0x23000
                             : (options & IsaOptions::kMacd) != 0 ? 0x22000
                             : (options & IsaOptions::kMac) != 0  ? 0x21000
                                                                  : 0x20000;
            value |= (options & IsaOptions::kMpy32) != 0 ? 0x206 : 0x200;
            Present(MULTIPLY_BUILD);
            values_[MULTIPLY_BUILD] = value;
            masks_[MULTIPLY_BUILD] = 0xFFFFFF;
        }
        break;
    }
    }
}

void AuxRegisterSetup::SetupSwapNormBarrel() {
    const bool first = IsFirstGeneration();
    if (isa_.swap_option) {
        Present(SWAP_BUILD);
        values_[SWAP_BUILD] = first ? 1 : 3;
    }
    if (isa_.norm) {
        Present(NORM_BUILD);
        values_[NORM_BUILD] = first ? 2 : 3;
    }
    // First-generation cores report a fixed version and only for a full barrel shifter. Later ones
    // also have the register for shift assist alone and tell the two apart by bits 8 and 9.
    if (first) {
        if (isa_.barrel_shifter) {
            Present(BARREL_BUILD);
            values_[BARREL_BUILD] = 2;
        }
    } else if (isa_.shift_assist || isa_.barrel_shifter) {
        Present(BARREL_BUILD);
        values_[BARREL_BUILD] = 3 | (isa_.shift_assist ? 1u << 8 : 0) | (isa_.barrel_shifter ? 1u << 9 : 0);
    }
    if (first && isa_.sat) {
        Present(EA_BUILD);
        if (Is(kFinch)) {
            // The bits are added to the mask already in place, while the attributes are replaced.
            masks_[AUX_MACMODE] |= 0x212;
            attributes_[AUX_MACMODE] = 0x8F;
        }
    }
}

void AuxRegisterSetup::SetupUncachedAndPeripheral() {
    if (!IsZv2()) {
        return;
    }
    // The region is the top sixteenth of the address space: a 32-bit address size gives
    // 0xF0000000, a 24-bit one 0xF00000. Both registers below start with this value, and the
    // address size must be at least 4.
    const uint32_t region = ShiftLeft(0xF, static_cast<int32_t>(isa_.addr_size) - 4);
    if (isa_.has_dmp_peripheral) {
        Present(DMP_PER);
        masks_[DMP_PER] = region;
        values_[DMP_PER] = region;
        // The memory map is told the same base as the register's reset value, so accesses and
        // register agree from the start. The cache limit below is passed on in the same way.
        if (in_.memory_map != nullptr) {
            in_.memory_map->DoAction(map::MemoryMapInterface::kSetPeripheralBase, region);
        }
    }
    if (isa_.dc_uncached_region) {
        // Heron10 keeps the limit under another register number, and that entry also needs its
        // attributes set here.
        const uint32_t number = Is(kHeron10) ? AUX_05D : CACHE_LIMIT;
        if (Is(kHeron10)) {
            attributes_[number] = 0x83;
        }
        Present(number);
        masks_[number] = region;
        values_[number] = region;
        if (in_.memory_map != nullptr) {
            in_.memory_map->DoAction(map::MemoryMapInterface::kSetCacheLimit, region);
        }
    }
}

namespace {

// The capacity and block fields of a cache build register: bits 15..12 log2 of the capacity in
// KB plus one (0 below 1 KB, the capacity counting whole sets only), bits 19..16 log2 of the
// block size less `block_bias`.
uint32_t CacheGeometryFields(const CacheArch& cache, uint32_t block_bias) {
    // A cache with no ways given counts as direct mapped, which keeps the division below from
    // dividing by zero. For 16 KB, two ways and a block offset of 5, a set takes 64 bytes, the
    // capacity code is log2(16) + 1 = 5, and with a bias of 3 the block code is 2, so the result
    // is 0x25000.
    const uint64_t ways = std::max<uint32_t>(cache.ways, 1);
    // The shift is capped at 31 and done in 64 bits, so a very large block offset cannot overflow
    // it; a set larger than the cache just makes the capacity 0.
    const uint64_t set_bytes = ways << std::min<uint32_t>(cache.block_offset, 31);
    const uint64_t capacity = cache.size / set_bytes * set_bytes;
    const uint32_t capacity_code = capacity >= 1024 ? Log2(capacity / 1024) + 1 : 0;
    const uint32_t block_code = cache.block_offset >= block_bias ? cache.block_offset - block_bias : 0;
    return (capacity_code & 0xF) << 12 | (block_code & 0xF) << 16;
}

uint32_t WaysCode(const CacheArch& cache) {
    // Zero ways and one way both give 0, so Log2 never sees 0 here. Two ways give 1, four give 2.
    return cache.ways >= 2 ? Log2(cache.ways) & 0xF : 0;
}

// The mask that drops the offset within a cache block from a region address.
uint32_t BlockAddressMask(const CacheArch& cache) {
    // A block offset of 5 gives 0xFFFFFFE0, so region addresses fall on whole 32-byte blocks.
    return ~LowBits(cache.block_offset);
}

} // namespace

void AuxRegisterSetup::SetupInstructionCache() {
    const CacheArch* cache = Cache(CacheArch::kInstructionCache);
    if (cache == nullptr) {
        return;
    }
    Present(IC_IVIC);
    Present(IC_CTRL);
    Present(I_CACHE_BUILD);
    masks_[IC_CTRL] = 0x29;
    const uint32_t geometry = CacheGeometryFields(*cache, 3);
    const uint32_t level = (isa_.ic_feature_level & 3) << 20;
    uint32_t value = 0;
    switch (family_) {
    case kFinch:
        // Finch has its own codes for ways, 3 for two and 4 for four, while any other number reads
        // as 0. Plover below reports a fixed ways field and no feature level.
        value = 1 | (cache->ways == 2 ? 3 : cache->ways == 4 ? 4 : 0) << 8 | geometry | level;
        break;
    case kPlover:
        value = 0x301 | geometry;
        break;
    case kWren10:
    case kWren11:
    case kHeron10:
        value = 4 | WaysCode(*cache) << 8 | geometry | level;
        if (Is(kHeron10)) {
            value |= (isa_.ic_disable_on_reset ? 1u : 0) << 22;
            masks_[I_CACHE_BUILD] = 0x7FFFFF;
        }
        break;
    }
    values_[I_CACHE_BUILD] = value;
    // Feature levels are cumulative: level 1 adds the line operations, and level 2 adds direct
    // access to the cache memory on top of them.
    if (isa_.ic_feature_level >= 1) {
        Present(IC_LIL);
        Present(IC_IVIL);
    }
    if (isa_.ic_feature_level >= 2) {
        Present(IC_RAM_ADDRESS);
        Present(IC_TAG);
        Present(IC_DATA);
        if (Is(kHeron10)) {
            Define(AUX_016, 0x82, BlockAddressMask(*cache), 0);
            Define(AUX_017, 0x83, BlockAddressMask(*cache), 0);
        }
    }
    // The state is kept in two places: bit 0 of IC_CTRL shows it to software, and the result tells
    // the caller to start with the cache off. Both must change together.
    if (isa_.ic_disable_on_reset) {
        values_[IC_CTRL] |= 1;
        result_.disable_icache = true;
    }
}

void AuxRegisterSetup::SetupDataCache() {
    const CacheArch* cache = Cache(CacheArch::kDataCache);
    if (cache != nullptr) {
        Present(DC_IVDC);
        Present(DC_CTRL);
        Present(DC_FLSH);
        Present(D_CACHE_BUILD);
        // The block bias is 4 here against 3 for the instruction cache, so the same 32-byte block
        // reads as 1 here and as 2 there.
        const uint32_t geometry = CacheGeometryFields(*cache, 4);
        const uint32_t level = (isa_.dc_feature_level & 3) << 20;
        uint32_t value = 0;
        switch (family_) {
        case kFinch:
            value = 1 | (Log2(cache->ways) & 0xF) << 8 | geometry | level;
            break;
        case kPlover:
            value = 0x201 | geometry;
            break;
        case kWren10:
        case kWren11:
        case kHeron10:
            value = 4 | WaysCode(*cache) << 8 | geometry | level;
            break;
        }
        if (Is(kWren11)) {
            masks_[DC_CTRL] = 0x1E5;
        } else if (Is(kHeron10)) {
            masks_[DC_CTRL] = 0xEE5;
            value |= (isa_.dc_uncached_region ? 1u : 0) << 26;
            masks_[D_CACHE_BUILD] = 0x43FFFFF;
            // Version 1 widens the build mask by bits 22 to 25, the place of the coherence flag
            // and its port field. On other versions those bits stay masked and are not set.
            if (isa_.version == 1) {
                masks_[D_CACHE_BUILD] = 0x7FFFFFF;
                if (isa_.dc_io_coherence) {
                    value |= 1u << 22 | (isa_.dc_io_coherency_ports & 7) << 23;
                }
            }
        }
        values_[D_CACHE_BUILD] = value;
        if (Is(kPlover) || Is(kHeron10)) {
            Present(AUX_04D);
            Present(AUX_04E);
            // Region bounds are cut to whole cache blocks with an AND, which keeps any limit the
            // baseline mask already had.
            masks_[AUX_04D] &= BlockAddressMask(*cache);
            masks_[AUX_04E] &= BlockAddressMask(*cache);
        }
        if (isa_.dc_feature_level >= 1) {
            Present(DC_LDL);
            Present(DC_IVDL);
            Present(DC_FLDL);
        }
        if (isa_.dc_feature_level >= 2) {
            Present(DC_RAM_ADDRESS);
            Present(DC_TAG);
            Present(DC_DATA);
        }
    }
    // Stands outside the cache test on purpose of its condition: these registers depend on the
    // coherence option alone and appear even when the core has no data cache.
    if (Is(kHeron10) && isa_.dc_io_coherence) {
        for (uint32_t number : {AUX_500, AUX_501, AUX_508, AUX_509}) {
            Present(number);
        }
        // One mask bit per port, so two ports give 3. AUX_501 also starts with all of its port
        // bits set.
        const uint32_t ports = LowBits(isa_.dc_io_coherency_ports);
        masks_[AUX_500] = ports;
        masks_[AUX_501] = ports;
        values_[AUX_501] = ports;
    }
}

void AuxRegisterSetup::SetupInstructionFetchQueue() {
    if (!IsZv2() || isa_.ifq_size == 0) {
        return;
    }
    if (Is(kWren10) || Is(kWren11)) {
        Present(IFQUEUE_BUILD);
        // The queue size is stored as its log2 at bit 8: a size of 8 gives 2 | 3 << 8 = 0x302.
        // Heron10 gets no build register for the queue.
        values_[IFQUEUE_BUILD] = 2 | (Log2(isa_.ifq_size) & 7) << 8;
        if (Is(kWren11)) {
            masks_[IFQUEUE_BUILD] = 0x703;
        }
    }
    // The invalidate register is needed for the queue even on a core without an instruction cache;
    // where there is one, it is simply marked present again.
    Present(IC_IVIC);
}

void AuxRegisterSetup::SetupCcmsFirstGeneration() {
    if (const SpadArch* iccm = Ccm(SpadArch::kIccm0)) {
        const uint32_t unit = Is(kFinch) ? 2048 : 16384;
        // Memories below one unit share code 1, and one full unit starts at 2. On Finch, with a
        // unit of 2048 bytes, 8 KB is log2(4) + 2 = 4. The test also keeps Log2 from being given
        // 0.
        const uint32_t code = iccm->size < unit ? 1 : Log2(iccm->size / unit) + 2;
        Present(ICCM_BUILD);
        // The start address loses its low 13 bits so that the version in bit 0 and the size code
        // from bit 8 have room below it.
        values_[ICCM_BUILD] = (iccm->start & 0xFFFFE000) | 1 | code << 8;
    }
    if (const SpadArch* dccm = Ccm(SpadArch::kDccm)) {
        Present(DCCM_BASE_BUILD);
        Present(DCCM_BUILD);
        values_[DCCM_BASE_BUILD] = (dccm->start & 0xFFFFFF00) | 1;
        // Below 4 KB only the version bit remains. From there, 4 KB has code 1 and 8 KB has code
        // 2, which gives 0x201.
        values_[DCCM_BUILD] = dccm->size < 4096 ? 1 : 1 | (Log2(dccm->size / 4096) + 1) << 8;
    }
}

namespace {
// log2 of the size in 512-byte units plus one; 0 below 512 bytes.
uint32_t CcmSizeCode(uint32_t size) {
    // 512 bytes give 1 and 32 KB gives log2(64) + 1 = 7. The test keeps Log2 from being given 0
    // for smaller memories.
    return size < 512 ? 0 : Log2(size / 512) + 1;
}
} // namespace

void AuxRegisterSetup::SetupCcmsWren10() {
    if (const SpadArch* iccm = Ccm(SpadArch::kIccm0)) {
        const uint32_t base = RegionBase(iccm->start);
        Present(ICCM);
        Present(ICCM_BUILD);
        values_[ICCM] = base;
        // The region base shares the word with version 3 and the size code at bit 8, so it must
        // have those low bits clear. The data memory below keeps its base out of the build
        // register.
        values_[ICCM_BUILD] = base | 3 | CcmSizeCode(iccm->size) << 8;
        KLOG_DEBUG(0, "AUX_ICCM_BUILD register: '0x%08x", values_[ICCM_BUILD]);
    }
    if (const SpadArch* dccm = Ccm(SpadArch::kDccm)) {
        Present(DCCM);
        Present(DCCM_BUILD);
        values_[DCCM] = RegionBase(dccm->start);
        values_[DCCM_BUILD] = 3 | CcmSizeCode(dccm->size) << 8;
        KLOG_DEBUG(0, "AUX_DCCM_BUILD register: '0x%08x", values_[DCCM_BUILD]);
    }
}

void AuxRegisterSetup::SetupCcmsZv21() {
    const bool heron = Is(kHeron10);
    const SpadArch* iccm0 = Ccm(SpadArch::kIccm0);
    const SpadArch* iccm1 = Ccm(SpadArch::kIccm1);
    const SpadArch* nv_iccm = Ccm(SpadArch::kNvIccm);
    // Wren11 keeps four bits of a size code; Heron10 moves what exceeds 15 into an extension
    // field (`overflow_shift`).
    auto field = [heron](const SpadArch* ccm, uint32_t shift, uint32_t overflow_shift) -> uint32_t {
        if (ccm == nullptr) {
            return 0;
        }
        const uint32_t code = CcmSizeCode(ccm->size);
        if (heron && code > 15) {
            return 15u << shift | (code - 15) << overflow_shift;
        }
        return (code & 0xF) << shift;
    };
    if (iccm0 != nullptr || iccm1 != nullptr || nv_iccm != nullptr) {
        Present(ICCM);
        Present(ICCM_BUILD);
        // A second instruction memory brings in IC_IVIC, even where no instruction cache has made
        // it present.
        if (iccm1 != nullptr) {
            Present(IC_IVIC);
        }
        uint32_t build = 4 | field(iccm0, 8, 16) | field(iccm1, 12, 20);
        // Each memory's region goes four bits lower than the one before, so one register holds
        // them all. Regions 0x10000000, 0x20000000 and 0x30000000 on a Wren11 combine to
        // 0x12300000. This works as long as a region base has only its top four bits set.
        uint32_t base = iccm0 != nullptr ? RegionBase(iccm0->start) : 0;
        base |= iccm1 != nullptr ? RegionBase(iccm1->start) >> 4 : 0;
        if (Is(kWren11) && nv_iccm != nullptr) {
            build |= (CcmSizeCode(nv_iccm->size) & 0xF) << 24;
            base |= RegionBase(nv_iccm->start) >> 8;
        }
        const int32_t width = static_cast<int32_t>(isa_.addr_size);
        // The mask covers two region fields, or three when there is a nonvolatile memory. With 32
        // address bits that is 0xFF000000 or 0xFFF00000.
        masks_[ICCM] = nv_iccm != nullptr ? ShiftLeft(0xFFF, width - 12) : ShiftLeft(0xFF, width - 8);
        values_[ICCM] = base;
        values_[ICCM_BUILD] = build;
        KLOG_DEBUG(0, "AUX_ICCM register: 0x%08x, AUX_ICCM_BUILD register: 0x%08x", base, build);
    }
    if (const SpadArch* dccm = Ccm(SpadArch::kDccm)) {
        Present(DCCM);
        Present(DCCM_BUILD);
        values_[DCCM] = RegionBase(dccm->start);
        uint32_t version = 3;
        // Wren11 cores above version 3 report layout version 4, and only that layout shows the
        // interleave option, in bit 16.
        if (Is(kWren11) && isa_.version > 3) {
            version = 4 | (isa_.dccm_interleave ? 1u << 16 : 0);
        }
        values_[DCCM_BUILD] = field(dccm, 8, 12) | version;
        KLOG_DEBUG(0, "AUX_DCCM_BUILD register: 0x%08x", values_[DCCM_BUILD]);
    }
}

void AuxRegisterSetup::SetupActionpoints() {
    const uint32_t count = isa_.num_actionpoints; // at most 8 (CheckConfiguration)
    if (count == 0) {
        return;
    }
    Present(AP_BUILD);
    // The count is stored divided by four, so 2, 4 and 8 actionpoints become 0, 1 and 2. Eight
    // without aps_feature give 0x405 | 0x200 = 0x605.
    values_[AP_BUILD] = (isa_.aps_feature ? 5 : 0x405) | (count / 4) << 8;
    Present(AP_WP_PC);
    // The registers lie in groups of three, so actionpoint 1 starts at AUX_220 + 3. The limit of
    // eight checked at the start keeps the last group inside the range.
    for (uint32_t i = 0; i < count; ++i) {
        Define(AUX_220 + 3 * i, 0x83, 0xFFFFFFFF, 0);
        Define(AUX_221 + 3 * i, 0x83, 0xFFFFFFFF, 0);
        Define(AUX_222 + 3 * i, 0x83, 0x3FF, 0);
    }
    // Adds to the mask in place, so it must follow SetupDebugRegisters, which would otherwise
    // overwrite these bits.
    masks_[DEBUG] |= 0x7FC;
}

void AuxRegisterSetup::SetupJotter() {
    if (!in_.jotter_configured) {
        return;
    }
    KLOG_DEBUG(1, "Enabling Jotter auxiliary registers");
    Present(JOTTER_BUILD);
    Present(JOTTER_CONTROL);
    Present(JOTTER_DATA);
}

void AuxRegisterSetup::SetupFeatureBuilds() {
    if (IsZv21() && isa_.rtt_option) {
        Present(AUX_0F2);
        PresentRange(AUX_380, AUX_382);
    }
    if (Is(kWren11) && isa_.version > 3) {
        Present(AUX_0F1);
        values_[AUX_0F1] = isa_.turbo_boost ? 0x101 : 1;
    }
}

void AuxRegisterSetup::SetupFloatingPointExtensions() {
    if (Is(kHeron10)) {
        return;
    }
    const bool wren = Is(kWren10) || Is(kWren11);
    if (isa_.spfp) {
        Present(FP_BUILD);
        values_[FP_BUILD] = isa_.spfp_fast ? 0x102 : 2;
        Present(FP_STATUS);
        values_[FP_STATUS] = 0xD;
        // On the Wren families a permission set on the extension turns checking on even if the
        // caller did not ask for it. The flag is never cleared here; the double-precision part
        // below follows the same rule.
        if (wren && isa_.extensions.perms_spfp != 0) {
            result_.permission_checking = true;
        }
    }
    if (isa_.dpfp) {
        Present(DPFP_BUILD);
        values_[DPFP_BUILD] = isa_.dpfp_fast ? 0x102 : 2;
        for (uint32_t number : {DPFP1L, DPFP1H, DPFP2L, DPFP2H}) {
            Present(number);
            values_[number] = 0;
        }
        Present(DPFP_STATUS);
        values_[DPFP_STATUS] = 0xD;
        if (wren && isa_.extensions.perms_dpfp != 0) {
            result_.permission_checking = true;
        }
    }
}

void AuxRegisterSetup::SetupFpuWren11() {
    if (!Is(kWren11) || !(isa_.fpus_option || isa_.fpus_div_option || isa_.fpuda_option)) {
        return;
    }
    // Each option adds its own bits to version 2, and a missing mac option then takes bit 9 back
    // out of the 0x700 group. Single precision alone gives 0x702, or 0x502 without mac.
    uint32_t value = 2 | (isa_.fpus_option ? 0x700u : 0) | (isa_.fpus_div_option ? 1u << 11 : 0) |
                     (isa_.fpu_fast_mpy_option ? 1u << 12 : 0) | (isa_.fpu_fast_div_option ? 1u << 13 : 0) |
                     (isa_.fpuda_option ? 1u << 24 : 0);
    if (!isa_.fpu_mac_option) {
        value &= ~(1u << 9);
    }
    // The attributes are passed back in unchanged; only the mask and the value are new.
    Define(AUX_0C8, attributes_[AUX_0C8], 0x1003FFF, value);
    if (isa_.fpus_option || isa_.fpus_div_option) {
        // These two numbers are also used by the older floating-point extensions with other
        // contents. This step runs after SetupFloatingPointExtensions, so the definitions here win
        // when both are configured.
        Define(FP_STATUS, 0x8F, 0x303, 0x100);
        Define(DPFP1L, 0x8F, 0x80001F9F, 0);
    }
    if (isa_.fpuda_option) {
        // Walks the register numbers from DPFP1H up to DPFP_STATUS, so it relies on the
        // double-precision registers lying between the two.
        for (uint32_t number = DPFP1H; number <= DPFP_STATUS; ++number) {
            Define(number, 0x8F, 0xFFFFFFFF, 0);
        }
    }
}

void AuxRegisterSetup::SetupFpuHeron10() {
    if (!Is(kHeron10) ||
        !(isa_.fpus_option || isa_.fpus_div_option || isa_.fpud_option || isa_.fpud_div_option)) {
        return;
    }
    // Starts from a unit with every option and removes what the core lacks. With only fpus_option
    // and fpu_mac_option, clearing 0x800, 0x70000 and 0x80000 leaves 0x701. Without mac, both the
    // single and the double precision mac bits go.
    uint32_t value = 0xF0F01;
    if (!isa_.fpus_option) {
        value &= ~0x700u;
    }
    if (!isa_.fpus_div_option) {
        value &= ~0x800u;
    }
    if (!isa_.fpud_option) {
        value &= ~0x70000u;
    }
    if (!isa_.fpud_div_option) {
        value &= ~0x80000u;
    }
    if (!isa_.fpu_mac_option) {
        value &= ~(1u << 9 | 1u << 17);
    }
    Present(AUX_0C8);
    values_[AUX_0C8] = value;
    Define(FP_STATUS, 0x8F, 0x303, 0x100);
    Define(DPFP1L, 0x8F, 0x80001F9F, 0);
}

void AuxRegisterSetup::SetupPermissionRegisters() {
    const bool fpx = !Is(kHeron10) && (isa_.spfp || isa_.dpfp);
    const bool on = fpx || (Is(kPlover) && isa_.uix);
    // Tells the caller whether the permission registers exist, which is separate from whether
    // permissions are checked.
    result_.permission_registers = on;
    if (on) {
        Present(XFLAGS);
        if (IsZv2() || (Is(kPlover) && result_.permission_checking)) {
            Present(XPU);
        }
    }
    if (Is(kPlover) && isa_.uix) {
        Present(UIX_BUILD);
        values_[UIX_BUILD] = 1;
    }
    if (Is(kWren11)) {
        if (isa_.code_protect_mask_set) {
            Present(AUX_0C9);
        }
        // Either the secure option or the crypt unit brings in AUX_0DB, but AUX_03E needs the
        // secure option itself.
        if (isa_.has_secure || isa_.extensions.HasExtensionCryptUnit()) {
            Present(AUX_0DB);
            values_[AUX_0DB] = in_.secure_build;
            if (isa_.has_secure) {
                Present(AUX_03E);
            }
        }
    }
}

bool AuxRegisterSetup::SetupMpu() {
    // Used without a null test: SetupMemoryUnit comes here only after HasMpu has found a unit.
    const MmuArch* mpu = MemoryUnit();
    // 0x422 to 0x441 hold two registers for each of at most 16 regions; the configuration
    // limits the count with an error line, a component built otherwise is limited here.
    const uint32_t regions = std::min(mpu->mpu_regions, arch::MmuArch::kMaxMpuRegions);
    Present(EFA);
    // The region count sits above the version in one 16-bit field: 16 regions of a version 3 unit
    // give 0x1003.
    Define(AUX_06D, 0x81, 0xFFFF, (regions << 8 | mpu->version) & 0xFFFF);
    Define(PID, 0x83, 0x400001F8, 0);
    // The upper half holds the family's protection violation vector from the start, before any
    // fault has been recorded.
    Define(AUX_420, 0x81, 0xFFFF03FF, ProtectionViolationVector() << 16);
    Define(AUX_421, 0x81, 0xFFFFFFFF, 0);
    uint32_t base_mask = 0xFFFFE400;
    uint32_t permission_mask = 0xE3F;
    if (Is(kWren11)) {
        // Wren11 units before version 3 place regions on 2 KB steps, later ones on 32-byte steps.
        // Bit 0 is added separately because the address part of the mask would drop it.
        base_mask = (addr_mask_ & (mpu->version < 3 ? 0xFFFFF800 : 0xFFFFFFE0)) | 1;
        permission_mask = 0xFFB;
    } else if (Is(kHeron10)) {
        base_mask = (addr_mask_ & 0xFFFFFFE0) | 1;
        permission_mask = 0xFFB;
    }
    for (uint32_t i = 0; i < regions; ++i) {
        Define(AUX_422 + 2 * i, 0x83, base_mask, 0);
        Define(AUX_423 + 2 * i, 0x83, permission_mask, 0);
    }
    return true;
}

// The memory unit's registers, after the cache rows whose build values the MMU extends.
bool AuxRegisterSetup::SetupMemoryUnit() {
    // Each kind of unit has registers here only on the families named. Any other pairing sets
    // nothing up and still succeeds, while a false result from the MMU set-up ends the whole
    // family set-up.
    if (HasMpu() && (Is(kFinch) || IsZv21())) {
        return SetupMpu();
    }
    if (HasMmu() && (Is(kPlover) || IsZv21())) {
        return InitAuxRegistersMmu();
    }
    return true;
}

bool AuxRegisterSetup::SetupBranchPredictor() {
    const arch::BpuArch* bpu = in_.core != nullptr ? in_.core->bpu : nullptr;
    if (!Is(kHeron10) || bpu == nullptr) {
        return true;
    }
    if (!IsPowerOfTwo(bpu->bc_entries) || !IsPowerOfTwo(bpu->pt_entries) || !IsPowerOfTwo(bpu->rs_entries) ||
        (bpu->bc_full_tag && bpu->bc_entries < 2)) {
        // An oracle has no tables, and the properties may size only some of them: the build
        // register is left out, and the core keeps every other register (without them its
        // delayed branches, loops and exceptions would lose their state).
        KLOG_WARN(
            "[OPTIONS] Branch predictor '%s' with %u bc_entries, %u pt_entries and %u rs_entries has no "
            "build encoding: its build registers are left out",
            bpu->name, bpu->bc_entries, bpu->pt_entries, bpu->rs_entries);
        return true;
    }
    const uint32_t bc_log2 = Log2(bpu->bc_entries);
    // A full tag is what remains of the program counter after three bits and the table index. With
    // a 32-bit counter and 512 entries that is 32 - 3 - 9 = 20 bits.
    const uint32_t tag = bpu->bc_full_tag ? isa_.pc_size - 3 - bc_log2 : bpu->bc_tag_size;
    const uint32_t tosq = bpu->tosq_entries == 2   ? 1
                          : bpu->tosq_entries == 5 ? 2
                          : bpu->tosq_entries == 8 ? 3
                                                   : 0;
    Present(AUX_0C0);
    Present(AUX_480);
    Present(AUX_481);
    // Table sizes are stored as log2 less a base, and fb_entries less one. 512 bc_entries with a
    // full tag and a 32-bit counter, 8192 pt_entries, 4 rs_entries, no tosq code and one fb entry
    // give 5 | 0x100 | 0x1000 | 0x10000 | 20 << 17 = 0x291105.
    values_[AUX_0C0] = 5 | ((bc_log2 - 8) & 7) << 8 | ((Log2(bpu->pt_entries) - 11) & 7) << 11 |
                       ((Log2(bpu->rs_entries) - 2) & 3) << 14 | (bpu->bc_full_tag ? 1u : 0) << 16 |
                       (tag & 0x1F) << 17 | tosq << 22 | ((bpu->fb_entries - 1) & 0x3F) << 24;
    return true;
}

void AuxRegisterSetup::SetupHeronSystem() {
    if (!Is(kHeron10)) {
        return;
    }
    // These registers depend on a cache at module level, outside the core, so the core's own
    // caches play no part.
    if (in_.module != nullptr && !in_.module->caches.empty()) {
        Present(AUX_901);
        PresentRange(AUX_903, AUX_929);
        PresentRange(AUX_92E, AUX_935);
    }
    if (isa_.version > 1) {
        Present(AUX_0CF);
        // Four cores, 16 scu_stb_entries and coherent I/O give 1 | 0x400 | 0x100000 | 1 << 24 =
        // 0x1100401. Counts above 255 lose their upper bits.
        values_[AUX_0CF] = 1 | (in_.system_core_count & 0xFF) << 8 | (isa_.scu_stb_entries & 0xFF) << 16 |
                           (isa_.scu_has_coherent_io ? 1u : 0) << 24;
    }
}

// ---- Family set-ups -------------------------------------------------------------------------------

// The steps before the option groups, common to every family.
bool AuxRegisterSetup::BeginFamily(const uint16_t* registers) {
    // The check comes first so that a refused configuration leaves the register arrays untouched.
    // The baseline follows, then masks, then values, since some values are cut by the masks.
    if (!CheckConfiguration()) {
        return false;
    }
    PresentList(registers);
    NarrowAddressMasks();
    SetFamilyValues();
    return true;
}

bool AuxRegisterSetup::RunFamily(const uint16_t* registers, std::initializer_list<Step> steps) {
    if (!BeginFamily(registers)) {
        return false;
    }
    for (const Step& step : steps) {
        // A step holds either a function that cannot fail or one that returns a result. The first
        // false result ends the run, and what earlier steps wrote stays in the arrays, so a caller
        // must not use them after a failure.
        if (step.apply != nullptr) {
            (this->*step.apply)();
        } else if (!(this->*step.check)()) {
            return false;
        }
    }
    return true;
}

// EFA exists where a memory unit, stack checking or code protection can report a fault address.
void AuxRegisterSetup::SetupFaultAddress() {
    if (HasMmu() || HasMpu() || isa_.stack_checking || isa_.code_protect_mask_set) {
        Present(EFA);
    }
}

// The locked address of llock and scond.
void AuxRegisterSetup::SetupLockAddress() {
    if (isa_.atomic_option) {
        Present(AUX_262);
    }
}

using S = AuxRegisterSetup;

// The steps of each family in the order the family applies them.
// clang-format off
bool AuxRegisterSetup::InitAuxRegisters_finch() {
    KLOG_DEBUG(0, "Initializing auxiliary registers for %s", isa_.siskin ? "Siskin" : "Finch");
    // The memory unit follows both caches, and the actionpoints follow the baseline masks they
    // extend. Finch has no steps for stack checking or the lock address.
    return RunFamily(baseline_aux_regs_finch, {
        &S::SetupLoopAndJumpTables, &S::SetupTimers, &S::SetupMultiplyBuild, &S::InitAuxRegistersXmac,
        &S::InitAuxRegistersXy, &S::SetupSwapNormBarrel, &S::SetupInstructionCache, &S::SetupDataCache,
        &S::SetupMemoryUnit, &S::SetupCcmsFirstGeneration, &S::SetupActionpoints, &S::SetupJotter,
        &S::SetupFloatingPointExtensions, &S::SetupPermissionRegisters});
}

bool AuxRegisterSetup::InitAuxRegisters_plover() {
    KLOG_DEBUG(0, "Initializing auxiliary registers for Plover");
    return RunFamily(baseline_aux_regs_plover, {
        &S::SetupLoopAndJumpTables, &S::SetupStackChecking, &S::SetupLockAddress, &S::SetupTimers,
        &S::SetupMultiplyBuild, &S::InitAuxRegistersXmac, &S::InitAuxRegistersXy, &S::SetupSwapNormBarrel,
        &S::SetupInstructionCache, &S::SetupDataCache, &S::SetupMemoryUnit, &S::InitAuxRegistersPct,
        &S::SetupCcmsFirstGeneration, &S::SetupActionpoints, &S::SetupJotter,
        &S::SetupFloatingPointExtensions, &S::SetupPermissionRegisters});
}

bool AuxRegisterSetup::InitAuxRegisters_wren10() {
    KLOG_DEBUG(0, "Initializing auxiliary registers for ZV2");
    // There is no memory unit step here: on Wren10 such a unit only makes EFA present, through
    // SetupFaultAddress.
    return RunFamily(baseline_aux_regs_wren10, {
        &S::SetupDebugRegisters, &S::SetupFaultAddress, &S::SetupLoopAndJumpTables, &S::SetupTimers,
        &S::SetupMultiplyBuild, &S::SetupSwapNormBarrel, &S::SetupUncachedAndPeripheral,
        &S::SetupInstructionCache, &S::SetupDataCache, &S::InitAuxRegistersPct,
        &S::SetupInstructionFetchQueue, &S::SetupCcmsWren10, &S::SetupActionpoints, &S::SetupJotter,
        &S::SetupFloatingPointExtensions, &S::SetupPermissionRegisters});
}

bool AuxRegisterSetup::InitAuxRegisters_wren11() {
    KLOG_DEBUG(0, "Initializing auxiliary registers for ZV2.1");
    // The order matters in three places: debug registers before actionpoints, caches before the
    // memory unit, and the older floating-point extensions before SetupFpuWren11, which redefines
    // some of the same numbers.
    return RunFamily(baseline_aux_regs_wren11, {
        &S::SetupDebugRegisters, &S::SetupFaultAddress, &S::SetupLoopAndJumpTables, &S::SetupStackChecking,
        &S::SetupInterruptsZv21, &S::SetupTimers, &S::SetupMultiplyBuild, &S::SetupSwapNormBarrel,
        &S::SetupUncachedAndPeripheral, &S::SetupInstructionCache, &S::SetupDataCache, &S::SetupMemoryUnit,
        &S::InitAuxRegistersConnect, &S::InitAuxRegistersPct, &S::InitAuxRegistersXy,
        &S::InitAuxRegistersDMA, &S::InitAuxRegistersBitstream, &S::InitAuxRegistersNVM,
        &S::InitAuxRegistersDsp, &S::InitAuxRegistersErrorProt, &S::SetupInstructionFetchQueue,
        &S::SetupCcmsZv21, &S::SetupActionpoints, &S::SetupJotter, &S::SetupFeatureBuilds,
        &S::SetupFloatingPointExtensions, &S::SetupFpuWren11, &S::SetupPermissionRegisters});
}

bool AuxRegisterSetup::InitAuxRegisters_heron10() {
    KLOG_DEBUG(0, "Initializing auxiliary registers for Heron10");
    // The older floating-point extensions are left out, so SetupFpuHeron10 is the one step shown
    // here that defines FP_STATUS and DPFP1L. The debug registers again come before the
    // actionpoints.
    return RunFamily(baseline_aux_regs_heron10, {
        &S::SetupDebugRegisters, &S::SetupLoopAndJumpTables, &S::SetupStackChecking, &S::SetupInterruptsZv21,
        &S::SetupTimers, &S::SetupMultiplyBuild, &S::SetupSwapNormBarrel, &S::SetupUncachedAndPeripheral,
        &S::SetupInstructionCache, &S::SetupDataCache, &S::SetupMemoryUnit, &S::InitAuxRegistersConnect,
        &S::InitAuxRegistersPct, &S::SetupInstructionFetchQueue, &S::SetupCcmsZv21, &S::SetupActionpoints,
        &S::SetupJotter, &S::SetupFeatureBuilds, &S::SetupFpuHeron10, &S::SetupPermissionRegisters,
        &S::SetupBranchPredictor, &S::SetupHeronSystem, &S::InitAuxRegistersErrorProt,
        &S::InitAuxRegistersVdsp});
}
// clang-format on

} // namespace kestro::sys::cpu::aux
