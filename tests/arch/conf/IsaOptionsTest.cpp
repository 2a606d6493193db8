/*
 * Checks an IsaOptions record from its defaults through SanitizeOptions to the queries that read
 * it. Most expectations sit in kSanitizeCases, where a row pairs a setup on a fresh record with a
 * check of the sanitized one, the return value and the log text. IsaSanitize runs a row through
 * SanitizeOptions, takes a Snapshot and sanitizes again, so derived values must themselves count
 * as legal input. The log is captured before the first call and emptied between the two, since the
 * second run has to log nothing. The query tests work on records that were not sanitized.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "arch/conf/IsaOptions.h"
#include "support/LogCapture.h"

namespace isa_options_test {
namespace {

using kestro::arch::conf::IsaOptions;
using kestro::test::LogCapture;

// All ones marks an XY base that was not given. When XY memory is asked for, sanitizing places a
// base that still holds this value and keeps one that was given.
constexpr uint32_t kNotSet = 0xFFFFFFFF;

// These are the values before sanitizing, and some do not last even for the default family: the
// timer levels go from -1 to 1, dsp_accshift_option from 1 to 0, and shift_assist and ffs_fls from
// true to false.
TEST(IsaOptionsDefaults, FreshRecordIsPloverVersionOne) {
    IsaOptions isa;
    EXPECT_EQ(isa.family, IsaOptions::kFamilyPlover);
    EXPECT_EQ(isa.version, 1u);
    EXPECT_EQ(isa.pc_size, 32u);
    EXPECT_EQ(isa.lpc_size, 32u);
    EXPECT_EQ(isa.addr_size, 32u);
    EXPECT_EQ(isa.number_of_interrupts, 32u);
    EXPECT_EQ(isa.number_of_levels, 15);
    EXPECT_FALSE(isa.enable_timer_0);
    EXPECT_FALSE(isa.enable_timer_1);
    // -1 means that no level was given, which lets sanitizing tell a missing level from one the
    // user chose.
    EXPECT_EQ(isa.timer_0_int_level, -1);
    EXPECT_EQ(isa.timer_1_int_level, -1);
    // The field holds the number of banks less one, so 0 is a single bank and 7 is eight.
    EXPECT_EQ(isa.rgf_num_banks, 0);
    EXPECT_EQ(isa.rgf_bank_field_lsb, 16);
    EXPECT_EQ(isa.rgf_bank_field_msb, 16);
    // 0 means that no size was given; with xy_option set, sanitizing picks 8192 or 16384 depending
    // on the family.
    EXPECT_EQ(isa.xy_size, 0u);
    EXPECT_EQ(isa.xy_x_base, kNotSet);
    EXPECT_EQ(isa.xy_y_base, kNotSet);
    EXPECT_TRUE(isa.shift_assist && isa.swap_option && isa.norm && isa.barrel_shifter && isa.ffs_fls);
    EXPECT_TRUE(isa.fpu_fast_mpy_option);
    EXPECT_TRUE(isa.rgf_two_wr_ports);
    EXPECT_TRUE(isa.halt_on_reset);
    EXPECT_EQ(isa.dsp_accshift_option, 1);
    EXPECT_EQ(isa.dsp_version, 3);
    EXPECT_EQ(isa.pm_size, 1u);
    EXPECT_EQ(isa.key_store_pwd, 0xd9u);
    EXPECT_EQ(isa.dmac_int_base_num, 20u);
    EXPECT_EQ(isa.host_timer_mhz, 50u);
    EXPECT_EQ(isa.vec_rf_width, 8u);
    EXPECT_EQ(isa.vec_rf_regs, 32u);
    EXPECT_EQ(isa.vec_rf_num_rd_ports, 6u);
    EXPECT_EQ(isa.cq_depth, 32u);
    EXPECT_EQ(isa.dispatch_width, 6u);
    EXPECT_EQ(isa.wait_ex_mnemonic, nullptr);
    EXPECT_TRUE(isa.extensions.ext.empty());
}

TEST(IsaOptionsDefaults, WaitExMnemonicIsAnOwnedCopy) {
    IsaOptions isa;
    std::string text = "wait.ex";
    isa.SetWaitExMnemonic(text.c_str());
    // Changing the source buffer after the call shows that the record does not point into it.
    text[0] = 'X';
    EXPECT_STREQ(isa.wait_ex_mnemonic, "wait.ex");
    // Null clears the mnemonic, and the record must still accept a new one afterwards.
    isa.SetWaitExMnemonic(nullptr);
    EXPECT_EQ(isa.wait_ex_mnemonic, nullptr);
    isa.SetWaitExMnemonic("w2");
    EXPECT_STREQ(isa.wait_ex_mnemonic, "w2"); // released by the destructor
}

// The fields SanitizeOptions derives or checks, for comparing two sanitized records.
std::vector<int64_t> Snapshot(const IsaOptions& o) {
    // Signed 64-bit elements hold every field without a clash: a level of -1 stays -1, while an
    // unset XY base becomes 4294967295. The second-run comparison sees just the fields listed
    // here, so a newly derived field has to be added to take part.
    return {o.family,
            o.version,
            o.mpy_options,
            o.code_density_option,
            o.shift_assist,
            o.spfp,
            o.dpfp,
            o.fpus_option,
            o.fpus_div_option,
            o.fpud_option,
            o.fpud_div_option,
            o.dsp_option,
            o.dsp_complex_option,
            o.dsp_accshift_option,
            o.dsp_itu_option,
            o.dsp_divsqrt_option,
            o.sat,
            o.swap_option,
            o.norm,
            o.barrel_shifter,
            o.ffs_fls,
            o.zornv2,
            o.div_rem_option,
            o.pc_size,
            o.lpc_size,
            o.addr_size,
            o.stack_checking,
            o.xmac_group,
            o.agu_size,
            o.dmac_channels,
            o.xy_size,
            o.xy_x_base,
            o.xy_y_base,
            o.num_actionpoints,
            o.timer_0_int_level,
            o.timer_1_int_level,
            o.rgf_num_banks,
            o.rgf_bank_field_msb,
            o.rgf_banked_regs,
            o.number_of_levels,
            o.has_interrupts,
            o.number_of_interrupts,
            o.pm_size,
            o.pm_counters,
            o.enable_debug_regs,
            o.eia64_option};
}

// One row of the table. The functions are plain pointers, so the lambdas given for them cannot
// capture anything; shared setup goes into a named function such as Wren2.
struct SanitizeCase {
    // Becomes part of the generated test's name, so it must be unique in the table and consist of
    // characters gtest accepts there.
    const char* name;
    void (*setup)(IsaOptions&);
    void (*check)(const IsaOptions&);
    // False when an illegal value was replaced. A conflict between legal options is settled with
    // true, even where it logs an error, as in Wren2FpuDisablesFpx.
    bool result;
    const char* log; // a text the log must contain, or null for no line at all
};

// Selects the second version, which the rows on DSP, interrupts and stack checking depend on: a
// version 1 Wren loses all three.
void Wren2(IsaOptions& o) {
    o.family = IsaOptions::kFamilyWren;
    o.version = 2;
}

// A row runs on the default Plover version 1 record unless its setup names another family or
// version.
const SanitizeCase kSanitizeCases[] = {
    {"DefaultsArePloverFirstGeneration", [](IsaOptions&) {},
     [](const IsaOptions& o) {
         EXPECT_FALSE(o.zornv2);
         // Both flags start out true, so false here shows that sanitizing takes them away from
         // this family.
         EXPECT_FALSE(o.shift_assist);
         EXPECT_FALSE(o.ffs_fls);
         EXPECT_TRUE(o.norm && o.barrel_shifter && o.swap_option);
         EXPECT_EQ(o.timer_0_int_level, 1);
         EXPECT_EQ(o.timer_1_int_level, 1);
         EXPECT_EQ(o.dsp_accshift_option, 0);
         EXPECT_EQ(o.xy_size, 0u); // no XY memory asked for
         EXPECT_EQ(o.xy_x_base, kNotSet);
         EXPECT_EQ(o.rgf_bank_field_msb, 16);
         EXPECT_EQ(o.rgf_banked_regs, 0);
     },
     true, nullptr},
    {"HeronWithXyGetsNewLayout",
     [](IsaOptions& o) {
         o.family = IsaOptions::kFamilyHeron;
         o.xy_option = true;
         // These flags are true by default. Clearing them first makes the check prove that
         // sanitizing turns them on for this family, not that they were left alone.
         o.ffs_fls = o.shift_assist = o.norm = false;
     },
     [](const IsaOptions& o) {
         EXPECT_TRUE(o.zornv2);
         // The bases carry 9 and 10 in the top four address bits. With 32-bit addresses that is 9
         // << 28 = 0x90000000 and 10 << 28 = 0xA0000000.
         EXPECT_EQ(o.xy_x_base, 0x90000000u);
         EXPECT_EQ(o.xy_y_base, 0xA0000000u);
         EXPECT_EQ(o.xy_size, 8192u);
         EXPECT_EQ(o.code_density_option, 2u);
         EXPECT_TRUE(o.norm && o.ffs_fls && o.barrel_shifter && o.shift_assist && o.swap_option);
         EXPECT_TRUE(o.enable_debug_regs);
         // The record is still version 1; the next row sets version 2 and expects the option on.
         EXPECT_FALSE(o.eia64_option);
         EXPECT_EQ(o.timer_0_int_level, 1);
         // The default level of timer 1 depends on the family: 0 here, 1 for Plover, 2 for Wren
         // and Finch version 1. Timer 0 gets 1 in each of these.
         EXPECT_EQ(o.timer_1_int_level, 0);
     },
     true, nullptr},
    {"HeronXyWith16BitAddresses",
     [](IsaOptions& o) {
         o.family = IsaOptions::kFamilyHeron;
         o.version = 2;
         o.xy_option = true;
         // The placement follows the address size: with 16 bits the shift is 12, so 9 << 12 =
         // 0x9000 and 10 << 12 = 0xA000.
         o.addr_size = 16;
         o.xy_size = 2048;
     },
     [](const IsaOptions& o) {
         EXPECT_EQ(o.xy_x_base, 0x9000u);
         EXPECT_EQ(o.xy_y_base, 0xA000u);
         EXPECT_EQ(o.xy_size, 2048u);
         EXPECT_TRUE(o.eia64_option);
     },
     true, nullptr},
    {"PloverWithXyGetsOldLayout", [](IsaOptions& o) { o.xy_option = true; },
     [](const IsaOptions& o) {
         // The old layout has its own bases, 0x20000 apart, which leaves room for the 16384 bytes
         // of its default size.
         EXPECT_EQ(o.xy_x_base, 0xF80000u);
         EXPECT_EQ(o.xy_y_base, 0xFA0000u);
         EXPECT_EQ(o.xy_size, 16384u);
     },
     true, nullptr},
    {"XyBasesGivenAreKept",
     [](IsaOptions& o) {
         o.family = IsaOptions::kFamilyHeron;
         o.xy_option = true;
         // Just one base is given. The other still holds the unset mark and is placed as usual, so
         // the two are decided independently.
         o.xy_x_base = 0x1000;
     },
     [](const IsaOptions& o) {
         EXPECT_EQ(o.xy_x_base, 0x1000u);
         EXPECT_EQ(o.xy_y_base, 0xA0000000u);
     },
     true, nullptr},
    {"Wren2FpuDisablesFpx",
     [](IsaOptions& o) {
         Wren2(o);
         // The FPU and both FPX options are requested together. The FPU wins, and the conflict is
         // logged without making the call fail.
         o.fpus_option = o.spfp = o.dpfp = true;
         o.fpud_option = o.fpud_div_option = true;
     },
     [](const IsaOptions& o) {
         EXPECT_FALSE(o.spfp);
         EXPECT_FALSE(o.dpfp);
         EXPECT_TRUE(o.fpus_option);
         // The fpud options are dropped on this family, whereas the Plover and Heron rows further
         // down keep them.
         EXPECT_FALSE(o.fpud_option);
         EXPECT_FALSE(o.fpud_div_option);
     },
     true, "ERROR:FPU and FPX are incompatible, disabling FPX\n"},
    {"Wren2FpudaForcesFpus",
     [](IsaOptions& o) {
         Wren2(o);
         o.fpuda_option = true;
     },
     [](const IsaOptions& o) {
         EXPECT_TRUE(o.fpus_option);
         // fpuda_option brings in the base FPU option but not its division part.
         EXPECT_FALSE(o.fpus_div_option);
     },
     true, nullptr},
    {"FpxWithoutFpuIsKept",
     [](IsaOptions& o) {
         Wren2(o);
         // FPX is given up just when it meets the FPU. Alone, on the same family and version, it
         // stays.
         o.spfp = true;
     },
     [](const IsaOptions& o) { EXPECT_TRUE(o.spfp); }, true, nullptr},
    {"FpudDivImpliesTheOtherFpuOptions", [](IsaOptions& o) { o.fpud_div_option = true; },
     [](const IsaOptions& o) { EXPECT_TRUE(o.fpud_option && o.fpus_div_option && o.fpus_option); }, true,
     nullptr},
    {"FpudImpliesFpus",
     [](IsaOptions& o) {
         o.family = IsaOptions::kFamilyHeron;
         o.fpud_option = true;
     },
     [](const IsaOptions& o) {
         EXPECT_TRUE(o.fpus_option);
         // Division is not implied by fpud_option; it takes fpud_div_option, as the row above
         // shows, to switch it on.
         EXPECT_FALSE(o.fpus_div_option);
     },
     true, nullptr},
    {"Wren2DspVersion1ReplacesMultipliers",
     [](IsaOptions& o) {
         Wren2(o);
         o.dsp_option = 1;
         // Starts non-zero so that the clearing by the DSP option can be seen.
         o.mpy_options = 0x79;
         o.dsp_divsqrt_option = 2;
     },
     [](const IsaOptions& o) {
         EXPECT_EQ(o.dsp_option, 1);
         EXPECT_EQ(o.mpy_options, 0u);
         EXPECT_TRUE(o.dsp_itu_option);
         // The shift option follows the DSP version: 2 for version 1, 1 for version 2 and 0
         // without a DSP.
         EXPECT_EQ(o.dsp_accshift_option, 2);
         // The 2 requested in the setup is dropped because this DSP version does not carry it, and
         // div_rem_option therefore stays 0 as well.
         EXPECT_EQ(o.dsp_divsqrt_option, 0);
         EXPECT_EQ(o.div_rem_option, 0);
     },
     true, nullptr},
    {"Wren2DspVersion2CopiesDivSqrt",
     [](IsaOptions& o) {
         Wren2(o);
         o.dsp_option = 2;
         o.mpy_options = 0x09;
         o.dsp_divsqrt_option = 2;
         o.dsp_complex_option = true;
     },
     [](const IsaOptions& o) {
         EXPECT_EQ(o.dsp_option, 2);
         EXPECT_EQ(o.mpy_options, 0u);
         // Copied from dsp_divsqrt_option, which DSP version 2 keeps; the setup never sets
         // div_rem_option itself.
         EXPECT_EQ(o.div_rem_option, 2);
         EXPECT_TRUE(o.dsp_complex_option);
         EXPECT_EQ(o.dsp_accshift_option, 1);
     },
     true, nullptr},
    {"PloverLosesDsp",
     [](IsaOptions& o) {
         // The family stays Plover, which has no DSP, so the main option and its dependent ones
         // must be cleared together.
         o.dsp_option = 2;
         o.dsp_complex_option = o.dsp_itu_option = true;
         o.dsp_divsqrt_option = 1;
     },
     [](const IsaOptions& o) {
         EXPECT_EQ(o.dsp_option, 0);
         EXPECT_FALSE(o.dsp_complex_option);
         EXPECT_FALSE(o.dsp_itu_option);
         EXPECT_EQ(o.dsp_accshift_option, 0);
         EXPECT_EQ(o.dsp_divsqrt_option, 0);
     },
     true, nullptr},
    {"Wren1LosesDspAndInterruptsAndStackChecking",
     [](IsaOptions& o) {
         o.family = IsaOptions::kFamilyWren;
         o.dsp_option = 1;
         o.has_interrupts = o.stack_checking = true;
         // Bits 1 and 2 are the ones removed: 0x0F & ~0x06 = 0x09.
         o.mpy_options = 0x0F;
         o.sat = true;
     },
     [](const IsaOptions& o) {
         EXPECT_EQ(o.dsp_option, 0);
         EXPECT_FALSE(o.has_interrupts);
         EXPECT_FALSE(o.stack_checking);
         EXPECT_EQ(o.mpy_options, 0x09u); // no Finch multipliers on the second generation
         EXPECT_FALSE(o.sat);
         EXPECT_EQ(o.timer_0_int_level, 1);
         EXPECT_EQ(o.timer_1_int_level, 2);
     },
     true, nullptr},
    {"Wren2KeepsInterruptsAndStackChecking",
     [](IsaOptions& o) {
         Wren2(o);
         o.has_interrupts = o.stack_checking = true;
         o.timer_1_int_level = 2;
     },
     [](const IsaOptions& o) {
         EXPECT_TRUE(o.has_interrupts);
         EXPECT_TRUE(o.stack_checking);
         EXPECT_EQ(o.timer_0_int_level, 1);
         EXPECT_EQ(o.timer_1_int_level, 2); // a level given is kept
     },
     true, nullptr},
    {"FinchFirstGenerationRules",
     [](IsaOptions& o) {
         o.family = IsaOptions::kFamilyFinch;
         // On this family dmulpf switches on xmac_group; the Plover row below sets the same flag
         // and must not get it.
         o.dmulpf = o.stack_checking = true;
         o.div_rem_option = 2;
         o.code_density_option = 1;
     },
     [](const IsaOptions& o) {
         EXPECT_TRUE(o.xmac_group);
         EXPECT_FALSE(o.stack_checking);
         EXPECT_EQ(o.div_rem_option, 0);
         EXPECT_EQ(o.code_density_option, 0u);
         EXPECT_EQ(o.timer_1_int_level, 2);
     },
     true, nullptr},
    {"PloverDmulpfIsNoXmacGroup", [](IsaOptions& o) { o.dmulpf = true; },
     [](const IsaOptions& o) { EXPECT_FALSE(o.xmac_group); }, true, nullptr},
    {"FourBanksGetField17And32Registers", [](IsaOptions& o) { o.rgf_num_banks = 3; },
     [](const IsaOptions& o) {
         // The bank field starts at bit 16 and must hold the highest bank index. Index 3 needs two
         // bits, 16 and 17; index 7 needs three, up to bit 18; index 0 or 1 fits in bit 16.
         EXPECT_EQ(o.rgf_bank_field_msb, 17);
         // With more than one bank, a count of 0 banked registers stands for the full 32.
         EXPECT_EQ(o.rgf_banked_regs, 32);
     },
     true, nullptr},
    {"EightBanksGetField18",
     [](IsaOptions& o) {
         o.rgf_num_banks = 7;
         o.rgf_banked_regs = 8;
     },
     [](const IsaOptions& o) {
         EXPECT_EQ(o.rgf_bank_field_msb, 18);
         EXPECT_EQ(o.rgf_banked_regs, 8);
     },
     true, nullptr},
    {"HeronReducedRegisterFileBanks16",
     [](IsaOptions& o) {
         o.family = IsaOptions::kFamilyHeron;
         o.rgf_num_banks = 1;
         o.rgf_reduced = true;
         // A reduced register file sets the count to 16 whatever was given, so the 4 must not
         // survive.
         o.rgf_banked_regs = 4;
     },
     [](const IsaOptions& o) {
         EXPECT_EQ(o.rgf_bank_field_msb, 16);
         EXPECT_EQ(o.rgf_banked_regs, 16);
     },
     true, nullptr},

    // Values that would index or size host structures are replaced, with an error line.
    {"TooManyBanksFallBackToOne", [](IsaOptions& o) { o.rgf_num_banks = 8; },
     [](const IsaOptions& o) {
         EXPECT_EQ(o.rgf_num_banks, 0);
         // Derived from the replaced value and not from 8, so the range check has to run before
         // the derivation.
         EXPECT_EQ(o.rgf_bank_field_msb, 16);
         EXPECT_EQ(o.rgf_banked_regs, 0);
     },
     false, "ERROR:[OPTIONS] Illegal rgf_num_banks - 1 8 (must be from 0 to 7), using 0.\n"},
    {"OddBankedRegisterCount",
     [](IsaOptions& o) {
         // Two banks are needed to see both steps: the illegal 12 becomes 0, as the message says,
         // and 0 then becomes 32. With one bank it would stay 0.
         o.rgf_num_banks = 1;
         o.rgf_banked_regs = 12;
     },
     [](const IsaOptions& o) { EXPECT_EQ(o.rgf_banked_regs, 32); }, false,
     "[OPTIONS] Illegal rgf_banked_regs 12 (must be 0 or a power of two from 4 to 32), using 0."},
    {"VersionNotAPowerOfTwo",
     [](IsaOptions& o) {
         Wren2(o);
         o.version = 3;
     },
     [](const IsaOptions& o) {
         EXPECT_EQ(o.version, 1u);
         EXPECT_EQ(o.timer_1_int_level, 2); // treated as a Wren10
     },
     false, "[OPTIONS] Illegal core version 3"},
    {"VersionZero", [](IsaOptions& o) { o.version = 0; },
     [](const IsaOptions& o) { EXPECT_EQ(o.version, 1u); }, false, "[OPTIONS] Illegal core version 0"},
    {"UnknownFamily", [](IsaOptions& o) { o.family = 3; },
     [](const IsaOptions& o) {
         EXPECT_EQ(o.family, IsaOptions::kFamilyPlover);
         // The timer level already follows the replacement family, so the family is settled before
         // anything is derived from it.
         EXPECT_EQ(o.timer_0_int_level, 1);
     },
     false, "[OPTIONS] Illegal core family 3 (must be a power of two from 1 to 8), using 2."},
    {"AguSizeBeyondTable", [](IsaOptions& o) { o.agu_size = 3; },
     [](const IsaOptions& o) { EXPECT_EQ(o.GetAguConfiguration().address_pointers, 4u); }, false,
     "[OPTIONS] Illegal agu_size 3"},
    {"ActionpointsNotAPowerOfTwo", [](IsaOptions& o) { o.num_actionpoints = 3; },
     [](const IsaOptions& o) { EXPECT_EQ(o.num_actionpoints, 0u); }, false,
     "[OPTIONS] Illegal num_actionpoints 3"},
    {"TooManyActionpoints", [](IsaOptions& o) { o.num_actionpoints = 16; },
     [](const IsaOptions& o) { EXPECT_EQ(o.num_actionpoints, 0u); }, false,
     "[OPTIONS] Illegal num_actionpoints 16"},
    {"TooManyCounters",
     [](IsaOptions& o) {
         o.pm_counters = 64;
         o.pm_size = 3;
     },
     [](const IsaOptions& o) {
         EXPECT_EQ(o.pm_counters, 0u);
         // pm_size goes back to its default together with the rejected counter count.
         EXPECT_EQ(o.pm_size, 1u);
     },
     false, "[OPTIONS] Illegal pm_counters 64"},
    {"TooManyInterrupts", [](IsaOptions& o) { o.number_of_interrupts = 241; },
     [](const IsaOptions& o) { EXPECT_EQ(o.number_of_interrupts, 32u); }, false,
     "[OPTIONS] Illegal number_of_interrupts 241"},
    {"NoPriorityLevels", [](IsaOptions& o) { o.number_of_levels = 0; },
     [](const IsaOptions& o) { EXPECT_EQ(o.number_of_levels, 15); }, false,
     "[OPTIONS] Illegal number_of_levels 0"},
    {"DmacChannelsOutOfRange", [](IsaOptions& o) { o.dmac_channels = 17; },
     [](const IsaOptions& o) { EXPECT_EQ(o.dmac_channels, 1u); }, false,
     "[OPTIONS] Illegal dmac_channels 17"},
    {"AddressSizeTooSmallForXyPlacement",
     [](IsaOptions& o) {
         o.family = IsaOptions::kFamilyHeron;
         o.xy_option = true;
         // Placing the bases shifts by the address size less four, which would be negative here.
         // The size must be replaced by 32 before the bases are computed.
         o.addr_size = 2;
     },
     [](const IsaOptions& o) {
         EXPECT_EQ(o.addr_size, 32u);
         EXPECT_EQ(o.xy_x_base, 0x90000000u);
     },
     false, "[OPTIONS] Illegal addr_size 2"},
    {"PcSizeBeyondWord",
     [](IsaOptions& o) {
         o.pc_size = 40;
         // Both sizes are illegal and both are replaced in the same run; the row looks for the
         // line about this one.
         o.lpc_size = 0;
     },
     [](const IsaOptions& o) {
         EXPECT_EQ(o.pc_size, 32u);
         EXPECT_EQ(o.lpc_size, 32u);
     },
     false, "[OPTIONS] Illegal lpc_size 0"},
    {"XySizeNotAPowerOfTwo",
     [](IsaOptions& o) {
         o.family = IsaOptions::kFamilyHeron;
         o.xy_option = true;
         // The replacement is the family's default of 8192. The value is not rounded up to the
         // next power of two, which would be 4096.
         o.xy_size = 3000;
     },
     [](const IsaOptions& o) { EXPECT_EQ(o.xy_size, 8192u); }, false, "[OPTIONS] Illegal xy_size 3000"},
    {"FpxImplementationWithoutFactoryKind", [](IsaOptions& o) { o.fpx_implementation = 3; },
     [](const IsaOptions& o) { EXPECT_EQ(o.fpx_implementation, 1); }, false,
     "[OPTIONS] Illegal fpx_implementation 3 (must be from 0 to 1), using 1."},
    {"FpuImplementationWithoutFactoryKind", [](IsaOptions& o) { o.fpu_implementation = 255; },
     [](const IsaOptions& o) { EXPECT_EQ(o.fpu_implementation, 1); }, false,
     "[OPTIONS] Illegal fpu_implementation 255"},
    {"VectorRegisterCountSaturated", [](IsaOptions& o) { o.vec_rf_regs = 0xFFFFFFFFu; },
     [](const IsaOptions& o) { EXPECT_EQ(o.vec_rf_regs, 32u); }, false,
     "[OPTIONS] Illegal vec_rf_regs 4294967295"},
    {"VectorRegisterWidthHuge", [](IsaOptions& o) { o.vec_rf_width = 0x10000000u; },
     [](const IsaOptions& o) { EXPECT_EQ(o.vec_rf_width, 8u); }, false,
     "[OPTIONS] Illegal vec_rf_width 268435456"},
    // Each functional-unit queue of the Egret pipeline gets the commit-queue depth divided by
    // its dispatch width; a depth below a width would leave queues without entries.
    {"CommitQueueShallowerThanTheDispatchWidth", [](IsaOptions& o) { o.cq_depth = 4; },
     [](const IsaOptions& o) { EXPECT_EQ(o.cq_depth, 32u); }, false,
     "[OPTIONS] Egret commit queue size 4 is smaller than the dispatch width 6, using 32."},
    {"CommitQueueShallowerThanTheLoadStoreWidth",
     [](IsaOptions& o) {
         o.cq_depth = 1;
         // The depth of 1 equals this width, yet the message names 2: the limit is the larger of
         // the dispatch width and a fixed load/store width of 2.
         o.dispatch_width = 1;
     },
     [](const IsaOptions& o) { EXPECT_EQ(o.cq_depth, 32u); }, false,
     "[OPTIONS] Egret commit queue size 1 is smaller than the dispatch width 2, using 32."},
    {"CommitQueueAsDeepAsTheWidths",
     [](IsaOptions& o) {
         o.cq_depth = 2;
         // Equal depth and width are accepted, since 2 / 2 still gives a queue one entry, while 4
         // / 6 in the first of these rows gives 0.
         o.dispatch_width = 2;
     },
     [](const IsaOptions& o) { EXPECT_EQ(o.cq_depth, 2u); }, true, nullptr},
};

class IsaSanitize : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(IsaSanitize, GivesTheResultsAndIsStable) {
    const SanitizeCase& row = GetParam();
    // Must exist before SanitizeOptions is called, or the lines of the first run would be missed.
    LogCapture capture;
    IsaOptions once;
    row.setup(once);
    EXPECT_EQ(once.SanitizeOptions(), row.result);
    row.check(once);
    // Taking the text also empties the capture, so the check at the end sees the second run alone.
    std::string log = capture.Take();
    if (row.log == nullptr) {
        EXPECT_EQ(log, "");
    } else {
        EXPECT_NE(log.find(row.log), std::string::npos) << log;
    }

    // A second run finds nothing to mend and changes nothing.
    std::vector<int64_t> first = Snapshot(once);
    // True is expected even for rows whose first run returned false, because the replacements are
    // legal values.
    EXPECT_TRUE(once.SanitizeOptions());
    EXPECT_EQ(Snapshot(once), first);
    EXPECT_EQ(capture.Take(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, IsaSanitize, ::testing::ValuesIn(kSanitizeCases),
                         [](const ::testing::TestParamInfo<SanitizeCase>& info) { return info.param.name; });

TEST(IsaOptionsSanitize, EveryBadValueIsReportedOnItsOwnLine) {
    LogCapture capture;
    IsaOptions isa;
    isa.rgf_num_banks = 200;
    isa.agu_size = 7;
    // 1 << 5 | 1 is 33, which has two bits set and so is no power of two.
    isa.version = 1u << 5 | 1u;
    EXPECT_FALSE(isa.SanitizeOptions());
    std::string log = capture.Take();
    EXPECT_NE(log.find("core version 33"), std::string::npos) << log;
    EXPECT_NE(log.find("agu_size 7"), std::string::npos) << log;
    EXPECT_NE(log.find("rgf_num_banks - 1 200"), std::string::npos) << log;
    // Three bad values give exactly three lines: one failure does not stop the later checks, and
    // none is reported twice.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
}

TEST(IsaOptionsQueries, DspRamEncodingIsTheSmallestCoveringPowerOfTwo) {
    struct Row {
        uint32_t size;
        uint32_t code;
    };
    // The code n is the smallest one, from 1 up, for which 512 << n covers the size: 3000 needs
    // 4096 = 512 << 3, so 3. The last row needs 512 << 23 = 2^32, which no longer fits in 32 bits,
    // so a 32-bit comparison would go wrong there.
    const Row rows[] = {{0, 1},    {1024, 1}, {1025, 2},  {2048, 2},
                        {3000, 3}, {8192, 4}, {65536, 7}, {0xFFFFFFFF, 23}};
    for (const Row& row : rows) {
        IsaOptions isa;
        isa.xy_size = row.size;
        EXPECT_EQ(isa.GetDspRamMemoryEncoding(), row.code) << row.size;
    }
}

TEST(IsaOptionsQueries, AguConfigurationFollowsSize) {
    // Indexed by agu_size; 0 to 2 are the sizes that have a row.
    const IsaOptions::AguConfiguration expected[] = {{4, 2, 4}, {8, 4, 12}, {12, 8, 24}};
    for (uint32_t size = 0; size < 3; ++size) {
        IsaOptions isa;
        isa.agu_size = size;
        const IsaOptions::AguConfiguration& row = isa.GetAguConfiguration();
        EXPECT_EQ(row.address_pointers, expected[size].address_pointers) << size;
        EXPECT_EQ(row.offsets, expected[size].offsets) << size;
        EXPECT_EQ(row.modifiers, expected[size].modifiers) << size;
    }
    // An unsanitized record with a size beyond the table still gets a row, with an error line.
    LogCapture capture;
    IsaOptions isa;
    isa.agu_size = 9;
    // The fallback is the row for size 0, the same one a sanitized record with an illegal size
    // ends up with.
    EXPECT_EQ(isa.GetAguConfiguration().address_pointers, 4u);
    EXPECT_NE(capture.Take().find("[OPTIONS] Unknown value of AGU configuration."), std::string::npos);
}

} // namespace

} // namespace isa_options_test
