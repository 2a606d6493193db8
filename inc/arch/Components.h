#ifndef KESTRO_ARCH_COMPONENTS_H
#define KESTRO_ARCH_COMPONENTS_H

#include <cstdint>
#include <map>

#include "arch/BaseArchitectureComponent.h"
#include "sc/SCContext.h"

namespace kestro::arch {

namespace conf {
class CpuOptions;
class IsaOptions;
} // namespace conf

// Page geometry of the memory and translation structures for pages of 2^p bytes.
struct PageArch {
    struct PageConfig {
        const char* name;
        uint32_t bytes;
        uint32_t log2;
    };
    static constexpr uint32_t kMinPageSizeLog2 = 5;
    static constexpr uint32_t kMaxPageSizeLog2 = 24;
    static constexpr int kPageConfigCount = 20;
    // The supported memory block sizes: every power of two from 32 bytes to 16 MiB.
    static const PageConfig page_config_tab[kPageConfigCount];

    // `p` must lie in kMinPageSizeLog2..kMaxPageSizeLog2 (callers check with
    // IsPageSizeLog2Supported); values outside are clamped so that no shift is undefined.
    explicit PageArch(uint32_t p);

    static bool IsPageSizeSupported(uint32_t bytes);
    static bool IsPageSizeLog2Supported(uint32_t p) { return p >= kMinPageSizeLog2 && p <= kMaxPageSizeLog2; }

    uint32_t page_size_log2;
    uint32_t level2_bits;
    uint32_t level1_bits;
    uint32_t page_size;
    uint32_t half_page;
    uint32_t quarter_page;
    uint32_t eighth_page;
    uint32_t level2_entries;
    uint32_t offset_bits;
    uint32_t level1_shift;
    uint32_t offset_mask;
    uint32_t page_mask;
    uint32_t level2_mask;
};

class CacheArch : public BaseArchitectureComponent {
public:
    static constexpr ComponentType kComponentType = kComponentCache;
    enum CacheKind : uint32_t {
        kInstructionCache = 0,
        kDataCache = 1,
        kUnifiedCache = 2,
    };
    enum Replacement : uint32_t {
        kReplacementLru = 0,
        kReplacementRandom = 1,
        kReplacementLfu = 2,
    };
    static constexpr int kExtraCount = 5;

    explicit CacheArch(const char* name);

    static const char* CacheKindToString(CacheKind kind);
    // log2 of size / ways; the quotient must be a power of two (the CACHE statement makes sure).
    uint32_t GetWaySizeLog2() const;

    uint32_t size = 0;
    uint32_t ways = 0;
    uint32_t block_offset = 0;
    uint32_t replacement = kReplacementRandom;
    uint32_t bus_width = 0;
    uint32_t access_latency = 0;
    uint32_t beat_latency = 0;
    // Stored for the timing models in the order of the statement.
    uint32_t extra[kExtraCount] = {0, 1, 0, 0, 0};
};

// A closely coupled memory.
class SpadArch : public BaseArchitectureComponent {
public:
    static constexpr ComponentType kComponentType = kComponentCcm;
    enum Kind : uint32_t {
        kIccm0 = 0,
        kIccm1 = 1,
        kNvIccm = 2,
        kDccm = 3,
        kXmem = 4,
        kYmem = 5,
        kVecmem = 6,
    };

    SpadArch(const char* name, uint32_t start, uint32_t size);
    explicit SpadArch(const char* name) : SpadArch(name, 0, 0) {}

    static const char* KindToString(Kind kind);

    uint32_t size;
    uint32_t size_mask;
    uint32_t start;
    uint32_t bus_width = 0;
    uint32_t access_latency = 0;
};

class BpuArch : public BaseArchitectureComponent {
public:
    static constexpr ComponentType kComponentType = kComponentBpu;
    // The branch predictor factory's keys.
    enum Kind : uint32_t {
        kOracle = 0,
        kGshare = 1,
        kGshareFetchBlock = 2,
        kGselect = 3,
        kTarpon = 4,
    };

