/*
 * Turns architecture parameters into checked values and ready-made masks, shifts and register
 * codes. PageArch derives the address split from a page size exponent; the CCM check and the bool
 * setters of MmuArch compare a request with fixed limits or tables and report a refusal through
 * their result, a refused setting leaving the old one in place. ConnectArch goes from property
 * name to id to field through two tables: the id found in the first is the row index in the
 * second, so both must change together with the PropertyId enumeration.
 */
#include "arch/Components.h"

#include <cctype>
#include <string>

#include "arch/CcmPlacement.h"
#include "log/Logger.h"
#include "util/Assertion.h"
#include "util/Number.h"

namespace kestro::arch {

namespace {

bool IsPowerOfTwo(uint32_t value) {
    // Clearing the lowest set bit leaves 0 for a power of two: 8 & 7 is 0, while 12 & 11 is 8.
    // Zero would pass that test too and is excluded separately.
    return value != 0 && (value & (value - 1)) == 0;
}

uint32_t Log2(uint32_t power_of_two) {
    return util::IndexOfHighestSetBit(power_of_two);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// PageArch

const PageArch::PageConfig PageArch::page_config_tab[kPageConfigCount] = {
    {"32B", 32, 5},       {"64B", 64, 6},       {"128B", 128, 7},     {"256B", 256, 8},
    {"512B", 512, 9},     {"1K", 1024, 10},     {"2K", 2048, 11},     {"4K", 4096, 12},
    {"8K", 8192, 13},     {"16K", 16384, 14},   {"32K", 32768, 15},   {"64K", 65536, 16},
    {"128K", 131072, 17}, {"256K", 262144, 18}, {"512K", 524288, 19}, {"1M", 1048576, 20},
    {"2M", 2097152, 21},  {"4M", 4194304, 22},  {"8M", 8388608, 23},  {"16M", 16777216, 24},
};

PageArch::PageArch(uint32_t p) {
    // An exponent out of range is moved to the nearest limit instead of failing, so a caller that
    // must refuse it has to test it first.
    if (p < kMinPageSizeLog2)
        p = kMinPageSizeLog2;
    if (p > kMaxPageSizeLog2)
        p = kMaxPageSizeLog2;
    page_size_log2 = p;
    // The 32 address bits split into level 1, level 2 and offset. For p = 13 that is 9 + 10 + 13
    // bits with level1_shift 23. Above p = 20 level 2 shrinks so that level 1 keeps 2 bits: p = 24
    // gives 2 + 6 + 24.
    level2_bits = p > 20 ? 30 - p : 10;
    level1_bits = 32 - p - level2_bits;
    page_size = 1u << p;
    half_page = page_size / 2;
    quarter_page = page_size / 4;
    eighth_page = page_size / 8;
    level2_entries = 1u << level2_bits;
    offset_bits = p;
    level1_shift = p + level2_bits;
    offset_mask = page_size - 1;
    page_mask = ~offset_mask;
    level2_mask = level2_entries - 1;
}

bool PageArch::IsPageSizeSupported(uint32_t bytes) {
    for (const PageConfig& row : page_config_tab) {
        if (row.bytes == bytes)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// CacheArch

CacheArch::CacheArch(const char* name)
    : BaseArchitectureComponent(nullptr, name, kComponentType, kHierarchyUnit) {}

const char* CacheArch::CacheKindToString(CacheKind kind) {
    switch (kind) {
    case kInstructionCache:
        return "I-CACHE";
    case kDataCache:
        return "D-CACHE";
    case kUnifiedCache:
        return "U-CACHE";
    }
    return "UNKNOWN";
}

uint32_t CacheArch::GetWaySizeLog2() const {
    // A way must hold a power of two of bytes for the logarithm to be exact: 32768 bytes in 4 ways
    // are 8192 per way, which gives 13. Testing ways first keeps the division from running with 0.
    if (ways == 0 || !IsPowerOfTwo(size / ways))
        KESTRO_UNREACHABLE();
    return Log2(size / ways);
}

// ---------------------------------------------------------------------------------------------
// SpadArch

SpadArch::SpadArch(const char* name, uint32_t start, uint32_t size)
    : BaseArchitectureComponent(nullptr, name, kComponentType, kHierarchyUnit), size(size),
      size_mask(size - 1), start(start) {}

const char* SpadArch::KindToString(Kind kind) {
    // The names stand in the order of Kind. A new kind needs its name at the same position, and
    // one added after kVecmem also needs the upper bound below moved.
    static const char* const names[] = {"ICCM0", "ICCM1", "NV-ICCM", "DCCM", "XMEM", "YMEM", "VECMEM"};
    return kind <= kVecmem ? names[kind] : "UNKNOWN";
}

const char* CheckCcmPlacement(uint32_t start, uint32_t size, uint32_t page_size) {
    // The memory maps place the CCM at start..start+size-1 and mask offsets with size-1: an
    // empty memory or one that runs past the address space would map host bytes it lacks.
    if (size == 0)
        return "CCM size must not be 0.";
    // The sum is formed in 64 bits because it could wrap in 32: start 0xF0000000 with size
    // 0x10000000 gives exactly 0x100000000, which is still accepted since the last byte is
    // 0xFFFFFFFF.
    if (static_cast<uint64_t>(start) + size > 0x100000000ull)
        return "CCM end address lies beyond the 32-bit address space.";
    if (size > kMaxCcmSize)
        return "CCM size must not exceed 0x10000000 bytes (one address region).";
    // A page size of 0 skips this test, for callers that have no core, and so no page size, to
    // compare with yet.
    if (page_size != 0 && size < page_size)
        return "CCM size must be at least one memory page.";
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// MmuArch

// The code of 2^k bytes in the MMU build register is k - 9.
const MmuArch::PageSizeParam MmuArch::page_size_param_tab[kPageSizeParamCount] = {
    {"1K", 1024, 10, 1},     {"2K", 2048, 11, 2},      {"4K", 4096, 12, 3},       {"8K", 8192, 13, 4},
    {"16K", 16384, 14, 5},   {"32K", 32768, 15, 6},    {"64K", 65536, 16, 7},     {"128K", 131072, 17, 8},
    {"256K", 262144, 18, 9}, {"512K", 524288, 19, 10}, {"1M", 1048576, 20, 11},   {"2M", 2097152, 21, 12},
    {"4M", 4194304, 22, 13}, {"8M", 8388608, 23, 14},  {"16M", 16777216, 24, 15},
};

// Super page entry counts with their build register codes. The row for 0 makes 0 a valid count in
// SetSTLBEntries.
const MmuArch::SuperPageConfig MmuArch::jtlb_super_page_config_tab[2] = {
    {0, 0},
    {16, 1},
};

namespace {

// The result points into the static table, so MmuArch can keep it without owning it; null means
// that the size has no row.
const MmuArch::PageSizeParam* FindPageSizeParam(uint32_t bytes) {
    for (const MmuArch::PageSizeParam& row : MmuArch::page_size_param_tab) {
        if (row.bytes == bytes)
            return &row;
    }
    return nullptr;
}

} // namespace

MmuArch::MmuArch(const char* name)
    : BaseArchitectureComponent(nullptr, name, kComponentType, kHierarchyUnit),
      page_size(FindPageSizeParam(8192)) {}

bool MmuArch::SetPageSize(uint32_t bytes) {
    const PageSizeParam* row = FindPageSizeParam(bytes);
    if (row == nullptr)
        return false;
    page_size = row;
    return true;
}

bool MmuArch::SetSuperPageSize(uint32_t bytes) {
    const PageSizeParam* row = FindPageSizeParam(bytes);
    if (row == nullptr)
        return false;
    super_page_size = row;
    return true;
}

bool MmuArch::SetJTLBSets(uint32_t sets) {
    // The accepted counts are powers of two, which keeps GetJTLBSetsLog2 exact: 256 sets give 8.
    if (sets != 64 && sets != 128 && sets != 256 && sets != 512 && sets != 1024)
        return false;
    jtlb_sets = sets;
    return true;
}

bool MmuArch::SetJTLBWays(uint32_t ways) {
    if (ways != 2 && ways != 4)
        return false;
    jtlb_ways = ways;
    return true;
}

void MmuArch::SetMpuRegions(uint32_t regions) {
    // Unlike the other setters this one lowers an excessive count to the limit, logs it and
    // carries on.
    if (regions > kMaxMpuRegions) {
        KLOG_ERROR("[MPU] %u MPU regions exceed the %u region register pairs: using %u regions", regions,
                   kMaxMpuRegions, kMaxMpuRegions);
        regions = kMaxMpuRegions;
    }
    mpu_regions = regions;
}

bool MmuArch::SetSTLBEntries(uint32_t entries) {
    for (const SuperPageConfig& row : jtlb_super_page_config_tab) {
        if (row.entries == entries) {
            stlb_entries = entries;
            return true;
        }
    }
    return false;
}

uint32_t MmuArch::GetJTLBSetsLog2() const {
    return Log2(jtlb_sets);
}

uint32_t MmuArch::GetJTLBWaysLog2() const {
    // Fewer than 2 ways count as 0 bits, which also keeps a 0 away from Log2.
    return jtlb_ways < 2 ? 0 : Log2(jtlb_ways);
}

uint32_t MmuArch::GetSuperPageEntryCountBcrEncoding() const {
    for (const SuperPageConfig& row : jtlb_super_page_config_tab) {
        if (row.entries == stlb_entries)
            return row.bcr_code;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// ConnectArch

const ConnectArch::Property ConnectArch::props_[] = {
    {"version", kPropVersion},
    {"bsu", kPropBsu},
    {"ici", kPropIci},
    {"ics", kPropIcs},
    {"mps", kPropMps},
    {"pmu", kPropPmu},
    {"mcd", kPropMcd},
    {"grtc", kPropGrtc},
    {"llm", kPropLlm},
    {"idu", kPropIdu},
    {"numsemas", kPropNumsemas},
    {"sram_size", kPropSramSize},
    {"sramsize", kPropSramSize},
    {"dvfs", kPropDvfs},
    {"llm_size", kPropLlmSize},
    {"llmsize", kPropLlmSize},
    {"llm_base", kPropLlmBase},
    {"llmbase", kPropLlmBase},
    {"llm_ecc", kPropLlmEcc},
    {"llmecc", kPropLlmEcc},
    {"cirqnum", kPropCirqnum},
    {"inter_core_irq", kPropInterCoreIrq},
    {"common_irq_base", kPropCommonIrqBase},
    {nullptr, kPropEnd},
};

ConnectArch::PropertyId ConnectArch::GetPropertyId(const Property* table, const char* name) {
    if (table == nullptr)
        return kPropEnd;
    // The looked-up name is lowered but the table is not, so table names must be lower case to
    // match. A null name is looked up as an empty one.
    std::string lower = name != nullptr ? name : "";
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const Property* row = table; row->name != nullptr; ++row) {
        if (lower == row->name)
            return row->id;
    }
    return kPropEnd;
}

namespace {

// The field a ConnectArch property sets: a switch or a number, the sizes read with a unit suffix.
struct ConnectField {
    // Each row sets either flag or number and leaves the other null; ProcessProperty relies on
    // this when it falls through to number.
    bool ConnectArch::*flag;
    uint32_t ConnectArch::*number;
    bool size;
};

// clang-format off
// One row per PropertyId, in its order.
constexpr ConnectField kConnectFields[] = {
    {nullptr,             &ConnectArch::version,         false}, // kPropVersion
    {&ConnectArch::bsu,   nullptr,                       false}, // kPropBsu
    {&ConnectArch::ici,   nullptr,                       false}, // kPropIci
    {&ConnectArch::ics,   nullptr,                       false}, // kPropIcs
    {&ConnectArch::mps,   nullptr,                       false}, // kPropMps
    {&ConnectArch::pmu,   nullptr,                       false}, // kPropPmu
    {&ConnectArch::mcd,   nullptr,                       false}, // kPropMcd
    {&ConnectArch::grtc,  nullptr,                       false}, // kPropGrtc
    {&ConnectArch::llm,   nullptr,                       false}, // kPropLlm
    {&ConnectArch::idu,   nullptr,                       false}, // kPropIdu
    {nullptr,             &ConnectArch::numsemas,        false}, // kPropNumsemas
    {nullptr,             &ConnectArch::sram_size,       true},  // kPropSramSize
    {&ConnectArch::dvfs,  nullptr,                       false}, // kPropDvfs
    {nullptr,             &ConnectArch::llm_size,        true},  // kPropLlmSize
    {nullptr,             &ConnectArch::llm_base,        false}, // kPropLlmBase
    {nullptr,             &ConnectArch::llm_ecc,         false}, // kPropLlmEcc
    {nullptr,             &ConnectArch::cirqnum,         false}, // kPropCirqnum
    {nullptr,             &ConnectArch::inter_core_irq,  false}, // kPropInterCoreIrq
    {nullptr,             &ConnectArch::common_irq_base, false}, // kPropCommonIrqBase
};
// clang-format on
static_assert(sizeof(kConnectFields) / sizeof(kConnectFields[0]) == ConnectArch::kPropEnd);

} // namespace

bool ConnectArch::ProcessProperty(const char* name, const char* value) {
    PropertyId id = GetPropertyId(props_, name);
    // kPropEnd is one past the last row of kConnectFields, so it must be turned away before the id
    // is used as an index. The static_assert on the table checks the number of rows, not their
    // order.
    if (id == kPropEnd)
        return false;
    const ConnectField& field = kConnectFields[id];
    uint32_t number = 0;
    // Without a value the number stays 0, which switches a flag off or clears a numeric field.
    if (value != nullptr)
        number = field.size ? util::strtoul_size(value) : util::strtoul(value);
    if (field.flag != nullptr)
        this->*field.flag = number != 0;
    else
        this->*field.number = number;
    return true;
}

} // namespace kestro::arch
