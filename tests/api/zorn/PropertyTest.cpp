/*
 * Exercises how Kestro_zorn_intf turns named properties into settings, from the static table of
 * names to the option structures that hold the results. ProcessProperty looks a name up and
 * returns zero if it is unknown, while ApplyProperty adds the report to the user. A parameterized
 * table then applies short sequences of properties and inspects the fields they leave behind. The
 * last tests cover state that outlives one call: the global log level, the system_built flag that
 * freezes architecture settings, and the record that interfaces of one id share. Tests that apply
 * properties take their id from FreshId(), because that record survives its interfaces.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "ZornTestSupport.h"

namespace kestro::zornint {
namespace {

using test::FreshId;
using test::ScopedLogLevel;

// Walks the table up to the row whose name is null, which is its only end marker. The fixed total
// makes an added or dropped row fail here, so the count has to change together with the table.
TEST(PropertyTable, HoldsEveryNameOnceWithArgvTheOnlyPrefixRow) {
    std::set<std::string> names;
    int rows = 0;
    int prefix_rows = 0;
    const Kestro_zorn_intf::PropertyRow* row = Kestro_zorn_intf::GetPropertyTable();
    for (; row->name != nullptr; ++row) {
        ++rows;
        // insert() returns false in second when the name is already in the set, so a repeated row
        // fails and prints its own name.
        EXPECT_TRUE(names.insert(row->name).second) << row->name;
        // A prefix row also takes names that merely begin with its text, which is how argv7 finds
        // the argv row. A second such row could capture longer names that belong to other rows.
        if (row->prefix != 0) {
            ++prefix_rows;
            EXPECT_STREQ(row->name, "argv");
        }
    }
    // 131 general names, 190 instruction-set names and 39 memory-layout names.
    EXPECT_EQ(rows, 360);
    EXPECT_EQ(prefix_rows, 1);
}

// Every row reaches a handler: none falls through to the unknown outcome, except the three rows
// that exist without one.
TEST(PropertyTable, EveryNameReachesItsHandler) {
    ScopedLogLevel quiet(log::kLevelError);
    // These names are in the table and yet ProcessProperty returns 0 for them. A row that gains a
    // handler must leave this set, since the comparison below works in both directions.
    const std::set<std::string> unhandled = {"kestro_isa_ignore_brk_or_sleep_or_wait",
                                             "kestro_isa_disable_stack_setup", "kestro_reuse"};
    // One pass gives names alone and the other gives them the value 0. The cast gives both list
    // elements the same type, without which the loop could not deduce one.
    for (const char* value : {static_cast<const char*>(nullptr), "0"}) {
        // A new interface for each pass keeps the settings of the null pass out of the second one.
        // Within a pass the settings pile up from row to row.
        Kestro_zorn_intf intf(FreshId());
        for (const Kestro_zorn_intf::PropertyRow* row = Kestro_zorn_intf::GetPropertyTable();
             row->name != nullptr; ++row) {
            const std::string name = row->name;
            // These two open files named by their value.
            if (value != nullptr && (name == "tcf" || name == "kestro_trace-output"))
                continue;
            const bool known = unhandled.count(name) == 0;
            // Handlers may return any nonzero number, so the result is reduced to a yes or no
            // before it is compared.
            EXPECT_EQ(intf.ProcessProperty(row->name, value) != 0, known) << name;
            // Some rows, such as gdebug, change the global log level. It is put back after each
            // row so that the rows that follow do not log at a raised level.
            log::Logger::SetLogLevel(log::kLevelError);
        }
    }
}

// ProcessProperty signals an unknown name only by returning 0. The message comes from
// ApplyProperty, whose third argument, when true, suppresses it.
TEST(PropertyTable, UnknownNamesAreReportedByTheFrontEnd) {
    ScopedLogLevel level(log::kLevelWarn);
    Kestro_zorn_intf intf(FreshId());
    // These names look valid but match no row: one belongs to no property, one differs from
    // kestro_trace only by its capital, and a null name must be turned away without being read.
    EXPECT_EQ(intf.ProcessProperty("instrs_per_pass", "5"), 0);
    EXPECT_EQ(intf.ProcessProperty("Kestro_trace", "1"), 0); // case-sensitive
    EXPECT_EQ(intf.ProcessProperty(nullptr, "1"), 0);
    // The wrongly capitalized trace name must leave no effect, in addition to returning 0.
    EXPECT_EQ(intf.sim_options()->trace_flags, 0);

    ::testing::internal::CaptureStderr();
    // Three outcomes share one capture: unknown and reported, unknown but quiet, and known. Only
    // the first may leave its name in the error output.
    EXPECT_EQ(intf.ApplyProperty("no_such_property", "1", false), 0);
    EXPECT_EQ(intf.ApplyProperty("no_such_quiet_one", "1", true), 0);
    EXPECT_EQ(intf.ApplyProperty("kestro_trace", "1", false), 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unhandled property: no_such_property"), std::string::npos) << err;
    EXPECT_EQ(err.find("no_such_quiet_one"), std::string::npos) << err;
    EXPECT_EQ(err.find("Unhandled property: kestro_trace"), std::string::npos) << err;
}

// One row of the field table: the properties to apply to a new interface and a predicate on the
// state they leave. A case can therefore test how a later property acts on an earlier one.
struct FieldCase {
    // Also becomes the test name once punctuation and spaces turn into underscores, so two labels
    // must still differ after that change.
    const char* label;
    // Applied in order; a null value is a name alone.
    std::vector<std::pair<const char*, const char*>> properties;
    // Runs once, after the whole list has been applied, and so sees only the final state.
    std::function<bool(Kestro_zorn_intf&)> check;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FieldCase. Without it, a failing case would be printed as raw bytes.
void PrintTo(const FieldCase& c, std::ostream* os) {
    *os << c.label;
}

class PropertyFields : public ::testing::TestWithParam<FieldCase> {};

// Applies the properties of a case in order and then runs its check. Standard output is captured
// and dropped during that time, so that what handlers print does not clutter the test log.
TEST_P(PropertyFields, SetTheFieldTheyName) {
    ScopedLogLevel quiet(log::kLevelError);
    const FieldCase& c = GetParam();
    Kestro_zorn_intf intf(FreshId());
    ::testing::internal::CaptureStdout();
    // A nonzero result means that the name was known, not that the value was taken. Cases with
    // refused values, such as a block size of 3000, pass this line too and prove the refusal in
    // their check.
    for (const auto& [name, value] : c.properties)
        EXPECT_NE(intf.ProcessProperty(name, value), 0) << name;
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(c.check(intf)) << c.label;
}

using I = Kestro_zorn_intf;
using arch::conf::IsaOptions;

// clang-format off
const FieldCase kFieldCases[] = {
    // General properties
    {"arch file", {{"kestro_arch", "a.arch"}}, [](I& i) { return i.sim_options()->arch_file == "a.arch"; }},
    {"arch file, no value keeps", {{"kestro_arch", "a"}, {"kestro_arch", nullptr}}, [](I& i) { return i.sim_options()->arch_file == "a"; }},
    {"ignore arch file only with a value", {{"kestro_ignore-arch-file", "1"}, {"kestro_ignore-arch-file", nullptr}}, [](I& i) { return i.item()->flags.ignore_arch_file == 1; }},
    {"connect 0 still requests", {{"kestro_connect", "0"}}, [](I& i) { return i.item()->flags.connect == 1; }},
    {"connect settings in order", {{"kestro_vrax_numsemas", "8"}, {"kestro_connect_llm_base", nullptr}}, [](I& i) {
         // Connection settings are kept as a list in the order given. The names are stored without
         // their kestro_vrax_ or kestro_connect_ prefix, and a null value is stored as an empty
         // string.
         const auto& p = i.item()->properties;
         return p.size() == 2 && p[0].name == "numsemas" && p[0].value == "8" && p[1].name == "llm_base" && p[1].value.empty(); }},
    {"system cfg one value", {{"kestro_system_cfg", "7"}}, [](I& i) { return i.system_cfg_first && !i.system_cfg_all && i.system_cfg[0] == 7; }},
    {"system cfg four values", {{"kestro_system_cfg", "1,2,3,4"}}, [](I& i) { return i.system_cfg_all && i.system_cfg[3] == 4; }},
    {"system cfg two values ignored", {{"kestro_system_cfg", "1,2"}}, [](I& i) { return !i.system_cfg_first; }},
    {"sc mode clears early hostlink", {{"kestro_do_early_hostlink", "1"}, {"kestro_sc_mode", "1"}}, [](I& i) {
         // The order matters: early hostlink is turned on first so that sc_mode has something to
         // clear. The saved copy must be cleared as well as the active option.
         return i.item()->flags.sc_mode == 1 && !i.cpu_options().do_early_hostlink && !i.saved_early_hostlink; }},
    {"trace then enabled 0", {{"kestro_trace", "1"}, {"kestro_trace-enabled", "0"}}, [](I& i) { return i.sim_options()->trace_flags == 0x2; }},
    {"trace metron and memory", {{"trace-metron", "1"}, {"kestro_trace-memory", "1"}}, [](I& i) { return i.sim_options()->trace_flags == 0xC; }},
    {"cycle", {{"cycles", "1"}}, [](I& i) { return i.item()->flags.cycle == 1 && i.sim_options()->inst_cycle_recording; }},
    {"cycle profile", {{"kestro_cycle-profile", nullptr}}, [](I& i) {
         // One name without a value has to switch on all four recordings.
         auto* s = i.sim_options(); return s->pc_freq_recording && s->inst_cycle_recording && s->inst_kind_cycle_recording && s->control_flow_recording; }},
    {"fast threads 0 reads as 1", {{"kestro_fast-num-threads", "0"}, {"kestro_fast-trace-size", "0"}}, [](I& i) {
         // A count of 0 is raised to 1 for both the threads and the trace size.
         return i.sim_options()->fast_num_threads == 1 && i.sim_options()->fast_trace_size == 1; }},
    {"fast enable debug", {{"kestro_fast-enable-debug", "1"}}, [](I& i) {
         // Asking for debug has side effects: keep is turned on and default_jit is turned off.
         auto* s = i.sim_options(); return s->fast_enable_debug && s->keep && !s->default_jit; }},
    {"fast cc", {{"kestro_fast-cc", "clang"}}, [](I& i) { return i.sim_options()->fast_cc == "clang" && !i.sim_options()->default_jit; }},
    {"hostlink without value turns off", {{"kestro_hostlink", "1"}, {"kestro_hostlink", nullptr}}, [](I& i) {
         // A null value here means off, unlike kestro_cycle-profile, where a name alone turns
         // things on. Only hlink is cleared, and corvid_hostlink still reads true.
         return !i.cpu_options().hlink && i.cpu_options().corvid_hostlink; }},
    {"emt", {{"kestro_emt", "1"}}, [](I& i) { return i.cpu_options().emt && !i.cpu_options().corvid_hostlink; }},
    {"stack setup", {{"kestro_hlink_stack_setup", "1"}}, [](I& i) { return !i.cpu_options().disable_stack_setup; }},
    {"blocked peek restores early hostlink", {{"kestro_do_early_hostlink", "1"}, {"_hl_blockedPeek", "0x100"}}, [](I& i) {
         return i.cpu_options().hlink_blocked_peek == 0x100 && i.cpu_options().do_early_hostlink; }},
    {"hostlink buffer", {{"__HOSTLINK__", "0x2000"}}, [](I& i) { return i.cpu_options().hlink_buf == 0x2000; }},
    {"app mem size", {{"kestro_app-mem-size", "0x100000"}}, [](I& i) { return i.cpu_options().app_mem_size == 0x100000; }},
    // A number takes no size suffix: 1M would read as 1 without a word, so it is refused.
    {"app mem size refuses a suffix", {{"kestro_app-mem-size", "1M"}}, [](I& i) { return i.cpu_options().app_mem_size == -1 && i.refused_values == 1; }},
    {"mem dev by name", {{"kestro_mem-dev", "sc_bridge,a=1"}, {"kestro_mem-dev", "uart0"}}, [](I& i) {
         // The text of the device picks the set it joins: sc_bridge goes to the CPU options and
         // uart0 to the simulator options. The key is the full string, including what follows the
         // comma.
         return i.cpu_options().mem_devs.count("sc_bridge,a=1") == 1 && i.sim_options()->mem_devs.count("uart0") == 1; }},
    {"extension", {{"kestro_ext", "e@x=1"}}, [](I& i) { return i.isa_options().extensions.ext.count("e@x=1") == 1; }},
    {"deadbeef", {{"kestro_mem-init", "5"}, {"deadbeef", "1"}}, [](I& i) { return i.mem_init_value == 0xDEADBEEF; }},
    {"mem block 4K", {{"kestro_mem-block-size", "4K"}}, [](I& i) { return i.sim_options()->mem_block_log2 == 12; }},
    {"mem block 3000 refused", {{"kestro_mem-block-size", "3000"}}, [](I& i) { return i.sim_options()->mem_block_log2 == 13; }},
    {"store cache data", {{"store_cache_data", "1"}}, [](I& i) { return i.sim_options()->cache_model; }},
    {"icnts", {{"kestro_profiling", "0"}, {"icnts", "1"}}, [](I& i) {
         // Profiling is turned off first, so the case shows that a later icnts turns on the
         // recordings and record_profiling regardless.
         auto* s = i.sim_options(); return s->pc_freq_recording && s->limm_freq_recording && s->call_freq_recording && s->call_graph_recording && i.record_profiling; }},
    {"history size", {{"maxlastpc", "1K"}}, [](I& i) { return i.history_size == 1024 && i.history().get_size() == 1024; }},
    {"history on resizes", {{"trace_buffer_entries", "16"}, {"trace_enabled", "1"}}, [](I& i) { return i.sim_options()->instr_history && i.history().get_size() == 16; }},
    {"sim period wins over run cycles", {{"kestro_sim_period", "10"}, {"run_cycles", "20"}}, [](I& i) { return i.sim_options()->sim_period == 10; }},
    {"run cycles", {{"run_cycles", "20"}}, [](I& i) { return i.sim_options()->sim_period == 20; }},
    {"endian", {{"endian", "BE"}}, [](I& i) { return i.sim_options()->big_endian; }},
    {"argv entries", {{"begin_argv", "8"}, {"argv7", "seven"}, {"argv8", "eight"}, {"argv", "zero"}}, [](I& i) {
         // A count of 8 gives the indexes 0 to 7. So argv7 is stored, argv8 is accepted but does
         // not grow the vector, and a bare argv means entry 0. Entry 1 was never set and must not
         // be marked as given.
         return i.argv.size() == 8 && i.argv[7] == "seven" && i.argv[0] == "zero" && !i.argv_given[1]; }},
    {"argv count bounded", {{"begin_argv", "2"}, {"begin_argv", "0xFFFFFFFF"}}, [](I& i) { return i.argv.size() == 2; }},
    {"enable exceptions", {{"enable_exceptions", "0"}}, [](I& i) {
         // The sense is inverted: exceptions disabled means that the simulator halts on all three
         // kinds.
         auto* s = i.sim_options(); return s->halt_on_invalid_instruction && s->halt_on_memory_exception && s->halt_on_other_exception; }},
    {"identity fields", {{"zornver", "0x1234"}, {"zornnum", "3"}, {"man_code", "0x55"}}, [](I& i) {
         // Three properties share one 32-bit value: 0x55 lands in the top byte, 3 in bits 8 to 15,
         // and only the low byte 0x34 of 0x1234 is kept, which gives 0x55000334. The mask marks
         // the bytes that were given, so bits 16 to 23 stay clear. The next case sets the whole
         // word, where 0x00000542 yields zornnum 5 from the same byte.
         return i.identity_value == 0x55000334u && i.identity_mask == 0xFF00FFFFu && i.isa_options().zornnum == 3; }},
    {"ident", {{"ident", "0x00000542"}}, [](I& i) { return i.identity_mask == 0xFFFFFFFFu && i.isa_options().zornnum == 5; }},
    // Memory layout
    {"iccm base rounded", {{"iccm_base", "0x1001"}, {"ldst_ram_size", "1K"}}, [](I& i) {
         // Bases are rounded up to a multiple of 4, so 0x1001 becomes 0x1004. For 0xFFFFFFFF, in
         // the next case, rounding up would wrap to 0, so the result is held at 0xFFFFFFFC. Sizes
         // take a suffix: 1K is 1024.
         return i.layout().ccm_base[arch::SpadArch::kIccm0] == 0x1004 && i.layout().ccm_size[arch::SpadArch::kDccm] == 1024; }},
    {"ccm base at the top stays in range", {{"dccm_base", "0xFFFFFFFF"}}, [](I& i) { return i.layout().ccm_base[arch::SpadArch::kDccm] == 0xFFFFFFFC; }},
    {"mmu", {{"mmu_version", "4"}, {"mmu_pagesize", "16K"}, {"mmu_ntlb_ways", "4"}}, [](I& i) {
         // Page sizes accept a suffix, so 16K is 16384. The ways given under the ntlb name are
         // stored in jtlb_ways.
         return i.layout().mmu_given && i.layout().mmu_version == 4 && i.layout().mmu_page_size == 16384 && i.layout().jtlb_ways == 4; }},
    {"bpu mask", {{"kestro_bpu_rs_entries", "4"}, {"kestro_bpu_fb_entries", "2"}}, [](I& i) { return i.layout().bpu_given == 0x44; }},
    // Instruction set
    {"plain switch and alias", {{"kestro_isa_xy", "1"}, {"kestro_isa_dsp_complex", "1"}}, [](I& i) { return i.isa_options().xy_option && i.isa_options().dsp_complex_option; }},
    {"plain numbers", {{"kestro_isa_xylsbasex", "0x100"}, {"kestro_isa_timer_0_int_level", "3"}, {"kestro_isa_dsp", "0x102"}}, [](I& i) {
         // The DSP value does not go through whole: 0x102 leaves 2 in dsp_option, without the
         // 0x100 bit.
         return i.isa_options().xy_x_base == 0x100 && i.isa_options().timer_0_int_level == 3 && i.isa_options().dsp_option == 2; }},
    {"family keeps core version", {{"kestro_isa_wren11", "1"}, {"kestro_isa_family", "wren"}}, [](I& i) {
         // Naming the family after a core shortcut must not reset the version, so it still reads
         // 2.
         return i.isa_options().family == IsaOptions::kFamilyWren && i.isa_options().version == 2; }},
    {"family shortcut 0 changes nothing", {{"kestro_isa_heron", "0"}}, [](I& i) { return i.isa_options().family == IsaOptions::kFamilyPlover; }},
    {"siskin", {{"kestro_isa_siskin", "1"}}, [](I& i) { return i.isa_options().family == 1 && i.isa_options().siskin; }},
    {"core 33", {{"kestro_isa_core", "33"}}, [](I& i) { return i.isa_options().version == 2; }},
    {"mpy wlh5", {{"kestro_isa_mpy_option", "wlh5"}}, [](I& i) { return i.isa_options().mpy_options == 0x9 && i.isa_options().mpy_latency == 9; }},
    {"mpy wlh3", {{"kestro_isa_mpy_option", "wlh3"}}, [](I& i) { return i.isa_options().mpy_latency == 3; }},
    {"mpy latency kept", {{"kestro_isa_mpy_lat", "5"}, {"kestro_isa_mpy_option", "9"}}, [](I& i) {
         // An explicit latency outranks the one a multiplier option implies: option 9 still sets
         // its bits but leaves the 5 alone. With no explicit latency, wlh3 sets it to 3.
         return i.isa_options().mpy_latency == 5 && i.isa_options().mpy_options == 0x79; }},
    {"mpy none", {{"kestro_isa_mpy_option", "none"}}, [](I& i) { return i.isa_options().mpy_options == 0 && i.isa_options().mpy_latency == 9; }},
    {"multiply bits", {{"kestro_isa_mul64", "1"}, {"kestro_isa_qmpyh_option", "1"}, {"kestro_isa_mul64", "0"}}, [](I& i) { return i.isa_options().mpy_options == 0x40; }},
    {"xy size 4K", {{"kestro_isa_xy_size", "4K"}}, [](I& i) { return i.isa_options().xy_size == 4096 && i.sim_options()->mem_block_log2 == 9; }},
    {"xy size 128K", {{"kestro_isa_xysize", "128K"}}, [](I& i) { return i.isa_options().xy_size == 0 && i.sim_options()->mem_block_log2 == 9; }},
    {"vec rf width 100", {{"kestro_isa_vec_rf_width", "100"}}, [](I& i) { return i.isa_options().vec_rf_width == 16; }},
    {"vec checks", {{"kestro_isa_vec_rf_num_rd_ports", "3"}, {"kestro_isa_vec_num_vec_slots", "2"}}, [](I& i) {
         // The port count is adjusted, so 3 reads back as 6, while the slot count of 2 is stored
         // unchanged.
         return i.isa_options().vec_rf_num_rd_ports == 6 && i.isa_options().vec_num_vec_slots == 2; }},
    {"write ports 3", {{"kestro_isa_rgf_num_wr_ports", "3"}}, [](I& i) { return !i.isa_options().rgf_two_wr_ports; }},
    {"shift option", {{"kestro_isa_shift_option", "2"}}, [](I& i) { return !i.isa_options().barrel_shifter && i.isa_options().shift_assist; }},
    {"spfp fast", {{"kestro_isa_spfp", "fast"}, {"kestro_isa_dpfp", "odd"}}, [](I& i) {
         // The word fast turns on both the unit and its fast variant. An unrecognized word is
         // accepted as a call but leaves the unit off.
         return i.isa_options().spfp && i.isa_options().spfp_fast && !i.isa_options().dpfp; }},
    {"agu size", {{"kestro_isa_agu_size", "large"}, {"kestro_isa_agu_size", "huge"}}, [](I& i) { return i.isa_options().agu_size == 2; }},
    {"dmac int config", {{"kestro_isa_dmac_int_config", "None"}}, [](I& i) { return i.isa_options().dmac_int_config == 0; }},
    {"code protect mask", {{"kestro_isa_code_protect_mask", "0x00f0"}}, [](I& i) { return i.isa_options().code_protect_mask == 0xF0 && i.isa_options().code_protect_mask_set; }},
    {"code protect mask too wide", {{"kestro_isa_code_protect_mask", "0x10000"}}, [](I& i) { return !i.isa_options().code_protect_mask_set; }},
    {"banks", {{"kestro_isa_rgf_num_banks", "2"}}, [](I& i) { return i.isa_options().rgf_num_banks == 1; }},
    {"counters", {{"isa_counters", "1"}}, [](I& i) { return i.isa_options().pm_counters == 32 && i.sim_options()->profile; }},
    {"perms", {{"kestro_perms_dpfp", "33"}}, [](I& i) { return i.isa_options().extensions.perms_dpfp == 2; }},
    {"wait ex mnemonic", {{"kestro_isa_wait_ex_mnemonic", "wevt"}}, [](I& i) { return strcmp(i.isa_options().wait_ex_mnemonic, "wevt") == 0; }},
    {"interface isa flags", {{"kestro_isa_has_interrupts", "0"}}, [](I& i) { return !i.has_interrupts && i.enable_debug_regs; }},
    {"dbg dsp accshift", {{"kestro_dbg_dsp_accshift", "1"}}, [](I& i) { return i.cpu_options().dbg_dsp_accshift; }},
    // The NVM stores are allocated at their size: 0 to 256, others refused and the old size kept.
    {"nvm store sizes", {{"kestro_isa_key_store_size", "256"}, {"kestro_isa_cal_store_size", "64"}}, [](I& i) {
         // 256 is the largest size allowed, so the limit itself must be accepted.
         return i.isa_options().key_store_size == 256 && i.isa_options().cal_store_size == 64; }},
    {"nvm store sizes beyond 256 refused", {{"kestro_isa_key_store_size", "16"}, {"kestro_isa_key_store_size", "-1"},
                                            {"kestro_isa_cal_store_size", "0xFFFFFFFF"}, {"kestro_isa_cal_store_size", "257"}}, [](I& i) {
         // The key store keeps its earlier 16 after -1 is refused. The other store was never given
         // a valid size and stays at 0 after both the very large value and 257, the first one past
         // the limit.
         return i.isa_options().key_store_size == 16 && i.isa_options().cal_store_size == 0; }},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, PropertyFields, ::testing::ValuesIn(kFieldCases),
                         [](const ::testing::TestParamInfo<FieldCase>& info) {
                             // GoogleTest names may hold only letters, digits and underscores, so
                             // every other character is replaced: "mem block 4K" becomes
                             // mem_block_4K.
                             std::string name;
                             // The cast matters because isalnum is undefined for negative values,
                             // which a plain char can hold.
                             for (const char* c = info.param.label; *c != '\0'; ++c)
                                 name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

// The number given is mapped to a log level rather than used as one: 1 yields level 4, and
// 0xFFFFFFFF is held at 7 instead of wrapping around.
TEST(PropertyLevels, DebugSetsTheLogLevelWithinItsRange) {
    ScopedLogLevel restore(log::kLevelError);
    Kestro_zorn_intf intf(FreshId());
    EXPECT_NE(intf.ProcessProperty("gdebug", "1"), 0);
    EXPECT_EQ(log::Logger::GetLogLevel(), 4);
    EXPECT_NE(intf.ProcessProperty("kestro_debug", "0xFFFFFFFF"), 0);
    EXPECT_EQ(log::Logger::GetLogLevel(), 7);
    // Both names also set the debug option of the simulator, besides the global level.
    EXPECT_TRUE(intf.sim_options()->debug);
}

// Properties that shape the architecture are accepted and ignored once the system exists;
// the others still act.
TEST(PropertyGuard, ArchitecturePropertiesAreIgnoredOnceBuilt) {
    ScopedLogLevel quiet(log::kLevelError);
    Kestro_zorn_intf intf(FreshId());
    // Sets the flag directly instead of building a system, which is enough for the guard. It must
    // come before the properties below, since the guard looks at it when they arrive.
    intf.item()->system_built = true;
    // The values differ from the defaults checked below, so a setting that slips past the guard
    // shows up.
    const std::pair<const char*, const char*> ignored[] = {
        {"kestro_isa_family", "heron"},
        {"kestro_isa_xy", "1"},
        {"kestro_isa_mpy_option", "wlh5"},
        {"kestro_isa_pc_size", "16"},
        {"icache", "8192,32,2"},
        {"kestro_mmu", "4"},
        {"iccm_size", "64K"},
        {"kestro_bpu_bc_entries", "8"},
        {"kestro_connect", "1"},
        {"kestro_vrax_bsu", "0"},
        {"kestro_sc_mode", "1"},
        {"endian", "BE"},
        {"kestro_disable_ptc", "1"},
        {"kestro_bypass_option_sanity_check", "1"},
    };
    // The result has to be 1, not 0, or ApplyProperty would report a valid name as unhandled.
    for (const auto& [name, value] : ignored)
        EXPECT_EQ(intf.ProcessProperty(name, value), 1) << name;
    // From here on, the expected values are those of an untouched interface.
    EXPECT_EQ(intf.isa_options().family, IsaOptions::kFamilyPlover);
    EXPECT_FALSE(intf.isa_options().xy_option);
    EXPECT_EQ(intf.isa_options().mpy_options, 0u);
    EXPECT_EQ(intf.isa_options().pc_size, 32u);
    EXPECT_FALSE(intf.layout().icache_given);
    EXPECT_FALSE(intf.layout().mmu_given);
    EXPECT_EQ(intf.layout().ccm_size[arch::SpadArch::kIccm0], 0u);
    EXPECT_EQ(intf.layout().bpu_given, 0u);
    EXPECT_EQ(intf.item()->flags.connect, 0);
    // Connection settings append to this list, so it must be empty as well as the connect flag
    // being clear.
    EXPECT_TRUE(intf.item()->properties.empty());
    EXPECT_EQ(intf.item()->flags.sc_mode, 0);
    EXPECT_FALSE(intf.sim_options()->big_endian);
    EXPECT_FALSE(intf.cpu_options().disable_ptc);
    EXPECT_FALSE(intf.bypass_sanity_check);

    // A name in no row stays unknown after the build too.
    EXPECT_EQ(intf.ProcessProperty("no_such_property", "1"), 0);
    // Still stored after the build.
    EXPECT_EQ(intf.ProcessProperty("kestro_isa_code_protect_mask", "0x0003"), 1);
    // This mask is an instruction-set option that the guard lets through, so the prefix
    // kestro_isa_ alone does not decide what is frozen.
    EXPECT_EQ(intf.isa_options().code_protect_mask, 3);
    EXPECT_EQ(intf.ProcessProperty("kestro_trace", "1"), 1);
    // A trace value of 1 sets the two lowest bits, hence 3. The field case that follows it with
    // kestro_trace-enabled 0 clears the lower one and keeps 0x2.
    EXPECT_EQ(intf.sim_options()->trace_flags, 3);
    EXPECT_EQ(intf.ProcessProperty("kestro_fast", "1"), 1);
    EXPECT_EQ(intf.item()->flags.fast, 1);
    // The rows without a handler stay unknown.
    EXPECT_EQ(intf.ProcessProperty("kestro_isa_disable_stack_setup", "1"), 0);
}

// Follows one record through two interfaces that live together, their destruction, and a third
// interface that picks the record up again.
TEST(InstanceRegistry, InterfacesOfOneIdShareTheirRecord) {
    const uint64_t id = FreshId();
    // Declared outside the block so that the pointer can be compared after both interfaces are
    // gone.
    ZornIntContextItem* item = nullptr;
    {
        Kestro_zorn_intf first(id);
        Kestro_zorn_intf second(id);
        item = first.item();
        EXPECT_EQ(second.item(), item);
        EXPECT_EQ(item->instances.size(), 2u);
        // Set through one interface and read through the other: flags and simulator options live
        // in the shared record, while each interface has instruction-set options of its own.
        EXPECT_NE(first.ProcessProperty("kestro_print_stats_on_exit", "1"), 0);
        EXPECT_EQ(second.item()->flags.print_stats_on_exit, 1);
        EXPECT_EQ(second.sim_options(), first.sim_options());
        EXPECT_NE(&second.isa_options(), &first.isa_options());
    }
    ZornIntContext* registry = ZornIntContext::GetInstance();
    ASSERT_NE(registry, nullptr);
    EXPECT_EQ(registry->get_type(), ioc::ContextItemInterface::kTypeZornIntContext);
    EXPECT_STREQ(registry->get_name(), "zornint_context");
    // The record outlives its interfaces and a new one reuses it.
    EXPECT_EQ(registry->GetItem(id), item);
    // Destroying an interface takes it off the list of instances but leaves the record in the
    // registry. This read relies on the record still being alive.
    EXPECT_TRUE(item->instances.empty());
    Kestro_zorn_intf again(id);
    EXPECT_EQ(again.item(), item);
    // The flag set by the first interface is still there, so reusing an id also brings back its
    // earlier settings.
    EXPECT_EQ(again.item()->flags.print_stats_on_exit, 1);
    // Looking up an unused id returns null and does not create a record.
    EXPECT_EQ(registry->GetItem(FreshId()), nullptr);
}

} // namespace
} // namespace kestro::zornint
