#ifndef KESTRO_API_ZORN_KESTROZORNINTF_H
#define KESTRO_API_ZORN_KESTROZORNINTF_H

#include <cstdint>
#include <string>
#include <vector>

#include "api/zorn/InstrHistory.h"
#include "api/zorn/ZornIntContext.h"
#include "arch/Components.h"

namespace kestro::zornint {

// The debugger interface of one simulated core. This part holds what the property vocabulary
// and the architecture build need: the interface's own option records, a pointer to the
// options shared by its instance id, and its own settings.
class Kestro_zorn_intf {
public:
    // One row of the property table.
    struct PropertyRow {
        const char* name;
        uint32_t id;
        // 1: the row matches every name that begins with `name`.
        uint8_t prefix;
    };

    // The memory-layout settings that become architecture components at the build.
    struct LayoutSettings {
        bool mmu_given = false;
        uint32_t mmu_version = 3;
        uint32_t mmu_page_size = 8192;
        uint32_t jtlb_sets = 128;
        uint32_t jtlb_ways = 2;
        uint32_t super_page_size = 0x800000;
        uint32_t stlb_entries = 16;
        bool pae40 = false;
        bool mpu_given = false;
        uint32_t mpu_version = 1;
        uint32_t mpu_regions = 8;
        uint32_t mpu_base = 0x420;
        // Indexed by arch::SpadArch::Kind; XMEM and YMEM come from IsaOptions instead.
        uint32_t ccm_base[arch::SpadArch::kVecmem + 1] = {};
        uint32_t ccm_size[arch::SpadArch::kVecmem + 1] = {};
        bool icache_given = false;
        std::string icache;
        bool dcache_given = false;
        std::string dcache;
        // One bit per branch-predictor setting, in the order of kBpuGiven*.
        uint32_t bpu_given = 0;
        uint32_t bpu_bc_entries = 0;
        uint32_t bpu_pt_entries = 0;
        uint32_t bpu_rs_entries = 0;
        bool bpu_bc_full_tag = false;
        uint32_t bpu_bc_tag_size = 0;
        uint32_t bpu_tosq_entries = 0;
        uint32_t bpu_fb_entries = 0;
    };
    static constexpr uint32_t kBpuGivenBcEntries = 0x1;
    static constexpr uint32_t kBpuGivenPtEntries = 0x2;
    static constexpr uint32_t kBpuGivenRsEntries = 0x4;
    static constexpr uint32_t kBpuGivenBcFullTag = 0x8;
    static constexpr uint32_t kBpuGivenBcTagSize = 0x10;
    static constexpr uint32_t kBpuGivenTosqEntries = 0x20;
    static constexpr uint32_t kBpuGivenFbEntries = 0x40;

    // A TCF file may name another; this many files may be open at once.
    static constexpr int kMaxTcfDepth = 8;
    // A program-argument count above this is refused, so that a property value cannot make
    // the host allocate without bound.
    static constexpr uint32_t kMaxProgramArguments = 0x10000;

    // Joins the record of `id` in the instance registry, creating the record when needed.
    explicit Kestro_zorn_intf(uint64_t id);
    // Leaves the record; the last interface of an id takes the system with it.
    ~Kestro_zorn_intf();
    Kestro_zorn_intf(const Kestro_zorn_intf&) = delete;
    Kestro_zorn_intf& operator=(const Kestro_zorn_intf&) = delete;

    // The table, ended by a row whose name is null.
    static const PropertyRow* GetPropertyTable();

    // Applies one property; 0 when the name is unknown (or has no handler), else non-zero.
    // `value` may be null.
    int ProcessProperty(const char* name, const char* value);
    // ProcessProperty with the outcome logged and, once built, the core reconfigured.
    int process_property(const char* name, const char* value);
    // process_property for a front end that reports unknown names to its user: logs the
    // warning "Unhandled property: %s" unless `quiet`.
    int ApplyProperty(const char* name, const char* value, bool quiet);

    // Builds and checks the architecture configuration of the id (from the file that
    // `kestro_arch` names, or internally); 1 when ready, 0 when the build failed.
    int prepare_for_new_program(int reset);

    // Turns the layout settings into components of the interface's core (only where the core
    // has none of that kind).
    void SetMemoryModels();

    // User-facing output: types 3 and 5 go to the standard error stream, others to the
    // standard output.
    void Print(int type, const char* format, ...) __attribute__((format(printf, 3, 4)));

    bool IsInitialized() const { return item_->system_built; }

    ZornIntContextItem* item() const { return item_; }
    uint64_t id() const { return id_; }
    arch::conf::SimOptions* sim_options() const { return sim_; }
    arch::conf::IsaOptions& isa_options() { return isa_; }
    arch::conf::CpuOptions& cpu_options() { return cpu_; }
    const LayoutSettings& layout() const { return layout_; }
    arch::CoreArch* core_arch() const { return core_arch_; }
    arch::ModuleArch* module_arch() const { return module_arch_; }
    arch::SystemArch* system_arch() const { return system_arch_; }
    Instr_history& history() { return history_; }

    // Settings of the interface, set by properties.
    bool verbose = true;
    bool bypass_sanity_check = false;
    bool invalidate_icache_on_download = true;
    bool invalidate_icache_on_write = true;
    bool download_in_progress = false;
    bool run_period_set = false;
    uint32_t mem_init_value = 0;
    bool record_profiling = true;
    uint32_t history_size = 0x80000;
    // The kestro_system_cfg override: the SYSTEM numbers five, clock (MHz), six and four.
    int32_t system_cfg[4] = {};
    bool system_cfg_first = false;
    bool system_cfg_all = false;
    // Program arguments; `argv_given` tells which entries received a text.
    std::vector<std::string> argv;
    std::vector<bool> argv_given;
    uint32_t identity_value = 0;
    uint32_t identity_mask = 0;
    bool saved_early_hostlink = false;
    bool has_interrupts = true;
    bool enable_debug_regs = true;
    uint32_t module_id = 0;
    uint32_t core_index = 0;

private:
    // The hand-written handlers, by property id; `number` and `size` are read from `value`
    // once.
    int HandleProperty(uint32_t id, const char* name, const char* value, uint32_t number, uint32_t size);
    void ReadTcf(const char* path);
    void SetMultiplyLevel(const char* value, uint32_t number);
    void StoreXySize(uint32_t size);
    void SetFamily(uint32_t family, uint32_t version, bool siskin);
    // Binds this interface's records to `core` and adds the layout components.
    void BindCore(arch::CoreArch* core);
    void ApplyBranchPredictor();
    arch::CacheArch* BuildCache(const std::string& text, char letter, arch::CacheArch::CacheKind kind);
    // The build steps before the system is created.
    bool CheckOptions();
    void SetMemoryBlockSize();
    bool BuildFromFile();
    void BuildInternal();
    void ApplyInterconnect();
    void ApplySystemOverride();

    ZornIntContextItem* item_;
    uint64_t id_;
    arch::conf::SimOptions* sim_;
    arch::conf::CpuOptions cpu_;
    arch::conf::IsaOptions isa_;
    LayoutSettings layout_;
    Instr_history history_;
    arch::SystemArch* system_arch_ = nullptr;
    arch::ModuleArch* module_arch_ = nullptr;
    arch::CoreArch* core_arch_ = nullptr;
    // How many TCF files are being read right now, one inside the other.
    int tcf_depth_ = 0;
};

} // namespace kestro::zornint

#endif
