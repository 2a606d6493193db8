#ifndef KESTRO_ARCH_CONF_ISAOPTIONS_H
#define KESTRO_ARCH_CONF_ISAOPTIONS_H

#include <cstdint>

#include "arch/conf/CoreTraits.h"
#include "arch/conf/ExtensionOptions.h"

namespace kestro::arch::conf {

// The instruction set and optional units of one core. There is a global record and one per
// core id that received options of its own. A plain record: it is written by the command line
// or the debugger properties, made consistent once by SanitizeOptions before the architecture
// is parsed, and read-only once the cores exist.
class IsaOptions {
public:
    // Values of `family`: one bit per core family, so code tests bits as well as values.
    static constexpr uint32_t kFamilyFinch = 1; // Finch, or Siskin with `siskin`
    static constexpr uint32_t kFamilyPlover = 2;
    static constexpr uint32_t kFamilyWren = 4;
    static constexpr uint32_t kFamilyHeron = 8;

    // Bits of `mpy_options`.
    static constexpr uint32_t kMpy16 = 0x01;
    static constexpr uint32_t kMult32 = 0x02;
    static constexpr uint32_t kMult32Dsp = 0x04;
    static constexpr uint32_t kMpy32 = 0x08;
    static constexpr uint32_t kMac = 0x10;
    static constexpr uint32_t kMacd = 0x20;
    static constexpr uint32_t kQmpyh = 0x40;

    // One row of the AGU table.
    struct AguConfiguration {
        uint32_t address_pointers;
        uint32_t offsets;
        uint32_t modifiers;
    };
    // Indexed by `agu_size`: small, medium, large.
    static constexpr AguConfiguration agu_configs[3] = {{4, 2, 4}, {8, 4, 12}, {12, 8, 24}};

    IsaOptions() = default;
    ~IsaOptions();
    // The record owns `wait_ex_mnemonic`, and per-core records start from the defaults rather
    // than from a copy, so it is never copied.
    IsaOptions(const IsaOptions&) = delete;
    IsaOptions& operator=(const IsaOptions&) = delete;

    // Makes the record consistent with its family. Values that would later index or size host
    // structures are checked first; each bad one logs an error and is replaced by a safe value,
    // and the result is then false. Running it again changes nothing.
    bool SanitizeOptions();

    // The XY memory size code of the build register: the smallest n >= 1 with
    // 2^(n+9) >= `xy_size`.
    uint32_t GetDspRamMemoryEncoding() const;
    const AguConfiguration& GetAguConfiguration() const;

    // Replaces `wait_ex_mnemonic` by a copy of `mnemonic` (null clears it).
    void SetWaitExMnemonic(const char* mnemonic);

    bool IsFinch() const { return family == kFamilyFinch; }
    bool IsPlover() const { return family == kFamilyPlover; }
    bool IsWren() const { return family == kFamilyWren; }
    bool IsHeron() const { return family == kFamilyHeron; }
    // The family's name as reports and messages print it.
    const char* FamilyName() const;
    // What `family` and `version` bring; derived on each call, because records built directly
    // (decoders, tests) are never sanitized.
    CoreTraits traits() const { return CoreTraitsOf(family, version); }

