/*
 * Turns named text properties into simulator settings, then builds the architecture description
 * and the system from them. Each property is looked up in one table and either stored directly or
 * passed to HandleProperty; prepare_for_new_program later builds everything on its first call and
 * resets it on later ones. Interfaces with the same id share a context item holding the simulation
 * options, configuration and system, while each keeps its own instruction-set and core options.
 * Properties that shape the architecture must arrive before the build, because afterwards they are
 * accepted without effect.
 */
#include "api/zorn/KestroZornIntf.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arch/CcmPlacement.h"
#include "arch/TcfConfiguration.h"
#include "arch/conf/IsaOptionNames.h"
#include "log/Logger.h"
#include "sys/System.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/ext/ExtensionCallbacks.h"
#include "sys/cpu/hostlink/HostlinkInterface.h"
#include "sys/cpu/mmu/MemoryUnitInterface.h"
#include "translate/TranslationRuntime.h"
#include "util/Arguments.h"
#include "util/File.h"
#include "util/Number.h"
#include "util/Os.h"
#include "util/SharedLibrary.h"
#include "util/Version.h"

namespace kestro::zornint {

using arch::CacheArch;
using arch::CoreArch;
using arch::MmuArch;
using arch::SpadArch;
using arch::conf::IsaOptions;
using arch::conf::SimOptions;

namespace {

// The handler ids, one per distinct handler; aliases add rows, not ids.
enum PropertyId : uint32_t {
// Properties.inc is expanded several times in this file with other meanings for the same macros.
// Here each row becomes one enumerator. The order of the rows matters: HandleProperty treats ids
// from kMmuVersion on as settings that shape the architecture.
#define KESTRO_PROP(id, name) k##id,
#define KESTRO_PROP_PREFIX(id, name) k##id,
// The plain rows build their id from the target field, so two rows for the same field need the
// alias form to avoid defining an enumerator twice.
#define KESTRO_PROP_ISA(conv, name, field) kIsa_##field,
#define KESTRO_PROP_SIM(conv, name, field) kSim_##field,
#define KESTRO_PROP_CPU(conv, name, field) kCpu_##field,
#define KESTRO_PROP_LAYOUT(conv, name, field) kLayout_##field,
#define KESTRO_PROP_MPY(id, name, bit) k##id,
#include "api/zorn/Properties.inc"
    // Comes last, so it is also the number of known ids and sizes the kValueKinds array.
    kUnknownProperty,
};

// The third column tells whether the name is a prefix, as for indexed names, or must match in
// full. The closing row has no name and carries kUnknownProperty, so a failed search ends on a
// valid row that can be used like any other.
const Kestro_zorn_intf::PropertyRow props[] = {
#define KESTRO_PROP(id, name) {name, k##id, 0},
#define KESTRO_PROP_ALIAS(id, name) {name, k##id, 0},
#define KESTRO_PROP_PREFIX(id, name) {name, k##id, 1},
#define KESTRO_PROP_ISA(conv, name, field) {name, kIsa_##field, 0},
#define KESTRO_PROP_SIM(conv, name, field) {name, kSim_##field, 0},
#define KESTRO_PROP_CPU(conv, name, field) {name, kCpu_##field, 0},
#define KESTRO_PROP_LAYOUT(conv, name, field) {name, kLayout_##field, 0},
#define KESTRO_PROP_MPY(id, name, bit) {name, k##id, 0},
#include "api/zorn/Properties.inc"
    {nullptr, kUnknownProperty, 0},
};

// The conversions of the plain rows, from the value read as a number, as a size with a unit
// suffix and as text.
template <class T> void StoreBool(T& field, uint32_t number, uint32_t, const char*) {
    // All conversions take the same four arguments, so that the switch in ProcessProperty can form
    // the function name from the conversion named in the row. Each one uses the reading it needs
    // and ignores the others.
    field = static_cast<T>(number != 0);
}
template <class T> void StoreNumber(T& field, uint32_t number, uint32_t, const char*) {
    field = static_cast<T>(number);
}
// The NVM stores are allocated and zeroed at their size when the core is built: a size beyond
// the largest store is refused, and the field keeps its value.
constexpr uint32_t kLargestNvmStore = 256;
void StoreKeyStoreSize(uint32_t& field, uint32_t number, uint32_t, const char*) {
    if (number > kLargestNvmStore) {
        KLOG_ERROR("[OPTIONS] Key store size must be in the range 0..256.");
        return;
    }
    field = number;
}
void StoreCalStoreSize(uint32_t& field, uint32_t number, uint32_t, const char*) {
    if (number > kLargestNvmStore) {
        KLOG_ERROR("[OPTIONS] Calibration store size must be in the range 0..256.");
        return;
    }
    field = number;
}
void StoreSize(uint32_t& field, uint32_t, uint32_t size, const char*) {
    // Takes the reading with a unit suffix; the plain number would stop at the letter.
    field = size;
}
void StoreText(std::string& field, uint32_t, uint32_t, const char* value) {
    // A property without a value leaves the text as it was.
    if (value != nullptr)
        field = value;
}

template <class T> void SetBit(T& word, uint32_t bit, bool on) {
    word = static_cast<T>(on ? word | bit : word & ~bit);
}

// CCM bases and sizes are kept word-aligned; the largest values stay in range instead of
// wrapping to 0.
uint32_t RoundUpToWord(uint32_t value) {
    // 5 becomes 8 and 8 stays 8. For 0xFFFFFFFD the addition would wrap to 0, which reads as no
    // memory, so 0xFFFFFFFC is used.
    return value > 0xFFFFFFFCu ? 0xFFFFFFFCu : (value + 3u) & ~3u;
}

// The smallest power of two not below `value` (1 for 0), or 0 when it would not fit in 32 bits.
uint32_t NextPowerOfTwo(uint32_t value) {
    if (value <= 1)
        return 1;
    // No 32-bit power of two is large enough here. Without this exit p would be shifted to 0 and
    // the loop would never end.
    if (value > 0x80000000u)
        return 0;
    uint32_t p = 1;
    // For 3000 the loop passes 2048 and stops at 4096; an exact power such as 2048 is returned
    // unchanged.
    while (p < value)
        p <<= 1;
    return p;
}

const char* Enabled(bool on) {
    return on ? "enabled" : "disabled";
}

// Sets `field` from the first row of `table` whose text equals `value`; false when none does.
using TextValue = arch::conf::NamedValue;
template <size_t N> bool LookUpText(const TextValue (&table)[N], const char* value, uint32_t* field) {
    // A missing value counts as found and leaves the field alone, so callers report an error only
    // for a text they do not know.
    if (value == nullptr)
        return true;
    for (const TextValue& row : table) {
        if (strcmp(row.text, value) == 0) {
            *field = row.value;
            return true;
        }
    }
    return false;
}

constexpr TextValue kFamilies[] = {
    {"finch", IsaOptions::kFamilyFinch},   {"siskin", IsaOptions::kFamilyFinch},
    {"plover", IsaOptions::kFamilyPlover}, {"wren", IsaOptions::kFamilyWren},
    {"heron", IsaOptions::kFamilyHeron},
};

// A vector-unit option with its valid values and the value that replaces any other.
struct VectorCheck {
    uint32_t IsaOptions::*field;
    // One bit per allowed value, which also describes sets with gaps. A value of 32 or more has no
    // bit and is refused.
    uint32_t valid_mask; // bit v set: v is valid (values below 32)
    uint32_t fallback;
    const char* message;
};
constexpr VectorCheck kVecFpuOption = {&IsaOptions::vec_fpu_option, 0x3F, 0,
                                       "[OPTIONS] Vector FPU option must be in the range 0..5."};
constexpr VectorCheck kVecRfLocalRegs = {
    &IsaOptions::vec_rf_local_regs, 0x1F, 0,
    "[OPTIONS] Number of local vector registers in functional units must be in the range 0..4."};
// 0x54 has bits 2, 4 and 6 set, which are the allowed port counts; any other number is replaced by
// 6.
constexpr VectorCheck kVecRfNumRdPorts = {
    &IsaOptions::vec_rf_num_rd_ports, 0x54, 6,
    "[OPTIONS] Number of read ports of vector register file must be [2,4,6]."};
constexpr VectorCheck kVecMaxFetchSize = {
    &IsaOptions::vec_max_fetch_size, 0x3, 1,
    "[OPTIONS] Maximum size of super instructions must be in the range 0..1."};
// 0xE has bits 1, 2 and 3 set, so 0 is refused as well and replaced by 1.
constexpr VectorCheck kVecNumVecSlots = {
    &IsaOptions::vec_num_vec_slots, 0xE, 1,
    "[OPTIONS] Maximum number of issue slots for vector instructions per "
    "super instruction must be in the range 1..3."};

void ApplyVectorCheck(IsaOptions& isa, const VectorCheck& check, uint32_t number) {
    // The range test comes first, because shifting a 32-bit value by 32 or more is undefined. For
    // 3 read ports, 0x54 shifted right by 3 is 0xA, whose lowest bit is 0, so the fallback is
    // stored.
    if (number < 32 && (check.valid_mask >> number & 1) != 0) {
        isa.*check.field = number;
        return;
    }
    KLOG_ERROR("%s", check.message);
    isa.*check.field = check.fallback;
}

using Layout = Kestro_zorn_intf::LayoutSettings;

// The closely coupled memories a property places or sizes.
struct CcmProperty {
    uint32_t base_id;
    uint32_t size_id;
    SpadArch::Kind kind;
};
// clang-format off
constexpr CcmProperty kCcmProperties[] = {
    {kIccm0Base,  kIccm0Size,  SpadArch::kIccm0},
    {kIccm1Base,  kIccm1Size,  SpadArch::kIccm1},
    {kNvIccmBase, kNvIccmSize, SpadArch::kNvIccm},
    {kDccmBase,   kDccmSize,   SpadArch::kDccm},
    {kVecMemBase, kVecMemSize, SpadArch::kVecmem},
};
// clang-format on

void StoreCcmProperty(Layout& layout, uint32_t id, uint32_t number, uint32_t size) {
    // A base takes the plain number and a size the reading with a unit suffix. Both are rounded up
    // to a word, and the memory kind selects the slot.
    for (const CcmProperty& row : kCcmProperties) {
        if (id == row.base_id)
            layout.ccm_base[row.kind] = RoundUpToWord(number);
        else if (id == row.size_id)
            layout.ccm_size[row.kind] = RoundUpToWord(size);
    }
}

// The numeric branch-predictor settings: the property, where it waits until the build, the
// predictor field it then overrides and its bit in `bpu_given`. The full-tag switch is a bool
// on both sides and is kept apart.
struct BpuSetting {
    uint32_t id;
    uint32_t Layout::*layout;
    uint32_t arch::BpuArch::*bpu;
    uint32_t given;
};
using Intf = Kestro_zorn_intf;
// clang-format off
constexpr BpuSetting kBpuSettings[] = {
    {kBpuBcEntries,   &Layout::bpu_bc_entries,   &arch::BpuArch::bc_entries,   Intf::kBpuGivenBcEntries},
    {kBpuPtEntries,   &Layout::bpu_pt_entries,   &arch::BpuArch::pt_entries,   Intf::kBpuGivenPtEntries},
    {kBpuRsEntries,   &Layout::bpu_rs_entries,   &arch::BpuArch::rs_entries,   Intf::kBpuGivenRsEntries},
    {kBpuBcTagSize,   &Layout::bpu_bc_tag_size,  &arch::BpuArch::bc_tag_size,  Intf::kBpuGivenBcTagSize},
    {kBpuTosqEntries, &Layout::bpu_tosq_entries, &arch::BpuArch::tosq_entries, Intf::kBpuGivenTosqEntries},
    {kBpuFbEntries,   &Layout::bpu_fb_entries,   &arch::BpuArch::fb_entries,   Intf::kBpuGivenFbEntries},
};
// clang-format on

void StoreBpuSetting(Layout& layout, uint32_t id, uint32_t number) {
    for (const BpuSetting& row : kBpuSettings) {
        if (id == row.id) {
            layout.*row.layout = number;
            // The bit records that a value was given, so a 0 that was written out can be told from
            // a setting that never came.
            layout.bpu_given |= row.given;
        }
    }
}

// What a property's value must be. Numbers (and flags, which are numbers) are read by
// strtoul: an optional "-", decimal digits, "0x" and hexadecimal digits (with the "z" fill), or
// a leading "0" and octal digits, "_" anywhere as a separator; a size may end in one of
// "K", "k", "M", "m". Any other text would read as 0 (or as the number it starts with) without
// a word, so it is refused.
enum ValueKind : uint8_t { kValueAny, kValueNumber, kValueSize };

// The plain rows take their kind from their conversion; the other handlers are listed below.
constexpr ValueKind KindOfConversion(const char* conversion) {
    // Only the first letter of the conversion name is tested: T as in Text, S as in Size.
    // KeyStoreSize begins with K and is thus checked as a plain number, which is also the reading
    // it stores.
    return conversion[0] == 'T' ? kValueAny : conversion[0] == 'S' ? kValueSize : kValueNumber;
}

// The handlers of their own that read their value as a number, a flag or a size.
// clang-format off
constexpr struct {
    uint32_t id;
    ValueKind kind;
} kNumericHandlers[] = {
    {kIgnoreArchFile, kValueNumber},   {kBypassSanityCheck, kValueNumber}, {kScMode, kValueNumber},
    {kDebug, kValueNumber},            {kGDebug, kValueNumber},            {kGVerbose, kValueNumber},
    {kVersion, kValueNumber},          {kDisplaySettings, kValueNumber},   {kTrace, kValueNumber},
    {kTraceEnabled, kValueNumber},     {kTraceMetron, kValueNumber},       {kTraceMemory, kValueNumber},
    {kCycle, kValueNumber},            {kFast, kValueNumber},              {kFastNumThreads, kValueNumber},
    {kFastTraceSize, kValueNumber},    {kFastEnableDebug, kValueNumber},   {kHostlink, kValueNumber},
    {kEmt, kValueNumber},              {kHlinkStackSetup, kValueNumber},   {kDoEarlyHostlink, kValueNumber},
    {kBlockedPeek, kValueNumber},      {kHostlinkBuffer, kValueNumber},    {kDisablePtc, kValueNumber},
    {kMemInit, kValueNumber},          {kDeadBeef, kValueNumber},          {kMemBlockSize, kValueSize},
    {kInvalidateOnDownload, kValueNumber}, {kInvalidateOnWrite, kValueNumber}, {kStoreCacheData, kValueNumber},
    {kProfiling, kValueNumber},        {kIcnts, kValueNumber},             {kKilleds, kValueNumber},
    {kDelayKilleds, kValueNumber},     {kHistorySize, kValueSize},         {kHistory, kValueNumber},
    {kPrintSimTime, kValueNumber},     {kPrintSimTimeOnExit, kValueNumber}, {kPrintStats, kValueNumber},
    {kPrintStatsOnExit, kValueNumber}, {kSimPeriod, kValueNumber},         {kRunCycles, kValueNumber},
    {kDownloadComplete, kValueNumber}, {kBeginArgv, kValueNumber},
    {kInvalidInstructionInterrupt, kValueNumber}, {kMemoryExceptionInterrupt, kValueNumber},
    {kEnableExceptions, kValueNumber}, {kZornVer, kValueNumber},           {kCpuNum, kValueNumber},
    {kChipId, kValueNumber},           {kManCode, kValueNumber},           {kIdent, kValueNumber},
    {kMmuVersion, kValueNumber},       {kMpuVersion, kValueNumber},
    {kIccm0Base, kValueNumber},        {kIccm0Size, kValueSize},           {kIccm1Base, kValueNumber},
    {kIccm1Size, kValueSize},          {kNvIccmBase, kValueNumber},        {kNvIccmSize, kValueSize},
    {kDccmBase, kValueNumber},         {kDccmSize, kValueSize},            {kVecMemBase, kValueNumber},
    {kVecMemSize, kValueSize},
    {kBpuBcEntries, kValueNumber},     {kBpuPtEntries, kValueNumber},      {kBpuRsEntries, kValueNumber},
    {kBpuBcFullTag, kValueNumber},     {kBpuBcTagSize, kValueNumber},      {kBpuTosqEntries, kValueNumber},
    {kBpuFbEntries, kValueNumber},     {kAlwaysCheckExtDcode, kValueNumber},
    {kIsaCore, kValueNumber},          {kIsaHeron, kValueNumber},          {kIsaWren10, kValueNumber},
    {kIsaWren11, kValueNumber},        {kIsaPlover, kValueNumber},         {kIsaFinch, kValueNumber},
    {kIsaAddrSize, kValueNumber},      {kIsaShiftOption, kValueNumber},    {kIsaBitscanOption, kValueNumber},
    {kIsaRgfNumRegs, kValueNumber},    {kIsaRgfWrPorts, kValueNumber},     {kIsaDspAccshift, kValueNumber},
    {kIsaDmulpf, kValueNumber},        {kIsaFpx, kValueNumber},            {kIsaBigEndian, kValueNumber},
    {kIsaDmacChannels, kValueNumber},  {kIsaXySize, kValueSize},           {kIsaRgfNumBanks, kValueNumber},
    {kIsaCounters, kValueNumber},      {kIsaPctSize, kValueNumber},        {kIsaPctCounters, kValueNumber},
    {kIsaScuStbEntries, kValueNumber}, {kPermsSpfp, kValueNumber},         {kPermsDpfp, kValueNumber},
    {kIsaHasInterrupts, kValueNumber}, {kIsaEnableDebugRegs, kValueNumber}, {kIsaVecFpuOption, kValueNumber},
    {kIsaVecRfWidth, kValueNumber},    {kIsaVecRfLocalRegs, kValueNumber}, {kIsaVecRfNumRdPorts, kValueNumber},
    {kIsaVecMemBankWidth, kValueNumber}, {kIsaVecMaxFetchSize, kValueNumber}, {kIsaVecNumVecSlots, kValueNumber},
};
// clang-format on

constexpr std::array<ValueKind, kUnknownProperty + 1> kValueKinds = [] {
    // The array starts out as kValueAny, so a handler that appears neither as a plain row nor in
    // kNumericHandlers accepts any text.
    std::array<ValueKind, kUnknownProperty + 1> kinds{};
// The conversion is turned into a string here, which lets the check follow the table without a
// second list to maintain.
#define KESTRO_PROP_ISA(conv, name, field) kinds[kIsa_##field] = KindOfConversion(#conv);
#define KESTRO_PROP_SIM(conv, name, field) kinds[kSim_##field] = KindOfConversion(#conv);
#define KESTRO_PROP_CPU(conv, name, field) kinds[kCpu_##field] = KindOfConversion(#conv);
#define KESTRO_PROP_LAYOUT(conv, name, field) kinds[kLayout_##field] = KindOfConversion(#conv);
#define KESTRO_PROP_MPY(id, name, bit) kinds[k##id] = kValueNumber;
#include "api/zorn/Properties.inc"
    // A new handler that reads its value as a number has to be added to kNumericHandlers;
    // otherwise a bad text is not refused but read as 0 or as its leading digits.
    for (const auto& handler : kNumericHandlers)
        kinds[handler.id] = handler.kind;
    return kinds;
}();

// Whether `value` is a whole number (or size) as strtoul reads it; trailing blanks (a line
// ending of a properties file) are allowed.
bool IsNumberText(const char* value, ValueKind kind) {
    const char* end = nullptr;
    util::strtoul(value, &end);
    // No digit was read, as for an empty text or a word.
    if (end == value)
        return false;
    // One unit letter is allowed, and only for sizes: "8K" passes as a size but fails as a number,
    // and "8KB" fails both ways because the B is left over.
    if (kind == kValueSize && (*end == 'K' || *end == 'k' || *end == 'M' || *end == 'm'))
        ++end;
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n')
        ++end;
    return *end == '\0';
}

// The registry names the default MMU component so; cores without an MMU of their own use it.
constexpr const char kDefaultMmuIdentifier[] = "__DEFAULT_MMU_ID__";

} // namespace

const Kestro_zorn_intf::PropertyRow* Kestro_zorn_intf::GetPropertyTable() {
    return props;
}

// Attaches the new interface to the context item of its id, creating the item if it is the first.
// Interfaces created with the same id therefore meet in one item and later share one system.
Kestro_zorn_intf::Kestro_zorn_intf(uint64_t id)
    : id_(id), cpu_storage_(std::make_unique<arch::conf::CpuOptions>()),
      isa_storage_(std::make_unique<IsaOptions>()), cpu_(*cpu_storage_), isa_(*isa_storage_),
      extension_registrar_(std::make_unique<sys::cpu::ExtensionRegisterImpl>(&isa_.extensions)) {
    ZornIntContext* registry = ZornIntContext::GetInstance();
    item_ = registry != nullptr ? registry->GetItem(id) : nullptr;
    if (item_ == nullptr) {
        item_ = new ZornIntContextItem();
        if (registry != nullptr)
            registry->SetItem(id, item_);
    }
    // Points into the shared item: a simulation option changed through one interface holds for all
    // that share the id. The isa_ and cpu_ options belong to this interface alone.
    sim_ = &item_->sim_options;
    CreateProfCounters();
    sim_->instr_history = false;
    // Joins the list that the build walks through; each interface on it gets a core of its own
    // choice or position.
    item_->AddInstance(this);
}

Kestro_zorn_intf::~Kestro_zorn_intf() {
    Teardown();
}

// Sends the text to the host's print access when there is one. Otherwise types 3 and 5 go to the
// error stream and the rest to the standard output.
void Kestro_zorn_intf::Print(int type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (access_ != nullptr)
        access_->vprintf_type(type, format, args);
    else if (type == 3 || type == 5)
        util::Os::VPrintErr(format, args);
    else
        util::Os::VPrint(format, args);
    va_end(args);
}

// Returns 1 when the name is known, even if the value was refused or came too late, and 0 when
// nobody handles it. Plain rows are stored in the switch here, and the rest goes on to
// HandleProperty.
int Kestro_zorn_intf::ProcessProperty(const char* name, const char* value) {
    if (name == nullptr)
        return 0;
    uint32_t number = 0;
    uint32_t size = 0;
    if (value != nullptr) {
        // Both readings are taken in advance, since the row that decides between them has not been
        // found yet. Without a value both stay 0.
        number = util::strtoul(value);
        size = util::strtoul_size(value);
    }
    const PropertyRow* row = props;
    // The first matching row wins, so a prefix row placed above a longer exact name would hide it.
    for (; row->name != nullptr; ++row) {
        if (row->prefix != 0 ? strncmp(name, row->name, strlen(row->name)) == 0
                             : strcmp(name, row->name) == 0)
            break;
    }
    // A value that is no number for a number or a flag changes nothing: it is refused with one
    // line, and a build asked for afterwards fails, so that no run goes on with another
    // setting than the one written. A property without a value still reads as 0.
    if (value != nullptr && row->id < kValueKinds.size() && kValueKinds[row->id] != kValueAny &&
        !IsNumberText(value, kValueKinds[row->id])) {
        KLOG_ERROR("Invalid value for property %s: '%s'", name, value);
        ++refused_values;
        // The name is known, so this is not reported as an unknown property. The failure shows
        // later, when prepare_for_new_program finds a refused value.
        return 1;
    }
    const bool built = item_->system_built;
    // Each plain row expands to a case that stores its value and returns. Ids without such a case,
    // including the unknown one, take the default branch.
    switch (row->id) {
// The rows that shape the architecture (ISA, layout, multiplier) are ignored once built.
#define KESTRO_PROP_STORE(id, when, store)                                                                   \
    case id:                                                                                                 \
        if (when)                                                                                            \
            store;                                                                                           \
        return 1;
// The ISA, layout and multiplier rows are guarded by !built, because the architecture is derived
// from them only once. The simulation and processor rows further down have no such guard.
#define KESTRO_PROP_ISA(conv, name, field)                                                                   \
    KESTRO_PROP_STORE(kIsa_##field, !built, Store##conv(isa_.field, number, size, value))
#define KESTRO_PROP_SIM(conv, name, field)                                                                   \
    KESTRO_PROP_STORE(kSim_##field, true, Store##conv(sim_->field, number, size, value))
#define KESTRO_PROP_CPU(conv, name, field)                                                                   \
    KESTRO_PROP_STORE(kCpu_##field, true, Store##conv(cpu_.field, number, size, value))
#define KESTRO_PROP_LAYOUT(conv, name, field)                                                                \
    KESTRO_PROP_STORE(kLayout_##field, !built, Store##conv(layout_.field, number, size, value))
// Several multiplier properties share one word, and each sets or clears just its own bit.
#define KESTRO_PROP_MPY(id, name, bit)                                                                       \
    KESTRO_PROP_STORE(k##id, !built, SetBit(isa_.mpy_options, IsaOptions::bit, number != 0))
#include "api/zorn/Properties.inc"
#undef KESTRO_PROP_STORE
    default:
        break;
    }
    return HandleProperty(row->id, name, value, number, size);
}

// Carries out the properties that need more than one plain store. It returns 1 for handled and 0
// for unknown, receives the value already read as number and size, and may also be reached with a
// null value.
int Kestro_zorn_intf::HandleProperty(uint32_t id, const char* name, const char* value, uint32_t number,
                                     uint32_t size) {
    const bool b = number != 0;
    const bool built = item_->system_built;
    RunFlags& flags = item_->flags;
    // A recording switched on also switches profiling on; a built core follows at once.
    auto add_recording = [&](bool on) {
        // Switching one recording off does not switch profiling off again, because another
        // recording may still need it.
        record_profiling = record_profiling || on;
        if (built)
            ConfigureProfCounters();
    };
    // The identity override: `width` bits of the number at bit `shift` of the register.
    auto override_identity = [&](uint32_t width, uint32_t shift) {
        // For kCpuNum with the number 2, width 0xFF and shift 8 give the field 0xFF00; the value
        // gets 0x0200 there and the mask marks these bits as overridden. Earlier overrides of
        // other bits are kept.
        const uint32_t field = width << shift;
        identity_value = (identity_value & ~field) | (number & width) << shift;
        identity_mask |= field;
    };

    // The memory-layout and instruction-set rows (from kMmuVersion on in the table) shape the
    // architecture: once the system exists they are accepted and ignored. The code-protect
    // mask is always stored, and the two rows without a handler stay unknown, as does a name
    // that is in no row.
    if (built && id >= kMmuVersion && id != kIsaCodeProtectMask && id != kIsaIgnoreBrkOrSleepOrWait &&
        id != kIsaDisableStackSetup && id != kUnknownProperty)
        return 1;

    switch (id) {
    // Configuration sources and architecture
    case kIgnoreArchFile:
        if (value != nullptr)
            flags.ignore_arch_file = b;
        return 1;
    case kIsa:
        return 1;
    case kTcf:
        if (value != nullptr)
            ReadTcf(value);
        return 1;
    case kSystemCfg: {
        if (value == nullptr)
            return 1;
        int v[4] = {};
        // Either one field or all four are accepted. "5" sets the access latency alone;
        // "5,250,1,32" also gives the clock in MHz, the beat latency and the bus width. Two or
        // three fields are reported and ignored.
        const int read = sscanf(value, "%i,%i,%i,%i", &v[0], &v[1], &v[2], &v[3]);
        if (read == 1) {
            system_cfg[0] = v[0];
            system_cfg_first = true;
        } else if (read == 4) {
            memcpy(system_cfg, v, sizeof(v));
            system_cfg_first = true;
            system_cfg_all = true;
        } else {
            Print(0, "Invalid system_cfg specification: '%s': IGNORING.\n", value);
        }
        return 1;
    }
    case kConnect:
        if (!built)
            flags.connect = 1;
        return 1;
    case kConnectSetting:
        if (!built) {
            // The setting's name follows the second "_" of the property name.
            const char* sub = strchr(name, '_');
            sub = sub != nullptr ? strchr(sub + 1, '_') : nullptr;
            // Kept in the shared item until ApplyInterconnect, because the interconnect does not
            // exist yet. A missing value is stored as an empty text and handed on as null there.
            item_->properties.push_back({sub != nullptr ? sub + 1 : "", value != nullptr ? value : ""});
        }
        return 1;
    case kBypassSanityCheck:
        if (!built)
            bypass_sanity_check = b;
        return 1;
    case kScMode:
        if (!built) {
            flags.sc_mode = b;
            if (b) {
                // Both the active and the saved flag are cleared; otherwise kBlockedPeek would
                // bring early hostlink back from the saved one.
                cpu_.do_early_hostlink = false;
                saved_early_hostlink = false;
            }
        }
        return 1;

    // Logging and messages
    case kDebug:
        sim_->debug = true;
        // The levels start at 3 and end at 7: 0 gives 3, 2 gives 5, and anything from 4 on gives
        // 7. The comparison comes before the cast, so a huge number cannot turn into a negative
        // level.
        SetDebugLevel(number > 4 ? 7 : static_cast<int32_t>(number) + 3);
        return 1;
    case kGDebug:
        SetDebugLevel(number > 4 ? 7 : static_cast<int32_t>(number) + 3);
        return 1;
    case kGVerbose:
        verbose = b;
        FLAG_verbose = b;
        return 1;
    case kVersion:
        if (b)
            Version();
        return 1;
    case kDisplaySettings:
        if (b && verbose && built) {
            Print(0, "Cycle approximate simulation mode %s.\n", Enabled(sim_->cycle));
            Print(0, "Turbo (JIT DBT) simulation mode %s.\n", Enabled(sim_->fast));
        }
        return 1;

    // Trace
    case kTrace:
        SetBit(sim_->trace_flags, 0x3, b);
        return 1;
    case kTraceEnabled:
        SetBit(sim_->trace_flags, SimOptions::kTraceInstructions, b);
        return 1;
    case kTraceMetron:
        SetBit(sim_->trace_flags, SimOptions::kTraceMetron, b);
        return 1;
    case kTraceMemory:
        SetBit(sim_->trace_flags, SimOptions::kTraceMemory, b);
        return 1;
    case kTraceOutput:
        // Logs the outcome and leaves the trace unredirected when the file cannot be opened.
        if (value != nullptr)
            sim_->RedirectTrace(value);
        return 1;

    // Timing and fast mode
    case kCycle:
        // The mode itself waits in the flags until BuildConfiguration copies it into the options,
        // while the recording switch changes at once.
        flags.cycle = b;
        sim_->inst_cycle_recording = b;
        if (built)
            ConfigureProfCounters();
        return 1;
    case kCycleProfile:
        sim_->pc_freq_recording = true;
        sim_->inst_cycle_recording = true;
        sim_->inst_kind_cycle_recording = true;
        sim_->control_flow_recording = true;
        return 1;
    case kFast:
        flags.fast = b;
        return 1;
    case kFastNumThreads:
        // At least one thread is needed, so 0 is raised to 1.
        sim_->fast_num_threads = number != 0 ? number : 1;
        return 1;
    case kFastTraceSize:
        sim_->fast_trace_size = number != 0 ? number : 1;
        return 1;
    case kFastEnableDebug:
        sim_->fast_enable_debug = b;
        sim_->keep = b;
        sim_->default_jit = !b;
        return 1;
    case kFastCc:
        if (value != nullptr) {
            sim_->default_jit = false;
            sim_->fast_cc = value;
            KLOG_INFO("JIT compiler: '%s'", value);
        }
        return 1;
    case kReuse:
        // Answered like an unknown name, so the caller may report it as unhandled.
        return 0;

    // Hostlink and start-up
    case kHostlink:
        cpu_.hlink = b;
        // Switching hostlink on also selects the Corvid form and configures it if a core is
        // running. Switching it off leaves that selection as it was.
        if (b) {
            cpu_.corvid_hostlink = true;
            ReconfigureHostlink();
        }
        return 1;
    case kEmt:
        cpu_.emt = b;
        // The two forms exclude each other, so switching one on switches the other off.
        cpu_.corvid_hostlink = !b;
        return 1;
    case kHlinkStackSetup:
        cpu_.disable_stack_setup = !b;
        return 1;
    case kDoEarlyHostlink:
        cpu_.do_early_hostlink = b;
        saved_early_hostlink = b;
        return 1;
    case kBlockedPeek:
        cpu_.hlink_blocked_peek = static_cast<int32_t>(number);
        // Goes back to the early-hostlink setting last asked for, before the running hostlink
        // reads its options again.
        cpu_.do_early_hostlink = saved_early_hostlink;
        ReconfigureHostlink();
        return 1;
    case kHostlinkBuffer:
        cpu_.hlink_buf = static_cast<int32_t>(number);
        ReconfigureHostlink();
        return 1;
    case kDisablePtc:
        if (!built)
            cpu_.disable_ptc = b;
        return 1;

    // Memory, devices and extensions
    case kMemDev:
        if (value != nullptr) {
            const char* comma = strchr(value, ',');
            // The device name ends at the first comma, but the whole text with its parameters is
            // stored. "sc_bridge,x" names the device sc_bridge, which goes to the processor's
            // devices; other names go to the system's.
            const std::string device(value,
                                     comma != nullptr ? static_cast<size_t>(comma - value) : strlen(value));
            if (device == "sc_bridge")
                cpu_.mem_devs.insert(value);
            else
                sim_->mem_devs.insert(value);
        }
        return 1;
    case kCpuMemDev:
        if (value != nullptr)
            cpu_.mem_devs.insert(value);
        return 1;
    case kSysMemDev:
        if (value != nullptr)
            sim_->mem_devs.insert(value);
        return 1;
    case kMemDevLib:
        if (value != nullptr)
            sim_->mem_dev_libs.insert(value);
        return 1;
    case kExt:
        if (value != nullptr)
            isa_.extensions.ext.insert(value);
        return 1;
    case kMemInit:
        mem_init_value = number;
        return 1;
    case kDeadBeef:
        if (b)
            mem_init_value = 0xDEADBEEF;
        return 1;
    case kMemBlockSize:
        // The options hold the block size as an exponent, so 8192 bytes would be stored as 13. An
        // unsupported size is reported and the previous one stays.
        if (arch::PageArch::IsPageSizeSupported(size))
            sim_->mem_block_log2 = util::IndexOfLowestSetBit(size);
        else
            KLOG_ERROR("Illegal memory block size specified.");
        return 1;
    case kInvalidateOnDownload:
        invalidate_icache_on_download = b;
        return 1;
    case kInvalidateOnWrite:
        invalidate_icache_on_write = b;
        return 1;
    case kStoreCacheData:
        sim_->cache_model = b;
        KLOG_INFO("Functional Cache simulation %s.", Enabled(b));
        return 1;

    // Profiling, history and statistics
    case kProfiling:
        record_profiling = b;
        if (built)
            ConfigureProfCounters();
        return 1;
    case kIcnts:
        sim_->pc_freq_recording = b;
        sim_->limm_freq_recording = b;
        sim_->call_freq_recording = b;
        sim_->call_graph_recording = b;
        add_recording(b);
        return 1;
    case kKilleds:
        sim_->killed_recording = b;
        add_recording(b);
        return 1;
    case kDelayKilleds:
        sim_->dkilled_recording = b;
        add_recording(b);
        return 1;
    case kHistorySize:
        // The size is remembered only after the buffer could be allocated, so a failed request
        // leaves both the buffer and history_size unchanged.
        if (!history_.resize(size)) {
            KLOG_ERROR("[ZORNINT] Instruction history of %u entries cannot be allocated; keeping %u.", size,
                       history_.get_size());
            return 1;
        }
        history_size = size;
        return 1;
    case kHistory: {
        const bool was_on = sim_->instr_history;
        sim_->instr_history = b;
        // Only the change from off to on starts a new history. Repeating the property while it is
        // on keeps the recorded entries.
        if (!was_on && b) {
            history_.clear();
            if (!history_.resize(history_size))
                KLOG_ERROR("[ZORNINT] Instruction history of %u entries cannot be allocated; keeping %u.",
                           history_size, history_.get_size());
        }
        return 1;
    }
    case kHistoryClear:
        history_.clear();
        return 1;
    case kPrintSimTime:
        if (b)
            PrintSimulationTime();
        return 1;
    case kPrintSimTimeOnExit:
        flags.print_simulation_time_on_exit = b;
        return 1;
    case kPrintStats:
        if (b && system_ != nullptr)
            system_->print_stats();
        return 1;
    case kPrintStatsOnExit:
        flags.print_stats_on_exit = b;
        return 1;
    case kAddrCountList:
        return 1;

    // Run control and the debugger hand-shake
    case kSimPeriod:
        sim_->sim_period = number;
        // Marks the period as chosen explicitly. kRunCycles then no longer changes it, so an
        // explicit period wins in whichever order the two properties come.
        run_period_set = true;
        return 1;
    case kRunCycles:
        if (number != 0 && !run_period_set)
            sim_->sim_period = number;
        return 1;
    case kDownloadComplete:
        if (!b)
            return 1;
        // Ends the state that prepare_for_new_program opens after a reset. The value 0 does not
        // end it.
        download_in_progress = false;
        if (core_ != nullptr) {
            // Without the cache model no instruction bytes are held in the simulated cache, so
            // there is nothing to invalidate after the program was written.
            if (invalidate_icache_on_download && sim_->cache_model) {
                KLOG_DEBUG(2, "[ZORNINT] invalidating I-cache after completed download");
                InvalidateInstructionCache(core_);
            }
            core_->ClearIterationCounters();
            // Clears every pending action, including those posted while the program was loaded, so
            // the run starts without them.
            sys::cpu::StorePendingActions(&core_->state(), 0);
        }
        return 1;
    case kEndian:
        if (!built && value != nullptr) {
            // Exactly "LE" or "BE" is understood; any other text keeps the current byte order.
            if (strcmp(value, "LE") == 0)
                sim_->big_endian = false;
            else if (strcmp(value, "BE") == 0)
                sim_->big_endian = true;
        }
        return 1;
    case kBeginArgv:
        // The count comes from outside and sizes two arrays, so it is limited before anything is
        // allocated.
        if (number > kMaxProgramArguments) {
            KLOG_ERROR("[ZORNINT] Program argument count %u exceeds the limit of %u; arguments unchanged.",
                       number, kMaxProgramArguments);
            return 1;
        }
        // Starts a new argument list: earlier texts are dropped and each slot is empty and
        // unmarked until its own property arrives.
        argv.assign(number, std::string());
        argv_given.assign(number, false);
        return 1;
    case kArgv: {
        if (value == nullptr)
            return 1;
        // The index follows the name directly, so "argv3" gives 3. It must be below the count
        // announced by kBeginArgv, which therefore has to come first.
        const uint32_t index = util::strtoul(name + strlen("argv"));
        if (index >= argv.size()) {
            KLOG_ERROR("Received argv index (%d) >= argc (%d)", static_cast<int>(index),
                       static_cast<int>(argv.size()));
            return 1;
        }
        argv[index] = value;
        argv_given[index] = true;
        return 1;
    }
    case kEndArgv:
        // Hands the collected texts to a core that already exists. An empty list leaves the core
        // without arguments, and without a core the texts just stay in argv.
        if (core_ != nullptr) {
            core_->SetArguments(nullptr);
            if (!argv.empty()) {
                std::vector<const char*> texts;
                for (const std::string& text : argv)
                    texts.push_back(text.c_str());
                core_->SetArguments(new util::Arguments(static_cast<int32_t>(texts.size()), texts.data()));
            }
        }
        return 1;
    case kPort:
        return 1;

    // Exceptions: enabling the interrupt means not ending the run
    case kInvalidInstructionInterrupt:
        sim_->halt_on_invalid_instruction = !b;
        return 1;
    case kMemoryExceptionInterrupt:
        sim_->halt_on_memory_exception = !b;
        return 1;
    case kEnableExceptions:
        sim_->halt_on_invalid_instruction = !b;
        sim_->halt_on_memory_exception = !b;
        sim_->halt_on_other_exception = !b;
        return 1;

    // Identity register override
    case kZornVer:
        override_identity(0xFFu, 0);
        return 1;
    case kCpuNum:
        override_identity(0xFFu, 8);
        // Also stored as the processor number, from which BuildFromFile picks the core when
        // several interfaces share the system.
        isa_.zornnum = number & 0xFFu;
        return 1;
    case kChipId:
        // Bits 16 to 31. The manufacturer code below covers bits 24 to 31 of the same word, so of
        // the two the one given later decides the upper byte.
        override_identity(0xFFFFu, 16);
        return 1;
    case kManCode:
        override_identity(0xFFu, 24);
        return 1;
    case kCvManCode:
        // Sets the whole upper byte to ones and marks it as overridden, whatever the value is.
        identity_value |= 0xFF000000u;
        identity_mask |= 0xFF000000u;
        return 1;
    case kIdent:
        identity_value = number;
        // Replaces the whole register, so all bits are marked. The processor number is taken from
        // bits 8 to 15: 0x350 gives 3.
        identity_mask = 0xFFFFFFFFu;
        isa_.zornnum = (number >> 8) & 0xFFu;
        return 1;

    // Memory layout
    case kMmuVersion:
        // The flag is kept apart from the version, so that version 0 still counts as given.
        layout_.mmu_given = true;
        layout_.mmu_version = number;
        return 1;
    case kMpuVersion:
        layout_.mpu_given = true;
        layout_.mpu_version = number;
        return 1;
    case kIccm0Base:
    case kIccm0Size:
    case kIccm1Base:
    case kIccm1Size:
    case kNvIccmBase:
    case kNvIccmSize:
    case kDccmBase:
    case kDccmSize:
    case kVecMemBase:
    case kVecMemSize:
        StoreCcmProperty(layout_, id, number, size);
        return 1;
    case kICache:
        if (value != nullptr) {
            layout_.icache_given = true;
            layout_.icache = value;
        }
        return 1;
    case kDCache:
        if (value != nullptr) {
            layout_.dcache_given = true;
            layout_.dcache = value;
        }
        return 1;
    case kBpuBcEntries:
    case kBpuPtEntries:
    case kBpuRsEntries:
    case kBpuBcTagSize:
    case kBpuTosqEntries:
    case kBpuFbEntries:
        StoreBpuSetting(layout_, id, number);
        return 1;
    case kBpuBcFullTag:
        layout_.bpu_bc_full_tag = b;
        layout_.bpu_given |= kBpuGivenBcFullTag;
        return 1;

    // Instruction set
    case kAlwaysCheckExtDcode:
        isa_.extensions.always_check_ext_dcode = b;
        return 1;
    case kIsaIgnored:
        return 1;
    case kIsaIgnoreBrkOrSleepOrWait:
    case kIsaDisableStackSetup:
        return 0;
    case kIsaFamily: {
        uint32_t family = isa_.family;
        // An unknown family name changes nothing. siskin maps to the same family as finch, and
        // only the separate flag tells them apart.
        if (value != nullptr && LookUpText(kFamilies, value, &family)) {
            isa_.family = family;
            isa_.siskin = strcmp(value, "siskin") == 0;
        }
        return 1;
    }
    case kIsaCore:
        // The version is kept as a single bit: 0 gives 1, 1 gives 2 and 2 gives 4. The remainder
        // keeps the shift inside 32 bits.
        isa_.version = 1u << (number % 32);
        return 1;
    case kIsaHeron:
        if (b)
            SetFamily(IsaOptions::kFamilyHeron, 1, isa_.siskin);
        return 1;
    case kIsaWren10:
        if (b)
            SetFamily(IsaOptions::kFamilyWren, 1, isa_.siskin);
        return 1;
    case kIsaWren11:
        if (b)
            SetFamily(IsaOptions::kFamilyWren, 2, isa_.siskin);
        return 1;
    case kIsaPlover:
        if (b)
            SetFamily(IsaOptions::kFamilyPlover, 1, isa_.siskin);
        return 1;
    case kIsaFinch:
        // Two property names lead to this id, and the name itself decides whether the siskin flag
        // is set. A value of 0 does not undo an earlier choice.
        if (b)
            SetFamily(IsaOptions::kFamilyFinch, 1, strcmp(name, "kestro_isa_siskin") == 0);
        return 1;
    case kIsaMpyOption:
        if (value != nullptr)
            SetMultiplyLevel(value, number);
        return 1;
    case kIsaAddrSize:
        isa_.addr_size = number;
        if (number == 16) {
            // 9 stands for blocks of 512 bytes, which divide a 16-bit address space of 64 KB more
            // finely than 8 KB ones would.
            sim_->mem_block_log2 = 9;
            KLOG_DEBUG(0,
                       "Changing default internal memory chunk size from '8k' to '512b' due to address size "
                       "'16'.");
        }
        return 1;
    case kIsaShiftOption:
        // The number is a pair of flags: 1 is the barrel shifter, 2 the shift assist, and 3 both.
        isa_.barrel_shifter = (number & 1) != 0;
        isa_.shift_assist = (number & 2) != 0;
        return 1;
    case kIsaBitscanOption:
        isa_.norm = b;
        isa_.ffs_fls = b;
        return 1;
    case kIsaRgfNumRegs:
        isa_.rgf_reduced = number == 16;
        return 1;
    case kIsaRgfWrPorts:
        // Any other number is reported and then counts as 1, because only 2 sets the flag below.
        if (number != 1 && number != 2)
            Print(0, "The number of register file write ports must be 1 or 2, substituted %d\n", 1);
        isa_.rgf_two_wr_ports = number == 2;
        return 1;
    case kIsaDspAccshift:
        isa_.dsp_accshift_option = static_cast<uint8_t>(number == 1 || number == 2 ? number : 1);
        return 1;
    case kIsaDmulpf:
        isa_.dsp_version = 6;
        isa_.dmulpf = b;
        return 1;
    case kIsaFpx:
        isa_.spfp = b;
        isa_.dpfp = b;
        return 1;
    case kIsaSpfp:
    case kIsaDpfp: {
        // The values are flags: bit 0 says the unit is present and bit 1 that it is the fast one.
        // "fast" is therefore 3, since a fast unit is also present.
        constexpr TextValue kFpxKinds[] = {{"none", 0}, {"compact", 1}, {"fast", 3}};
        uint32_t kind = 0;
        if (value != nullptr && LookUpText(kFpxKinds, value, &kind)) {
            // Single and double precision share this code, and the property id picks the pair of
            // flags to set.
            bool& present = id == kIsaSpfp ? isa_.spfp : isa_.dpfp;
            bool& fast = id == kIsaSpfp ? isa_.spfp_fast : isa_.dpfp_fast;
            present = (kind & 1) != 0;
            fast = (kind & 2) != 0;
        }
        return 1;
    }
    case kIsaBigEndian:
        sim_->big_endian = b;
        return 1;
    case kIsaAguSize:
        if (!LookUpText(arch::conf::agu_size_names, value, &isa_.agu_size))
            KLOG_ERROR("Unknown value of AGU configuration.");
        return 1;
    case kIsaDmacChannels:
        isa_.dmac_channels = number;
        if (number == 0)
            KLOG_ERROR("Number of DMAC channels must be bigger than 0.");
        return 1;
    case kIsaDmacIntConfig:
        if (!LookUpText(arch::conf::dmac_int_config_names, value, &isa_.dmac_int_config))
            KLOG_ERROR("Unknown DMAC interrupts configuration.");
        return 1;
    case kIsaXyConfig:
        if (!LookUpText(arch::conf::xy_config_names, value, &isa_.xy_config))
            KLOG_ERROR("Unknown XY v2 configuration.");
        return 1;
    case kIsaXySize:
        StoreXySize(size);
        return 1;
    case kIsaCodeProtectMask: {
        // "0x" and at most a 16-bit hexadecimal number.
        if (value == nullptr || value[0] != '0' || value[1] != 'x' ||
            !isxdigit(static_cast<unsigned char>(value[2])))
            return 1;
        // Parsed after the "0x", once at least one hexadecimal digit is known to follow. A mask
        // above 0xFFFF is dropped without changing the earlier one.
        const unsigned long mask = ::strtoul(value + 2, nullptr, 16);
        if (mask <= 0xFFFF) {
            isa_.code_protect_mask = static_cast<uint16_t>(mask);
            isa_.code_protect_mask_set = true;
        }
        return 1;
    }
    case kIsaRgfNumBanks:
        // The field holds the number of banks minus one: 1 gives 0 and 2 gives 1. 0 is treated
        // like 1, so it does not wrap to 255.
        isa_.rgf_num_banks = static_cast<uint8_t>(number != 0 ? number - 1 : 0);
        return 1;
    case kIsaCounters:
        if (b) {
            isa_.pm_size = 1;
            isa_.pm_counters = 32;
            sim_->profile = true;
        }
        return 1;
    case kIsaPctSize:
        if (number != 0)
            isa_.pm_size = number;
        return 1;
    case kIsaPctCounters:
        if (number != 0) {
            isa_.pm_counters = number;
            sim_->profile = true;
        }
        return 1;
    case kIsaScuStbEntries:
        if (value != nullptr)
            isa_.scu_stb_entries = number;
        return 1;
    case kIsaWaitExMnemonic:
        if (value != nullptr)
            isa_.SetWaitExMnemonic(value);
        return 1;
    case kPermsSpfp:
        // Stored as one bit at the given position, with the remainder keeping the shift below 32.
        isa_.extensions.perms_spfp = 1u << (number % 32);
        return 1;
    case kPermsDpfp:
        isa_.extensions.perms_dpfp = 1u << (number % 32);
        return 1;
    case kIsaHasInterrupts:
        has_interrupts = b;
        return 1;
    case kIsaEnableDebugRegs:
        enable_debug_regs = b;
        return 1;
    case kIsaVecFpuOption:
        ApplyVectorCheck(isa_, kVecFpuOption, number);
        return 1;
    case kIsaVecRfWidth:
        // Bits in the property, bytes in the record.
        if (number == 0 || (number & (number - 1)) != 0) {
            KLOG_ERROR("[OPTIONS] Vector register file size in bits must be a power of two.");
            number = number == 0 ? 1 : NextPowerOfTwo(number + 1);
        }
        isa_.vec_rf_width = number / 8;
        return 1;
    case kIsaVecRfLocalRegs:
        ApplyVectorCheck(isa_, kVecRfLocalRegs, number);
        return 1;
    case kIsaVecRfNumRdPorts:
        ApplyVectorCheck(isa_, kVecRfNumRdPorts, number);
        return 1;
    case kIsaVecMemBankWidth:
        // A width outside the four allowed ones is reported and replaced by 16 bits.
        if (number != 8 && number != 16 && number != 32 && number != 64) {
            KLOG_ERROR("[OPTIONS] Width of a bank in the vector memory must be [8,16,32,64].");
            number = 16;
        }
        isa_.vec_mem_bank_width = number;
        return 1;
    case kIsaVecMaxFetchSize:
        ApplyVectorCheck(isa_, kVecMaxFetchSize, number);
        return 1;
    case kIsaVecNumVecSlots:
        ApplyVectorCheck(isa_, kVecNumVecSlots, number);
        return 1;
    default:
        return 0;
    }
}

void Kestro_zorn_intf::SetDebugLevel(int32_t level) {
    // The level is set before the cores are visited, since what each of them decides depends on
    // the new level.
    log::Logger::SetLogLevel(level);
    // A translated lp skips its loop-register writes, and with them their "[AUX-W]" lines, only
    // while the log would not print those.
    if (system_ != nullptr) {
        for (uint32_t i = 0; i < system_->core_count(); ++i) {
            if (sys::cpu::Processor* core = system_->core(i)) {
                core->RefreshLoopRegisterWrites();
            }
        }
    }
}

// The public way in: it handles the property, logs the outcome and lets a core that exists take
// over the changed options. ReadTcf calls it again for each property of a file, so nested
// properties get the same treatment.
int Kestro_zorn_intf::process_property(const char* name, const char* value) {
    const int result = ProcessProperty(name, value);
    const char* shown = value != nullptr ? value : "*no value*";
    if (result == 0) {
        KLOG_DEBUG(0, "[ZORNINT] Unknown %s property '%s' '%s'", "Kestro", name != nullptr ? name : "",
                   shown);
        return 0;
    }
    KLOG_DEBUG(0, "[ZORNINT] Handled %s property '%s' '%s'", "Kestro", name, shown);
    // Option-dependent switches of a running core follow the change.
    if (core_ != nullptr)
        core_->ConfigureOptions();
    return result;
}

// Adds a warning for a name that nobody handled, unless the caller asked for silence. The result
// is passed through.
int Kestro_zorn_intf::ApplyProperty(const char* name, const char* value, bool quiet) {
    const int result = process_property(name, value);
    if (result == 0 && !quiet)
        KLOG_WARN("Unhandled property: %s", name != nullptr ? name : "");
    return result;
}

void Kestro_zorn_intf::ReadTcf(const char* path) {
    // A file may name another, and one that names itself (or one that names it) would never end,
    // or, named several times a line, multiply the reads at every level: a file already being
    // read is refused, and the nesting is limited besides. A file that cannot be read fails the
    // build, so that the run does not go on with another configuration than the one asked for.
    auto refuse = [&](const char* why) {
        KLOG_ERROR("[ZORNINT] Could not read tools configuration file %s: %s", path, why);
        // Only remembered here, because properties give no error back at this point.
        // BuildConfiguration looks at this flag in all interfaces that share the system and
        // refuses to build.
        config_unreadable_ = true;
    };
    if (const char* why = util::File::WhyUnreadable(path)) {
        refuse(why);
        return;
    }
    // Resolves links and relative parts, so that two spellings of one file compare equal. If that
    // fails, the path is used as written.
    char* resolved = realpath(path, nullptr);
    const std::string canonical = resolved != nullptr ? resolved : path;
    free(resolved);
    // tcf_open_ holds the chain of files being read right now. If A names B and B names A, then A
    // is still on the chain at the second attempt and is refused. This test must come before the
    // one for files already read, which would let the loop pass with a mere warning.
    for (const std::string& open : tcf_open_) {
        if (open == canonical) {
            refuse("the file includes itself");
            return;
        }
    }
    // Within one outermost read every file counts once: a file named many times on many
    // levels would otherwise be read a number of times exponential in the depth.
    if (tcf_read_.count(canonical) != 0) {
        KLOG_WARN("[ZORNINT] Tools configuration file %s was read already; not read again", path);
        return;
    }
    // The chain does not yet contain this file, so at most kMaxTcfDepth files are open at once.
    if (static_cast<int>(tcf_open_.size()) >= kMaxTcfDepth) {
        refuse("tools configuration files nested too deeply");
        return;
    }
    arch::TcfConfiguration tcf;
    if (!tcf.Parse(path)) {
        refuse(tcf.error);
        return;
    }
    KLOG_DEBUG(0, "[ZORNINT] Reading properties from TCF file: %s", path);
    // Entered before the properties are applied, because one of them may name another file and
    // lead back into this method.
    tcf_open_.push_back(canonical);
    tcf_read_.insert(canonical);
    for (const util::Property& property : tcf.properties)
        process_property(property.name.c_str(), property.value.empty() ? nullptr : property.value.c_str());
    tcf_open_.pop_back();
    // The outermost file is done, so the record is dropped and a later property may read the same
    // files again.
    if (tcf_open_.empty())
        tcf_read_.clear();
}

void Kestro_zorn_intf::ReconfigureHostlink() {
    // Before the core exists the new settings simply wait in the options; only a running hostlink
    // has to be told.
    if (core_ == nullptr)
        return;
    if (sys::cpu::hostlink::HostlinkInterface* hostlink =
            core_->hostlink(sys::cpu::hostlink::HostlinkInterface::kCorvid))
        hostlink->Configure(core_);
}

void Kestro_zorn_intf::SetFamily(uint32_t family, uint32_t version, bool siskin) {
    isa_.family = family;
    isa_.version = version;
    isa_.siskin = siskin;
}

void Kestro_zorn_intf::SetMultiplyLevel(const char* value, uint32_t number) {
    // The named levels; any other text reads as a number.
    uint32_t level = number;
    // Only texts starting with n or w are looked up as names. If the name is not in the table, the
    // number read from the text is used. The caller has already excluded a null value.
    if ((value[0] == 'n' || value[0] == 'w') &&
        !LookUpText(arch::conf::multiplier_level_names, value, &level))
        level = number;
    arch::conf::AddMultiplierLevel(isa_, level);
}

void Kestro_zorn_intf::StoreXySize(uint32_t size) {
    uint32_t p = 0;
    // Rounds down to a power of two: 20000 becomes 16384. Sizes 0 and 1 give 0, which also avoids
    // asking for the highest bit of 0.
    if (size >= 2)
        p = 1u << util::IndexOfHighestSetBit(size);
    // The mask keeps bits 10 to 16, that is sizes from 1 KB to 64 KB. A power of two outside that
    // range becomes 0.
    isa_.xy_size = p & 0x1FC00u;
    // Such a memory is smaller than a default block, so blocks of 512 bytes are used. A size that
    // was reduced to 0 above takes this path as well.
    if (isa_.xy_size < 0x2000) {
        sim_->mem_block_log2 = 9;
        KLOG_DEBUG(
            0, "Changing default internal memory chunk size from '8k' to '512b' because XY-memory smaller "
               "than 8KB.");
    }
}

// ---------------------------------------------------------------------------------------------
// Building the architecture configuration

bool Kestro_zorn_intf::CheckOptions() {
    // These combinations cannot be simulated, so the build stops with a message. The caller has
    // cleaned up the options before, and skips these checks when bypass_sanity_check is set.
    if (item_->flags.cycle && isa_.family != IsaOptions::kFamilyWren) {
        Print(3, "ERROR: cycle approximate simulation mode is not supported for %s. Aborting.\n",
              isa_.FamilyName());
        return false;
    }
    if (item_->flags.fast && isa_.stack_checking) {
        Print(3,
              "ERROR: Turbo mode in combination with Stack Checking is currently not supported. Aborting.\n");
        return false;
    }
    if (item_->flags.fast && isa_.traits().agu_xy_memory && (isa_.xy_option || isa_.dmac_option)) {
        Print(
            3,
            "ERROR: Turbo mode in combination with Zornv2 XY or DMA is currently not supported. Aborting.\n");
        return false;
    }
    return true;
}

void Kestro_zorn_intf::SetMemoryBlockSize() {
    // An MMU takes precedence over an MPU when both were given. Versions above the newest known
    // one are lowered to it.
    if (layout_.mmu_given) {
        if (layout_.mmu_version > 4)
            layout_.mmu_version = 4;
        // The block follows the page size, so 8192 bytes give 13. For older versions, or with no
        // page size set, the block size stays as it is.
        if (layout_.mmu_version >= 3 && layout_.mmu_page_size != 0)
            sim_->mem_block_log2 = util::IndexOfHighestSetBit(layout_.mmu_page_size);
    } else if (layout_.mpu_given) {
        if (layout_.mpu_version > 3)
            layout_.mpu_version = 3;
        switch (layout_.mpu_version) {
        case 3:
            // The exponents 5, 11 and 13 stand for blocks of 32 bytes, 2 KB and 8 KB.
            sim_->mem_block_log2 = 5;
            break;
        case 2:
            sim_->mem_block_log2 = 11;
            break;
        case 1:
            sim_->mem_block_log2 = 13;
            break;
        default:
            KLOG_ERROR("Illegal MPU version specified: %d", static_cast<int>(layout_.mpu_version));
            break;
        }
    }
}

// Ties this interface's options to an architecture core and adds the memories and the predictor
// asked for by properties. core_arch_ has to be set first, because both steps at the end work on
// it.
void Kestro_zorn_intf::BindCore(CoreArch* core) {
    arch::Configuration* config = item_->configuration.get();
    core_arch_ = core;
    // The core refers to the options held by this interface and does not get its own set, so a
    // later change of an option is seen through it.
    core->isa_options = &isa_;
    core->cpu_options = &cpu_;
    config->RegisterIsaOptions(core_index, &isa_);
    config->RegisterCpuOptions(core_index, &cpu_);
    if (item_->flags.sc_mode)
        core->sc_context.SetCallbacks(sc_callbacks_);
    SetMemoryModels();
    ApplyBranchPredictor();
}

// Reads the architecture file once for all interfaces of the id and then finds a core for each.
// Any missing system, module or core fails the whole build.
bool Kestro_zorn_intf::BuildFromFile() {
    arch::Configuration* config = item_->configuration.get();
    KLOG_DEBUG(0, "[ZORNINT] Creating architecture configuration from architecture configuration file '%s'",
               sim_->arch_file.c_str());
    // Printing is held back during the parse, so that BuildConfiguration can print the
    // architecture after the property overrides are in.
    const bool print_arch = sim_->print_arch;
    sim_->print_arch = false;
    const bool parsed = config->ParseArchitecture();
    sim_->print_arch = print_arch;
    if (!parsed)
        return false;
    const bool several = item_->instances.size() > 1;
    for (Kestro_zorn_intf* intf : item_->instances) {
        intf->module_id = module_id;
        // Processor numbers count from 1 and cores from 0, so number 2 selects core 1. A single
        // interface takes core 0, as does one without a number.
        intf->core_index = several && intf->isa_.zornnum != 0 ? intf->isa_.zornnum - 1 : 0;
        arch::SystemArch* system = config->system;
        if (system == nullptr || system->type != arch::kComponentSystem) {
            intf->Print(3, "ERROR: architecture configuration file does not contain a system. Aborting.\n");
            return false;
        }
        // Looked up with find, since the index operator would add an empty entry for a module that
        // is not there.
        auto module = system->modules.find(intf->module_id);
        if (module == system->modules.end() || module->second == nullptr ||
            module->second->type != arch::kComponentModule) {
            intf->Print(
                3, "ERROR: architecture configuration file does not contain a module with id %d. Aborting.\n",
                static_cast<int>(intf->module_id));
            return false;
        }
        auto core = module->second->cores.find(intf->core_index);
        if (core == module->second->cores.end() || core->second == nullptr) {
            intf->Print(
                3, "ERROR: architecture configuration file does not contain a core with id %d. Aborting.\n",
                static_cast<int>(intf->core_index));
            return false;
        }
        intf->system_arch_ = system;
        intf->module_arch_ = module->second;
        if (core->second->type == arch::kComponentCore)
            intf->BindCore(core->second);
    }
    return true;
}

// Creates one module with one core for each interface, numbered in the order in which they joined
// the id. It is the way taken when no architecture file is set.
void Kestro_zorn_intf::BuildInternal() {
    arch::Configuration* config = item_->configuration.get();
    KLOG_DEBUG(0, "[ZORNINT] Creating internal architecture configuration");
    arch::SystemArch* system = config->system;
    // The built-in SYSTEM statement: 250 MHz, memory 0 to 0xFFFFFFFC, then 32, 5 and 1.
    system->clock_hz = 250000000;
    system->memory_start = 0;
    system->memory_end = 0xFFFFFFFC;
    system->bus_width = 32;
    system->access_latency = 5;
    system->beat_latency = 1;
    char name[64];
    snprintf(name, sizeof(name), "MODULE_%d", static_cast<int>(module_id));
    arch::ModuleArch* module = new arch::ModuleArch(name);
    module->MarkAsConfigured();
    // The name is already taken when registration fails, so the new object is deleted and the
    // registered one used in its place.
    if (!config->RegisterInstance(module)) {
        delete module;
        module = config->GetComponent<arch::ModuleArch>(name);
    }
    uint32_t i = 0;
    for (Kestro_zorn_intf* intf : item_->instances) {
        intf->module_id = module_id;
        intf->core_index = i;
        intf->system_arch_ = system;
        intf->module_arch_ = module;
        snprintf(name, sizeof(name), "CORE_%d", static_cast<int>(i));
        // Takes the block size from the shared options, which is why SetMemoryBlockSize runs
        // before this method.
        CoreArch* core = new CoreArch(name, sim_->mem_block_log2);
        core->version = 1;
        core->pipeline_model = CoreArch::kPipelineWahoo;
        const bool heron = intf->isa_.family == IsaOptions::kFamilyHeron;
        core->core_param = heron ? 1 : 0;
        core->data_bus_width = heron ? 64 : 32;
        // The default unit stands in until BindCore, where an MMU or MPU given by a property can
        // replace it.
        core->mmu = config->GetComponent<MmuArch>(kDefaultMmuIdentifier);
        core->MarkAsConfigured();
        config->RegisterInstance(core);
        // Called when the core is registered and complete, because the memories and the predictor
        // are attached to it here.
        intf->BindCore(core);
        module->cores[i] = core;
        module->AddArchitectureComponent(core);
        core->MarkAsUsed();
        system->next_core_id++;
        ++i;
    }
    system->modules[module_id] = module;
    system->AddArchitectureComponent(module);
    module->MarkAsUsed();
    system->MarkAsConfigured();
}

// Overrides single fields of the core's branch predictor, or makes one first when the core has
// none. Only a Heron core gets a new one.
void Kestro_zorn_intf::ApplyBranchPredictor() {
    arch::Configuration* config = item_->configuration.get();
    CoreArch* core = core_arch_;
    if (core->bpu == nullptr || !core->bpu->IsConfigured()) {
        // A predictor made here without any size would have no build-register encoding, and
        // the core would be left without auxiliary registers: it is made only when settings
        // were given.
        if (isa_.family != IsaOptions::kFamilyHeron || layout_.bpu_given == 0)
            return;
        char name[64];
        snprintf(name, sizeof(name), "SIM_BPU_%d", static_cast<int>(core_index));
        // A component of this name may be registered already and is then used again; the number in
        // the name keeps the cores apart.
        arch::BpuArch* bpu = config->GetComponent<arch::BpuArch>(name);
        if (bpu == nullptr) {
            bpu = new arch::BpuArch(name);
            bpu->MarkAsConfigured();
            config->RegisterInstance(bpu);
        }
        core->bpu = bpu;
        bpu->MarkAsUsed();
    }
    arch::BpuArch* bpu = core->bpu;
    const uint32_t given = layout_.bpu_given;
    for (const BpuSetting& row : kBpuSettings) {
        // Only fields whose bit is set are written, so a predictor from the architecture file
        // keeps its other values.
        if (given & row.given)
            bpu->*row.bpu = layout_.*row.layout;
    }
    if (given & kBpuGivenBcFullTag)
        bpu->bc_full_tag = layout_.bpu_bc_full_tag;
}

// Adds the interconnect when the property asked for it, or takes the one the file defined, and
// then applies the collected settings in the order they came.
void Kestro_zorn_intf::ApplyInterconnect() {
    if (!item_->flags.connect || module_arch_ == nullptr)
        return;
    arch::Configuration* config = item_->configuration.get();
    arch::ConnectArch* connect = nullptr;
    if (!module_arch_->connects.empty()) {
        // The settings are meant for interconnect 0; if the first one has another number, the
        // file's definition is left untouched.
        if (module_arch_->connects.begin()->first != 0)
            return;
        connect = module_arch_->connects.begin()->second;
    } else {
        connect = new arch::ConnectArch("SIM_CONNECT");
        connect->MarkAsConfigured();
        if (!config->RegisterInstance(connect)) {
            delete connect;
            connect = config->GetComponent<arch::ConnectArch>("SIM_CONNECT");
        }
        module_arch_->connects[0] = connect;
        connect->MarkAsUsed();
    }
    for (const util::Property& property : item_->properties)
        connect->ProcessProperty(property.name.c_str(),
                                 property.value.empty() ? nullptr : property.value.c_str());
}

void Kestro_zorn_intf::ApplySystemOverride() {
    arch::SystemArch* system = item_->configuration->system;
    if (system == nullptr)
        return;
    if (system_cfg_first)
        system->access_latency = static_cast<uint32_t>(system_cfg[0]);
    if (system_cfg_all) {
        // Computed in 64 bits, since the product can exceed 32: 4294 MHz still fits as 4294000000
        // Hz, while 4295 MHz does not and leaves the clock unchanged.
        const uint64_t hz = static_cast<uint64_t>(static_cast<uint32_t>(system_cfg[1])) * 1000000u;
        if (hz > 0xFFFFFFFFu)
            KLOG_ERROR("[ZORNINT] System clock of %d MHz does not fit in 32 bits of Hz; clock kept.",
                       system_cfg[1]);
        else
            system->clock_hz = static_cast<uint32_t>(hz);
        // The remaining two values are applied even if the clock was refused.
        system->beat_latency = static_cast<uint32_t>(system_cfg[2]);
        system->bus_width = static_cast<uint32_t>(system_cfg[3]);
    }
    KLOG_DEBUG(0, "[ZORNINT] System config: %d %d %d %d", static_cast<int>(system->access_latency),
               static_cast<int>(system->clock_hz), static_cast<int>(system->bus_width),
               static_cast<int>(system->beat_latency));
}

// Builds the shared architecture description once per id; whoever comes later finds it done. The
// order matters: first the options of all interfaces are checked, then the cores are built, then
// the overrides are applied, and only then is the result processed and printed.
bool Kestro_zorn_intf::BuildConfiguration() {
    if (item_->configuration_built)
        return true;
    const RunFlags& flags = item_->flags;
    // The run flags are collected from properties and take effect only here, so the mode cannot
    // change halfway through the settings.
    sim_->fast = flags.fast;
    // The runtime library gives the modules of an external compiler the runtime functions they
    // call. A program that exports them itself needs none: looking for one would only log a
    // library that is not there.
    if (sim_->fast && !sim_->default_jit && jit_library_ == nullptr &&
        !translate::RuntimeSymbols::AreGlobal()) {
        const char* extension = util::File::GetFileExtension(sim_->jit_library.c_str());
        if (extension != nullptr && (strcmp(extension, "so") == 0 || strcmp(extension, "dll") == 0) &&
            jit_library_ == nullptr &&
            !util::system::SharedLibrary::Open(&jit_library_, sim_->jit_library.c_str(), true))
            KLOG_ERROR("[ZORNINT] Could not open the JIT runtime library '%s'", sim_->jit_library.c_str());
    }
    sim_->cycle = flags.cycle;
    // Cycle-approximate timing depends on memory latencies, so it brings the memory model with it.
    if (sim_->cycle)
        sim_->memory_model = true;
    for (Kestro_zorn_intf* intf : item_->instances) {
        if (intf->config_unreadable_) {
            KLOG_ERROR("[ZORNINT] A configuration file could not be read; the simulation is not built.");
            return false;
        }
    }
    for (Kestro_zorn_intf* intf : item_->instances) {
        // The two switches are kept outside the ISA options and copied in before SanitizeOptions,
        // so that it works on the final values.
        intf->isa_.has_interrupts = intf->has_interrupts;
        intf->isa_.enable_debug_regs = intf->enable_debug_regs;
        intf->isa_.SanitizeOptions();
        if (!intf->bypass_sanity_check && !intf->CheckOptions())
            return false;
    }
    SetMemoryBlockSize();
    // An empty name selects the internal configuration below.
    if (flags.ignore_arch_file)
        sim_->arch_file.clear();
    if (!sim_->arch_file.empty()) {
        if (!BuildFromFile()) {
            // Drops what was built so far, so that another attempt does not run into components
            // that are already registered.
            item_->ResetConfiguration();
            return false;
        }
    } else {
        BuildInternal();
    }
    for (Kestro_zorn_intf* intf : item_->instances) {
        // BindCore has no result of its own and reports a memory that could not be placed through
        // this flag. It is cleared, so that a corrected setting can be tried again.
        if (intf->layout_refused_) {
            intf->layout_refused_ = false;
            item_->ResetConfiguration();
            return false;
        }
    }
    ApplyInterconnect();
    ApplySystemOverride();
    sim_->multi_core = false;
    // Runs after all overrides, because it works from the finished description.
    if (!item_->configuration->ExecuteAfterParsing()) {
        item_->ResetConfiguration();
        return false;
    }
    if (sim_->print_arch)
        item_->configuration->PrintArchitecture();
    item_->configuration_built = true;
    return true;
}

void Kestro_zorn_intf::BindToSystem(sys::System* system) {
    system_ = system;
    // Cores are numbered across the modules in the order of the system's module map, and
    // within a module in the order of its core map.
    uint32_t index = 0;
    const arch::SystemArch* arch_system = item_->configuration->system;
    if (arch_system != nullptr) {
        // Counts the cores in front of this one. With 2 cores in the first module and this
        // interface at core 1 of the second, the index is 2 + 1 = 3.
        for (const auto& [id, module] : arch_system->modules) {
            if (module == nullptr)
                continue;
            if (module != module_arch_) {
                index += static_cast<uint32_t>(module->cores.size());
                continue;
            }
            for (const auto& [key, core] : module->cores) {
                if (key == core_index)
                    break;
                ++index;
            }
            break;
        }
    }
    system_core_index_ = index;
    // Null when the system has no core at this index; prepare_for_new_program checks for that and
    // reports it.
    core_ = system->core(index);
    if (core_ != nullptr)
        core_->SetInstructionHistory(&history_);
    // The module and system contexts are found by going up from the core, and each step allows for
    // a missing one below it.
    core_context_ = core_ != nullptr ? core_->context() : nullptr;
    module_context_ = core_context_ != nullptr ? core_context_->parent() : nullptr;
    system_context_ = module_context_ != nullptr ? module_context_->parent() : nullptr;
}

int Kestro_zorn_intf::BuildArchitecture() {
    return BuildConfiguration() ? 1 : 0;
}

bool Kestro_zorn_intf::CheckUnitsAvailable() {
    // A core whose memory unit this simulator lacks would end the host process while the
    // system is built; the build is refused instead.
    const auto& cores = item_->configuration->components[arch::kComponentCore];
    for (const arch::BaseArchitectureComponent* component : cores) {
        const CoreArch* core = static_cast<const CoreArch*>(component);
        // A core without a unit of its own counts as direct-mapped.
        const uint32_t kind =
            core->mmu != nullptr ? core->mmu->kind : sys::cpu::mmu::MemoryUnitInterface::kDirectMap;
        // The direct-map unit is built into every core.
        if (kind != sys::cpu::mmu::MemoryUnitInterface::kDirectMap &&
            !sys::cpu::mmu::MemoryUnitInterface::GetFactory()->IsRegistered(kind)) {
            Print(3, "ERROR: the memory unit of core %s is not supported. Aborting.\n", core->name);
            return false;
        }
    }
    return true;
}

// Needs a finished configuration. It binds all interfaces of the id, so the others have their core
// too, although only one of them started the build.
void Kestro_zorn_intf::CreateSystem() {
    sys::System* system = new sys::System(*item_->configuration);
    item_->system = system;
    // From here on properties that shape the architecture are ignored.
    item_->system_built = true;
    system->Create();
    for (Kestro_zorn_intf* intf : item_->instances)
        intf->BindToSystem(system);
}

// Writes the identity bits given by properties into the core's register. A mask of 0 means that
// none was given.
void Kestro_zorn_intf::ApplyIdentityOverride() {
    if (identity_mask == 0)
        return;
    constexpr int kIdentityRegister = kFirstAuxRegister + 4;
    unsigned long current = 0;
    read_reg(kIdentityRegister, &current);
    // Bits under the mask come from the properties and the others from the core: with the register
    // at 0x53 and processor number 2, the result is 0x253.
    const uint32_t value =
        (identity_value & identity_mask) | (static_cast<uint32_t>(current) & ~identity_mask);
    write_reg(kIdentityRegister, value);
}

// Brings the simulation to a state in which a program can be loaded. The first call builds the
// system and later ones reset it if asked. Returns 1 on success and 0 after a failure.
int Kestro_zorn_intf::prepare_for_new_program(int reset) {
    KLOG_DEBUG(0, "[ZORNINT] Prepare for new program ...");
    // The fill value has to be in the options before the system is created or reset below.
    sim_->mem_init = true;
    sim_->mem_init_value = mem_init_value;
    if (system_ == nullptr) {
        if (refused_values != 0) {
            // Each refusal was reported when the value came; building now would simulate
            // another configuration than the one written.
            Print(3, "ERROR: %u property value(s) were refused. Aborting.\n", refused_values);
            return 0;
        }
        if (item_->system != nullptr) {
            // The system was built before this interface joined the id: it has no core here.
            Print(3, "ERROR: the system of this instance was built without this interface. Aborting.\n");
            return 0;
        }
        // The units are checked between the two steps: the description must exist for that, and
        // the system must not be created if one is unsupported.
        if (!BuildConfiguration() || !CheckUnitsAvailable())
            return 0;
        CreateSystem();
        if (core_ == nullptr) {
            Print(3, "ERROR: the system has no core for this interface. Aborting.\n");
            return 0;
        }
    } else {
        KLOG_DEBUG(0, "[ZORNINT] Reset system %d", reset);
        if (reset != 0) {
            // An interface that has the system to itself resets all of it. If several share it,
            // only the own core is reset, and the others keep their state.
            if (item_->instances.size() < 2)
                system_->ResetToInitialState(true);
            else if (core_ != nullptr)
                core_->ResetToInitialState(true);
        }
    }
    // A reset, or the first preparation of this interface, applies the identity override.
    if (reset != 0 || !IsInitialized())
        ApplyIdentityOverride();
    InitDebuggerAids();
    sim_->exit_on_brk = true;
    sim_->exit_on_sleep = false;
    if (verbose) {
        if (sim_->cycle)
            Print(0, "Cycle approximate simulation mode enabled.\n");
        if (sim_->fast)
            Print(0, "Turbo (JIT DBT) simulation mode enabled.\n");
    }
    // The options changed above, so the core has to take them over again.
    if (core_ != nullptr)
        core_->ConfigureOptions();
    KLOG_DEBUG(0, "[ZORNINT] System Initialized");
    // Set after a reset, because a program is expected to follow; the download_complete property
    // ends this state.
    download_in_progress = reset != 0;
    // Set last and with release order: another thread may be waiting in IsInitialized and goes on
    // to use the system as soon as it sees true.
    initialized_.store(true, std::memory_order_release);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Memory-layout components

CacheArch* Kestro_zorn_intf::BuildCache(const std::string& text, char letter, CacheArch::CacheKind kind) {
    // The attribute field is bounded: a long text cannot run past the buffer.
    int size = 0;
    int line = 0;
    int ways = 0;
    char attributes[64] = "a";
    // Three fields are enough, and the attributes then stay at their default. The fields accept
    // decimal, octal and hexadecimal numbers.
    const int read = sscanf(text.c_str(), "%i,%i,%i,%63s", &size, &line, &ways, attributes);
    // Each field is rounded up to a power of two, so 3000 becomes 4096 and 0 becomes 1. A negative
    // number turns into a huge unsigned one, for which the result is 0, and is refused below.
    uint32_t usize = NextPowerOfTwo(static_cast<uint32_t>(size));
    uint32_t uline = NextPowerOfTwo(static_cast<uint32_t>(line));
    uint32_t uways = NextPowerOfTwo(static_cast<uint32_t>(ways));
    if (read == 3)
        strcpy(attributes, "a");
    // Fields that cannot describe a host-sized cache are treated like a malformed text.
    if ((read != 3 && read != 4) || usize == 0 || uline == 0 || uways == 0) {
        Print(0, "Invalid cache specification: '%s'; '%i,%i,%i,%s' substituted.\n", text.c_str(), 2048, 16, 2,
              "a");
        // All fields are replaced together, so a cache never mixes given and substituted values.
        usize = 2048;
        uline = 16;
        uways = 2;
        strcpy(attributes, "a");
    }
    KLOG_DEBUG(0, "%c-cache: size-%d linesize-%d ways-%d", letter, static_cast<int>(usize),
               static_cast<int>(uline), static_cast<int>(uways));
    KLOG_DEBUG(0, "%c-cache attributes:", letter);
    // The letters are checked and logged here; the fields of the component below are not derived
    // from them.
    for (const char* a = attributes; *a != '\0'; ++a) {
        switch (*a) {
        case '1':
            KLOG_DEBUG(0, "\tsingle wp");
            break;
        case 'a':
            KLOG_DEBUG(0, "\trandom");
            break;
        case 'c':
            KLOG_DEBUG(0, "\tcode RAM");
            break;
        case 'o':
            KLOG_DEBUG(0, "\tround_robin");
            break;
        default:
            KLOG_DEBUG(0, "Invalid cache specification: unknown attribute: %c", *a);
            break;
        }
    }
    char name[64];
    snprintf(name, sizeof(name), "SIM_CACHE_%c_%d", letter, static_cast<int>(core_index));
    CacheArch* cache = new CacheArch(name);
    cache->size = usize;
    // Stored as the number of address bits inside a line: a line of 16 bytes gives 4. The rounding
    // above makes this exact.
    cache->block_offset = util::IndexOfLowestSetBit(uline);
    cache->ways = uways;
    cache->replacement = CacheArch::kReplacementLfu;
    const bool heron = isa_.family == IsaOptions::kFamilyHeron;
    // On Heron an instruction cache gets 128 bits and a data cache 64; other families get 32 for
    // both.
    cache->bus_width = heron ? (kind == CacheArch::kInstructionCache ? 128 : 64) : 32;
    cache->access_latency = 1;
    cache->beat_latency = 1;
    const uint32_t extra[CacheArch::kExtraCount] = {0, 1, 32, 0, 0};
    memcpy(cache->extra, extra, sizeof(extra));
    KLOG_DEBUG(0, "[ZORNINT] Cache spec: %s %u %u %u %c %u %u %u %u %u %u %u %u", name, cache->size,
               cache->block_offset, cache->ways, 'R', cache->bus_width, cache->access_latency,
               cache->beat_latency, extra[0], extra[1], extra[2], extra[3], extra[4]);
    return cache;
}

// Adds the caches, memory unit and closely coupled memories that properties asked for to the core.
// What the architecture file already gave the core is kept for caches and memories. At the end the
// layout flags are set from what the core really has.
void Kestro_zorn_intf::SetMemoryModels() {
    arch::Configuration* config = item_->configuration.get();
    CoreArch* core = core_arch_;
    if (core == nullptr)
        return;
    const int n = static_cast<int>(core_index);
    const uint32_t family = isa_.family;
    const bool heron = family == IsaOptions::kFamilyHeron;
    char name[64];

    // Enters a component built here in the configuration and on the core.
    auto add_cache = [&](CacheArch* cache, CacheArch::CacheKind kind) {
        cache->MarkAsConfigured();
        // Registration fails when the name is in use. The new object was not taken over in that
        // case and is deleted here, and the core stays as it was.
        if (!config->RegisterInstance(cache)) {
            delete cache;
            return;
        }
        core->caches.emplace(kind, cache);
        core->AddArchitectureComponent(cache);
        cache->MarkAsUsed();
    };
    auto add_ccm = [&](SpadArch::Kind kind, const char* short_name, uint32_t start, uint32_t size,
                       uint32_t bus_width, uint32_t latency, bool xy) {
        snprintf(name, sizeof(name), "SIM_CCM_%s_%d", short_name, n);
        // The same limits as for a CCM statement: the memory is allocated and handed out by
        // pages from these numbers.
        if (const char* why = arch::CheckCcmPlacement(start, size, core->page.page_size)) {
            KLOG_ERROR("[ZORNINT] %s at 0x%08x of 0x%08x bytes: %s", name, start, size, why);
            // The lambda has no result, so the refusal is left in this flag for
            // BuildConfiguration, which then fails the build.
            layout_refused_ = true;
            return;
        }
        SpadArch* ccm = new SpadArch(name, start, size);
        ccm->bus_width = bus_width;
        ccm->access_latency = latency;
        if (xy)
            KLOG_DEBUG(0, "[ZORNINT] XY spec: %s 0x%08x %u %u %u", name, start, size, bus_width, latency);
        else
            KLOG_DEBUG(0, "[ZORNINT] CCM spec: %s 0x%08x %u %u %u", name, start, size, bus_width, latency);
        ccm->MarkAsConfigured();
        if (!config->RegisterInstance(ccm)) {
            delete ccm;
            return;
        }
        core->ccms.emplace(kind, ccm);
        core->AddArchitectureComponent(ccm);
        ccm->MarkAsUsed();
    };

    // 1, 2: caches, only where the core has none of that kind.
    if (layout_.icache_given && core->caches.count(CacheArch::kInstructionCache) == 0)
        add_cache(BuildCache(layout_.icache, 'I', CacheArch::kInstructionCache),
                  CacheArch::kInstructionCache);
    if (layout_.dcache_given && core->caches.count(CacheArch::kDataCache) == 0)
        add_cache(BuildCache(layout_.dcache, 'D', CacheArch::kDataCache), CacheArch::kDataCache);

    // 3: MMU or MPU.
    const bool core_has_mmu = core->mmu != nullptr && core->mmu->IsConfigured();
    // A unit configured by the architecture file wins over the properties. With both kinds given,
    // the MMU is built and the MPU settings are not used.
    if ((layout_.mmu_given || layout_.mpu_given) && !core_has_mmu) {
        const bool mmu = layout_.mmu_given;
        snprintf(name, sizeof(name), "SIM_%s_%d", mmu ? "MMU" : "MPU", n);
        MmuArch* unit = new MmuArch(name);
        if (mmu) {
            if (layout_.mmu_version > 4)
                layout_.mmu_version = 4;
            unit->version = layout_.mmu_version;
            // Version 4 is a kind of its own. Page size and joint TLB settings apply from version
            // 3 on, and super pages, the second TLB and wide physical addresses only to version 4.
            unit->kind = layout_.mmu_version == 4 ? MmuArch::kMmuV4 : MmuArch::kMmu;
            if (layout_.mmu_version > 2) {
                unit->SetPageSize(layout_.mmu_page_size);
                unit->SetJTLBSets(layout_.jtlb_sets);
                unit->SetJTLBWays(layout_.jtlb_ways);
            }
            if (layout_.mmu_version == 4) {
                unit->SetSuperPageSize(layout_.super_page_size);
                unit->SetSTLBEntries(layout_.stlb_entries);
                unit->pae = layout_.pae40;
            }
        } else {
            if (layout_.mpu_version > 3)
                layout_.mpu_version = 3;
            unit->kind = MmuArch::kMpu;
            unit->version = layout_.mpu_version;
            unit->SetMpuRegions(layout_.mpu_regions);
        }
        unit->MarkAsConfigured();
        // Attached only if the configuration accepted it; otherwise the core keeps the unit it
        // had.
        if (config->RegisterInstance(unit)) {
            core->mmu = unit;
        } else {
            delete unit;
        }
    } else if (!layout_.mmu_given && !layout_.mpu_given) {
        core->mmu = config->GetComponent<MmuArch>(kDefaultMmuIdentifier);
    }
    if (core->mmu != nullptr)
        core->mmu->MarkAsUsed();

    // 4: XY memory.
    if (isa_.xy_option && core->ccms.count(SpadArch::kXmem) == 0) {
        bool x = true;
        bool y = true;
        if (isa_.traits().agu_xy_memory) {
            // With this kind of XY memory the configuration decides: 2 gives both X and Y, 1 gives
            // Y alone, and anything else gives neither. Older cores have both.
            x = isa_.xy_config == 2;
            y = isa_.xy_config == 1 || isa_.xy_config == 2;
        }
        if (x)
            add_ccm(SpadArch::kXmem, "X", isa_.xy_x_base, isa_.xy_size, 32, 1, true);
        if (y && core->ccms.count(SpadArch::kYmem) == 0)
            add_ccm(SpadArch::kYmem, "Y", isa_.xy_y_base, isa_.xy_size, 32, 1, true);
    }

    // 5: closely coupled memories, in this order.
    struct CcmRow {
        SpadArch::Kind kind;
        const char* short_name;
        uint32_t bus_width;
        uint32_t latency;
    };
    // Width in bits and latency per memory and family. Heron gets wide instruction memories and a
    // latency of 2 throughout, and the second instruction memory has a latency of 2 on Wren as
    // well.
    const CcmRow ccm_rows[] = {
        {SpadArch::kIccm0, "I0", heron ? 128u : 32u, heron ? 2u : 1u},
        {SpadArch::kIccm1, "I1", heron ? 128u : 32u,
         (family & (IsaOptions::kFamilyWren | IsaOptions::kFamilyHeron)) ? 2u : 1u},
        {SpadArch::kNvIccm, "NVI", 32u, heron ? 2u : 1u},
        {SpadArch::kDccm, "D", heron ? 64u : 32u, heron ? 2u : 1u},
        {SpadArch::kVecmem, "V", 32u, heron ? 2u : 1u},
    };
    for (const CcmRow& row : ccm_rows) {
        // A size of 0 means that the memory was not asked for; a base address alone does not
        // create one.
        if (layout_.ccm_size[row.kind] != 0 && core->ccms.count(row.kind) == 0)
            add_ccm(row.kind, row.short_name, layout_.ccm_base[row.kind], layout_.ccm_size[row.kind],
                    row.bus_width, row.latency, false);
    }

    // 6: the flags follow the core as it now is.
    layout_.icache_given = core->caches.count(CacheArch::kInstructionCache) != 0;
    // Overwrites what the properties said: a cache from the architecture file now counts as given,
    // and one that was refused no longer does.
    layout_.dcache_given = core->caches.count(CacheArch::kDataCache) != 0;
    const bool configured = core->mmu != nullptr && core->mmu->IsConfigured();
    // The default unit is neither of these kinds unless it is configured as one, so the kind is
    // tested as well as the configured state.
    layout_.mmu_given =
        configured && (core->mmu->kind == MmuArch::kMmu || core->mmu->kind == MmuArch::kMmuV4);
    layout_.mpu_given = configured && core->mmu->kind == MmuArch::kMpu;

    // 7: memories make the memory model worth recording.
    if (!core->caches.empty() || !core->ccms.empty()) {
        // The model is switched on only when its results are recorded; cycle mode has already
        // switched it on in BuildConfiguration.
        if (record_profiling)
            sim_->memory_model = true;
    } else if (!system_cfg_first && item_->configuration->system != nullptr) {
        // A core without caches or coupled memories gets an access latency of 1, unless a
        // system_cfg property gave one, which ApplySystemOverride writes later.
        item_->configuration->system->access_latency = 1;
    }
    KLOG_DEBUG(0, "Memory simulation: %s", Enabled(sim_->memory_model));
}

} // namespace kestro::zornint
