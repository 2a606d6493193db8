// The checks after parsing, the option summary and the printed architecture tree.

#include <cstdint>
#include <string>

#include "arch/Configuration.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "log/Logger.h"
#include "util/Os.h"

namespace kestro::arch {

namespace {

using conf::IsaOptions;

constexpr const char kSummaryRule[] = " ----------------------------------------------------------";

// The multiplier lines of the summary, in the order they are printed.
struct MultiplierLine {
    uint32_t bit;
    const char* text;
};
// Each row is tested on its own against mpy_options, so a core with several groups set gets
// several lines, in row order. A new multiplier bit stays out of the summary until it has a row
// here.
constexpr MultiplierLine kMultiplierLines[] = {
    {IsaOptions::kMult32, "[ISAOPT] Finch 32x32 multiplier enabled"},
    {IsaOptions::kMult32Dsp, "[ISAOPT] Finch 32x32 multiplier enabled (with dsp extension compatability)"},
    {IsaOptions::kMpy16, "[ISAOPT] 16-bit multiplier enabled"},
    {IsaOptions::kMpy32, "[ISAOPT] 32-bit multiplier enabled"},
    {IsaOptions::kMac, "[ISAOPT] MAC multiplier option enabled"},
    {IsaOptions::kMacd, "[ISAOPT] MACD multiplier option enabled"},
    {IsaOptions::kQmpyh, "[ISAOPT] QMPYH multiplier option enabled"},
};

// Accepts 0 and the powers of two up to 8, so 3, 5 and 16 are refused. CheckCore calls this after
// it has adjusted ifq_size itself, so the values it writes, 0 and 1, must stay in this set.
bool IsValidIfqSize(uint32_t size) {
    return size == 0 || size == 1 || size == 2 || size == 4 || size == 8;
}

} // namespace

// Logs the on/off options through a local table of condition and text, then the multiplier rows,
// then the values that need a number in their text. It only reads the record. CheckCore calls it
// before it validates, so values that are refused afterwards can still show up here.
void Configuration::PrintOptionSummary(const IsaOptions& isa) {
    KLOG_INFO("%s", kSummaryRule);
    KLOG_INFO("[ISAOPT] %s is selected", isa.FamilyName());
    // Each line is printed only when its option is on.
    const struct {
        bool on;
        const char* text;
    } switches[] = {
        {isa.no_cpu_data_port, "[ISAOPT] No CPU Data Initiator Configured"},
        {isa.no_cpu_fetch_port, "[ISAOPT] No CPU Fetch Initiator Configured"},
        {isa.rgf_reduced, "[ISAOPT] Reduced set of 16 core registers is selected"},
        {isa.barrel_shifter, "[ISAOPT] Barrel-shifter is enabled"},
        {isa.swap_option, "[ISAOPT] SWAP instruction are enabled"},
        {isa.norm, "[ISAOPT] NORM instructions are enabled"},
        {isa.div_rem_option != 0, "[ISAOPT] DIV, DIVU, REM, REMU instructions enabled"},
        {isa.div_rem_option == 2, "[ISAOPT] Radix 4 Enhanced division enabled"},
        {isa.code_density_option != 0, "[ISAOPT] code density pack is enabled"},
        {isa.ffs_fls, "[ISAOPT] FFS and FLS instructions are enabled"},
        {isa.atomic_option, "[ISAOPT] LLOCK, and SCCOND instructions are enabled"},
        {isa.shift_assist, "[ISAOPT] shift-assist instructions are enabled"},
        {isa.sat, "[ISAOPT] saturating operations are enabled"},
        {isa.spfp, "[ISAOPT] single precision floating-point extension (SPFP) is enabled"},
        {isa.dpfp, "[ISAOPT] double precision floating-point extension (DPFP) is enabled"},
    };
    // A div_rem_option of 2 turns on two rows: the general division line, which tests for != 0,
    // and the Radix 4 line, which tests for == 2.
    for (const auto& line : switches) {
        if (line.on)
            KLOG_INFO("%s", line.text);
    }
    for (const MultiplierLine& line : kMultiplierLines) {
        if ((isa.mpy_options & line.bit) != 0)
            KLOG_INFO("%s", line.text);
    }
    // A latency of 0 stands for "not set": AddMultiplierLevel also treats 0 as free to be filled
    // in.
    if (isa.mpy_latency != 0)
        KLOG_INFO("[ISAOPT] Multiplier latency: %d", static_cast<int>(isa.mpy_latency));
    if (isa.dsp_option != 0)
        KLOG_INFO("[ISAOPT] V2 DSP instructions are enabled");
    KLOG_INFO("[ISAOPT] Number of interrupts is set to %d", static_cast<int>(isa.number_of_interrupts));
    KLOG_INFO("[ISAOPT] Number of external interrupts is set to %d",
              static_cast<int>(isa.number_of_external_interrupts));
    if (isa.intvbase_preset != 0)
        KLOG_INFO("[ISAOPT] interrupt vector base = 0x%08x", isa.intvbase_preset);
    if (isa.ccm_enable_debug)
        KLOG_INFO("[ISAOPT] Instantiating MemoryDevice based CCM devices.");
    if (isa.uix)
        KLOG_INFO("[ISAOPT] User Interface Xtension (UIX) is enabled");
    KLOG_INFO("%s", kSummaryRule);
}

// The checks of one used core; false ends the walk.
bool Configuration::CheckCore(CoreArch* core) {
    // A core without its own record falls back to the configuration's isa_options. The changes
    // below to ifq_size and zornnum are then made in that common record, and other cores that fall
    // back to it see them.
    IsaOptions* isa = core->isa_options != nullptr ? core->isa_options : isa_options;
    // Without options there is nothing to test, so the walk goes on to the next core.
    if (isa == nullptr || sim_options == nullptr)
        return true;
    // next_core_id serves as the number of cores. Without a system the count is 0, which clears
    // multi_core below but gives zornnum no default, because that needs exactly 1.
    const uint32_t core_count = system != nullptr ? system->next_core_id : 0;

    // These flags belong to the whole simulation. The three tests here only set them to true, so
    // one core with the feature is enough and a later core without it does not take it back.
    if (core->mmu != nullptr && core->mmu->IsConfigured() &&
        (core->mmu->kind == MmuArch::kMmu || core->mmu->kind == MmuArch::kMmuV4))
        sim_options->mmu_present = true;
    // Looks at the lowest bit of the family value, so the outcome depends on how the family
    // constants are numbered.
    if ((isa->family & 1) == 0 && isa->atomic_option)
        sim_options->llock_scond = true;
    const bool heron = isa->family == IsaOptions::kFamilyHeron;
    // Versions are 1 << isa_core, so version > 1 leaves out a Heron with isa_core 0; isa_core 1
    // gives version 2 and passes.
    if (heron && isa->version > 1 && isa->atomic_option && isa->ll64_option)
        sim_options->ll64_atomic = true;
    if (isa->family > 7) {
        const bool no_ports = isa->no_cpu_data_port && isa->no_cpu_fetch_port;
        const bool icache = core->caches.count(CacheArch::kInstructionCache) != 0;
        // A core with an instruction cache, or with neither of the two ports, ends up with
        // ifq_size 0 whatever was asked for. The warning appears only when that changes the value.
        if (no_ports || icache) {
            if (isa->ifq_size != 0)
                KLOG_WARN(
                    "Overriding ifq_size option: No IFQ present if there is an instruction cache and memory "
                    "initiator ports are present");
            isa->ifq_size = 0;
        } else if (isa->ifq_size == 0) {
            // Reached when the core has at least one of the two ports and no instruction cache: 0
            // is raised to 1, while a size such as 4 is kept.
            isa->ifq_size = 1;
        }
    }
    // The default applies only while zornnum is still 0, so another number given with the zornnum
    // item is kept.
    if (heron && (isa->version & 1) != 0 && core_count == 1 && isa->zornnum == 0)
        isa->zornnum = 1;
    // The flag is cleared here but not set: with two or more cores multi_core keeps the value it
    // had.
    if (core_count <= 1)
        sim_options->multi_core = false;

    if (log::Logger::IsEnabled(log::kLevelInfo))
        PrintOptionSummary(*isa);

    // Failures up to the ifq_size test are collected in ok instead of returned at once, so one run
    // reports all of a core's interrupt and timer errors.
    bool ok = true;
    const bool wren = isa->family == IsaOptions::kFamilyWren;
    // Passes for every Heron and for a Wren of version 2 exactly; a Wren of version 4 is refused.
    // This is the same pattern as the interrupt_unit_option row in CoreTraits.cpp.
    if (isa->has_interrupts && !heron && !(wren && isa->version == 2)) {
        KLOG_ERROR("[ISAOPT] Enabling the option 'has_interrupts' is only available since 'Wren11'.");
        ok = false;
    }
    if (wren && isa->version == 1) {
        if (isa->number_of_interrupts < 3 || isa->number_of_interrupts > 32) {
            KLOG_ERROR("[ISAOPT] The number of interrupts is '%d'. It must be in the range 3 to 32",
                       static_cast<int>(isa->number_of_interrupts));
            ok = false;
        }
        // Three, plus one for each enabled timer. With both timers on the minimum is 5, so a count
        // of 4 passes the range test above and fails here, while a count of 2 logs both errors.
        const uint32_t minimum = 3 + (isa->enable_timer_0 ? 1 : 0) + (isa->enable_timer_1 ? 1 : 0);
        if (isa->number_of_interrupts < minimum) {
            KLOG_ERROR("[ISAOPT] With timers enabled, the number of interrupts must be at least %d",
                       static_cast<int>(minimum));
            ok = false;
        }
        if (isa->timer_0_int_level > 2) {
            KLOG_ERROR("[ISAOPT] timer_0_int_level must be 0, 1 or 2");
            ok = false;
        }
        if (isa->timer_1_int_level > 2) {
            KLOG_ERROR("[ISAOPT] timer_1_int_level must be 0, 1 or 2");
            ok = false;
        }
    }
    // The fetch queue is sized from this on every family, so every core is checked.
    if (!IsValidIfqSize(isa->ifq_size)) {
        KLOG_ERROR("[ISAOPT] ifq_size must be 0, 1, 2, 4 or 8");
        return false;
    }
    return ok;
}

// Runs CheckCore over the used cores and stops at the first one that fails, so later cores are
// neither checked nor adjusted. CheckCore also changes options, so code that depends on the final
// ifq_size, zornnum or simulation flags has to run after this.
bool Configuration::ExecuteAfterParsing() {
    for (BaseArchitectureComponent* component : components[kComponentCore]) {
        // The cast is unchecked: the kComponentCore list must hold nothing but CoreArch objects.
        CoreArch* core = static_cast<CoreArch*>(component);
        if (core->IsUsed() && !CheckCore(core))
            return false;
    }
    return true;
}

// Prints the tree from the outside in: system, its caches, then each module with its links, caches
// and cores. Without a system only the heading and the two rules appear. The result is 0 in either
// case.
int Configuration::PrintArchitecture() {
    using util::Os;
    const std::string rule(79, '=');
    if (sim_options == nullptr || sim_options->arch_file.empty())
        Os::PrintErr("DEFAULT System Architecture\n");
    else
        Os::PrintErr("System Architecture [FILE:'%s']\n", sim_options->arch_file.c_str());
    Os::PrintErr("%s\n", rule.c_str());
    if (system != nullptr) {
        Os::PrintErr("| + SYSTEM: %s\n", system->name);
        for (const auto& [kind, cache] : system->caches)
            Os::PrintErr("|  CACHE: %s (%s: size=%u ways=%u replacement=%u)\n", cache->name,
                         CacheArch::CacheKindToString(kind), cache->size, cache->ways, cache->replacement);
        for (const auto& [module_index, module] : system->modules) {
            Os::PrintErr("|  + MODULE: %s\n", module->name);
            for (const auto& [index, link] : module->connects) {
                Os::PrintErr("|    + ZornLink%d: '%s' V%d", static_cast<int>(index), link->name,
                             static_cast<int>(link->version));
                Os::PrintErr(
                    " [BSU:%d] [ICI:%d] [ICS:%d] [MPS:%d] [PMU:%d] [DVFS:%d] [MCD:%d] [GRTC:%d] [LLM:%d] "
                    "[IDU:%d]\n",
                    link->bsu, link->ici, link->ics, link->mps, link->pmu, link->dvfs, link->mcd, link->grtc,
                    link->llm, link->idu);
                // The sizes are shown just for units whose flag is on, so a size that was
                // configured without its flag does not appear in the tree.
                if (link->ics)
                    Os::PrintErr("|        SEMAPHORES: num=%u\n", link->numsemas);
                if (link->mps)
                    Os::PrintErr("|        SRAM: size=%u\n", link->sram_size);
                if (link->llm)
                    Os::PrintErr("|        LLM: size=%u base=%u ecc=%d\n", link->llm_size, link->llm_base,
                                 static_cast<int>(link->llm_ecc));
                if (link->idu)
                    Os::PrintErr("|        IDU: cirqnum=%u\n", link->cirqnum);
            }
            for (const auto& [kind, cache] : module->caches)
                Os::PrintErr("|      CACHE: %s (%s: size=%u ways=%u replacement=%u)\n", cache->name,
                             CacheArch::CacheKindToString(kind), cache->size, cache->ways,
                             cache->replacement);
            for (const auto& [id, core] : module->cores) {
                Os::PrintErr("|    + CORE%d: '%s'", static_cast<int>(id), core->name);
                // An MMU or BPU object can exist without being configured; a missing one and an
                // unconfigured one both print as none.
                if (core->mmu != nullptr && core->mmu->IsConfigured())
                    Os::PrintErr(" [MMU:V%d]", static_cast<int>(core->mmu->version));
                else
                    Os::PrintErr(" [MMU:none]");
                if (core->bpu != nullptr && core->bpu->IsConfigured())
                    Os::PrintErr(" [BPU:%s]", core->bpu->name);
                else
                    Os::PrintErr(" [BPU:none]");
                Os::PrintErr(" [PL%d]\n", static_cast<int>(core->pipeline_model));
                for (const auto& [kind, cache] : core->caches)
                    Os::PrintErr("|        CACHE: %s (%s: size=%u ways=%u replacement=%u)\n", cache->name,
                                 CacheArch::CacheKindToString(kind), cache->size, cache->ways,
                                 cache->replacement);
                // The printed end is inclusive: start 0x80000000 with size 0x10000 gives
                // end=0x8000ffff.
                for (const auto& [kind, ccm] : core->ccms)
                    Os::PrintErr("|        CCM: %s  (%s: start=0x%08x end=0x%08x size=%u)\n", ccm->name,
                                 SpadArch::KindToString(kind), ccm->start, ccm->start + ccm->size - 1,
                                 ccm->size);
            }
        }
    }
    Os::PrintErr("%s\n", rule.c_str());
    return 0;
}

} // namespace kestro::arch
