// The -o items of the co-simulation command line: one row per item name, with the conversion
// that stores its value and, where the value has a range, the check that refuses others.

#include <array>
#include <cctype>
#include <climits>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "arch/Configuration.h"
#include "arch/conf/IsaOptionNames.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/OptionParser.h"
#include "arch/conf/OptionValues.h"
#include "arch/conf/SimOptions.h"
#include "log/Logger.h"
#include "util/Number.h"

namespace kestro::arch::conf {

namespace {

using IO = IsaOptions;
using SO = SimOptions;

// What an item writes: the core's ISA options and the simulation-wide options.
struct Target {
    // Both members are references, so a handler writes straight into the core's record and the
    // simulation options; there is no later step that copies the result back.
    IsaOptions& isa;
    SimOptions& sim;
};

// Stores one item's value: `text` as written, `v` that text read as a signed decimal. False
// when the value is refused (after logging why).
using Apply = bool (*)(Target& target, const char* text, int32_t v);

// The values an item accepts: v within [low, high] and, when `only` lists any, one of those.
struct ValueRange {
    // Both bounds are inclusive. In the ranges below low is 0 or more, so a negative number is
    // refused before Store casts it to the field's type.
    int32_t low;
    int32_t high;
    // Unused places hold 0, and a 0 in the first place means that there is no list. So 0 itself
    // cannot be a listed value, and a list has to start at the first place.
    std::array<int32_t, 4> only;
    // Accepts does not log; ParseIsaOption logs this text when the value is refused.
    const char* message;

