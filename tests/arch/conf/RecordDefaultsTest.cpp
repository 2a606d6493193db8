/*
 * Pins the values that newly built option records hold, along with the text of the built-in
 * architecture description. Each record is constructed without arguments and its fields are
 * compared one after another, so a changed initialiser shows up here. The simulator record is
 * expected to carry the same architecture text that the first test spells out. The extension
 * record is also driven through its setters, where a null pointer is what makes a unit absent.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "arch/conf/CpuOptions.h"
#include "arch/conf/DefaultArchitecture.h"
#include "arch/conf/ExtensionOptions.h"
#include "arch/conf/SimOptions.h"

namespace record_defaults_test {
namespace {

using namespace kestro::arch::conf;

TEST(DefaultArchitecture, OnlyKindZeroAndBelowHaveText) {
    const char* text = GetDefaultConfiguration(0);
    ASSERT_NE(text, nullptr);
    // The comparison is by characters, so the column padding and the final newline are part of
    // what is fixed.
    EXPECT_STREQ(text, "CORE         DEFAULT_core 1 32 ZV2 0\n"
                       "MODULE       DEFAULT_module\n"
                       "ADD_CORE     DEFAULT_core 1\n"
                       "SYSTEM       DEFAULT 250 0 4294967292 32 5 1\n"
                       "ADD_MODULE   DEFAULT_module 1\n");
    // Both sides are char pointers, so this compares addresses: a negative kind must return the
    // very same string, and an equal copy would fail.
    EXPECT_EQ(GetDefaultConfiguration(-3), text);
    EXPECT_EQ(GetDefaultConfiguration(1), nullptr);
}

TEST(SimOptionsDefaults, UntouchedRecordHasTheDefaults) {
    SimOptions sim;
    EXPECT_EQ(sim.trace_flags, 0);
    EXPECT_EQ(sim.program, "target.x");
    EXPECT_EQ(sim.first_argument_index, 0u);
    EXPECT_EQ(sim.program_kind, SimOptions::kProgramElf);
    // One true flag fails the whole expression, and the failure message does not tell which flag
    // it was.
    EXPECT_FALSE(sim.big_endian || sim.cache_model || sim.memory_model || sim.cosim_timing || sim.cycle ||
                 sim.cosim || sim.profile);
    EXPECT_TRUE(sim.multi_core);
    EXPECT_FALSE(sim.mem_init);
    EXPECT_FALSE(sim.fast);
    EXPECT_TRUE(sim.default_jit);
    EXPECT_EQ(sim.fast_num_threads, 1u);
    EXPECT_EQ(sim.fast_cc, "gcc");
    EXPECT_EQ(sim.fast_cc_opt, "-O1");
    EXPECT_EQ(sim.fast_tmp_dir, ".kestro");
    EXPECT_EQ(sim.sim_period, 0u);
    EXPECT_EQ(sim.default_architecture, GetDefaultConfiguration(0));
    EXPECT_EQ(sim.arch_file, "");
    EXPECT_EQ(sim.jit_library, "libsim.so");
    EXPECT_EQ(sim.mem_block_log2, 13u);
    EXPECT_FALSE(sim.mmu_present || sim.llock_scond || sim.ll64_atomic);
    EXPECT_FALSE(sim.trace_redirected || sim.stdin_redirected || sim.stdout_redirected ||
                 sim.stderr_redirected);
    EXPECT_EQ(sim.trace_file, nullptr);
    // Minus one marks a stream without a file, because 0 is a valid descriptor number.
    EXPECT_EQ(sim.stdin_fd, -1);
    EXPECT_EQ(sim.stdout_fd, -1);
    EXPECT_EQ(sim.stderr_fd, -1);
    EXPECT_EQ(sim.dcode_cache_entries, 4096u);
    EXPECT_EQ(sim.jump_cache_entries, 4096u);
    EXPECT_EQ(sim.fast_trace_size, 1024u);
    EXPECT_EQ(sim.fast_thresh, 4u);
    EXPECT_TRUE(sim.mem_dev_libs.empty() && sim.mem_devs.empty());
    EXPECT_FALSE(sim.halt_on_invalid_instruction || sim.halt_on_memory_exception ||
                 sim.halt_on_other_exception);
    EXPECT_FALSE(sim.force_interpreter || sim.ignore_brk_sleep || sim.ignore_ap_watchpoints);
}

TEST(CpuOptionsDefaults, NewRecordHasNoKnownAddresses) {
    CpuOptions cpu;
    EXPECT_EQ(cpu.hlink_blocked_peek, -1);
    EXPECT_EQ(cpu.hlink_buf, -1);
    EXPECT_EQ(cpu.app_mem_size, -1);
    EXPECT_TRUE(cpu.disable_stack_setup);
    EXPECT_FALSE(cpu.hlink || cpu.corvid_hostlink || cpu.emt || cpu.do_early_hostlink || cpu.disable_ptc);
    EXPECT_EQ(cpu.start_heap, 0x4000000u);
    EXPECT_EQ(cpu.heap_break, 0x4000000u);
    // The stack top lies 8 bytes below the start of the heap: 0x4000000 - 8 = 0x3FFFFF8. The heap
    // break equals the heap start, so the heap begins empty.
    EXPECT_EQ(cpu.stack_top, 0x3FFFFF8u);
    EXPECT_EQ(cpu.entry_point, 0u);
    EXPECT_TRUE(cpu.mem_devs.empty());
}

TEST(ExtensionOptions, UnitsAreAbsentUntilSetAndTheLastSetWins) {
    ExtensionOptions ext;
    EXPECT_FALSE(ext.HasExtensionMemoryManagementUnit());
    EXPECT_FALSE(ext.HasExtensionCryptUnit());
    EXPECT_EQ(ext.GetExtensionMemoryManagementUnit(), nullptr);
    EXPECT_EQ(ext.GetExtensionCryptUnit(), nullptr);
    EXPECT_EQ(ext.perms_spfp, 0u);
    EXPECT_EQ(ext.perms_dpfp, 0u);
    EXPECT_TRUE(ext.ext.empty() && ext.loaded.empty() && ext.inst_apis.empty());

    // Only the addresses matter: the record never looks through or releases them.
    int first = 0;
    int second = 0;
    auto* mmu1 = reinterpret_cast<ZORN_kestroext_mmu_api*>(&first);
    auto* mmu2 = reinterpret_cast<ZORN_kestroext_mmu_api*>(&second);
    ext.SetExtensionMemoryManagementUnit(mmu1);
    // The first unit is not cleared before this call, which shows that a set pointer is simply
    // replaced.
    ext.SetExtensionMemoryManagementUnit(mmu2);
    EXPECT_TRUE(ext.HasExtensionMemoryManagementUnit());
    EXPECT_EQ(ext.GetExtensionMemoryManagementUnit(), mmu2);
    ext.SetExtensionMemoryManagementUnit(nullptr);
    EXPECT_FALSE(ext.HasExtensionMemoryManagementUnit());

    // The address already used for the MMU serves again here, since the two units are set and
    // queried separately.
    auto* crypt = reinterpret_cast<User_crypt*>(&first);
    ext.SetExtensionCryptUnit(crypt);
    EXPECT_TRUE(ext.HasExtensionCryptUnit());
    EXPECT_EQ(ext.GetExtensionCryptUnit(), crypt);
    ext.SetExtensionCryptUnit(nullptr);
    EXPECT_FALSE(ext.HasExtensionCryptUnit());
}

} // namespace

} // namespace record_defaults_test