    explicit BpuArch(const char* name)
        : BaseArchitectureComponent(nullptr, name, kComponentType, kHierarchyUnit) {}

    uint32_t kind = kOracle;
    uint32_t bc_ways = 0;
    uint32_t bc_entries = 0;
    // Width of the tags kept by the Tarpon predictor; 32 or more keeps all bits.
    uint32_t bc_tag_bits = 32;
    uint32_t pt_entries = 0;
    uint32_t rs_entries = 0;
    uint32_t param_5 = 0;
    bool bc_full_tag = false;
    uint32_t bc_tag_size = 0;
    uint32_t tosq_entries = 0;
    uint32_t fb_entries = 0;
};

class MmuArch : public BaseArchitectureComponent {
public:
    static constexpr ComponentType kComponentType = kComponentMmu;
    // The kind word names the core's memory unit.
    enum Kind : uint32_t {
        kMmu = 0,
        kMmuV4 = 1,
        kExtensionMmu = 2,
        kMpu = 3,
        kNone = 4,
    };
    struct PageSizeParam {
        const char* name;
        uint32_t bytes;
        uint32_t log2;
        uint32_t bcr_code;
    };
    struct SuperPageConfig {
        uint32_t entries;
        uint32_t bcr_code;
    };
    static constexpr int kPageSizeParamCount = 15;
    static const PageSizeParam page_size_param_tab[kPageSizeParamCount];
    static const SuperPageConfig jtlb_super_page_config_tab[2];

    explicit MmuArch(const char* name);

    bool SetPageSize(uint32_t bytes);
    bool SetSuperPageSize(uint32_t bytes);
    uint32_t GetPageSize() const { return page_size->bytes; }
    uint32_t GetPageSizeLog2() const { return page_size->log2; }
    uint32_t GetPageSizeBcrEncoding() const { return page_size->bcr_code; }
    // All 0 without a super page.
    uint32_t GetSuperPageSize() const { return super_page_size ? super_page_size->bytes : 0; }
    uint32_t GetSuperPageSizeLog2() const { return super_page_size ? super_page_size->log2 : 0; }
    uint32_t GetSuperPageSizeBcrEncoding() const { return super_page_size ? super_page_size->bcr_code : 0; }

    bool SetJTLBSets(uint32_t sets);
    bool SetJTLBWays(uint32_t ways);
    bool SetSTLBEntries(uint32_t entries);
    // The auxiliary registers hold 16 region pairs: a larger count is limited to them, with an
    // error line.
    static constexpr uint32_t kMaxMpuRegions = 16;
    void SetMpuRegions(uint32_t regions);
    uint32_t GetJTLBSets() const { return jtlb_sets; }
    uint32_t GetJTLBSetsLog2() const;
    uint32_t GetJTLBWays() const { return jtlb_ways; }
    uint32_t GetJTLBWaysLog2() const;
    uint32_t GetSTLBEntries() const { return stlb_entries; }
    uint32_t GetSuperPageEntryCountBcrEncoding() const;

    uint32_t kind = kNone;
    uint32_t version = 1;
    uint32_t mpu_regions = 0;
    bool pae = false;
    const PageSizeParam* page_size;
    const PageSizeParam* super_page_size = nullptr;
    uint32_t jtlb_ways = 2;
    uint32_t jtlb_sets = 128;
    uint32_t stlb_entries = 0;
    uint32_t micro_itlb_entries = 4;
    uint32_t micro_dtlb_entries = 8;
};

// The multi-core ZornLink interconnect.
class ConnectArch : public BaseArchitectureComponent {
public:
    static constexpr ComponentType kComponentType = kComponentConnect;
    enum PropertyId : uint32_t {
        kPropVersion,
        kPropBsu,
        kPropIci,
        kPropIcs,
        kPropMps,
        kPropPmu,
        kPropMcd,
        kPropGrtc,
        kPropLlm,
        kPropIdu,
        kPropNumsemas,
        kPropSramSize,
        kPropDvfs,
        kPropLlmSize,
        kPropLlmBase,
        kPropLlmEcc,
        kPropCirqnum,
        kPropInterCoreIrq,
        kPropCommonIrqBase,
        kPropEnd, // the closing row: no such property
    };
    struct Property {
        const char* name;
        PropertyId id;
    };
    static const Property props_[];