    // Tests the bounds first and the list second. With kDmacFifoDepth, which is 1 to 4 with the
    // list 1, 2, 4, the value 3 lies within the bounds but matches no entry and is refused, and 8
    // already fails on the bounds.
    bool Accepts(int32_t v) const {
        if (v < low || v > high)
            return false;
        // Starts out true when there is no list, and the loop can then no longer change the
        // result.
        bool listed = only[0] == 0;
        // The test for != 0 skips the unused places, so that a v of 0 does not match the padding
        // of a short list.
        for (int32_t allowed : only)
            listed = listed || (allowed != 0 && allowed == v);
        return listed;
    }
};

// clang-format off
constexpr ValueRange kAguWbDepth       = {2, 4,         {2, 4},           "[OPTIONS] AGU WB depth must be 2 or 4."};
// With INT32_MAX as high and no list only the lower limit has an effect: 0 and -1 are refused, 1
// and 100000 pass.
constexpr ValueRange kDmacChannels     = {1, INT32_MAX, {},               "[OPTIONS] Number of DMAC channels must be bigger than 0."};
constexpr ValueRange kDmacRegisters    = {0, INT32_MAX, {},               "[OPTIONS] Number of DMAC registers must be positive or zero."};
constexpr ValueRange kDmacIntBaseNum   = {0, INT32_MAX, {},               "[OPTIONS] DMAC Interrupt base number must be positive."};
constexpr ValueRange kDmacFifoDepth    = {1, 4,         {1, 2, 4},        "[OPTIONS] DMAC FIFO depth must 1,2 or 4."};
constexpr ValueRange kVecFpuOption     = {0, 5,         {},               "[OPTIONS] Vector FPU option must be in the range 0..5."};
constexpr ValueRange kVecRfLocalRegs   = {0, 4,         {},               "[OPTIONS] Number of local vector registers in functional units must be in the range 0..4."};
// The bounds refuse 0 and 8, the list refuses 3 and 5, which lie between them.
constexpr ValueRange kVecRfNumRdPorts  = {2, 6,         {2, 4, 6},        "[OPTIONS] Number of read ports of vector register file must be [2,4,6]."};
// This list fills all four places, so a fifth width would need a larger `only` array.
constexpr ValueRange kVecMemBankWidth  = {8, 64,        {8, 16, 32, 64},  "[OPTIONS] Width of a bank in the vector memory must be [8,16,32,64]."};
constexpr ValueRange kVecMaxFetchSize  = {0, 1,         {},               "[OPTIONS] Maximum size of super instructions must be in the range 0..1."};
constexpr ValueRange kVecNumVecSlots   = {1, 3,         {},               "[OPTIONS] Maximum number of issue slots for vector instructions per super instruction must be in the range 1..3."};
constexpr ValueRange kCqDepth          = {1, INT32_MAX, {},               "[OPTIONS] Egret commit queue size must be bigger than 0."};
constexpr ValueRange kIssueWidth       = {1, 4,         {},               "[OPTIONS] Egret issue width must be in the range 1..4."};
constexpr ValueRange kDispatchWidth    = {1, 2,         {},               "[OPTIONS] Egret dispatch width must be in the range 1..2."};
constexpr ValueRange kLdDispatchWidth  = {1, 2,         {},               "[OPTIONS] Egret LD dispatch width must be in the range 1..2."};
constexpr ValueRange kStDispatchWidth  = {1, 2,         {},               "[OPTIONS] Egret ST dispatch width must be in the range 1..2."};
constexpr ValueRange kLsDispatchWidth  = {1, 2,         {},               "[OPTIONS] Egret LD/ST dispatch width must be in the range 1..2."};
constexpr ValueRange kCommitWidth      = {1, 4,         {},               "[OPTIONS] Egret commit width must be in the range 1..4."};
constexpr ValueRange kDcAccess         = {1, 2,         {},               "[OPTIONS] Egret dc_access must be 1 or 2."};
// The NVM stores are allocated at their size when the core is built.
constexpr ValueRange kKeyStoreSize     = {0, 256,       {},               "[OPTIONS] Key store size must be in the range 0..256."};
constexpr ValueRange kCalStoreSize     = {0, 256,       {},               "[OPTIONS] Calibration store size must be in the range 0..256."};
// A group is a bit number of a 32-bit mask.
constexpr ValueRange kPermsSpfp        = {0, 31,        {},               "[OPTIONS] perms_spfp group must be in the range 0..31."};
// PermissionGroup shifts by this number, so the upper bound must not go above 31 here or in
// kPermsSpfp.
constexpr ValueRange kPermsDpfp        = {0, 31,        {},               "[OPTIONS] perms_dpfp group must be in the range 0..31."};
// clang-format on

// A field of the same name: a bool gets v != 0, a number v (a byte its low 8 bits).
template <auto Field> bool Store(Target& target, const char*, int32_t v) {
    // Field is a member pointer passed as a template argument. Each field thus gets its own plain
    // function of type Apply, which needs no extra data and can stand in the constant item table.
    auto& field = target.isa.*Field;
    using T = std::remove_reference_t<decltype(field)>;
    // The branch is chosen at compile time by the field's type. The cast does not report a loss:
    // 260 in a byte field is stored as 4, and -1 in a 32-bit unsigned field becomes 4294967295. An
    // item that must refuse such values needs a ValueRange in its row.
    if constexpr (std::is_same_v<T, bool>)
        field = v != 0;
    else
        field = static_cast<T>(v);
    return true;
}

// The counterpart of Store for simulation-wide flags. The core number of the item plays no part
// here: a value given for one core holds for the whole simulation, and the last one stored wins.
template <auto Field> bool StoreSim(Target& target, const char*, int32_t v) {
    target.sim.*Field = v != 0;
    return true;
}

// A word that holds 1 or 0.
template <auto Field> bool StoreWordFlag(Target& target, const char*, int32_t v) {
    // Store would keep a 5 as 5; here it becomes 1, so readers can rely on 0 or 1.
    target.isa.*Field = v != 0 ? 1 : 0;
    return true;
}

// The value is not looked at, so even 0 turns the option on. ParseIsaOption still requires some
// value to be present, or this handler is not reached.
template <auto Field> bool SetTrue(Target& target, const char*, int32_t) {
    target.isa.*Field = true;
    return true;
}

// A number in C notation, any 32-bit value.
template <auto Field> bool StoreCNumber(Target& target, const char* text, int32_t) {
    // Reads the text again instead of using v, because v is only the signed decimal reading and
    // would not carry a number such as 0x10, which is 16 in C notation.
    target.isa.*Field = util::strtoul(text);
    return true;
}

// For an item whose name is still accepted but whose value has no effect, such as ad_option.
bool Ignore(Target&, const char*, int32_t) {
    return true;
}

// The family items: with a value other than 0 the core becomes that family and version.
template <uint32_t Family, bool Siskin> bool FamilyWhenSet(Target& target, const char*, int32_t v) {
    // A 0 leaves the family as it is: finch with value 0 does not move a core away from Finch.
    if (v != 0) {
        target.isa.family = Family;
        // The version starts again at 1, so an isa_core handled before this item is lost. To have
        // an effect it must come after it.
        target.isa.version = 1;
        // Only the two Finch items write the flag: finch clears it and siskin sets it, while
        // plover and u5v leave it as it was.
        if (Family == IO::kFamilyFinch)
            target.isa.siskin = Siskin;
    }
    return true;
}

// Unlike FamilyWhenSet this does not look at the value: heron with value 0 also selects Heron
// version 1. The siskin flag is not touched.
template <uint32_t Family, uint32_t Version> bool FamilyAlways(Target& target, const char*, int32_t) {
    target.isa.family = Family;
    target.isa.version = Version;
    return true;
}

using Named = NamedValue;

// Compares the whole text, case included, and gives null when no row matches, so callers must test
// the result. The pointer leads into the table itself and is valid as long as the table is.
template <size_t N> const Named* FindNamed(const Named (&table)[N], const char* text) {
    for (const Named& row : table) {
        if (strcmp(row.text, text) == 0)
            return &row;
    }
    return nullptr;
}

// The Siskin is the Finch family with `siskin` set: bit 0x10 of the value marks it.
constexpr uint32_t kSiskinMark = 0x10;
// Putting the mark into the value lets finch and siskin share one family number. This works only
// while no family constant uses bit 0x10 itself.
constexpr Named kFamilies[] = {{"finch", IO::kFamilyFinch},
                               {"siskin", IO::kFamilyFinch | kSiskinMark},
                               {"plover", IO::kFamilyPlover},
                               {"wren", IO::kFamilyWren},
                               {"heron", IO::kFamilyHeron}};

bool IsaFamily(Target& target, const char* text, int32_t) {
    // An unknown family changes nothing: the core keeps the one it has.
    if (const Named* row = FindNamed(kFamilies, text)) {
        // The mark is removed before the family is stored. The name siskin thus stores
        // kFamilyFinch and sets the flag, and any other known name clears the flag. The version
        // stays as it is, unlike with the finch, plover and heron items.
        target.isa.family = row->value & ~kSiskinMark;
        target.isa.siskin = (row->value & kSiskinMark) != 0;
    }
    return true;
}

bool IsaCore(Target& target, const char*, int32_t v) {
    // Modulo 32, as the property does: a shift by 32 or more would be undefined.
    target.isa.version = 1u << (static_cast<uint32_t>(v) % 32);
    return true;
}

// A value given by name; an unknown name is refused.
template <auto Field, const auto& Table, const char* const* Message>
bool StoreNamed(Target& target, const char* text, int32_t) {
    // The field is written only after a match, so a refused name leaves the earlier value in
    // place.
    if (const Named* row = FindNamed(Table, text)) {
        target.isa.*Field = row->value;
        return true;
    }
    KLOG_ERROR("%s", *Message);
    return false;
}

// These are named constants because a string literal cannot be a template argument, while the
// address of an object with static storage can. That is why StoreNamed takes a pointer to the
// message pointer.
constexpr const char* kUnknownXyConfig = "[OPTIONS] Unknown XY v2 configuration.";
constexpr const char* kUnknownAguSize = "[OPTIONS] Unknown value of AGU configuration.";
constexpr const char* kUnknownDmacIntConfig = "[OPTIONS] Unknown DMAC interrupts configuration.";

constexpr Apply kXyConfig = StoreNamed<&IO::xy_config, xy_config_names, &kUnknownXyConfig>;
constexpr Apply kAguSize = StoreNamed<&IO::agu_size, agu_size_names, &kUnknownAguSize>;
constexpr Apply kDmacIntConfig =
    StoreNamed<&IO::dmac_int_config, dmac_int_config_names, &kUnknownDmacIntConfig>;

bool MpyOption(Target& target, const char* text, int32_t v) {
    // A negative number becomes a very large unsigned one here, which AddMultiplierLevel then
    // handles like any level beyond its table.
    uint32_t level = static_cast<uint32_t>(v);
    // Only text that starts with n or w is looked up by name, so a level name with another first
    // letter would need this test extended. A name that is not in the table leaves level at the
    // number read from the text.
    if (text[0] == 'n' || text[0] == 'w') {
        if (const Named* row = FindNamed(multiplier_level_names, text))
            level = row->value;
    }
    AddMultiplierLevel(target.isa, level);
    return true;
}

// Sets or clears one group and leaves the others alone. The order of items matters: a 0 given
// after mpy_option can take away a group that the level added, while a 0 given before it does not
// stop the level from adding the group.
template <uint32_t Bit> bool MpyGroup(Target& target, const char*, int32_t v) {
    if (v != 0)
        target.isa.mpy_options |= Bit;
    else
        target.isa.mpy_options &= ~Bit;
    return true;
}

bool ShiftOption(Target& target, const char*, int32_t v) {
    // The value is a pair of bits: 1 turns on shift-assist alone, 2 the barrel shifter alone, 3
    // both and 0 neither. Higher bits are ignored, so 4 acts like 0.
    target.isa.shift_assist = (v & 1) != 0;
    target.isa.barrel_shifter = (v & 2) != 0;
    return true;
}

bool BitscanOption(Target& target, const char*, int32_t v) {
    // One item drives two fields, and a 0 clears both.
    target.isa.norm = v != 0;
    target.isa.ffs_fls = v != 0;
    return true;
}

bool Fpx(Target& target, const char*, int32_t v) {
    // Switches both precisions together but leaves spfp_fast and dpfp_fast as they were; only the
    // spfp and dpfp items write those.
    target.isa.spfp = v != 0;
    target.isa.dpfp = v != 0;
    return true;
}

// "none", "compact" or "fast"; other text changes nothing.
template <auto Present, auto Fast> bool FpxKind(Target& target, const char* text, int32_t) {
    // Each recognised word writes both fields, so "compact" after "fast" leaves no old fast flag
    // behind. The comparison is exact: "Fast" or a number falls through all three tests.
    if (strcmp(text, "none") == 0) {
        target.isa.*Present = false;
        target.isa.*Fast = false;
    } else if (strcmp(text, "compact") == 0) {
        target.isa.*Present = true;
        target.isa.*Fast = false;
    } else if (strcmp(text, "fast") == 0) {
        target.isa.*Present = true;
        target.isa.*Fast = true;
    }
    return true;
}

bool RgfNumRegs(Target& target, const char*, int32_t v) {
    // Only 16 selects the reduced set. Any other number, 0 and 17 included, clears the flag
    // without an error.
    target.isa.rgf_reduced = v == 16;
    return true;
}

bool RgfWritePorts(Target& target, const char*, int32_t v) {
    // The flag is written before the number is checked: after a refused 3 it is already false.
    target.isa.rgf_two_wr_ports = v == 2;
    if (v != 1 && v != 2) {
        KLOG_ERROR("The number of register file write ports must be 1 or 2");
        return false;
    }
    return true;
}

bool RgfNumBanks(Target& target, const char*, int32_t v) {
    // Stores the number of banks beyond the first: 1 gives 0 and 4 gives 3. A 0 is stored as 0
    // too, so it means the same as 1 and does not wrap around.
    target.isa.rgf_num_banks = static_cast<uint8_t>(v != 0 ? v - 1 : 0);
    return true;
}

// Memory blocks of 512 bytes (2^9) suit small address spaces and small XY memories.
constexpr uint32_t kSmallBlockLog2 = 9;

bool AddrSize(Target& target, const char*, int32_t v) {
    target.isa.addr_size = static_cast<uint32_t>(v);
    // The block size is only lowered: a log2 of 13 becomes 9, while 9 or less stays. It is a
    // simulation-wide setting, so one core with 16-bit addresses changes it for all cores, and a
    // later addr_size of 32 does not bring the old size back.
    if (v == 16 && target.sim.mem_block_log2 > kSmallBlockLog2) {
        target.sim.mem_block_log2 = kSmallBlockLog2;
        KLOG_DEBUG(0, "Changing default internal memory chunk size to '512b' due to address size '16'.");
    }
    return true;
}

bool XySize(Target& target, const char*, int32_t v) {
    uint32_t size = 0;
    // Keeps 0 and negative numbers away from the search for the highest set bit; for them, and for
    // 1, size stays 0.
    if (v >= 2) {
        // Rounds down to a power of two: 3000 has its highest bit at position 11 and becomes 2048.
        const uint32_t power = 1u << util::IndexOfHighestSetBit(static_cast<uint32_t>(v));
        // Only 1024 to 65536 are kept. 1000 rounds down to 512 and ends as 0, 100000 rounds down
        // to 65536 and is kept, and 131072 ends as 0. None of these is reported as an error.
        if (power >= 1024 && power <= 65536)
            size = power;
    }
    target.isa.xy_size = size;
    // A size of 0 counts as smaller than 8192 as well, so it also lowers the block size, while
    // 8192 itself does not. As in AddrSize, the change holds for the whole simulation and is not
    // undone by a later, larger size.
    if (size < 8192 && target.sim.mem_block_log2 > kSmallBlockLog2) {
        target.sim.mem_block_log2 = kSmallBlockLog2;
        KLOG_DEBUG(0, "Changing default internal memory chunk size from '8k' to '512b' because XY-memory "
                      "smaller than 8KB.");
    }
    return true;
}

bool VecRfWidth(Target& target, const char*, int32_t v) {
    // A power of two has a single bit set, so v & (v - 1) is 0 for it: 128 & 127 is 0, but 96 & 95
    // is 64. The test for v <= 0 has to come first, because 0 would pass the bit test and the
    // lowest int32_t would overflow in v - 1.
    if (v <= 0 || (v & (v - 1)) != 0) {
        KLOG_ERROR("[OPTIONS] Vector register file size in bits must be a power of two.");
        return false;
    }
    // Stored in bytes: a narrower register would have no byte at all.
    if (v < 8) {
        KLOG_ERROR("[OPTIONS] Vector register file size in bits must be at least 8.");
        return false;
    }
    // 128 bits are stored as 16 bytes. The division leaves no remainder, because v is a power of
    // two and at least 8 at this point.
    target.isa.vec_rf_width = static_cast<uint32_t>(v) / 8;
    return true;
}

// An address or parameter that must fit in 32 bits; a larger one stores 0 and fails.
template <auto Field, const char* const* Message> bool StoreCWord(Target& target, const char* text, int32_t) {
    // The field itself is the output argument, so an earlier value does not survive a refused one.
    if (!values::CWord(text, &(target.isa.*Field))) {
        KLOG_ERROR("%s", *Message);
        return false;
    }
    return true;
}

constexpr const char* kApsExtParam0Range = "[OPTIONS] aps_ext_param0 value is beyond 32-bit range";
constexpr const char* kApsExtParam1Range = "[OPTIONS] aps_ext_param1 value is beyond 32-bit range";
constexpr const char* kIntvbasePresetRange = "[OPTIONS] intvbase_preset value is beyond 32-bit range";

template <auto Field, auto SetFlag, const char* const* Message>
bool ApsExtParam(Target& target, const char* text, int32_t v) {
    // Set before the number is read, so the flag stays on even when the number is refused. It lets
    // a reader tell a parameter that was given as 0 from one that was not given.
    target.isa.*SetFlag = true;
    return StoreCWord<Field, Message>(target, text, v);
}

bool CodeProtectMask(Target& target, const char* text, int32_t) {
    // "0x" and a hexadecimal number of at most 16 bits; any other form is ignored.
    if (text[0] != '0' || text[1] != 'x' || !isxdigit(static_cast<unsigned char>(text[2])))
        return true;
    // Reads from behind the "0x". The isxdigit test above keeps out a sign or blank, which strtoul
    // would accept by itself. Reading stops at the first character that is not a hexadecimal
    // digit, and a number too large for unsigned long comes back as ULONG_MAX, which fails the
    // test below.
    const unsigned long mask = ::strtoul(text + 2, nullptr, 16);
    // 0xFFFF is the largest mask taken. 0x10000 leaves the mask and its set flag as they were, and
    // the item still counts as accepted.
    if (mask <= 0xFFFF) {
        target.isa.code_protect_mask = static_cast<uint16_t>(mask);
        target.isa.code_protect_mask_set = true;
    }
    return true;
}

template <auto Field> bool PermissionGroup(Target& target, const char*, int32_t v) {
    // The shift is defined only for 0 to 31, which the ranges in the table rows check before this
    // runs; a new row with this handler needs such a range too. Group 5 stores 0x20. The mask is
    // replaced, not extended, so a second use of the item leaves only its own group.
    target.isa.extensions.*Field = 1u << v;
    return true;
}

bool Ext(Target& target, const char* text, int32_t) {
    // Each use adds an entry, so several ext items add up instead of replacing one another. The
    // name is not checked here.
    target.isa.extensions.ext.insert(text);
    return true;
}

// A row joins the name on the command line to its handler and, if there is one, its range.
struct IsaItem {
    const char* name;
    // Runs after the range, if any, has accepted the number, so a handler with a range need not
    // test it again.
    Apply apply;
    // Null means that every number goes through to the handler, which then does any checking
    // itself, as VecRfWidth and RgfWritePorts do.
    const ValueRange* range;
};

// Differs from kSiskin only in the siskin flag it writes; family and version come out the same.
constexpr Apply kFinch = FamilyWhenSet<IO::kFamilyFinch, false>;
constexpr Apply kSiskin = FamilyWhenSet<IO::kFamilyFinch, true>;
constexpr Apply kPlover = FamilyWhenSet<IO::kFamilyPlover, false>;
// Selects Wren version 1 and only for a value other than 0. The item u5vv21 selects version 2 and
// does not look at its value.
constexpr Apply kU5v = FamilyWhenSet<IO::kFamilyWren, false>;
constexpr Apply kSpfp = FpxKind<&IO::spfp, &IO::spfp_fast>;
constexpr Apply kDpfp = FpxKind<&IO::dpfp, &IO::dpfp_fast>;
constexpr Apply kApsExtParam0 =
    ApsExtParam<&IO::aps_ext_param0, &IO::aps_ext_param0_set, &kApsExtParam0Range>;
constexpr Apply kApsExtParam1 =
    ApsExtParam<&IO::aps_ext_param1, &IO::aps_ext_param1_set, &kApsExtParam1Range>;
// There is no separate set flag as with the aps_ext items, so a preset given as 0 looks like none
// given, and the option summary prints neither.
constexpr Apply kIntvbasePreset = StoreCWord<&IO::intvbase_preset, &kIntvbasePresetRange>;

// clang-format off
constexpr IsaItem kIsaItems[] = {
    {"u5v",                           kU5v,                                          nullptr},
    {"pc_size",                       Store<&IO::pc_size>,                           nullptr},
    {"lpc_size",                      Store<&IO::lpc_size>,                          nullptr},
    {"addr_size",                     AddrSize,                                      nullptr},
    {"shift_option",                  ShiftOption,                                   nullptr},
    {"swap_option",                   Store<&IO::swap_option>,                       nullptr},
    {"bitscan_option",                BitscanOption,                                 nullptr},
    {"mpy_option",                    MpyOption,                                     nullptr},
    {"div_rem_option",                Store<&IO::div_rem_option>,                    nullptr},
    {"code_density_option",           Store<&IO::code_density_option>,               nullptr},
    {"atomic_option",                 Store<&IO::atomic_option>,                     nullptr},
    {"num_actionpoints",              Store<&IO::num_actionpoints>,                  nullptr},
    {"aps_feature",                   Store<&IO::aps_feature>,                       nullptr},
    {"aps_ext_param0",                kApsExtParam0,                                 nullptr},
    {"aps_ext_param1",                kApsExtParam1,                                 nullptr},
    {"has_dmp_peripheral",            Store<&IO::has_dmp_peripheral>,                nullptr},
    {"dc_uncached_region",            Store<&IO::dc_uncached_region>,                nullptr},
    {"enable_timer_0",                Store<&IO::enable_timer_0>,                    nullptr},
    {"enable_timer_1",                Store<&IO::enable_timer_1>,                    nullptr},
    {"host_timer",                    Store<&IO::host_timer>,                        nullptr},
    {"watchdog",                      Store<&IO::watchdog>,                          nullptr},
    {"watchdog_size",                 Store<&IO::watchdog_size>,                     nullptr},
    {"watchdog_clk",                  Store<&IO::watchdog_clk>,                      nullptr},
    {"has_lockstep",                  Store<&IO::has_lockstep>,                      nullptr},
    {"error_prot",                    Store<&IO::error_prot>,                        nullptr},
    {"error_prot_iccm0",              Store<&IO::error_prot_iccm0>,                  nullptr},
    {"ecc_iccm_protection",           Store<&IO::error_prot_iccm0>,                  nullptr},
    {"error_prot_dccm",               Store<&IO::error_prot_dccm>,                   nullptr},
    {"ecc_dccm_protection",           Store<&IO::error_prot_dccm>,                   nullptr},
    {"error_prot_icache",             Store<&IO::error_prot_icache>,                 nullptr},
    {"error_prot_dcache",             Store<&IO::error_prot_dcache>,                 nullptr},
    {"error_prot_pc",                 Store<&IO::error_prot_pc>,                     nullptr},
    {"error_prot_rf",                 Store<&IO::error_prot_rf>,                     nullptr},
    {"error_prot_ccm_wb",             Store<&IO::error_prot_ccm_wb>,                 nullptr},
    {"error_prot_ecc",                Store<&IO::error_prot_ecc>,                    nullptr},
    {"ecc_option",                    Store<&IO::error_prot_ecc>,                    nullptr},
    {"ic_feature_level",              Store<&IO::ic_feature_level>,                  nullptr},
    {"dc_feature_level",              Store<&IO::dc_feature_level>,                  nullptr},
    {"rgf_num_regs",                  RgfNumRegs,                                    nullptr},
    {"rgf_wr_ports",                  RgfWritePorts,                                 nullptr},
    {"rgf_num_wr_ports",              RgfWritePorts,                                 nullptr},
    {"plover",                        kPlover,                                       nullptr},
    {"finch",                         kFinch,                                        nullptr},
    {"sat",                           Store<&IO::sat>,                               nullptr},
    {"mpy16",                         MpyGroup<IO::kMpy16>,                          nullptr},
    {"fpx",                           Fpx,                                           nullptr},
    {"intvbase_preset",               kIntvbasePreset,                               nullptr},
    {"big_endian",                    StoreSim<&SO::big_endian>,                     nullptr},
    {"turbo_boost",                   Store<&IO::turbo_boost>,                       nullptr},
    {"jotter_stack_entries",          Store<&IO::jotter_stack_entries>,              nullptr},
    {"ignore_brk_sleep",              StoreSim<&SO::ignore_brk_sleep>,               nullptr},
    {"ignore_brk_or_sleep_or_wait",   StoreSim<&SO::ignore_brk_sleep>,               nullptr},
    {"ignore_ap_watchpoints",         StoreSim<&SO::ignore_ap_watchpoints>,          nullptr},
    {"number_of_interrupts",          Store<&IO::number_of_interrupts>,              nullptr},
    {"ic_disable_on_reset",           Store<&IO::ic_disable_on_reset>,               nullptr},
    {"timer_0_int_level",             Store<&IO::timer_0_int_level>,                 nullptr},
    {"timer_1_int_level",             Store<&IO::timer_1_int_level>,                 nullptr},
    {"ifq_size",                      Store<&IO::ifq_size>,                          nullptr},
    {"ccm_enable_debug",              Store<&IO::ccm_enable_debug>,                  nullptr},
    {"u5vv21",                        FamilyAlways<IO::kFamilyWren, 2>,              nullptr},
    {"code_protect_mask",             CodeProtectMask,                               nullptr},
    {"stack_checking",                Store<&IO::stack_checking>,                    nullptr},
    {"rgf_num_banks",                 RgfNumBanks,                                   nullptr},
    {"rgf_banked_regs",               Store<&IO::rgf_banked_regs>,                   nullptr},
    {"fast_irq",                      Store<&IO::fast_irq>,                          nullptr},
    {"number_of_levels",              Store<&IO::number_of_levels>,                  nullptr},
    {"rtt_option",                    Store<&IO::rtt_option>,                        nullptr},
    {"rtc_option",                    Store<&IO::rtc_option>,                        nullptr},
    {"pm_size",                       Store<&IO::pm_size>,                           nullptr},
    {"pm_counters",                   Store<&IO::pm_counters>,                       nullptr},
    {"pm_spec_cnt_sz",                Store<&IO::pm_spec_cnt_sz>,                    nullptr},
    {"pm_interrupts",                 Store<&IO::pm_interrupts>,                     nullptr},
    {"scu_has_coherent_io",           Store<&IO::scu_has_coherent_io>,               nullptr},
    {"scu_stb_entries",               Store<&IO::scu_stb_entries>,                   nullptr},
    {"has_interrupts",                Store<&IO::has_interrupts>,                    nullptr},
    {"zornnum",                       StoreCNumber<&IO::zornnum>,                    nullptr},
    {"spfp",                          kSpfp,                                         nullptr},
    {"dpfp",                          kDpfp,                                         nullptr},
    {"fpx_implementation",            Store<&IO::fpx_implementation>,                nullptr},
    {"crc",                           Store<&IO::crc>,                               nullptr},
    {"dmulpf",                        Store<&IO::dmulpf>,                            nullptr},
    {"dsp_packa",                     Store<&IO::dsp_packa>,                         nullptr},
    {"mul32x16",                      Store<&IO::mul32x16>,                          nullptr},
    {"vbfdw",                         Store<&IO::vbfdw>,                             nullptr},
    {"xmac_24",                       Store<&IO::xmac_24>,                           nullptr},
    {"xmac_d16",                      Store<&IO::xmac_d16>,                          nullptr},
    {"mult32",                        MpyGroup<IO::kMult32>,                         nullptr},
    {"mult32d",                       MpyGroup<IO::kMult32Dsp>,                      nullptr},
    {"no_cpu_data_port",              Store<&IO::no_cpu_data_port>,                  nullptr},
    {"no_cpu_fetch_port",             Store<&IO::no_cpu_fetch_port>,                 nullptr},
    {"number_of_external_interrupts", Store<&IO::number_of_external_interrupts>,     nullptr},
    {"heron",                         FamilyAlways<IO::kFamilyHeron, 1>,             nullptr},
    {"ll64_option",                   Store<&IO::ll64_option>,                       nullptr},
    {"enable_debug_regs",             Store<&IO::enable_debug_regs>,                 nullptr},
    {"host_timer_mhz",                Store<&IO::host_timer_mhz>,                    nullptr},
    {"siskin",                        kSiskin,                                       nullptr},
    {"uix",                           Store<&IO::uix>,                               nullptr},
    {"rtsc",                          Store<&IO::rtsc>,                              nullptr},
    {"ad_option",                     Ignore,                                        nullptr},
    {"disable_mem_align_check",       Store<&IO::disable_mem_align_check>,           nullptr},
    {"unaligned_option",              Store<&IO::unaligned_option>,                  nullptr},
    {"mpy32",                         MpyGroup<IO::kMpy32>,                          nullptr},
    {"xy_option",                     Store<&IO::xy_option>,                         nullptr},
    {"xy_size",                       XySize,                                        nullptr},
    {"xy_banks",                      Store<&IO::xy_banks>,                          nullptr},
    {"xy_config",                     kXyConfig,                                     nullptr},
    {"xy_interleave",                 Store<&IO::xy_interleave>,                     nullptr},
    {"dccm_interleave",               Store<&IO::dccm_interleave>,                   nullptr},
    {"bitstream_option",              Store<&IO::bitstream_option>,                  nullptr},
    {"xy_x_base",                     Store<&IO::xy_x_base>,                         nullptr},
    {"xy_y_base",                     Store<&IO::xy_y_base>,                         nullptr},
    {"fpus_option",                   Store<&IO::fpus_option>,                       nullptr},
    {"fpus_div_option",               Store<&IO::fpus_div_option>,                   nullptr},
    {"fpud_option",                   Store<&IO::fpud_option>,                       nullptr},
    {"fpud_div_option",               Store<&IO::fpud_div_option>,                   nullptr},
    {"fpu_mac_option",                Store<&IO::fpu_mac_option>,                    nullptr},
    {"fpu_implementation",            Store<&IO::fpu_implementation>,                nullptr},
    {"fpuda_option",                  Store<&IO::fpuda_option>,                      nullptr},
    {"fpu_fast_div_option",           Store<&IO::fpu_fast_div_option>,               nullptr},
    {"fpu_fast_mpy_option",           Store<&IO::fpu_fast_mpy_option>,               nullptr},
    {"dc_io_coherence",               Store<&IO::dc_io_coherence>,                   nullptr},
    {"dc_io_coherency_ports",         Store<&IO::dc_io_coherency_ports>,             nullptr},
    {"ext",                           Ext,                                           nullptr},
    {"perms_spfp",                    PermissionGroup<&ExtensionOptions::perms_spfp>, &kPermsSpfp},
    {"perms_dpfp",                    PermissionGroup<&ExtensionOptions::perms_dpfp>, &kPermsDpfp},
    {"dsp_option",                    Store<&IO::dsp_option>,                        nullptr},
    {"dsp_complex_option",            Store<&IO::dsp_complex_option>,                nullptr},
    {"dsp_accshift_option",           Store<&IO::dsp_accshift_option>,               nullptr},
    {"dsp_itu_option",                Store<&IO::dsp_itu_option>,                    nullptr},
    {"dsp_divsqrt_option",            Store<&IO::dsp_divsqrt_option>,                nullptr},
    {"eia64_option",                  Store<&IO::eia64_option>,                      nullptr},
    {"ext64_option",                  Store<&IO::eia64_option>,                      nullptr},
    {"isa_family",                    IsaFamily,                                     nullptr},
    {"isa_core",                      IsaCore,                                       nullptr},
    {"agu_size",                      kAguSize,                                      nullptr},
    {"agu_wb_depth",                  Store<&IO::agu_wb_depth>,                      &kAguWbDepth},
    {"agu_accord",                    Store<&IO::agu_accord>,                        nullptr},
    {"dmac_option",                   Store<&IO::dmac_option>,                       nullptr},
    {"dmac_channels",                 Store<&IO::dmac_channels>,                     &kDmacChannels},
    {"dmac_int_config",               kDmacIntConfig,                                nullptr},
    {"dmac_registers",                Store<&IO::dmac_registers>,                    &kDmacRegisters},
    {"dmac_int_base_num",             Store<&IO::dmac_int_base_num>,                 &kDmacIntBaseNum},
    {"dmac_fifo_depth",               Store<&IO::dmac_fifo_depth>,                   &kDmacFifoDepth},
    {"vec_option",                    Store<&IO::vec_option>,                        nullptr},
    {"vec_fpu_option",                Store<&IO::vec_fpu_option>,                    &kVecFpuOption},
    {"vec_rf_width",                  VecRfWidth,                                    nullptr},
    {"vec_rf_regs",                   Store<&IO::vec_rf_regs>,                       nullptr},
    {"vec_rf_local_regs",             Store<&IO::vec_rf_local_regs>,                 &kVecRfLocalRegs},
    {"vec_rf_num_rd_ports",           Store<&IO::vec_rf_num_rd_ports>,               &kVecRfNumRdPorts},
    {"vec_mem_banks",                 Store<&IO::vec_mem_banks>,                     nullptr},
    {"vec_mem_bank_width",            Store<&IO::vec_mem_bank_width>,                &kVecMemBankWidth},
    {"vec_max_fetch_size",            Store<&IO::vec_max_fetch_size>,                &kVecMaxFetchSize},
    {"vec_num_vec_slots",             Store<&IO::vec_num_vec_slots>,                 &kVecNumVecSlots},
    {"vec_has_stack_check",           Store<&IO::vec_has_stack_check>,               nullptr},
    {"vec_has_super_with_scalar",     StoreWordFlag<&IO::vec_has_super_with_scalar>, nullptr},
    {"enable_reverse_push_order",     SetTrue<&IO::enable_reverse_push_order>,       nullptr},
    {"enable_reverse_pop_order",      SetTrue<&IO::enable_reverse_pop_order>,        nullptr},
    {"cq_depth",                      Store<&IO::cq_depth>,                          &kCqDepth},
    {"issue_width",                   Store<&IO::issue_width>,                       &kIssueWidth},
    {"dispatch_width",                Store<&IO::dispatch_width>,                    &kDispatchWidth},
    {"ld_dispatch_width",             Store<&IO::ld_dispatch_width>,                 &kLdDispatchWidth},
    {"st_dispatch_width",             Store<&IO::st_dispatch_width>,                 &kStDispatchWidth},
    {"ls_dispatch_width",             Store<&IO::ls_dispatch_width>,                 &kLsDispatchWidth},
    {"commit_width",                  Store<&IO::commit_width>,                      &kCommitWidth},
    {"o3_dispatch",                   StoreWordFlag<&IO::o3_dispatch>,               nullptr},
    {"dc_access",                     Store<&IO::dc_access>,                         &kDcAccess},
    {"has_secure",                    Store<&IO::has_secure>,                        nullptr},
    {"key_store_size",                Store<&IO::key_store_size>,                    &kKeyStoreSize},
    {"key_store_pwd",                 StoreCNumber<&IO::key_store_pwd>,              nullptr},
    {"key_store_user_version",        StoreCNumber<&IO::key_store_user_version>,     nullptr},
    {"cal_store_size",                Store<&IO::cal_store_size>,                    &kCalStoreSize},
    {"cal_store_user_version",        StoreCNumber<&IO::cal_store_user_version>,     nullptr},
    {"pdm_option",                    Store<&IO::pdm_option>,                        nullptr},
    {"dvfs_option",                   Store<&IO::dvfs_option>,                       nullptr},
};
// clang-format on
static_assert(std::size(kIsaItems) == OptionParser::kIsaTokenCount);

// Searches row by row and returns the first match, so a second row with the same name would not be
// reached. Different names may share a field, such as ecc_option and error_prot_ecc; the one
// handled last then decides the value.
const IsaItem* FindIsaItem(const char* name) {
    for (const IsaItem& item : kIsaItems) {
        if (strcmp(item.name, name) == 0)
            return &item;
    }
    return nullptr;
}

} // namespace

// Taken from the item table itself, so the published names and the rows that handle them cannot
// drift apart. Adding or removing a row also means changing kIsaTokenCount, which the
// static_assert above compares with the table.
const std::array<const char*, OptionParser::kIsaTokenCount> OptionParser::isa_tokens =
    values::NamesOf(kIsaItems);

// Applies one row of multiplier_levels to a record. MpyOption uses it after turning a name or
// number into a level.
void AddMultiplierLevel(IsaOptions& isa, uint32_t level) {
    // A level beyond the last row falls back to row 0 instead of reading past the array. This also
    // catches negative numbers, which arrive here as large unsigned ones.
    const MultiplierLevel& row = multiplier_levels[level < std::size(multiplier_levels) ? level : 0];
    // The groups are added to those already set, so a second, lower level does not take away what
    // an earlier one brought in. Only the MpyGroup items clear a group again.
    isa.mpy_options |= row.groups;
    // The first latency other than 0 is kept. A later level still adds its groups but does not
    // change the latency.
    if (isa.mpy_latency == 0)
        isa.mpy_latency = row.latency;
}

// Handles one item for one core in a fixed order: find the row, accept a missing value, check the
// range, fetch the records, run the handler. False means an unknown name, a number out of range or
// a value the handler refused. No message is logged here for an unknown name, so a caller that
// wants one must write it.
bool OptionParser::ParseIsaOption(OptionContext& context, uint32_t core, const char* token,
                                  const char* value) {
    const IsaItem* item = FindIsaItem(token);
    if (item == nullptr)
        return false;
    // An item without a value is accepted and changes nothing (not even which record the
    // core has).
    if (value == nullptr)
        return true;
    // Converted once for all handlers. Those that expect a name or C notation ignore v and read
    // the text themselves.
    const int32_t v = values::Decimal(value);
    // Comes before the core's record is fetched, so a number out of range changes nothing at all.
    // A refusal inside a handler comes later, when the record has already been fetched.
    if (item->range != nullptr && !item->range->Accepts(v)) {
        KLOG_ERROR("%s", item->range->message);
        return false;
    }
    // Both pointers are used without a test, so the configuration must have its sim_options before
    // any item is parsed. The record is fetched even for a handler that ends up writing nothing,
    // such as Ignore or IsaFamily with an unknown name.
    Target target{*context.configuration->GetOrCreateIsaOptionsForCoreId(core),
                  *context.configuration->sim_options};
    // The handler's answer is passed on as it is. Nothing is rolled back on false: what the
    // handler wrote before it refused stays in the record, such as the set flag of ApsExtParam.
    return item->apply(target, value, v);
}

} // namespace kestro::arch::conf
