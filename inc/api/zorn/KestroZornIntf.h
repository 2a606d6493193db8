#ifndef KESTRO_API_ZORN_KESTROZORNINTF_H
#define KESTRO_API_ZORN_KESTROZORNINTF_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/zorn/InstrHistory.h"
#include "api/zorn/ProfilingAids.h"
#include "api/zorn/ZornIntContext.h"
#include "api/zorn/ZornInterface.h"
#include "arch/Components.h"

namespace kestro::ioc {
class Context;
}
namespace kestro::sys::cpu {
class Processor;
class EiaExtension;
class ExtensionRegisterImpl;
} // namespace kestro::sys::cpu

class User_crypt;

namespace kestro::zornint {

// The debugger interface of one simulated core. It keeps its own option records, shares the
// options, the configuration and the system of its instance id, and forwards execution to the
// system's run loops.
class Kestro_zorn_intf final : public ZORN_intf {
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

    static constexpr int kZornVersion = 5;
    static constexpr int kSupportedFeatures = 0x20A;
    static constexpr int kIsSimulator = 7;
    // Register numbers from this one on are auxiliary registers (number - 64).
    static constexpr int kFirstAuxRegister = 64;
    static constexpr int kBankCoreRegisters = 0;
    static constexpr int kBankAuxRegisters = 1;
    static constexpr int kBankCallGraph = 19;
    static constexpr int kBankPseudoCounters = 64;

    // Joins the record of `id` in the instance registry, creating the record when needed.
    explicit Kestro_zorn_intf(uint64_t id);
    // The teardown of destroy(), when it has not run yet.
    ~Kestro_zorn_intf();
    Kestro_zorn_intf(const Kestro_zorn_intf&) = delete;
    Kestro_zorn_intf& operator=(const Kestro_zorn_intf&) = delete;

    // The table, ended by a row whose name is null.
    static const PropertyRow* GetPropertyTable();

    // Applies one property; 0 when the name is unknown (or has no handler), else non-zero.
    // `value` may be null.
    int ProcessProperty(const char* name, const char* value);
    // ProcessProperty with the outcome logged and, once built, the core reconfigured.
    int process_property(const char* name, const char* value) override;
    // process_property for a front end that reports unknown names to its user: logs the
    // warning "Unhandled property: %s" unless `quiet`.
    int ApplyProperty(const char* name, const char* value, bool quiet);

    // The entry points hand out interfaces built with this; their destroy() releases them.
    static Kestro_zorn_intf* Create(uint64_t id);

    // ZORN. The results are those of the debugger contract: memory access answers the size or
    // 0, register access 1 or 0; every slot that needs the system answers 0 without one.
    int version() override { return kZornVersion; }
    const char* id() override;
    // Leaves the instance registry (the last interface of an id destroys the system) and,
    // for an interface from the entry points, releases the object.
    void destroy() override;
    // Builds the system of the id at the first call, else resets it when `reset` is non-zero;
    // then re-initialises the debugger aids. 1 when the system is ready, 0 when the build
    // failed.
    int prepare_for_new_program(int reset) override;
    // The configuration part of the first preparation alone: 1 when the configuration of the
    // id is built and checked, 0 when it failed.
    int BuildArchitecture();
    int is_simulator() override;
    int step() override;
    int run() override;
    int read_memory(unsigned long address, void* buffer, unsigned long size, int context) override;
    int write_memory(unsigned long address, void* buffer, unsigned long size, int context) override;
    int read_reg(int reg, unsigned long* value) override;
    int write_reg(int reg, unsigned long value) override;
    int memory_size() override;
    int set_memory_size(unsigned size) override;
    int instruction_trace_count() override;
    void get_instruction_traces(unsigned* out) override;
    void receive_callback(ZORN_callback* callback) override;
    int supports_feature() override { return kSupportedFeatures; }
    int read_banked_reg(int bank, int reg, unsigned long* value) override;
    int write_banked_reg(int bank, int reg, unsigned long* value) override;
    // The pseudo counter registers of bank 64 that this core offers, built at the first call.
    void* additional_registers() override;

