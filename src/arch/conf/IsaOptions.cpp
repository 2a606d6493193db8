#include "arch/conf/IsaOptions.h"

#include <cstdlib>
#include <cstring>

#include "log/Logger.h"

namespace kestro::arch::conf {

namespace {

// A value that later sizes or indexes host structures (register banks, actionpoints, counter
// arrays, interrupt lines, the AGU table, shift counts), with the values it may take. A value
// outside them is replaced by `fallback`, the field's default.
template <typename T> struct ValueCheck {
    const char* what;
    T IsaOptions::*field;
    uint32_t low;
    uint32_t high;
    bool power_of_two; // within [low, high], only powers of two
    bool zero_allowed; // 0 is accepted besides [low, high]
    T fallback;
};

using IO = IsaOptions;

// clang-format off
constexpr ValueCheck<uint32_t> kWordChecks[] = {
    // what                 field                       low   high        pow2   zero   fallback
    {"core family",          &IO::family,                1,    8,          true,  false, IO::kFamilyPlover},
    {"core version",         &IO::version,               1,    0x80000000, true,  false, 1},
    {"pc_size",              &IO::pc_size,               1,    32,         false, false, 32},
    {"lpc_size",             &IO::lpc_size,              1,    32,         false, false, 32},
    {"addr_size",            &IO::addr_size,             4,    32,         false, false, 32},
    {"agu_size",             &IO::agu_size,              0,    2,          false, false, 0},
    {"num_actionpoints",     &IO::num_actionpoints,      1,    8,          true,  true,  0},
    {"pm_size",              &IO::pm_size,               0,    2,          false, false, 1},
    {"pm_counters",          &IO::pm_counters,           1,    32,         true,  true,  0},
    {"number_of_interrupts", &IO::number_of_interrupts,  0,    240,        false, false, 32},
    {"dmac_channels",        &IO::dmac_channels,         1,    16,         false, false, 1},
    {"xy_size",              &IO::xy_size,               1024, 65536,      true,  true,  0},
    // The vector file is allocated from these and indexed through a power-of-two mask; the
    // widest register is the widest single access of a core.
    {"vec_rf_regs",          &IO::vec_rf_regs,           1,    64,         true,  true,  32},
    {"vec_rf_width",         &IO::vec_rf_width,          1,    64,         true,  true,  8},
};

constexpr ValueCheck<uint8_t> kByteChecks[] = {
    // what                 field                       low   high        pow2   zero   fallback
    {"rgf_num_banks - 1",    &IO::rgf_num_banks,         0,    7,          false, false, 0},
    {"rgf_banked_regs",      &IO::rgf_banked_regs,       4,    32,         true,  true,  0},
    {"number_of_levels",     &IO::number_of_levels,      1,    16,         false, false, 15},
    // The factory keys of the floating-point units: host or software floating point (the FPU
    // factory's kind 2 is the vector unit's).
    {"fpx_implementation",   &IO::fpx_implementation,    0,    1,          false, false, 1},
    {"fpu_implementation",   &IO::fpu_implementation,    0,    2,          false, false, 1},
};
// clang-format on

template <typename T, size_t N> bool CheckValues(IsaOptions* options, const ValueCheck<T> (&checks)[N]) {
    bool good = true;
    for (const ValueCheck<T>& check : checks) {
        const uint32_t value = options->*check.field;
        const bool in_range =
            value >= check.low && value <= check.high && (!check.power_of_two || (value & (value - 1)) == 0);
        if (in_range || (check.zero_allowed && value == 0)) {
            continue;
        }
        KLOG_ERROR("[OPTIONS] Illegal %s %u (must be %s%s %u to %u), using %u.", check.what, value,
                   check.zero_allowed ? "0 or " : "", check.power_of_two ? "a power of two from" : "from",
                   check.low, check.high, static_cast<uint32_t>(check.fallback));
        options->*check.field = check.fallback;
        good = false;
    }
    return good;
}

} // namespace

IsaOptions::~IsaOptions() {
    free(wait_ex_mnemonic);
}

void IsaOptions::SetWaitExMnemonic(const char* mnemonic) {
    free(wait_ex_mnemonic);
    wait_ex_mnemonic = mnemonic != nullptr ? strdup(mnemonic) : nullptr;
}

const char* IsaOptions::FamilyName() const {
    switch (family) {
    case kFamilyFinch:
        return siskin ? "Siskin" : "Finch";
    case kFamilyPlover:
        return "Plover";
    case kFamilyWren:
        return "WREN";
    case kFamilyHeron:
        return "HERON";
    default:
        return "ZORN";
    }
}

bool IsaOptions::SanitizeOptions() {
    // Checked first, so the rules below and every later reader see only safe values.
    bool good = CheckValues(this, kWordChecks);
    good = CheckValues(this, kByteChecks) && good;

    const uint32_t banks = rgf_num_banks; // the bank count minus one
    const CoreTraits core = traits();

    // 1. Width of the STATUS32 register-bank field.
    if (banks == 1) {
        rgf_bank_field_msb = 16;
    } else if (banks == 2 || banks == 3) {
        rgf_bank_field_msb = 17;
    } else if (banks >= 4 && banks <= 7) {
        rgf_bank_field_msb = 18;
    }

    // 2.
    zornv2 = core.second_generation;

    // 3. Groups that exist in only one generation.
    if (zornv2) {
        mpy_options &= ~(kMult32 | kMult32Dsp);
        sat = false;
    } else {
        div_rem_option = 0;
        code_density_option = 0;
        ffs_fls = false;
        shift_assist = false;
    }

    // 4. The DSP replaces the multipliers where it exists.
    if (core.dsp_unit) {
        if (dsp_option == 1) {
            mpy_options = 0;
            dsp_itu_option = true;
            dsp_accshift_option = 2;
            dsp_divsqrt_option = 0;
        } else if (dsp_option >= 2) {
            mpy_options = 0;
            if (dsp_divsqrt_option != 0) {
                div_rem_option = dsp_divsqrt_option;
            }
        }
    } else {
        dsp_option = 0;
        dsp_complex_option = false;
        dsp_accshift_option = 0;
        dsp_itu_option = false;
        dsp_divsqrt_option = 0;
    }

    // 5.
    if (!core.interrupt_unit_option) {
        has_interrupts = false;
    }

    // 6.
    if (!core.stack_checking_option) {
        stack_checking = false;
    }

    // 7.
    if (!core.second_generation) {
        xmac_group = xmac_d16 || mul32x16 || (IsFinch() && dmulpf);
    }

    // 8. The FPU and the FPX share their instruction encodings.
    if (core.fpu_shares_fpx_encodings) {
        fpud_option = false;
        fpud_div_option = false;
        if (fpus_div_option || fpuda_option) {
            fpus_option = true;
        }
        if (fpus_option && (spfp || dpfp)) {
            KLOG_ERROR("FPU and FPX are incompatible, disabling FPX");
            spfp = false;
            dpfp = false;
        }
    }

    // 9. Heron has these groups built in.
    if (IsHeron()) {
        code_density_option = 2;
        norm = true;
        ffs_fls = true;
        barrel_shifter = true;
        shift_assist = true;
        swap_option = true;
        enable_debug_regs = true;
        if (banks != 0) {
            rgf_banked_regs = rgf_reduced ? 16 : 32;
        }
        if (version > 1) {
            eia64_option = true;
        }
    }

    // 10. FPU implications.
    if (fpud_div_option) {
        fpud_option = true;
        fpus_div_option = true;
        fpus_option = true;
    } else if (fpud_option || fpus_div_option) {
        fpus_option = true;
    }

    // 11.
    if (banks != 0 && rgf_banked_regs == 0) {
        rgf_banked_regs = 32;
    }

    // 12. Default timer interrupt levels of each core.
    if (timer_0_int_level == -1) {
        timer_0_int_level = core.timer_0_level;
    }
    if (timer_1_int_level == -1) {
        timer_1_int_level = core.timer_1_level;
    }

    // 13. XY memory placement; the second-generation layout sits at 9/16 and 10/16 of the
    // address space.
    if (xy_option) {
        const bool new_layout = core.second_generation_xy_layout;
        if (xy_x_base == 0xFFFFFFFF) {
            xy_x_base = new_layout ? uint32_t{9} << (addr_size - 4) : 0xF80000;
        }
        if (xy_y_base == 0xFFFFFFFF) {
            xy_y_base = new_layout ? uint32_t{10} << (addr_size - 4) : 0xFA0000;
        }
        if (xy_size == 0) {
            xy_size = new_layout ? 8192 : 16384;
        }
    }

    // The Egret pipeline divides its commit queue among the functional-unit queues of each
    // dispatch width: a queue of no entries cannot time anything.
    const uint32_t widest = dispatch_width > ls_dispatch_width ? dispatch_width : ls_dispatch_width;
    if (cq_depth < widest) {
        constexpr uint32_t kDefaultCqDepth = 32;
        KLOG_ERROR("[OPTIONS] Egret commit queue size %u is smaller than the dispatch width %u, using %u.",
                   cq_depth, widest, kDefaultCqDepth);
        cq_depth = kDefaultCqDepth;
        good = false;
    }
    return good;
}

uint32_t IsaOptions::GetDspRamMemoryEncoding() const {
    uint32_t n = 1;
    while ((uint64_t{1} << (n + 9)) < xy_size) {
        ++n;
    }
    return n;
}

const IsaOptions::AguConfiguration& IsaOptions::GetAguConfiguration() const {
    if (agu_size >= sizeof(agu_configs) / sizeof(agu_configs[0])) {
        KLOG_ERROR("[OPTIONS] Unknown value of AGU configuration.");
        return agu_configs[0];
    }
    return agu_configs[agu_size];
}

} // namespace kestro::arch::conf