    explicit ConnectArch(const char* name)
        : BaseArchitectureComponent(nullptr, name, kComponentType, kHierarchyCore) {}

    // The id of the first row whose name equals the lower-cased `name`, else kPropEnd.
    static PropertyId GetPropertyId(const Property* table, const char* name);
    // Applies one name=value setting; a null value counts as 0. False for an unknown name,
    // which changes nothing.
    bool ProcessProperty(const char* name, const char* value);

    uint32_t version = 2;
    bool bsu = true;
    bool ici = true;
    bool ics = true;
    bool mps = true;
    bool pmu = true;
    bool dvfs = true;
    bool mcd = true;
    bool grtc = false;
    bool llm = true;
    bool idu = true;
    uint32_t numsemas = 16;
    uint32_t sram_size = 512;
    uint32_t llm_size = 0x20000;
    uint32_t llm_base = 0;
    uint32_t llm_ecc = 0;
    uint32_t cirqnum = 8;
    uint32_t inter_core_irq = 19;
    uint32_t common_irq_base = 24;
};

// One CORE statement; every core made from it shares this record. The maps and pointers
// borrow components that the Configuration owns.
class CoreArch : public BaseArchitectureComponent {
public:
    static constexpr ComponentType kComponentType = kComponentCore;
    enum PipelineModel : uint32_t {
        kPipelineWahoo = 0,
        kPipelineTarpon = 1,
        kPipelineEgret = 2,
    };

    CoreArch(const char* name, uint32_t page_size_log2)
        : BaseArchitectureComponent(nullptr, name, kComponentType, kHierarchyCore), page(page_size_log2) {}

    uint32_t version = 0;
    uint32_t data_bus_width = 0;
    uint32_t core_param = 0;
    uint32_t pipeline_model = kPipelineWahoo;
    PageArch page;
    conf::CpuOptions* cpu_options = nullptr;
    conf::IsaOptions* isa_options = nullptr;
    std::map<CacheArch::CacheKind, CacheArch*> caches;
    std::map<SpadArch::Kind, SpadArch*> ccms;
    MmuArch* mmu = nullptr;
    BpuArch* bpu = nullptr;
    // The core's bridge to a SystemC host; its callbacks are set when a host registers them.
    sc::SCContext sc_context;
};

class ModuleArch : public BaseArchitectureComponent {
public:
    static constexpr ComponentType kComponentType = kComponentModule;

    explicit ModuleArch(const char* name)
        : BaseArchitectureComponent(nullptr, name, kComponentType, kHierarchyTop) {}

    std::map<uint32_t, CoreArch*> cores;
    std::map<CacheArch::CacheKind, CacheArch*> caches;
    std::map<uint32_t, ConnectArch*> connects;
};

class SystemArch : public BaseArchitectureComponent {
public:
    static constexpr ComponentType kComponentType = kComponentSystem;

    explicit SystemArch(const char* name)
        : BaseArchitectureComponent(nullptr, name, kComponentType, kHierarchyTop) {}

    uint32_t clock_hz = 0;
    uint32_t next_module_index = 0;
    // After parsing: the number of cores.
    uint32_t next_core_id = 0;
    uint32_t next_connect_index = 0;
    uint32_t memory_start = 0;
    uint32_t memory_end = 0;
    uint32_t bus_width = 0;
    uint32_t access_latency = 0;
    uint32_t beat_latency = 0;
    std::map<uint32_t, ModuleArch*> modules;
    std::map<CacheArch::CacheKind, CacheArch*> caches;
};

} // namespace kestro::arch

#endif
