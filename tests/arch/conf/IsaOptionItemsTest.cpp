/*
 * Runs the items of the -o option through the second parser pass and checks what each leaves in
 * core 0's record or in the simulation options. A large table gives every item a value that is
 * taken and one that is converted or refused, and a companion test keeps that table in step with
 * the parser's own list of tokens. Smaller tables follow for rules that span several values: shift
 * counts, memory block sizes, multiplier groups and items without a value. Each check builds its
 * own command line, so no setting carries over to the next.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "CommandLine.h"
#include "support/LogCapture.h"

namespace kestro::arch::conf {
namespace {

using test::CommandLine;
using test::LogCapture;

using Reader = std::function<int64_t(const IsaOptions&, const SimOptions&)>;

// What an item set, read from core 0's record (or from the simulation options).
#define ISA(expr)                                                                                            \
    [](const IsaOptions& i, const SimOptions& s) -> int64_t {                                                \
        (void)s;                                                                                             \
        (void)i;                                                                                             \
        return (expr);                                                                                       \
    }
// The argument is pasted after "i.", so a nested path such as extensions.perms_spfp works as well.
// A bool field comes out as 0 or 1.
#define FIELD(field) ISA(i.field)
// Used for items such as big_endian that are given like any core item but land in the simulation
// options.
#define SIM(field) ISA(s.field)

// One -o item with a good value and a bad one, after an item that makes the core version 8 (so
// that the family items show that they set version 1). The good value alone gives
// `good_result`. The bad value, given after the good one, gives `bad_result`; with `message` it
// is refused with that ERROR line and the argument fails, else it is accepted.
struct ItemCase {
    // The item's name as typed before the "=". It must match an entry of OptionParser::isa_tokens
    // exactly, as the coverage test compares the two.
    const char* token;
    const char* good;
    // Written as the record holds it, which may differ from the text: vec_rf_width takes 512 bits
    // and stores 64 bytes. The 64-bit type leaves room for 0xdeadbeef and for a flag at bit 32
    // without a change of sign.
    int64_t good_result;
    const char* bad;
    // A refusal often leaves the good value in place, as agu_wb_depth=3 after 4 still reads 4, but
    // not for every item: intvbase_preset reads 0 after its refused value. Work out the expected
    // number item by item.
    int64_t bad_result;
    // Null means the bad value is accepted without any log output. Otherwise this is the text that
    // directly follows "ERROR:".
    const char* message;
    // Gets both records, so one function type serves core items and simulation items alike.
    Reader read;
};

// Short names keep the table's columns narrow. Unlike the macros they are not undefined after the
// table, so another source that shares the translation unit and this namespace cannot define the
// same names.
constexpr uint32_t F = IsaOptions::kFamilyFinch, P = IsaOptions::kFamilyPlover, W = IsaOptions::kFamilyWren,
                   H = IsaOptions::kFamilyHeron;

// Family, version and the Siskin flag in one number.
#define CORE ISA(i.family * 1000 + i.version * 10 + i.siskin)
// Packs the groups and the latency into one number: wlh3 sets groups 9 and latency 3, which gives
// 903. The latency must stay below 100 for the two parts to remain readable.
#define MPY ISA(i.mpy_options * 100 + i.mpy_latency)

// Non-numeric text reads as 0 ("yes" is not true); a decimal item ignores C prefixes ("0x20"
// reads 0); byte fields keep the low 8 bits.
// clang-format off
const ItemCase kItemCases[] = {
    {"u5v",                 "1",       W * 1000 + 10,  "0",      W * 1000 + 10, nullptr, CORE},
    {"pc_size",             "24",      24,             "0x20",   0,      nullptr, FIELD(pc_size)},
    {"lpc_size",            "16",      16,             "x",      0,      nullptr, FIELD(lpc_size)},
    {"addr_size",           "24",      24,             "0x10",   0,      nullptr, FIELD(addr_size)},
    {"shift_option",        "1",       1,              "2",      2,      nullptr, ISA(i.shift_assist + 2 * i.barrel_shifter)},
    {"swap_option",         "0",       0,              "2",      1,      nullptr, FIELD(swap_option)},
    {"bitscan_option",      "0",       0,              "3",      2,      nullptr, ISA(i.norm + i.ffs_fls)},
    {"mpy_option",          "wlh3",    903,            "junk",   903,    nullptr, MPY},
    {"div_rem_option",      "2",       2,              "258",    2,      nullptr, FIELD(div_rem_option)},
    {"code_density_option", "2",       2,              "two",    0,      nullptr, FIELD(code_density_option)},
    {"atomic_option",       "1",       1,              "yes",    0,      nullptr, FIELD(atomic_option)},
    {"num_actionpoints",    "4",       4,              "8K",     8,      nullptr, FIELD(num_actionpoints)},
    {"aps_feature",         "1",       1,              "yes",    0,      nullptr, FIELD(aps_feature)},
    {"aps_ext_param0",      "0x8000",  0x8000 + (1ll << 32), "0x100000000", 1ll << 32, "[OPTIONS] aps_ext_param0 value is beyond 32-bit range", ISA(i.aps_ext_param0 + (int64_t{i.aps_ext_param0_set} << 32))},
    {"aps_ext_param1",      "010",     8 + (1ll << 32),      "-1",          1ll << 32, "[OPTIONS] aps_ext_param1 value is beyond 32-bit range", ISA(i.aps_ext_param1 + (int64_t{i.aps_ext_param1_set} << 32))},
    {"has_dmp_peripheral",  "1",       1,              "yes",    0,      nullptr, FIELD(has_dmp_peripheral)},
    {"dc_uncached_region",  "1",       1,              "yes",    0,      nullptr, FIELD(dc_uncached_region)},
    {"enable_timer_0",      "1",       1,              "yes",    0,      nullptr, FIELD(enable_timer_0)},
    {"enable_timer_1",      "1",       1,              "yes",    0,      nullptr, FIELD(enable_timer_1)},
    {"host_timer",          "1",       1,              "yes",    0,      nullptr, FIELD(host_timer)},
    {"watchdog",            "1",       1,              "yes",    0,      nullptr, FIELD(watchdog)},
    {"watchdog_size",       "16",      16,             "x",      0,      nullptr, FIELD(watchdog_size)},
    {"watchdog_clk",        "1",       1,              "yes",    0,      nullptr, FIELD(watchdog_clk)},
    {"has_lockstep",        "1",       1,              "yes",    0,      nullptr, FIELD(has_lockstep)},
    {"error_prot",          "3",       3,              "x",      0,      nullptr, FIELD(error_prot)},
    {"error_prot_iccm0",    "4",       4,              "x",      0,      nullptr, FIELD(error_prot_iccm0)},
    {"ecc_iccm_protection", "2",       2,              "x",      0,      nullptr, FIELD(error_prot_iccm0)},
    {"error_prot_dccm",     "4",       4,              "x",      0,      nullptr, FIELD(error_prot_dccm)},
    {"ecc_dccm_protection", "3",       3,              "x",      0,      nullptr, FIELD(error_prot_dccm)},
    {"error_prot_icache",   "1",       1,              "x",      0,      nullptr, FIELD(error_prot_icache)},
    {"error_prot_dcache",   "2",       2,              "x",      0,      nullptr, FIELD(error_prot_dcache)},
    {"error_prot_pc",       "1",       1,              "x",      0,      nullptr, FIELD(error_prot_pc)},
    {"error_prot_rf",       "1",       1,              "x",      0,      nullptr, FIELD(error_prot_rf)},
    {"error_prot_ccm_wb",   "1",       1,              "yes",    0,      nullptr, FIELD(error_prot_ccm_wb)},
    {"error_prot_ecc",      "2",       2,              "x",      0,      nullptr, FIELD(error_prot_ecc)},
    {"ecc_option",          "1",       1,              "x",      0,      nullptr, FIELD(error_prot_ecc)},
    {"ic_feature_level",    "1",       1,              "x",      0,      nullptr, FIELD(ic_feature_level)},
    {"dc_feature_level",    "0",       0,              "1x",     1,      nullptr, FIELD(dc_feature_level)},
    {"rgf_num_regs",        "16",      1,              "32",     0,      nullptr, FIELD(rgf_reduced)},
    {"rgf_wr_ports",        "1",       0,              "3",      0,      "The number of register file write ports must be 1 or 2", FIELD(rgf_two_wr_ports)},
    {"rgf_num_wr_ports",    "2",       1,              "0",      0,      "The number of register file write ports must be 1 or 2", FIELD(rgf_two_wr_ports)},
    {"plover",              "1",       P * 1000 + 10,  "0",      P * 1000 + 10, nullptr, CORE},
    {"finch",               "1",       F * 1000 + 10,  "0",      F * 1000 + 10, nullptr, CORE},
    {"sat",                 "1",       1,              "yes",    0,      nullptr, FIELD(sat)},
    {"mpy16",               "1",       IsaOptions::kMpy16, "0",  0,      nullptr, FIELD(mpy_options)},
    {"fpx",                 "1",       2,              "yes",    0,      nullptr, ISA(i.spfp + i.dpfp)},
    {"intvbase_preset",     "0x1000",  0x1000,         "4294967296", 0,      "[OPTIONS] intvbase_preset value is beyond 32-bit range", FIELD(intvbase_preset)},
    {"big_endian",          "1",       1,              "yes",    0,      nullptr, SIM(big_endian)},
    {"turbo_boost",         "1",       1,              "yes",    0,      nullptr, FIELD(turbo_boost)},
    {"jotter_stack_entries","64",      64,             "x",      0,      nullptr, FIELD(jotter_stack_entries)},
    {"ignore_brk_sleep",    "1",       1,              "yes",    0,      nullptr, SIM(ignore_brk_sleep)},
    {"ignore_brk_or_sleep_or_wait", "1", 1,            "yes",    0,      nullptr, SIM(ignore_brk_sleep)},
    {"ignore_ap_watchpoints","1",      1,              "yes",    0,      nullptr, SIM(ignore_ap_watchpoints)},
    {"number_of_interrupts","16",      16,             "x",      0,      nullptr, FIELD(number_of_interrupts)},
    {"ic_disable_on_reset", "1",       1,              "yes",    0,      nullptr, FIELD(ic_disable_on_reset)},
    {"timer_0_int_level",   "2",       2,              "-1",     -1,     nullptr, FIELD(timer_0_int_level)},
    {"timer_1_int_level",   "1",       1,              "x",      0,      nullptr, FIELD(timer_1_int_level)},
    {"ifq_size",            "4",       4,              "x",      0,      nullptr, FIELD(ifq_size)},
    {"ccm_enable_debug",    "1",       1,              "yes",    0,      nullptr, FIELD(ccm_enable_debug)},
    {"u5vv21",              "1",       W * 1000 + 20,  "0",      W * 1000 + 20, nullptr, CORE},
    {"code_protect_mask",   "0xff00",  0xff00 + 0x10000, "255",  0xff00 + 0x10000, nullptr, ISA(i.code_protect_mask + 0x10000 * i.code_protect_mask_set)},
    {"stack_checking",      "1",       1,              "yes",    0,      nullptr, FIELD(stack_checking)},
    {"rgf_num_banks",       "4",       3,              "0",      0,      nullptr, FIELD(rgf_num_banks)},
    {"rgf_banked_regs",     "16",      16,             "x",      0,      nullptr, FIELD(rgf_banked_regs)},
    {"fast_irq",            "1",       1,              "yes",    0,      nullptr, FIELD(fast_irq)},
    {"number_of_levels",    "4",       4,              "x",      0,      nullptr, FIELD(number_of_levels)},
    {"rtt_option",          "1",       1,              "yes",    0,      nullptr, FIELD(rtt_option)},
    {"rtc_option",          "1",       1,              "yes",    0,      nullptr, FIELD(rtc_option)},
    {"pm_size",             "2",       2,              "x",      0,      nullptr, FIELD(pm_size)},
    {"pm_counters",         "8",       8,              "x",      0,      nullptr, FIELD(pm_counters)},
    {"pm_spec_cnt_sz",      "4",       4,              "x",      0,      nullptr, FIELD(pm_spec_cnt_sz)},
    {"pm_interrupts",       "1",       1,              "yes",    0,      nullptr, FIELD(pm_interrupts)},
    {"scu_has_coherent_io", "1",       1,              "yes",    0,      nullptr, FIELD(scu_has_coherent_io)},
    {"scu_stb_entries",     "255",     255,            "x",      0,      nullptr, FIELD(scu_stb_entries)},
    {"has_interrupts",      "1",       1,              "yes",    0,      nullptr, FIELD(has_interrupts)},
    {"zornnum",             "0x12",    0x12,           "x",      0,      nullptr, FIELD(zornnum)},
    {"spfp",                "fast",    3,              "quick",  3,      nullptr, ISA(i.spfp + 2 * i.spfp_fast)},
    {"dpfp",                "compact", 1,              "1",      1,      nullptr, ISA(i.dpfp + 2 * i.dpfp_fast)},
    {"fpx_implementation",  "0",       0,              "257",    1,      nullptr, FIELD(fpx_implementation)},
    {"crc",                 "1",       1,              "yes",    0,      nullptr, FIELD(crc)},
    {"dmulpf",              "1",       1,              "yes",    0,      nullptr, FIELD(dmulpf)},
    {"dsp_packa",           "1",       1,              "yes",    0,      nullptr, FIELD(dsp_packa)},
    {"mul32x16",            "1",       1,              "yes",    0,      nullptr, FIELD(mul32x16)},
    {"vbfdw",               "1",       1,              "yes",    0,      nullptr, FIELD(vbfdw)},
    {"xmac_24",             "1",       1,              "yes",    0,      nullptr, FIELD(xmac_24)},
    {"xmac_d16",            "1",       1,              "yes",    0,      nullptr, FIELD(xmac_d16)},
    {"mult32",              "1",       IsaOptions::kMult32, "no", 0,     nullptr, FIELD(mpy_options)},
    {"mult32d",             "1",       IsaOptions::kMult32Dsp, "0", 0,   nullptr, FIELD(mpy_options)},
    {"no_cpu_data_port",    "1",       1,              "yes",    0,      nullptr, FIELD(no_cpu_data_port)},
    {"no_cpu_fetch_port",   "1",       1,              "yes",    0,      nullptr, FIELD(no_cpu_fetch_port)},
    {"number_of_external_interrupts", "8", 8,          "x",      0,      nullptr, FIELD(number_of_external_interrupts)},
    {"heron",               "1",       H * 1000 + 10,  "0",      H * 1000 + 10, nullptr, CORE},
    {"ll64_option",         "1",       1,              "yes",    0,      nullptr, FIELD(ll64_option)},
    {"enable_debug_regs",   "1",       1,              "yes",    0,      nullptr, FIELD(enable_debug_regs)},
    {"host_timer_mhz",      "100",     100,            "x",      0,      nullptr, FIELD(host_timer_mhz)},
    {"siskin",              "1",       F * 1000 + 11,  "0",      F * 1000 + 11, nullptr, CORE},
    {"uix",                 "1",       1,              "yes",    0,      nullptr, FIELD(uix)},
    {"rtsc",                "1",       1,              "yes",    0,      nullptr, FIELD(rtsc)},
    {"ad_option",           "1",       P * 1000 + 80,  "x",      P * 1000 + 80, nullptr, CORE},
    {"disable_mem_align_check", "1",   1,              "yes",    0,      nullptr, FIELD(disable_mem_align_check)},
    {"unaligned_option",    "1",       1,              "yes",    0,      nullptr, FIELD(unaligned_option)},
    {"mpy32",               "1",       IsaOptions::kMpy32, "0",  0,      nullptr, FIELD(mpy_options)},
    {"xy_option",           "1",       1,              "yes",    0,      nullptr, FIELD(xy_option)},
    {"xy_size",             "16384",   16384,          "0x4000", 0,      nullptr, FIELD(xy_size)},
    {"xy_banks",            "4",       4,              "x",      0,      nullptr, FIELD(xy_banks)},
    {"xy_config",           "dccm_x_y", 2,             "dccm_x", 2,      "[OPTIONS] Unknown XY v2 configuration.", FIELD(xy_config)},
    {"xy_interleave",       "1",       1,              "yes",    0,      nullptr, FIELD(xy_interleave)},
    {"dccm_interleave",     "1",       1,              "yes",    0,      nullptr, FIELD(dccm_interleave)},
    {"bitstream_option",    "1",       1,              "yes",    0,      nullptr, FIELD(bitstream_option)},
    {"xy_x_base",           "4096",    4096,           "0x1000", 0,      nullptr, FIELD(xy_x_base)},
    {"xy_y_base",           "8192",    8192,           "x",      0,      nullptr, FIELD(xy_y_base)},
    {"fpus_option",         "1",       1,              "yes",    0,      nullptr, FIELD(fpus_option)},
    {"fpus_div_option",     "1",       1,              "yes",    0,      nullptr, FIELD(fpus_div_option)},
    {"fpud_option",         "1",       1,              "yes",    0,      nullptr, FIELD(fpud_option)},
    {"fpud_div_option",     "1",       1,              "yes",    0,      nullptr, FIELD(fpud_div_option)},
    {"fpu_mac_option",      "1",       1,              "yes",    0,      nullptr, FIELD(fpu_mac_option)},
    {"fpu_implementation",  "2",       2,              "x",      0,      nullptr, FIELD(fpu_implementation)},
    {"fpuda_option",        "1",       1,              "yes",    0,      nullptr, FIELD(fpuda_option)},
    {"fpu_fast_div_option", "1",       1,              "yes",    0,      nullptr, FIELD(fpu_fast_div_option)},
    {"fpu_fast_mpy_option", "0",       0,              "2",      1,      nullptr, FIELD(fpu_fast_mpy_option)},
    {"dc_io_coherence",     "1",       1,              "yes",    0,      nullptr, FIELD(dc_io_coherence)},
    {"dc_io_coherency_ports", "4",     4,              "x",      0,      nullptr, FIELD(dc_io_coherency_ports)},
    {"ext",                 "a.so",    1,              "b.so@p=1", 2,    nullptr, ISA(static_cast<int64_t>(i.extensions.ext.size()))},
    {"perms_spfp",          "31",      0x80000000ll,   "32",     0x80000000ll, "[OPTIONS] perms_spfp group must be in the range 0..31.", FIELD(extensions.perms_spfp)},
    {"perms_dpfp",          "3",       8,              "-1",     8,      "[OPTIONS] perms_dpfp group must be in the range 0..31.", FIELD(extensions.perms_dpfp)},
    {"dsp_option",          "2",       2,              "x",      0,      nullptr, FIELD(dsp_option)},
    {"dsp_complex_option",  "1",       1,              "yes",    0,      nullptr, FIELD(dsp_complex_option)},
    {"dsp_accshift_option", "2",       2,              "x",      0,      nullptr, FIELD(dsp_accshift_option)},
    {"dsp_itu_option",      "1",       1,              "yes",    0,      nullptr, FIELD(dsp_itu_option)},
    {"dsp_divsqrt_option",  "1",       1,              "x",      0,      nullptr, FIELD(dsp_divsqrt_option)},
    {"eia64_option",        "1",       1,              "yes",    0,      nullptr, FIELD(eia64_option)},
    {"ext64_option",        "1",       1,              "yes",    0,      nullptr, FIELD(eia64_option)},
    {"isa_family",          "siskin",  F * 1000 + 81,  "arm",    F * 1000 + 81, nullptr, CORE},
    {"isa_core",            "2",       P * 1000 + 40,  "33",     P * 1000 + 20, nullptr, CORE},
    {"agu_size",            "large",   2,              "huge",   2,      "[OPTIONS] Unknown value of AGU configuration.", FIELD(agu_size)},
    {"agu_wb_depth",        "4",       4,              "3",      4,      "[OPTIONS] AGU WB depth must be 2 or 4.", FIELD(agu_wb_depth)},
    {"agu_accord",          "1",       1,              "yes",    0,      nullptr, FIELD(agu_accord)},
    {"dmac_option",         "1",       1,              "yes",    0,      nullptr, FIELD(dmac_option)},
    {"dmac_channels",       "4",       4,              "0",      4,      "[OPTIONS] Number of DMAC channels must be bigger than 0.", FIELD(dmac_channels)},
    {"dmac_int_config",     "multiple_external", 4,    "many",   4,      "[OPTIONS] Unknown DMAC interrupts configuration.", FIELD(dmac_int_config)},
    {"dmac_registers",      "0",       0,              "-1",     0,      "[OPTIONS] Number of DMAC registers must be positive or zero.", FIELD(dmac_registers)},
    {"dmac_int_base_num",   "24",      24,             "-2",     24,     "[OPTIONS] DMAC Interrupt base number must be positive.", FIELD(dmac_int_base_num)},
    {"dmac_fifo_depth",     "4",       4,              "3",      4,      "[OPTIONS] DMAC FIFO depth must 1,2 or 4.", FIELD(dmac_fifo_depth)},
    {"vec_option",          "1",       1,              "yes",    0,      nullptr, FIELD(vec_option)},
    {"vec_fpu_option",      "5",       5,              "6",      5,      "[OPTIONS] Vector FPU option must be in the range 0..5.", FIELD(vec_fpu_option)},
    {"vec_rf_width",        "512",     64,             "96",     64,     "[OPTIONS] Vector register file size in bits must be a power of two.", FIELD(vec_rf_width)},
    {"vec_rf_regs",         "16",      16,             "x",      0,      nullptr, FIELD(vec_rf_regs)},
    {"vec_rf_local_regs",   "4",       4,              "5",      4,      "[OPTIONS] Number of local vector registers in functional units must be in the range 0..4.", FIELD(vec_rf_local_regs)},
    {"vec_rf_num_rd_ports", "4",       4,              "3",      4,      "[OPTIONS] Number of read ports of vector register file must be [2,4,6].", FIELD(vec_rf_num_rd_ports)},
    {"vec_mem_banks",       "8",       8,              "x",      0,      nullptr, FIELD(vec_mem_banks)},
    {"vec_mem_bank_width",  "64",      64,             "48",     64,     "[OPTIONS] Width of a bank in the vector memory must be [8,16,32,64].", FIELD(vec_mem_bank_width)},
    {"vec_max_fetch_size",  "0",       0,              "2",      0,      "[OPTIONS] Maximum size of super instructions must be in the range 0..1.", FIELD(vec_max_fetch_size)},
    {"vec_num_vec_slots",   "3",       3,              "0",      3,      "[OPTIONS] Maximum number of issue slots for vector instructions per super instruction must be in the range 1..3.", FIELD(vec_num_vec_slots)},
    {"vec_has_stack_check", "1",       1,              "yes",    0,      nullptr, FIELD(vec_has_stack_check)},
    {"vec_has_super_with_scalar", "7", 1,              "x",      0,      nullptr, FIELD(vec_has_super_with_scalar)},
    {"enable_reverse_push_order", "1", 1,              "0",      1,      nullptr, FIELD(enable_reverse_push_order)},
    {"enable_reverse_pop_order",  "0", 1,              "x",      1,      nullptr, FIELD(enable_reverse_pop_order)},
    {"cq_depth",            "16",      16,             "0",      16,     "[OPTIONS] Egret commit queue size must be bigger than 0.", FIELD(cq_depth)},
    {"issue_width",         "4",       4,              "5",      4,      "[OPTIONS] Egret issue width must be in the range 1..4.", FIELD(issue_width)},
    {"dispatch_width",      "1",       1,              "6",      1,      "[OPTIONS] Egret dispatch width must be in the range 1..2.", FIELD(dispatch_width)},
    {"ld_dispatch_width",   "1",       1,              "3",      1,      "[OPTIONS] Egret LD dispatch width must be in the range 1..2.", FIELD(ld_dispatch_width)},
    {"st_dispatch_width",   "1",       1,              "0",      1,      "[OPTIONS] Egret ST dispatch width must be in the range 1..2.", FIELD(st_dispatch_width)},
    {"ls_dispatch_width",   "1",       1,              "x",      1,      "[OPTIONS] Egret LD/ST dispatch width must be in the range 1..2.", FIELD(ls_dispatch_width)},
    {"commit_width",        "4",       4,              "0",      4,      "[OPTIONS] Egret commit width must be in the range 1..4.", FIELD(commit_width)},
    {"o3_dispatch",         "2",       1,              "x",      0,      nullptr, FIELD(o3_dispatch)},
    {"dc_access",           "2",       2,              "3",      2,      "[OPTIONS] Egret dc_access must be 1 or 2.", FIELD(dc_access)},
    {"has_secure",          "1",       1,              "yes",    0,      nullptr, FIELD(has_secure)},
    {"key_store_size",      "64",      64,             "x",      0,      nullptr, FIELD(key_store_size)},
    {"key_store_pwd",       "0xdeadbeef", 0xdeadbeef,  "x",      0,      nullptr, FIELD(key_store_pwd)},
    {"key_store_user_version", "0x7f", 0x7f,           "x",      0,      nullptr, FIELD(key_store_user_version)},
    {"cal_store_size",      "32",      32,             "x",      0,      nullptr, FIELD(cal_store_size)},
    {"cal_store_user_version", "017",  15,             "x",      0,      nullptr, FIELD(cal_store_user_version)},
    {"pdm_option",          "1",       1,              "yes",    0,      nullptr, FIELD(pdm_option)},
    {"dvfs_option",         "1",       1,              "yes",    0,      nullptr, FIELD(dvfs_option)},
};

// The table's shorthands end with it: the test sources share translation units.
#undef MPY
#undef CORE
#undef SIM
#undef FIELD
#undef ISA
// clang-format on

const std::string kVersion8 = "isa_core=3,";

// Parses each row twice, first with the good value alone and then with the bad value after it in
// the same argument. Starting from version 8 separates items that set a version from those that
// leave it: finch=1 ends at version 1, while isa_family=siskin keeps 8.
TEST(IsaOptionItems, EveryItemTakesItsGoodValueAndConvertsOrRefusesItsBadOne) {
    for (const ItemCase& c : kItemCases) {
        SCOPED_TRACE(c.token);
        const std::string token = c.token;
        {
            // For the crc row this is "isa_core=3,crc=1". The items in one argument are separated
            // by commas and take effect from left to right, so the version is in place before the
            // item under test.
            CommandLine line({"-o", kVersion8 + token + "=" + c.good});
            // Has to exist before the parse starts, otherwise the lines logged by it would be
            // missed.
            LogCapture log;
            EXPECT_TRUE(line.Second());
            EXPECT_EQ(log.Text(), "");
            // Read only after the pass has ended, so the result includes whatever the parser does
            // once all items are taken.
            EXPECT_EQ(c.read(line.isa(0), line.sim()), c.good_result) << "good value " << c.good;
        }
        // The good value goes first so that the bad one meets a known setting. For crc the
        // argument ends in "crc=1,crc=yes", and the result 0 shows that "yes" was converted and
        // stored; had it been ignored, the field would still read 1.
        CommandLine line({"-o", kVersion8 + token + "=" + c.good + "," + token + "=" + c.bad});
        LogCapture log;
        // A refused item fails the whole argument, while a converted one does not.
        EXPECT_EQ(line.Second(), c.message == nullptr);
        if (c.message != nullptr) {
            // Searches for the message instead of comparing the whole log, so other output around
            // it is allowed. The prefix is part of the search, so the same text at another level
            // does not count.
            EXPECT_NE(log.Text().find(std::string("ERROR:") + c.message), std::string::npos) << log.Text();
        } else {
            EXPECT_EQ(log.Text(), "");
        }
        // Checked for refused values too, since the record stays readable after a failed parse.
        // Conversions show here as well: 258 in the byte field div_rem_option leaves 258 - 256 =
        // 2, and "1x" for dc_feature_level reads as 1. For enable_reverse_push_order any value
        // switches it on, so even 0 gives 1.
        EXPECT_EQ(c.read(line.isa(0), line.sim()), c.bad_result) << "bad value " << c.bad;
    }
}

// Ties the table to the parser: a token added to isa_tokens fails here until it has a row. Aliases
// need rows of their own, as ecc_option has beside error_prot_ecc.
TEST(IsaOptionItems, TheCasesCoverEveryItemOnce) {
    // A multiset keeps repeated tokens, so a row entered twice counts as 2, where a plain set
    // would hide it.
    std::multiset<std::string> tested;
    for (const ItemCase& c : kItemCases)
        tested.insert(c.token);
    for (const char* token : OptionParser::isa_tokens)
        EXPECT_EQ(tested.count(token), 1u) << token;
    // The loop only finds tokens that lack a row or have several. With each of those counted once,
    // a larger total means a row whose token the parser does not list.
    EXPECT_EQ(tested.size(), OptionParser::isa_tokens.size());
}

// The isa_core shift and the permission groups are bit numbers of a 32-bit word: nothing beyond
// 31 may reach a shift, and a vector register narrower than a byte would have none.
TEST(IsaOptionItems, ShiftCountsStayWithinTheWord) {
    struct Case {
        const char* argument;
        // False where the item must be refused, which also requires an [OPTIONS] line in the log.
        bool ok;
        // The bit chosen by isa_core, not the number that was typed. Rows that set something else
        // expect 1 here.
        uint32_t version;
        uint32_t perms;
        // In bytes, while the argument is in bits: vec_rf_width=8 gives 1. The other rows expect
        // 8, including the two refused widths.
        uint32_t width;
    };
    // An isa_core beyond the word is accepted, but only its low five bits count: 32 becomes shift
    // 0 and version 1, and -1 becomes shift 31 and version 0x80000000. A permission group is
    // refused instead, so perms_spfp=100 leaves the mask at 0, while group 0 sets bit 0 and gives
    // 1. Widths of 4 and 0 bits hold no whole byte and are refused.
    const Case cases[] = {
        {"isa_core=31", true, 0x80000000u, 0, 8}, {"isa_core=32", true, 1, 0, 8},
        {"isa_core=-1", true, 0x80000000u, 0, 8}, {"perms_spfp=0", true, 1, 1, 8},
        {"perms_spfp=100", false, 1, 0, 8},       {"vec_rf_width=8", true, 1, 0, 1},
        {"vec_rf_width=4", false, 1, 0, 8},       {"vec_rf_width=0", false, 1, 0, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        // No isa_core item is put in front here, so rows that do not name one show the version a
        // record starts with.
        CommandLine line({"-o", c.argument});
        LogCapture log;
        EXPECT_EQ(line.Second(), c.ok);
        // Works in both directions: a refusal must be logged, and an accepted argument must not
        // produce such a line.
        EXPECT_EQ(log.Text().find("[OPTIONS]") != std::string::npos, !c.ok) << log.Text();
        // The three fields are compared on every row, so an item that disturbs a field other than
        // its own is noticed.
        EXPECT_EQ(line.isa(0).version, c.version);
        EXPECT_EQ(line.isa(0).extensions.perms_spfp, c.perms);
        EXPECT_EQ(line.isa(0).vec_rf_width, c.width);
    }
}

// Setting a small XY memory or a narrow address space also lowers the block size of the simulated
// memory. The block size is kept as a power: 9 stands for 512 bytes and 13 for 8192.
TEST(IsaOptionItems, SmallXyMemoriesAndAddressSpacesUseSmallMemoryBlocks) {
    struct Case {
        const char* argument;
        // The size after rounding down to a power of two, or 0 where the given number is out of
        // range.
        uint32_t xy_size;
        uint32_t addr_size;
        // Read from the simulation options, which hold one value for all cores although the items
        // are given for a core.
        uint32_t block_log2;
    };
    // 3000 rounds down to 2048 and lowers the blocks to 512 bytes; 65535 rounds down to 32768 and
    // leaves them at 8192. The values 131072, 1 and -4096 all store 0 and still lower the blocks.
    // A size of 0 does not do that by itself: with addr_size=20 no XY memory is set either, and
    // the block power stays 13.
    const Case cases[] = {
        {"xy_size=3000", 2048, 32, 9}, {"xy_size=131072", 0, 32, 9},     {"xy_size=1", 0, 32, 9},
        {"xy_size=-4096", 0, 32, 9},   {"xy_size=65535", 32768, 32, 13}, {"xy_size=8192", 8192, 32, 13},
        {"addr_size=16", 0, 16, 9},    {"addr_size=20", 0, 20, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        CommandLine line({"-o", c.argument});
        // Sizes out of range are accepted too; they end as 0 and do not fail the argument.
        EXPECT_TRUE(line.Second());
        EXPECT_EQ(line.isa(0).xy_size, c.xy_size);
        EXPECT_EQ(line.isa(0).addr_size, c.addr_size);
        EXPECT_EQ(line.sim().mem_block_log2, c.block_log2);
    }
    // A block size chosen smaller already stays.
    CommandLine line({"-G", "64", "-o", "xy_size=1024"});
    // The first pass has to come before the second, so that the block size from -G is already set
    // when the xy_size item looks at it. Without it the last check would say nothing about keeping
    // a smaller size.
    ASSERT_TRUE(line.First());
    EXPECT_TRUE(line.Second());
    // 64 is 2 to the power of 6, which is below the 9 that a small XY memory asks for, so the item
    // must not raise it.
    EXPECT_EQ(line.sim().mem_block_log2, 6u);
}

// Several multiplier items may appear in one argument. Their groups add up in a bit mask, but the
// latency is settled by the first mpy_option that selects a multiplier, so the order of the items
// matters.
TEST(IsaOptionItems, TheFirstMultiplierItemChoosesTheLatencyAndEveryOneAddsGroups) {
    struct Case {
        const char* argument;
        // A bit mask, so the expected value is the union of what the items add, less the groups
        // that an item with value 0 takes away.
        uint32_t groups;
        // Stays at 9 when no item chooses another one, as the row with "none" shows.
        uint32_t latency;
    };
    // In the first row wlh3 brings 0x09 and latency 3; the later 9 widens the mask to 0x79 and
    // leaves the latency alone. Values that name no multiplier, such as 10, -1 and wlh9, add no
    // groups and keep latency 9. mpy16=0 clears just its own group, which leaves 0x08 with latency
    // 3. mult32=1 adds a group without settling the latency, so the mpy_option=2 after it still
    // sets 1.
    const Case cases[] = {
        {"mpy_option=wlh3,mpy_option=9", 0x79, 3},
        {"mpy_option=none", 0, 9},
        {"mpy_option=w", 0x01, 1},
        {"mpy_option=wlh1", 0x09, 1},
        {"mpy_option=wlh5", 0x09, 9},
        {"mpy_option=7", 0x19, 9},
        {"mpy_option=8", 0x39, 9},
        {"mpy_option=10", 0, 9},
        {"mpy_option=-1", 0, 9},
        {"mpy_option=wlh9", 0, 9},
        {"mpy_option=4,mpy16=0", 0x08, 3},
        {"mult32=1,mpy_option=2", 0x0B, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        CommandLine line({"-o", c.argument});
        // Holds for unknown multiplier names and numbers as well: they are passed over and do not
        // fail the argument.
        EXPECT_TRUE(line.Second());
        EXPECT_EQ(line.isa(0).mpy_options, c.groups);
        EXPECT_EQ(line.isa(0).mpy_latency, c.latency);
    }
}

// An item without a value does nothing, not even give the core a record of its own.
TEST(IsaOptionItems, AnItemWithoutAValueChangesNothing) {
    // Mixes a family name, a version, a switch and an item addressed to core 1 through its "1."
    // prefix. None has an "=", so the parse succeeds and nothing may be set.
    CommandLine line({"-o", "1.isa_family,u5vv21,heron,enable_reverse_push_order"});
    EXPECT_TRUE(line.Second());
    // Looks at the stored records directly, because isa() yields a record even for a core that has
    // none of its own and would not show the difference. Both cores are checked, as the items may
    // address either.
    EXPECT_EQ(line.configuration.isa_options_by_core.count(1), 0u);
    EXPECT_EQ(line.configuration.isa_options_by_core.count(0), 0u);
    // Plover is the family a fresh record starts with, so neither u5vv21 nor heron took effect.
    EXPECT_EQ(line.isa(0).family, IsaOptions::kFamilyPlover);
    // The sharpest of these checks: this item is switched on by any value, even 0, so only the
    // lack of a value can leave it off.
    EXPECT_FALSE(line.isa(0).enable_reverse_push_order);
}

} // namespace
} // namespace kestro::arch::conf