    uint32_t family = kFamilyPlover;
    // 1 << n for the option isa_core=n.
    uint32_t version = 1;
    uint32_t mpy_options = 0;
    uint32_t mpy_latency = 0;
    bool atomic_option = false;
    uint32_t code_density_option = 0;
    bool shift_assist = true;
    bool spfp = false;
    bool spfp_fast = false;
    bool dpfp = false;
    bool dpfp_fast = false;
    uint8_t fpx_implementation = 1;
    bool fpus_option = false;
    bool fpus_div_option = false;
    bool fpud_option = false;
    bool fpud_div_option = false;
    bool fpu_mac_option = false;
    bool fpuda_option = false;
    bool fpu_fast_div_option = false;
    bool fpu_fast_mpy_option = true;
    uint8_t fpu_implementation = 1;
    uint8_t dsp_option = 0;
    bool dsp_complex_option = false;
    uint8_t dsp_accshift_option = 1;
    bool dsp_itu_option = false;
    uint8_t dsp_divsqrt_option = 0;
    bool sat = false;
    bool swap_option = true;
    bool norm = true;
    bool barrel_shifter = true;
    bool ffs_fls = true;
    bool zornv2 = false;
    bool ll64_option = false;
    bool disable_mem_align_check = false;
    bool uix = false;
    bool rtsc = false;
    uint8_t div_rem_option = 0;
    bool rgf_reduced = false;
    uint32_t lpc_size = 32;
    uint32_t pc_size = 32;
    uint32_t addr_size = 32;
    uint32_t ifq_size = 0;
    bool stack_checking = false;
    bool unaligned_option = false;
    uint8_t dsp_version = 3;
    bool dsp_packa = false;
    bool xmac_24 = false;
    bool xmac_d16 = false;
    bool crc = false;
    bool vbfdw = false;
    bool mul32x16 = false;
    bool dmulpf = false;
    bool xmac_group = false;
    uint32_t agu_size = 0;
    bool agu_accord = false;
    uint32_t agu_wb_depth = 2;
    bool dmac_option = false;
    uint32_t dmac_channels = 1;
    uint32_t dmac_int_config = 1;
    uint32_t dmac_registers = 1;
    uint32_t dmac_int_base_num = 20;
    uint32_t dmac_fifo_depth = 1;
    bool vec_option = false;
    uint32_t vec_fpu_option = 0;
    // In bytes; the option gives bits.
    uint32_t vec_rf_width = 8;
    uint32_t vec_rf_regs = 32;
    uint32_t vec_rf_local_regs = 0;
    uint32_t vec_rf_num_rd_ports = 6;
    uint32_t vec_mem_banks = 0;
    uint32_t vec_mem_bank_width = 1;
    uint32_t vec_max_fetch_size = 1;
    uint32_t vec_num_vec_slots = 1;
    bool vec_has_stack_check = false;
    uint32_t vec_has_super_with_scalar = 0;
    uint32_t xy_banks = 2;
    // 0 until SanitizeOptions chooses a size.
    uint32_t xy_size = 0;
    // 0xFFFFFFFF until set or chosen by SanitizeOptions.
    uint32_t xy_x_base = 0xFFFFFFFF;
    uint32_t xy_y_base = 0xFFFFFFFF;
    uint32_t xy_ports = 2;
    bool bitstream_option = false;
    uint32_t xy_config = 0;
    bool xy_interleave = false;
    bool dccm_interleave = false;
    bool xy_option = false;
    bool xy_pack_34 = true;
    bool xy_modulo_addr = true;
    uint32_t ic_feature_level = 2;
    uint32_t dc_feature_level = 2;
    bool dc_uncached_region = false;
    bool dc_io_coherence = false;
    bool ic_disable_on_reset = false;
    uint32_t dc_io_coherency_ports = 1;
    bool has_dmp_peripheral = false;
    uint32_t num_actionpoints = 0;
    uint32_t aps_ext_param0 = 0;
    bool aps_ext_param0_set = false;
    uint32_t aps_ext_param1 = 0;
    bool aps_ext_param1_set = false;
    bool aps_feature = false;
    bool enable_timer_0 = false;
    bool enable_timer_1 = false;
    bool host_timer = false;
    uint32_t host_timer_mhz = 50;
    // -1 until SanitizeOptions gives the core's default.
    int32_t timer_0_int_level = -1;
    int32_t timer_1_int_level = -1;
    bool watchdog = false;
    uint32_t watchdog_size = 32;
    bool watchdog_clk = false;
    bool has_lockstep = false;
    uint32_t error_prot = 0;
    uint32_t error_prot_iccm0 = 0;
    uint32_t error_prot_dccm = 0;
    uint32_t error_prot_icache = 0;
    uint32_t error_prot_dcache = 0;
    uint32_t error_prot_pc = 0;
    uint32_t error_prot_rf = 0;
    bool error_prot_ccm_wb = false;
    uint32_t error_prot_ecc = 0;
    bool rgf_two_wr_ports = true;
    uint32_t intvbase_preset = 0;
    bool turbo_boost = false;
    uint32_t jotter_stack_entries = 0;
    bool ccm_enable_debug = false;
    bool no_cpu_data_port = false;
    bool no_cpu_fetch_port = false;
    uint32_t itrigger = 0;
    bool halt_on_reset = true;
    uint16_t code_protect_mask = 0;
    bool code_protect_mask_set = false;
    // The register bank count minus one.
    uint8_t rgf_num_banks = 0;
    uint8_t rgf_bank_field_lsb = 16;
    uint8_t rgf_bank_field_msb = 16;
    uint8_t rgf_banked_regs = 0;
    bool enable_reverse_push_order = false;
    bool enable_reverse_pop_order = false;
    bool fast_irq = false;
    uint8_t number_of_levels = 15;
    bool has_interrupts = false;
    uint32_t number_of_interrupts = 32;
    uint32_t number_of_external_interrupts = 0;
    uint32_t pm_size = 1;
    uint32_t pm_counters = 0;
    uint32_t pm_spec_cnt_sz = 0;
    bool pm_interrupts = false;
    bool scu_has_coherent_io = false;
    uint32_t scu_stb_entries = 0;
    bool rtt_option = false;
    bool rtc_option = false;
    bool has_secure = false;
    uint32_t key_store_size = 0;
    uint32_t key_store_pwd = 0xd9;
    uint32_t key_store_user_version = 0;
    uint32_t cal_store_size = 0;
    uint32_t cal_store_user_version = 0;
    bool pdm_option = false;
    bool dvfs_option = false;
    bool wait_ex = false;
    // Owned copy; see SetWaitExMnemonic.
    char* wait_ex_mnemonic = nullptr;
    uint32_t zornnum = 0;
    bool enable_debug_regs = false;
    bool siskin = false;
    bool enable_ext_regs = false;
    bool eia64_option = false;
    ExtensionOptions extensions;
    uint32_t cq_depth = 32;
    uint32_t issue_width = 2;
    uint32_t dispatch_width = 6;
    uint32_t ld_dispatch_width = 2;
    uint32_t st_dispatch_width = 2;
    uint32_t ls_dispatch_width = 2;
    uint32_t commit_width = 0;
    uint32_t o3_dispatch = 0;
    uint32_t dc_access = 0;
};

} // namespace kestro::arch::conf

#endif