    // ZORN_intf.
    bool IsInitialized() const override { return initialized_.load(std::memory_order_acquire); }
    void GetContext(ZornExIntContext* context) override;
    bool IsStepping() const override { return stepping_; }
    // Plug-ins registered through it join this interface's extension options, which the core
    // built from them loads.
    sys::cpu::ExtensionRegisterImpl* GetExtensionRegistrar() override { return extension_registrar_.get(); }
    void SetSCCallbacks(KESTRO_SC_callbacks* callbacks) override;

    // Prints the banner between two lines of stars.
    void Version();
    // Prints the instructions executed, the seconds spent and the MIPS to the standard error
    // stream (zeros without a system).
    void PrintSimulationTime();

    // Turns the layout settings into components of the interface's core (only where the core
    // has none of that kind).
    void SetMemoryModels();

    // User-facing output: through the debugger's access object when there is one, else types
    // 3 and 5 to the standard error stream and the others to the standard output.
    void Print(int type, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Whether the system of the id exists.
    bool built() const { return item_->system_built; }
    sys::System* system() const { return system_; }
    // The interface's core; null without a system.
    sys::cpu::Processor* core() const { return core_; }
    // The core's index in the system's processor list.
    uint32_t system_core_index() const { return system_core_index_; }
    ioc::Context* core_context() const { return core_context_; }
    DebuggerAccess* debugger_access() const { return access_; }

    ZornIntContextItem* item() const { return item_; }
    uint64_t instance_id() const { return id_; }
    arch::conf::SimOptions* sim_options() const { return sim_; }
    arch::conf::IsaOptions& isa_options() { return isa_; }
    arch::conf::CpuOptions& cpu_options() { return cpu_; }
    const LayoutSettings& layout() const { return layout_; }
    arch::CoreArch* core_arch() const { return core_arch_; }
    arch::ModuleArch* module_arch() const { return module_arch_; }
    arch::SystemArch* system_arch() const { return system_arch_; }
    Instr_history& history() { return history_; }
    static constexpr uint32_t kProfCountCount = 10;
    Prof_count* prof_count(uint32_t index) const {
        return index < kProfCountCount ? prof_counts_[index] : nullptr;
    }
    // The counters handed to the debugger, null-terminated.
    Addr_count* const* enabled_prof_counts() const { return enabled_counts_; }
    CallGraph* call_graph() const { return call_graph_.get(); }

    // Settings of the interface, set by properties.
    bool verbose = true;
    bool bypass_sanity_check = false;
    bool invalidate_icache_on_download = true;
    bool invalidate_icache_on_write = true;
    bool download_in_progress = false;
    bool run_period_set = false;
    uint32_t mem_init_value = 0;
    bool record_profiling = true;
    // Values refused because they were no number for a number or a flag; a build that follows
    // fails.
    uint32_t refused_values = 0;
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
    // The build steps from the system on.
    bool BuildConfiguration();
    // False, with an error printed, when a core of the configuration needs a unit this
    // simulator does not have.
    bool CheckUnitsAvailable();
    void CreateSystem();
    // Finds the interface's core in `system` and its registry contexts.
    void BindToSystem(sys::System* system);
    void ApplyIdentityOverride();
    // The debugger aids: profiling counters, history, pseudo counter registers, call graph.
    void InitDebuggerAids();
    void ConfigureProfCounters();
    // Sets the log level of every core; the cores' translated code reads what the level makes it
    // log, so each core takes the new level at once.
    void SetDebugLevel(int32_t level);
    void CreateProfCounters();
    void DestroyProfilingAids();
    // The 64-bit source of pseudo counter register `number`; false for a number that is none.
    bool PseudoRegisterSource(int number, uint64_t* raw) const;
    int ReadPseudoRegister(int number, unsigned long* value);
    // Re-bases the register: the value becomes `*value` from the source's present count on.
    int WritePseudoRegister(int number, unsigned long* value);
    // A core register is the owning extension's, an XY window's, the active bank's or the
    // register file's, in that order.
    bool ReadCoreRegister(uint32_t reg, uint32_t* value);
    bool WriteCoreRegister(uint32_t reg, uint32_t value);
    sys::cpu::EiaExtension* CoreRegisterOwner(uint32_t reg) const;
    // The crypt unit that converts a debugger's block at `address` of `size` bytes: data
    // encryption is on and the block is whole words; null otherwise.
    User_crypt* DebuggerCryptUnit(unsigned long address, unsigned long size);
    bool IsXyWindowRegister(uint32_t reg) const;
    // The active register bank of a core with banked registers, or -1.
    int ActiveRegisterBank();
    void Teardown();
    static void InvalidateInstructionCache(sys::cpu::Processor* core);
    // The Corvid hostlink of a built core reads the hostlink options again.
    void ReconfigureHostlink();

    ZornIntContextItem* item_;
    uint64_t id_;
    arch::conf::SimOptions* sim_;
    // The core built from these records keeps references to them, so they live on the heap
    // and pass to the instance record when the interface leaves a system that stays.
    std::unique_ptr<arch::conf::CpuOptions> cpu_storage_;
    std::unique_ptr<arch::conf::IsaOptions> isa_storage_;
    arch::conf::CpuOptions& cpu_;
    arch::conf::IsaOptions& isa_;
    std::unique_ptr<sys::cpu::ExtensionRegisterImpl> extension_registrar_;
    LayoutSettings layout_;
    Instr_history history_;
    Prof_count* prof_counts_[kProfCountCount] = {};
    Addr_count* enabled_counts_[kProfCountCount + 1] = {};
    std::unique_ptr<CallGraph> call_graph_;
    // One per pseudo counter register number.
    struct PseudoRegisterState {
        uint32_t value = 0;
        uint64_t last_raw = 0;
        uint64_t discard = 0;
    };
    static constexpr uint32_t kPseudoRegisterNumbers = 11;
    PseudoRegisterState pseudo_[kPseudoRegisterNumbers];
    // The cycle count at the last access of the last-cycles register.
    uint64_t last_cycles_ = 0;
    char message_[2048] = {};
    struct AdditionalRegisterList {
        AdditionalRegisters top;
        AdditionalRegisterGroup group;
        AdditionalRegisterGroup* groups[2];
        AdditionalRegister registers[kPseudoRegisterNumbers];
        AdditionalRegister* pointers[kPseudoRegisterNumbers + 1];
        uint32_t count = 0;
    };
    std::unique_ptr<AdditionalRegisterList> additional_;
    arch::SystemArch* system_arch_ = nullptr;
    arch::ModuleArch* module_arch_ = nullptr;
    arch::CoreArch* core_arch_ = nullptr;
    // A memory the layout properties describe could not be placed; the build fails.
    bool layout_refused_ = false;
    // The TCF files being read right now, one inside the other, and whether one could not be.
    std::vector<std::string> tcf_open_;
    std::set<std::string> tcf_read_;
    bool config_unreadable_ = false;

    sys::System* system_ = nullptr;
    sys::cpu::Processor* core_ = nullptr;
    uint32_t system_core_index_ = 0;
    ioc::Context* system_context_ = nullptr;
    ioc::Context* module_context_ = nullptr;
    ioc::Context* core_context_ = nullptr;
    ZORN_callback* callback_ = nullptr;
    DebuggerAccess* access_ = nullptr;
    KESTRO_SC_callbacks* sc_callbacks_ = nullptr;
    int memory_size_ = -1;
    // Read by a host thread that waits for another to build the system.
    std::atomic<bool> initialized_{false};
    bool stepping_ = false;
    bool torn_down_ = false;
    // Made by Create: destroy() releases the object.
    bool release_on_destroy_ = false;
    // The JIT runtime library opened for fast mode with an external compiler.
    void* jit_library_ = nullptr;
};

} // namespace kestro::zornint

#endif
