/*
 * Reads a line-based description of a simulated system and builds the component objects it names.
 * ParseArchitecture splits a line, finds its row in the statement table, checks the order, then
 * calls GetInstance to define a component or AddComponent to attach a defined one to the current
 * component. The component lists own the objects; cores, modules and the system refer to them by
 * plain pointers, so one template can appear many times. The first fault ends the reading, and
 * option records must be registered before parsing because ADD_CORE binds them.
 */
#include "arch/Configuration.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arch/CcmPlacement.h"
#include "arch/conf/CpuOptions.h"
#include "arch/conf/DefaultArchitecture.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "log/Logger.h"
#include "util/Assertion.h"
#include "util/Number.h"
#include "util/Os.h"
#include "util/Property.h"

namespace kestro::arch {

namespace {

// The bits of the definition statements, up to kStmtSystem, rise in the order in which the
// sections must appear, and ParseArchitecture compares them as numbers. Renumbering them changes
// the accepted order. Larger bits mark attach statements.
constexpr uint32_t kStmtCache = 0x1;
constexpr uint32_t kStmtCcm = 0x2;
constexpr uint32_t kStmtBpu = 0x4;
constexpr uint32_t kStmtMmu = 0x8;
constexpr uint32_t kStmtConnect = 0x10;
constexpr uint32_t kStmtCore = 0x20;
constexpr uint32_t kStmtModule = 0x40;
constexpr uint32_t kStmtSystem = 0x80;
constexpr uint32_t kStmtAddCache = 0x100;
constexpr uint32_t kStmtAddCcm = 0x200;
constexpr uint32_t kStmtAddBpu = 0x400;
constexpr uint32_t kStmtAddMmu = 0x800;
constexpr uint32_t kStmtAddCore = 0x1000;
constexpr uint32_t kStmtAddModule = 0x2000;
constexpr uint32_t kStmtAddConnect = 0x4000;

constexpr const char kDefaultSystemName[] = "__DEFAULT_SYSTEM_ID__";
// The constructor registers an MMU under this name and the CORE statement looks it up as the
// core's initial MMU. An MMU statement using the same name fails as a duplicate.
constexpr const char kDefaultMmuName[] = "__DEFAULT_MMU_ID__";

bool IsPowerOfTwo(uint32_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The blank-separated words of one statement line, each with the offset just past its end.
struct Words {
    std::vector<std::string> words;
    // Lets the CONNECT statement pass the raw rest of its line to the property parser: for
    // "CONNECT a x=1" ends[1] is 9, the offset just past the name.
    std::vector<size_t> ends;

    size_t size() const { return words.size(); }
    const char* operator[](size_t index) const { return words[index].c_str(); }
    // A component name: the first 511 characters of the word count.
    std::string Name(size_t index) const {
        return words[index].substr(0, BaseArchitectureComponent::kNameSize - 1);
    }
};

Words Split(const char* line) {
    Words result;
    size_t i = 0;
    while (line[i] != '\0') {
        while (line[i] != '\0' && IsBlank(line[i]))
            ++i;
        // Blanks at the end of the line lead here; without this test they would add an empty word.
        if (line[i] == '\0')
            break;
        size_t start = i;
        while (line[i] != '\0' && !IsBlank(line[i]))
            ++i;
        result.words.emplace_back(line + start, i - start);
        result.ends.push_back(i);
    }
    return result;
}

// Reads the description one line at a time from a file or from text in memory.
class LineReader {
public:
    // The reader owns neither source: ParseArchitecture closes the stream, and a text must outlive
    // the reader because just the pointer is kept.
    explicit LineReader(FILE* stream) : stream_(stream), text_(nullptr) {}
    explicit LineReader(const char* text) : stream_(nullptr), text_(text) {}

    // Fills `line` with the next line (without its newline); false at the end of the text.
    // A line longer than kMaxLineLength characters sets `too_long`.
    bool Next(std::string* line, bool* too_long) {
        *too_long = false;
        line->clear();
        if (stream_ != nullptr) {
            int c = fgetc(stream_);
            // End of file counts as the end of the text just when it comes first. A last line
            // without a newline stops the loop below instead and is still returned as a line.
            if (c == EOF)
                return false;
            while (c != EOF && c != '\n') {
                line->push_back(static_cast<char>(c));
                // The test follows the append, so a line of exactly kMaxLineLength characters
                // passes and the next character trips it. The rest of the long line stays unread,
                // so the caller must stop instead of asking for another line.
                if (line->size() > static_cast<size_t>(Configuration::kMaxLineLength)) {
                    *too_long = true;
                    return true;
                }
                c = fgetc(stream_);
            }
            return true;
        }
        if (*text_ == '\0')
            return false;
        while (*text_ != '\0' && *text_ != '\n') {
            line->push_back(*text_++);
            if (line->size() > static_cast<size_t>(Configuration::kMaxLineLength)) {
                *too_long = true;
                return true;
            }
        }
        // Steps over the newline so that the next call starts on the following line. At the end of
        // the text the pointer stays on the terminator, which makes the next call return false.
        if (*text_ == '\n')
            ++text_;
        return true;
    }

private:
    FILE* stream_;
    const char* text_;
};

// Look-up, creation and registration of the per-core option records, for either kind of record.
template <class R> R* RecordOf(const std::map<uint32_t, R*>& by_core, uint32_t id, R* global) {
    // A core without a record of its own falls back to the global one, which may be null.
    auto it = by_core.find(id);
    return it != by_core.end() ? it->second : global;
}

// A record made here goes into the owned set whatever owns_options says, since nobody else holds
// it. An existing record is returned as it is, even if it was registered from outside.
template <class R> R* GetOrCreateRecord(std::map<uint32_t, R*>& by_core, std::set<R*>& owned, uint32_t id) {
    auto it = by_core.find(id);
    if (it != by_core.end())
        return it->second;
    R* record = new R();
    by_core[id] = record;
    owned.insert(record);
    return record;
}

template <class R>
bool RegisterRecord(std::map<uint32_t, R*>& by_core, std::set<R*>& owned, bool owns, uint32_t id, R* record) {
    // The first record registered for a core stays: emplace does not replace an entry. After a
    // false result nothing was stored and the record remains the caller's.
    if (record == nullptr || !by_core.emplace(id, record).second)
        return false;
    // Deletion is taken over when the configuration owns its options; otherwise the map just
    // refers to the caller's record.
    if (owns)
        owned.insert(record);
    return true;
}

} // namespace

// clang-format off
const Configuration::Statement Configuration::statement[kStatementCount + 1] = {
    // name             bit               lowest state  highest state
    {"CACHE",          kStmtCache,       0,            0},
    {"CCM",            kStmtCcm,         0,            0},
    {"BPU",            kStmtBpu,         0,            0},
    {"MMU",            kStmtMmu,         0,            0},
    {"CONNECT",        kStmtConnect,     0,            0},
    {"VRAX",           kStmtConnect,     0,            0},
    {"CORE",           kStmtCore,        0,            0},
    {"MODULE",         kStmtModule,      0,            0},
    {"SYSTEM",         kStmtSystem,      0,            0},
    {"ADD_CACHE",      kStmtAddCache,    kStmtCore,    kStmtSystem},
    {"ADD_CCM",        kStmtAddCcm,      kStmtCore,    kStmtCore},
    {"ADD_BPU",        kStmtAddBpu,      kStmtCore,    kStmtCore},
    {"ADD_MMU",        kStmtAddMmu,      kStmtCore,    kStmtCore},
    {"ADD_CORE",       kStmtAddCore,     kStmtModule,  kStmtModule},
    {"ADD_CONNECT",    kStmtAddConnect,  kStmtModule,  kStmtModule},
    {"ADD_VRAX",       kStmtAddConnect,  kStmtModule,  kStmtModule},
    {"ADD_MODULE",     kStmtAddModule,   kStmtSystem,  kStmtSystem},
    {"End_of_Struct",  0,                0,            0},
};
// clang-format on

// ---------------------------------------------------------------------------------------------
// Construction, options and the component lists

Configuration::Configuration(conf::SimOptions* sim, conf::CpuOptions* cpu, conf::IsaOptions* isa, bool owns)
    : system(nullptr), sim_options(sim), cpu_options(cpu), isa_options(isa), owns_options(owns),
      logger(log::Logger::GetInstance()) {
    // Gives cores an MMU even if the description defines none: the CORE statement finds this one
    // by its name.
    MmuArch* mmu = new MmuArch(kDefaultMmuName);
    RegisterInstance(mmu);
    // The SYSTEM statement fills this object and does not create one, so it has to exist before
    // parsing starts.
    SystemArch* default_system = new SystemArch(kDefaultSystemName);
    RegisterInstance(default_system);
}

Configuration::~Configuration() {
    // The lists hold a component once, because RegisterComponent refuses a repeated name within a
    // type. Deleting through them frees a core or module once even if it was attached under
    // several ids.
    for (std::vector<BaseArchitectureComponent*>& list : components) {
        for (BaseArchitectureComponent* component : list)
            delete component;
        list.clear();
    }
    system = nullptr;
    // A record may be global and registered for a core too; delete each one once.
    std::set<conf::CpuOptions*> cpu_records(owned_cpu_options);
    std::set<conf::IsaOptions*> isa_records(owned_isa_options);
    // Global records that the configuration does not own stay with the caller; the records in the
    // owned sets are deleted in either case.
    if (owns_options) {
        cpu_records.insert(cpu_options);
        isa_records.insert(isa_options);
    }
    for (conf::CpuOptions* record : cpu_records)
        delete record;
    for (conf::IsaOptions* record : isa_records)
        delete record;
    if (owns_options)
        delete sim_options;
}

const char* Configuration::GetDefaultConfiguration(int kind) {
    return conf::GetDefaultConfiguration(kind);
}

conf::IsaOptions* Configuration::GetIsaOptionsForCoreId(uint32_t id) const {
    return RecordOf(isa_options_by_core, id, isa_options);
}

conf::CpuOptions* Configuration::GetCpuOptionsForCoreId(uint32_t id) const {
    return RecordOf(cpu_options_by_core, id, cpu_options);
}

conf::IsaOptions* Configuration::GetOrCreateIsaOptionsForCoreId(uint32_t id) {
    return GetOrCreateRecord(isa_options_by_core, owned_isa_options, id);
}

conf::CpuOptions* Configuration::GetOrCreateCpuOptionsForCoreId(uint32_t id) {
    return GetOrCreateRecord(cpu_options_by_core, owned_cpu_options, id);
}

bool Configuration::RegisterIsaOptions(uint32_t id, conf::IsaOptions* record) {
    return RegisterRecord(isa_options_by_core, owned_isa_options, owns_options, id, record);
}

bool Configuration::RegisterCpuOptions(uint32_t id, conf::CpuOptions* record) {
    return RegisterRecord(cpu_options_by_core, owned_cpu_options, owns_options, id, record);
}

// Takes ownership when it returns true. After false the component is in no list, so the caller has
// to delete it.
bool Configuration::RegisterComponent(BaseArchitectureComponent* component) {
    if (component == nullptr || component->type >= kComponentListCount)
        return false;
    // Names are unique within one type, not across types: a cache and a core may both be called
    // "a".
    if (FindComponent(component->type, component->name) != nullptr)
        return false;
    components[component->type].push_back(component);
    // Keeps the shortcut to the system that the SYSTEM, ADD_CORE, ADD_CONNECT and ADD_MODULE
    // statements work on.
    if (component->type == kComponentSystem)
        system = static_cast<SystemArch*>(component);
    return true;
}

BaseArchitectureComponent* Configuration::FindComponent(ComponentType type, const char* name) const {
    if (name == nullptr || type >= kComponentListCount)
        return nullptr;
    for (BaseArchitectureComponent* component : components[type]) {
        // Stored names are cut to kNameSize - 1 characters. The statements search with
        // Words::Name, which cuts the same way, so an overlong name still finds its component.
        if (strcmp(component->name, name) == 0)
            return component;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Messages

void Configuration::ReportError(const char* format, ...) {
    // Leaves before any formatting when errors are not logged. Callers report a failure through
    // their own result, so nothing but the text is lost.
    if (!log::Logger::IsEnabled(log::kLevelError))
        return;
    char message[1024];
    va_list args;
    va_start(args, format);
    // Bounded by the buffer: a message of more than 1023 characters is cut and still terminated.
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    // The position comes from the members that ParseArchitecture maintains while it reads, so a
    // message refers to the line being processed.
    KLOG_ERROR("[FILE:'%s' LINE:%d]: %s", parse_file_, parse_line_, message);
}

void Configuration::ReportOrderError() {
    ReportError("Illegal System Architecture statement Order.");
}

// Reads a whole word as a decimal number. The result is written on success alone, so a caller must
// not use it after a failure.
bool Configuration::ReadNumber(const char* word, uint32_t* value) {
    uint64_t number = 0;
    const char* p = word;
    for (; *p >= '0' && *p <= '9'; ++p) {
        number = number * 10 + static_cast<uint64_t>(*p - '0');
        // Leaves the pointer on the digit that overflowed, and the test below then sees an
        // unfinished word. For "4294967296" the loop stops on the final 6 and the word is refused,
        // while "4294967295" runs to its end and passes. Stopping here also keeps the 64-bit total
        // from wrapping on a long word.
        if (number > 0xFFFFFFFFull)
            break;
    }
    // The first half refuses a word that does not start with a digit, such as "-1"; the second
    // refuses trailing characters, such as the x in "0x10" or the k in "8k".
    if (p == word || *p != '\0') {
        ReportError("Invalid number '%s': an unsigned decimal number of at most 32 bits is expected.", word);
        return false;
    }
    *value = static_cast<uint32_t>(number);
    return true;
}

// Template argument T selects the list that is searched; kind is just the word used in the
// message.
template <class T> bool Configuration::IsNameFree(const std::string& name, const char* kind) {
    if (GetComponent<T>(name.c_str()) == nullptr)
        return true;
    ReportError("Duplicate System Architecture %s Name.", kind);
    return false;
}

// Finds the component an attach statement names. It must have been defined on an earlier line,
// since a definition is registered as its line is read.
template <class T> T* Configuration::FindAttached(const std::string& name, const char* kind) {
    T* component = GetComponent<T>(name.c_str());
    if (component == nullptr)
        ReportError("Architectural component %s '%s' not found.", kind, name.c_str());
    return component;
}

// Checks that the section being filled has the type an attach statement needs. Callers rely on a
// true result before they cast current to that type, so the check has to come before the cast.
bool Configuration::CheckTarget(const BaseArchitectureComponent* current, const char* kind,
                                ComponentType parent, const char* parent_name) {
    if (current == nullptr) {
        ReportError("Can not add %s to NULL component.", kind);
        return false;
    }
    if (current->type != parent) {
        ReportError("%s can only be added to a %s.", kind, parent_name);
        return false;
    }
    return true;
}

template <class R>
bool Configuration::BindCoreOptions(CoreArch* core, R* CoreArch::*slot, R* record, const char* kind) {
    // One CoreArch serves all the core ids it is attached under and has one slot per kind of
    // options. An empty slot takes the record, the same record may be bound again, and a different
    // one is refused because it would change the options of the ids bound earlier.
    if (core->*slot != nullptr && core->*slot != record) {
        ReportError(
            "ONE CORE template can only have ONE %s option template. Please define a NEW CORE template "
            "and add it to a MODULE at the right place to be able to set the desired %s options.",
            kind, kind);
        return false;
    }
    core->*slot = record;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Definition statements

// CACHE name size block_offset ways policy bus_width access_latency beat_latency [5 numbers]
template <> CacheArch* Configuration::GetInstance<CacheArch>(const char* line) {
    Words w = Split(line);
    if (w.size() < 2) {
        ReportError("Illegal architectural component parameters (cache).");
        return nullptr;
    }
    // Nine words are the keyword, the name and seven parameters, w[2] to w[8]. The optional
    // numbers start at w[9].
    if (w.size() < 2 + 7) {
        ReportError("Illegal System Architecture parameters (cache).");
        return nullptr;
    }
    std::string name = w.Name(1);
    uint32_t size, block_offset, ways, bus_width, access_latency, beat_latency;
    if (!ReadNumber(w[2], &size) || !ReadNumber(w[3], &block_offset) || !ReadNumber(w[4], &ways) ||
        !ReadNumber(w[6], &bus_width) || !ReadNumber(w[7], &access_latency) ||
        !ReadNumber(w[8], &beat_latency))
        return nullptr;
    // Values for the optional numbers that the statement leaves out; the second one defaults to 1.
    // Words after the last optional number are ignored.
    uint32_t extra[CacheArch::kExtraCount] = {0, 1, 0, 0, 0};
    for (size_t i = 0; i < CacheArch::kExtraCount && 9 + i < w.size(); ++i) {
        if (!ReadNumber(w[9 + i], &extra[i]))
            return nullptr;
    }

    // Every test runs so that one reading reports every fault of the statement.
    bool ok = true;
    if (!IsNameFree<CacheArch>(name, "CACHE"))
        ok = false;
    const std::string policy = w[5];
    // Two policies are recognised just to give a clearer message. Random is the one that passes,
    // which is why the replacement field is set to a constant further down.
    if (policy == "L") {
        ReportError("LRU not implemented.");
        ok = false;
    } else if (policy == "F") {
        ReportError("LFU not implemented.");
        ok = false;
    } else if (policy != "R") {
        ReportError("Invalid Cache Replacement Policy.");
        ok = false;
    }
    // Unlike the two faults below, a small offset does not stop the geometry tests: shifting by 0
    // or 1 is well defined, so they can still report more.
    if (block_offset < 2) {
        ReportError("Cache Block Offset must be 2 or more (i.e. minimum Block Size is 4).");
        ok = false;
    }
    // The geometry sizes the host storage and the replacement state of the cache model, which
    // exists for 1, 2, 4, 8, 16 and 32 ways only; refuse what those cannot hold.
    bool geometry = true;
    // A shift of a 32-bit value by 32 or more is undefined, so the geometry tests must be skipped
    // for such an offset.
    if (block_offset > 31) {
        ReportError("Cache Block Offset must be 31 or less.");
        ok = false;
        geometry = false;
    }
    // Zero ways would divide by zero in the geometry tests, so they are skipped. A count that is
    // merely not a power of two can still be divided by, and those tests go on.
    if (ways == 0) {
        ReportError("Number of Ways must be 1 or more.");
        ok = false;
        geometry = false;
    } else if (!IsPowerOfTwo(ways) || ways > 32) {
        ReportError("Number of Ways must be a power of 2 up to 32.");
        ok = false;
    }
    // For size 16384, block offset 5 and 4 ways the block size is 32, which gives 512 blocks and
    // 128 sets, and all three tests pass. With 3 ways 512 blocks leave a remainder of 2 and the
    // second test reports it.
    if (geometry) {
        uint32_t block_size = 1u << block_offset;
        if (size % block_size != 0) {
            ReportError("Cache Size not a multiple of block size.");
            ok = false;
        }
        uint32_t blocks = size >> block_offset;
        if (blocks % ways != 0) {
            ReportError("Total blocks not a multiple of Ways.");
            ok = false;
        }
        uint32_t sets = blocks / ways;
        // Also catches a cache too small for one set, including size 0: the division then gives 0
        // sets, which is not a power of two.
        if (!IsPowerOfTwo(sets)) {
            ReportError("Number of sets not a power of 2.");
            ok = false;
        }
    }
    if (!ok)
        return nullptr;

    // Created after the last test, so no failing path has an object to free. The caller receives
    // ownership and registers it.
    CacheArch* cache = new CacheArch(name.c_str());
    cache->size = size;
    cache->block_offset = block_offset;
    cache->ways = ways;
    cache->replacement = CacheArch::kReplacementRandom;
    cache->bus_width = bus_width;
    cache->access_latency = access_latency;
    cache->beat_latency = beat_latency;
    memcpy(cache->extra, extra, sizeof(extra));
    cache->MarkAsConfigured();
    return cache;
}

// CCM name start size bus_width access_latency
template <> SpadArch* Configuration::GetInstance<SpadArch>(const char* line) {
    Words w = Split(line);
    if (w.size() < 2) {
        ReportError("Illegal architectural component parameters (spad).");
        return nullptr;
    }
    // Six words: the keyword, the name and four numbers.
    if (w.size() < 2 + 4) {
        ReportError("Illegal System Architecture parameters (spad).");
        return nullptr;
    }
    std::string name = w.Name(1);
    uint32_t start, size, bus_width, access_latency;
    if (!ReadNumber(w[2], &start) || !ReadNumber(w[3], &size) || !ReadNumber(w[4], &bus_width) ||
        !ReadNumber(w[5], &access_latency))
        return nullptr;

    // As for the cache, the tests below do not stop at the first fault, so one reading can report
    // several.
    bool ok = true;
    if (!IsNameFree<SpadArch>(name, "SCRATCHPAD"))
        ok = false;
    if (start % 4 != 0) {
        ReportError("CCM start address must be a long word (32-bit) value.");
        ok = false;
    }
    if (size % 4 != 0) {
        ReportError("CCM size must be a long word (32-bit) value.");
        ok = false;
    }
    // The page size is the core's, checked when the memory is attached to one.
    if (const char* why = CheckCcmPlacement(start, size, 0)) {
        // The check returns its first reason alone, so an empty memory that also violates another
        // limit gets one message from it.
        ReportError("%s", why);
        ok = false;
    }
    if (!ok)
        return nullptr;

    SpadArch* ccm = new SpadArch(name.c_str(), start, size);
    ccm->bus_width = bus_width;
    ccm->access_latency = access_latency;
    ccm->MarkAsConfigured();
    return ccm;
}

// BPU name kind-letter [numbers]
template <> BpuArch* Configuration::GetInstance<BpuArch>(const char* line) {
    Words w = Split(line);
    // Three words are enough to tell the kind; how many numbers must follow depends on the letter
    // and is checked once it is known.
    if (w.size() < 3) {
        ReportError("Illegal architectural component parameters (BPU).");
        return nullptr;
    }
    std::string name = w.Name(1);
    if (!IsNameFree<BpuArch>(name, "BPU"))
        return nullptr;
    const std::string letter = w[2];
    uint32_t kind;
    if (letter == "O")
        kind = BpuArch::kOracle;
    else if (letter == "A")
        kind = BpuArch::kGshare;
    else if (letter == "F")
        kind = BpuArch::kGshareFetchBlock;
    else if (letter == "E")
        kind = BpuArch::kGselect;
    else if (letter == "H")
        kind = BpuArch::kTarpon;
    else {
        ReportError("Illegal System Architecture Branch Predictor type.");
        return nullptr;
    }

    // Held by a unique_ptr because the numbers are read straight into the object: each later error
    // return then frees it, and release() hands it to the caller at the end.
    std::unique_ptr<BpuArch> bpu(new BpuArch(name.c_str()));
    bpu->kind = kind;
    // The words after the keyword, the name and the letter; the first of them is w[3].
    size_t count = w.size() - 3;
    // The oracle takes a single number, stored in param_5, and skips the table checks that the
    // other kinds need.
    if (kind == BpuArch::kOracle) {
        if (count < 1) {
            ReportError("Illegal architectural component parameters (O - BPU).");
            return nullptr;
        }
        if (!ReadNumber(w[3], &bpu->param_5))
            return nullptr;
    } else {
        if (count < 7) {
            ReportError("Illegal architectural component parameters (GShare, GSelect, GShareFB - BPU).");
            return nullptr;
        }
        // Read as a number like its neighbours and then reduced to whether it is nonzero.
        uint32_t full_tag = 0;
        // In the order of the statement.
        uint32_t* const fields[] = {
            &bpu->pt_entries,  &bpu->bc_ways, &bpu->bc_entries,  &bpu->rs_entries,   &bpu->param_5,
            &bpu->bc_tag_bits, &full_tag,     &bpu->bc_tag_size, &bpu->tosq_entries, &bpu->fb_entries};
        // Seven numbers are required and reach up to full_tag. The last three, bc_tag_size,
        // tosq_entries and fb_entries, are optional and keep the value the constructor gave them
        // when absent; words after the tenth number are ignored.
        for (size_t i = 0; i < 10 && i < count; ++i) {
            if (!ReadNumber(w[3 + i], fields[i]))
                return nullptr;
        }
        bpu->bc_full_tag = full_tag != 0;

        // The predictors index their tables with masks of ways - 1, entries - 1 and
        // pattern entries - 1 and wrap the return stack at its size: each must be usable.
        bool ok = true;
        // With 4 ways the mask 3 reaches ways 0 to 3; with 3 ways the mask would be 2, which
        // reaches ways 0 and 2 but not way 1.
        if (!IsPowerOfTwo(bpu->bc_ways)) {
            ReportError("BPU branch cache ways must be a power of 2: %u.", bpu->bc_ways);
            ok = false;
        }
        // The gselect predictor sizes its pattern table as 16 entries per branch cache entry.
        if (!IsPowerOfTwo(bpu->bc_entries) || (kind == BpuArch::kGselect && bpu->bc_entries > (1u << 27))) {
            // Reached for a gselect count above 2^27 too: 16 * 2^27 is 2^31, whereas 16 * 2^28 is
            // 2^32 and no longer fits in 32 bits.
            ReportError("BPU branch cache entries must be a power of 2: %u.", bpu->bc_entries);
            ok = false;
        }
        // Gselect is left out because its pattern table size follows from the branch cache entries
        // and not from pt_entries.
        if (kind != BpuArch::kGselect && !IsPowerOfTwo(bpu->pt_entries)) {
            ReportError("BPU pattern table entries must be a power of 2: %u.", bpu->pt_entries);
            ok = false;
        }
        // The return stack wraps at its size instead of being masked, so a size such as 6 is fine
        // and just 0 has to be refused.
        if (bpu->rs_entries == 0) {
            ReportError("BPU return stack entries must be 1 or more.");
            ok = false;
        }
        if (!ok)
            return nullptr;
    }
    bpu->MarkAsConfigured();
    return bpu.release();
}

// MMU name kind version [numbers]
template <> MmuArch* Configuration::GetInstance<MmuArch>(const char* line) {
    Words w = Split(line);
    if (w.size() < 4) {
        ReportError("Illegal architectural component parameters (mmu).");
        return nullptr;
    }
    std::string name = w.Name(1);
    uint32_t kind, version;
    if (!ReadNumber(w[2], &kind) || !ReadNumber(w[3], &version))
        return nullptr;
    // The kind decides how the remaining words are read: 0 leads to the MMU branch with its page
    // and table parameters, 1 to the MPU branch with a region count.
    if (kind >= 2) {
        ReportError("Illegal architectural component parameters (mmu), kind must be 0(MMU) or 1(MPU).");
        return nullptr;
    }
    size_t count = w.size() - 4;
    // The unique_ptr frees the half-filled object on the many error returns below.
    std::unique_ptr<MmuArch> mmu(new MmuArch(name.c_str()));
    // The memory block size follows the MMU's page size, but only once the statement is valid.
    uint32_t block_log2 = sim_options != nullptr ? sim_options->mem_block_log2 : 13;

    if (kind == 1) {
        mmu->kind = MmuArch::kMpu;
        mmu->version = version;
        static const uint32_t mpu_page_log2[] = {13, 11, 5};
        // Keeps version - 1 within the table: versions 1, 2 and 3 select 2^13 = 8192, 2^11 = 2048
        // and 2^5 = 32 bytes. Version 0 would wrap to a huge index.
        if (version < 1 || version > 3) {
            ReportError("Illegal MPU version specified (mmu).");
            return nullptr;
        }
        block_log2 = mpu_page_log2[version - 1];
        KLOG_DEBUG(0, "[MPU] MPU configured page size: '%dB'.", 1 << block_log2);
        if (count < 1) {
            ReportError("Illegal System Architecture parameters (mmu). MPU requires: num regions");
            return nullptr;
        }
        uint32_t regions = 0;
        if (!ReadNumber(w[4], &regions))
            return nullptr;
        // Too many regions do not fail the statement; the setter lowers the count to its limit.
        mmu->SetMpuRegions(regions);
    } else {
        if (version >= 5) {
            ReportError("Illegal architectural component parameters (mmu version).");
            return nullptr;
        }
        mmu->kind = version == 4 ? MmuArch::kMmuV4 : MmuArch::kMmu;
        mmu->version = version;
        // Versions 0 to 2 take no further numbers: they keep the page size set by the constructor,
        // and the memory block size stays as it was.
        if (version >= 3) {
            if (count < 3) {
                ReportError(
                    "Illegal System Architecture parameters (mmu). MMU requires: page size, jtlb sets, "
                    "jtlb ways");
                return nullptr;
            }
            // Zeros stand for numbers left out. The first three are required by the count test
            // above; for the optional super page size, super page entries and PAE, 0 means that
            // the feature is not configured.
            uint32_t numbers[6] = {0, 0, 0, 0, 0, 0};
            for (size_t i = 0; i < 6 && i < count; ++i) {
                if (!ReadNumber(w[4 + i], &numbers[i]))
                    return nullptr;
            }
            const uint32_t page_size = numbers[0], sets = numbers[1], ways = numbers[2];
            const uint32_t super_page_size = numbers[3], stlb_entries = numbers[4], pae = numbers[5];
            if (!mmu->SetPageSize(page_size)) {
                ReportError("Illegal MMU page size in bytes: %d", static_cast<int>(page_size));
                return nullptr;
            }
            // The memory block exponent follows the page size, for example 4096 bytes give 12. It
            // stays in a local variable until the whole statement has passed.
            block_log2 = mmu->GetPageSizeLog2();
            KLOG_DEBUG(0, "[MMU] MMU configured page size: '%dB'.", static_cast<int>(page_size));
            // Tested before the setter because 0 has no row in the page size table and would be
            // refused there, although it is a valid way to ask for no super pages.
            if (super_page_size != 0) {
                if (!mmu->SetSuperPageSize(super_page_size)) {
                    ReportError("Illegal MMU SUPER page size in bytes: %d",
                                static_cast<int>(super_page_size));
                    return nullptr;
                }
                KLOG_DEBUG(0, "[MMU] MMU configured SUPER page size: '%dB'.",
                           static_cast<int>(super_page_size));
            }
            if (sets == 0 || !mmu->SetJTLBSets(sets)) {
                ReportError("Illegal MMU JTLB SET configuration: %d", static_cast<int>(sets));
                return nullptr;
            }
            KLOG_DEBUG(0, "[MMU] MMU configured JTLB SETS: '%d'.", static_cast<int>(sets));
            if (!mmu->SetJTLBWays(ways)) {
                ReportError("Illegal MMU JTLB WAY configuration: %d", static_cast<int>(ways));
                return nullptr;
            }
            KLOG_DEBUG(0, "[MMU] MMU configured JTLB WAYS: '%d'.", static_cast<int>(ways));
            // A count of 0 leaves the constructor's setting; the one nonzero count the setter
            // accepts is 16.
            if (stlb_entries != 0) {
                if (!mmu->SetSTLBEntries(stlb_entries)) {
                    ReportError("Illegal MMU SUPER PAGE JTLB entry configuration: %d",
                                static_cast<int>(stlb_entries));
                    return nullptr;
                }
                KLOG_DEBUG(0, "[MMU] MMU configured JTLB Super page entries: '%d'.",
                           static_cast<int>(stlb_entries));
            }
            // Version 3 may carry the sixth number too, and it must then be a valid number, but it
            // has an effect in version 4 alone.
            if (version == 4) {
                mmu->pae = pae != 0;
                if (mmu->pae)
                    KLOG_DEBUG(0, "[MMU] MMU PAE configured: '%d'.", 1);
            }
        }
    }
    // This is the last test that can fail, and it has to stay ahead of the write to sim_options
    // below: a refused statement must not change the block size.
    if (!IsNameFree<MmuArch>(name, "MMU"))
        return nullptr;
    // CORE statements read this value for their page size. The statement order puts every MMU line
    // before the first CORE line, so the last MMU or MPU statement that changes the value decides
    // it for all cores of the description.
    if (sim_options != nullptr)
        sim_options->mem_block_log2 = block_log2;
    mmu->MarkAsConfigured();
    return mmu.release();
}

// CONNECT name [name=value, ...]
template <> ConnectArch* Configuration::GetInstance<ConnectArch>(const char* line) {
    Words w = Split(line);
    if (w.size() < 2) {
        ReportError("Illegal architectural component parameters (CONNECT).");
        return nullptr;
    }
    std::string name = w.Name(1);
    if (!IsNameFree<ConnectArch>(name, "ZornLink"))
        return nullptr;
    ConnectArch* connect = new ConnectArch(name.c_str());
    std::vector<util::Property> properties;
    // Parsing starts just past the name, so neither the keyword nor the name can be taken for a
    // property. Commas and blanks both separate items.
    util::parse_prop_string(line + w.ends[1], ", \t\r\n", &properties);
    for (const util::Property& property : properties) {
        if (property.name.empty())
            continue;
        // An item without "=" has no value, which counts as 0.
        const char* value = property.value.empty() ? nullptr : property.value.c_str();
        // The result is not used: a property name that ConnectArch does not know is passed over
        // and the statement still succeeds.
        connect->ProcessProperty(property.name.c_str(), value);
    }
    connect->MarkAsConfigured();
    return connect;
}

// CORE name version data_bus_width pipeline core_param
template <> CoreArch* Configuration::GetInstance<CoreArch>(const char* line) {
    Words w = Split(line);
    // Six words: the keyword, the name, version, bus width, pipeline and core parameter. The
    // pipeline is a word, so w[4] is left out of the number reading below.
    if (w.size() < 6) {
        ReportError("Illegal architectural component parameters (CORE).");
        return nullptr;
    }
    std::string name = w.Name(1);
    if (!IsNameFree<CoreArch>(name, "CORE"))
        return nullptr;
    uint32_t version, data_bus_width, core_param;
    if (!ReadNumber(w[2], &version) || !ReadNumber(w[3], &data_bus_width) || !ReadNumber(w[5], &core_param))
        return nullptr;
    const std::string pipeline = w[4];
    uint32_t model;
    // The comparison is case-sensitive: "Egret" is accepted and "EGRET" is not. Two spellings
    // select the first model.
    if (pipeline == "WAHOO" || pipeline == "ZV2")
        model = CoreArch::kPipelineWahoo;
    else if (pipeline == "TARPON")
        model = CoreArch::kPipelineTarpon;
    else if (pipeline == "Egret")
        model = CoreArch::kPipelineEgret;
    else {
        ReportError("Illegal architectural component parameters (CORE).");
        ReportError("Pipeline model '%s' unsupported.", pipeline.c_str());
        return nullptr;
    }
    // The width is given in bits and tested in bytes: 64 gives 8 and passes, 24 gives 3 and fails.
    if (data_bus_width < 8 || !IsPowerOfTwo(data_bus_width / 8)) {
        ReportError("Data Bus Width not power of two.");
        return nullptr;
    }
    // The exponent left by the MMU statements, or by the options if there was none. Without
    // options 13 is used, which is the 8192 byte page an MmuArch starts with.
    uint32_t block_log2 = sim_options != nullptr ? sim_options->mem_block_log2 : 13;
    // PageArch would move an exponent out of range to its nearest limit without a word, so it is
    // refused here while an error can still be reported.
    if (!PageArch::IsPageSizeLog2Supported(block_log2)) {
        ReportError("Memory block size of 2^%u bytes is not supported (2^%u to 2^%u).", block_log2,
                    PageArch::kMinPageSizeLog2, PageArch::kMaxPageSizeLog2);
        return nullptr;
    }
    CoreArch* core = new CoreArch(name.c_str(), block_log2);
    core->version = version;
    core->data_bus_width = data_bus_width;
    core->pipeline_model = model;
    core->core_param = core_param;
    MmuArch* default_mmu = GetComponent<MmuArch>(kDefaultMmuName);
    // An initial choice: a later ADD_MMU for this core overwrites the pointer. The default MMU
    // stays marked as used even then.
    core->mmu = default_mmu;
    if (default_mmu != nullptr)
        default_mmu->MarkAsUsed();
    core->MarkAsConfigured();
    return core;
}

// MODULE name
template <> ModuleArch* Configuration::GetInstance<ModuleArch>(const char* line) {
    Words w = Split(line);
    if (w.size() < 2) {
        ReportError("Illegal architectural component parameters (MODULE).");
        return nullptr;
    }
    std::string name = w.Name(1);
    if (!IsNameFree<ModuleArch>(name, "MODULE"))
        return nullptr;
    // The module starts without cores; the ADD_CORE lines that follow fill it while it is the
    // current component.
    ModuleArch* module = new ModuleArch(name.c_str());
    module->MarkAsConfigured();
    return module;
}

// SYSTEM name clock_mhz memory_start memory_end bus_width access_latency beat_latency
template <> SystemArch* Configuration::GetInstance<SystemArch>(const char* line) {
    Words w = Split(line);
    if (w.size() < 2) {
        ReportError("Illegal architectural component parameters (SYSTEM).");
        return nullptr;
    }
    // Eight words: the keyword, the name and six numbers, which the loop below reads in statement
    // order.
    if (w.size() < 2 + 6) {
        ReportError("Illegal System Architecture parameters (system).");
        return nullptr;
    }
    uint32_t numbers[6];
    for (size_t i = 0; i < 6; ++i) {
        if (!ReadNumber(w[2 + i], &numbers[i]))
            return nullptr;
    }
    const uint32_t clock_mhz = numbers[0], memory_start = numbers[1], memory_end = numbers[2];
    if (memory_start % 4 != 0 || memory_end % 4 != 0) {
        ReportError("Main memory start and end addresses must be word (32-bit) aligned.");
        return nullptr;
    }
    // Equal addresses pass; just a start above the end is refused.
    if (memory_start > memory_end) {
        ReportError("Main memory start address must not lie above its end address.");
        return nullptr;
    }
    // Tests the product before it is formed. The limit is 4294: 4294 MHz are 4294000000 Hz and fit
    // in 32 bits, while 4295 MHz would wrap.
    if (clock_mhz > 0xFFFFFFFFu / 1000000u) {
        ReportError("System clock of %u MHz does not fit in 32 bits of Hz.", clock_mhz);
        return nullptr;
    }
    // Fills the system registered by the constructor. The writes come after the last test, so a
    // refused statement leaves it unchanged.
    if (system == nullptr)
        return nullptr;
    // The system keeps its own name.
    system->clock_hz = clock_mhz * 1000000u;
    system->memory_start = memory_start;
    system->memory_end = memory_end;
    system->bus_width = numbers[3];
    system->access_latency = numbers[4];
    system->beat_latency = numbers[5];
    system->MarkAsConfigured();
    // This object is already in the component list, which is why ParseArchitecture does not
    // register the result of a SYSTEM statement.
    return system;
}

// ---------------------------------------------------------------------------------------------
// Attach statements

// ADD_CACHE name letter
template <>
bool Configuration::AddComponent<CacheArch>(BaseArchitectureComponent* current, const char* line) {
    Words w = Split(line);
    if (w.size() < 3) {
        ReportError("Illegal System Architecture parameters (add cache).");
        return false;
    }
    if (current == nullptr) {
        ReportError("Can not add Cache to NULL component.");
        return false;
    }
    const std::string letter = w[2];
    CacheArch::CacheKind kind;
    if (letter == "I")
        kind = CacheArch::kInstructionCache;
    else if (letter == "D")
        kind = CacheArch::kDataCache;
    else if (letter == "U")
        kind = CacheArch::kUnifiedCache;
    else {
        ReportError("Invalid cache type.");
        return false;
    }
    std::string name = w.Name(1);
    CacheArch* cache = FindAttached<CacheArch>(name, "CACHE");
    if (cache == nullptr)
        return false;
    std::map<CacheArch::CacheKind, CacheArch*>* caches;
    // Systems, modules and cores each have their own cache map of the same type. Choosing the map
    // first lets the insertion below be written once for all three.
    switch (current->type) {
    case kComponentSystem:
        caches = &static_cast<SystemArch*>(current)->caches;
        break;
    case kComponentModule:
        caches = &static_cast<ModuleArch*>(current)->caches;
        break;
    case kComponentCore:
        caches = &static_cast<CoreArch*>(current)->caches;
        break;
    default:
        ReportError("Unexpected section to add cache.");
        return false;
    }
    // A target that has a cache of this kind keeps it.
    caches->emplace(kind, cache);
    cache->MarkAsUsed();
    return true;
}

// ADD_CCM name letter [index]
template <> bool Configuration::AddComponent<SpadArch>(BaseArchitectureComponent* current, const char* line) {
    Words w = Split(line);
    if (w.size() < 3) {
        ReportError("Illegal System Architecture parameters (add spad).");
        return false;
    }
    // Must pass before the cast to CoreArch further down, which checks nothing itself.
    if (!CheckTarget(current, "CCM", kComponentCore, "Core"))
        return false;
    std::string name = w.Name(1);
    SpadArch* ccm = FindAttached<SpadArch>(name, "CCM");
    if (ccm == nullptr)
        return false;
    const std::string letter = w[2];
    SpadArch::Kind kind;
    if (letter == "I") {
        // The index is needed for ICCMs alone, so the fourth word is tested here and not in the
        // general word count.
        if (w.size() < 4) {
            ReportError("Missing ICCM index number.");
            return false;
        }
        const std::string index = w[3];
        if (index == "0")
            kind = SpadArch::kIccm0;
        else if (index == "1")
            kind = SpadArch::kIccm1;
        else {
            ReportError("Cannot specify more than %d ICCMs", 2);
            return false;
        }
    } else if (letter == "N")
        kind = SpadArch::kNvIccm;
    else if (letter == "D")
        kind = SpadArch::kDccm;
    else if (letter == "X")
        kind = SpadArch::kXmem;
    else if (letter == "Y")
        kind = SpadArch::kYmem;
    else if (letter == "V")
        kind = SpadArch::kVecmem;
    else {
        ReportError("Invalid CCM type.");
        return false;
    }
    CoreArch* core = static_cast<CoreArch*>(current);
    // Repeats the placement check with the core's real page size, which the CCM statement could
    // not know. A CCM of 4096 bytes is accepted there but refused here for a core with 8192 byte
    // pages.
    if (const char* why = CheckCcmPlacement(ccm->start, ccm->size, core->page.page_size)) {
        ReportError("%s", why);
        return false;
    }
    // The first memory of a kind stays: emplace does not replace it if the core already has one.
    core->ccms.emplace(kind, ccm);
    ccm->MarkAsUsed();
    return true;
}

// Shared body of ADD_BPU and ADD_MMU: T selects the component list and slot the member of CoreArch
// to set. The two strings appear in messages only.
template <class T>
bool Configuration::AttachToCore(BaseArchitectureComponent* current, const char* line, const char* kind,
                                 const char* lower, T* CoreArch::*slot) {
    Words w = Split(line);
    if (!CheckTarget(current, kind, kComponentCore, "Core"))
        return false;
    if (w.size() < 2) {
        ReportError("Illegal System Architecture parameters (add %s).", lower);
        return false;
    }
    std::string name = w.Name(1);
    T* component = FindAttached<T>(name, kind);
    if (component == nullptr)
        return false;
    // Plain assignment, so the last statement wins, in contrast to caches and CCMs, where the
    // first of a kind stays.
    static_cast<CoreArch*>(current)->*slot = component;
    component->MarkAsUsed();
    return true;
}

// ADD_BPU name [letter]
template <> bool Configuration::AddComponent<BpuArch>(BaseArchitectureComponent* current, const char* line) {
    // The optional letter is accepted but not read.
    return AttachToCore<BpuArch>(current, line, "BPU", "bpu", &CoreArch::bpu);
}

// ADD_MMU name
template <> bool Configuration::AddComponent<MmuArch>(BaseArchitectureComponent* current, const char* line) {
    // Replaces the default MMU that the CORE statement put into the same slot.
    return AttachToCore<MmuArch>(current, line, "MMU", "mmu", &CoreArch::mmu);
}

// ADD_CORE name count
template <> bool Configuration::AddComponent<CoreArch>(BaseArchitectureComponent* current, const char* line) {
    Words w = Split(line);
    if (!CheckTarget(current, "Core", kComponentModule, "Module"))
        return false;
    if (w.size() < 3) {
        ReportError("Illegal System Architecture parameters (add core).");
        return false;
    }
    std::string name = w.Name(1);
    CoreArch* core = FindAttached<CoreArch>(name, "CORE");
    if (core == nullptr)
        return false;
    uint32_t count;
    if (!ReadNumber(w[2], &count))
        return false;
    if (system == nullptr)
        return false;
    // Testing count by itself first keeps the 32-bit sum from wrapping: with next_core_id 1 a
    // count of 0xFFFFFFFF would add up to 0 and pass the second test.
    if (count > kMaxCores || system->next_core_id + count > kMaxCores) {
        ReportError("Too many cores: a system holds at most %u cores.", kMaxCores);
        return false;
    }
    ModuleArch* module = static_cast<ModuleArch*>(current);
    for (uint32_t i = 0; i < count; ++i) {
        // Ids run on across the whole system and do not restart per module: if the first module
        // takes 2 cores as ids 0 and 1, the next module's first core gets id 2.
        uint32_t id = system->next_core_id;
        // The records are looked up by the id about to be given out. If ids 0 and 1 have different
        // records, a count of 2 binds the first and fails on the second; id 0 then stays attached,
        // but the failure ends the parsing.
        if (!BindCoreOptions(core, &CoreArch::isa_options, GetIsaOptionsForCoreId(id), "ISA") ||
            !BindCoreOptions(core, &CoreArch::cpu_options, GetCpuOptionsForCoreId(id), "CPU"))
            return false;
        // The ids share the one CoreArch object, so attaching something to it affects all of them.
        // A count of 0 skips the loop and succeeds.
        module->cores[id] = core;
        system->next_core_id = id + 1;
        core->MarkAsUsed();
    }
    return true;
}

// ADD_CONNECT name
template <>
bool Configuration::AddComponent<ConnectArch>(BaseArchitectureComponent* current, const char* line) {
    Words w = Split(line);
    if (!CheckTarget(current, "ZornLink", kComponentModule, "Module"))
        return false;
    if (w.size() < 2) {
        ReportError("Illegal System Architecture parameters (add connect).");
        return false;
    }
    std::string name = w.Name(1);
    ConnectArch* connect = FindAttached<ConnectArch>(name, "ZornLink");
    if (connect == nullptr)
        return false;
    if (system == nullptr)
        return false;
    // The index counts the connects of the whole system, like the core ids, so no two modules use
    // the same one.
    static_cast<ModuleArch*>(current)->connects[system->next_connect_index++] = connect;
    connect->MarkAsUsed();
    return true;
}

// ADD_MODULE name count
template <>
bool Configuration::AddComponent<ModuleArch>(BaseArchitectureComponent* current, const char* line) {
    Words w = Split(line);
    // The modules go to the configuration's system whatever the current component is: only
    // the missing component ends the statement, the wrong one is merely reported.
    if (!CheckTarget(current, "Module", kComponentSystem, "System") && current == nullptr)
        return false;
    if (w.size() < 3) {
        ReportError("Illegal System Architecture parameters (add module).");
        return false;
    }
    std::string name = w.Name(1);
    ModuleArch* module = FindAttached<ModuleArch>(name, "MODULE");
    if (module == nullptr)
        return false;
    uint32_t count;
    if (!ReadNumber(w[2], &count))
        return false;
    if (system == nullptr)
        return false;
    // Same order of tests as for the cores, for the same reason: a huge count must not wrap the
    // sum.
    if (count > kMaxModules || system->next_module_index + count > kMaxModules) {
        ReportError("Too many modules: a system holds at most %u modules.", kMaxModules);
        return false;
    }
    // Each entry builds the module's cores anew, so the entries multiply them.
    uint64_t cores = uint64_t{count} * module->cores.size();
    // Modules entered before are counted once per entry: a module with 4 cores that is already
    // entered twice adds 8. The 64-bit total keeps count times cores from wrapping. The core
    // numbers are final here, since ADD_CORE is refused once the SYSTEM statement has been read.
    for (const auto& [index, entry] : system->modules)
        cores += entry != nullptr ? entry->cores.size() : 0;
    if (cores > kMaxCores) {
        ReportError("Too many cores: a system holds at most %u cores.", kMaxCores);
        return false;
    }
    // The entries all point to the same module object, under consecutive indexes.
    for (uint32_t i = 0; i < count; ++i)
        system->modules[system->next_module_index++] = module;
    if (count != 0)
        module->MarkAsUsed();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Reading the description

bool Configuration::ExecuteBeforeParsing() {
    if (isa_options != nullptr)
        isa_options->SanitizeOptions();
    for (auto& [id, record] : isa_options_by_core) {
        // The global record was handled above and is skipped here if it is registered for a core
        // as well.
        if (record != nullptr && record != isa_options)
            record->SanitizeOptions();
    }
    return true;
}

bool Configuration::ParseArchitecture() {
    if (sim_options == nullptr) {
        KLOG_ERROR("No simulation options to parse the System Architecture with.");
        return false;
    }
    // Must run before the lines are read, because ADD_CORE binds these records to cores.
    ExecuteBeforeParsing();

    // A local copy whose characters parse_file_ points to during parsing. That pointer has to be
    // reset before this function returns.
    const std::string file = sim_options->arch_file;
    FILE* stream = nullptr;
    if (!file.empty()) {
        stream = util::Os::FOpen(file.c_str(), "r");
        if (stream == nullptr) {
            KLOG_ERROR("System Architecture File '%s' not found.", file.c_str());
            return false;
        }
        KLOG_INFO("Using '%s' System Architecture File configuration.", file.c_str());
    } else {
        KLOG_INFO("Using DEFAULT System Architecture configuration.");
    }
    // The text is read from a copy so that statements cannot change what is being read.
    const std::string text = sim_options->default_architecture;
    LineReader reader = stream != nullptr ? LineReader(stream) : LineReader(text.c_str());
    parse_file_ = file.c_str();
    parse_line_ = 0;

    // seen collects the bits of all statements met, for the final completeness test. state is the
    // bit of the last definition and drives the order checks. current is the component that attach
    // statements work on.
    uint32_t seen = 0;
    uint32_t state = 0;
    BaseArchitectureComponent* current = nullptr;
    bool error = false;
    std::string line;
    bool too_long = false;
    while (!error && reader.Next(&line, &too_long)) {
        // Counts blank and comment lines too, so that reported numbers match the text; the first
        // line is 1.
        ++parse_line_;
        if (too_long) {
            ReportError("Line longer than %d characters.", kMaxLineLength);
            error = true;
            break;
        }
        // A comment needs its # in the first column. After leading blanks it becomes a word of its
        // own and fails as an unknown statement.
        if (line.empty() || line[0] == '#')
            continue;
        Words words = Split(line.c_str());
        if (words.size() == 0)
            continue;
        const Statement* row = nullptr;
        // The loop stops before the closing row of the table. CONNECT and VRAX have separate rows
        // with one bit, so from here on they are the same statement.
        for (int i = 0; i < kStatementCount; ++i) {
            if (strcmp(statement[i].name, words[0]) == 0) {
                row = &statement[i];
                break;
            }
        }
        if (row == nullptr) {
            ReportError("Illegal System Architecture statement.");
            error = true;
            break;
        }
        seen |= row->bit;
        const uint32_t bit = row->bit;

        if (bit <= kStmtSystem) {
            // A section may repeat or move forward: after CCM (0x2) another CCM or a BPU (0x4) is
            // allowed, while a CACHE (0x1) is not. SYSTEM needs a strictly lower state, which
            // limits it to one per description.
            bool allowed = bit == kStmtSystem ? state < kStmtSystem : state <= bit;
            if (!allowed) {
                ReportOrderError();
                error = true;
                break;
            }
            BaseArchitectureComponent* component = nullptr;
            switch (bit) {
            case kStmtCache:
                component = GetInstance<CacheArch>(line.c_str());
                break;
            case kStmtCcm:
                component = GetInstance<SpadArch>(line.c_str());
                break;
            case kStmtBpu:
                component = GetInstance<BpuArch>(line.c_str());
                break;
            case kStmtMmu:
                component = GetInstance<MmuArch>(line.c_str());
                break;
            case kStmtConnect:
                component = GetInstance<ConnectArch>(line.c_str());
                break;
            case kStmtCore:
                component = GetInstance<CoreArch>(line.c_str());
                break;
            case kStmtModule:
                component = GetInstance<ModuleArch>(line.c_str());
                break;
            case kStmtSystem:
                component = GetInstance<SystemArch>(line.c_str());
                break;
            default:
                KESTRO_UNREACHABLE();
            }
            // A statement that fails has logged why; the order was right, so the order message
            // would only mislead.
            if (component == nullptr) {
                error = true;
                break;
            }
            // The system statement fills the system that is registered already. The name
            // checks make a second component of one name impossible here.
            if (bit != kStmtSystem && !RegisterComponent(component)) {
                ReportError("Duplicate System Architecture Name '%s'.", component->name);
                // The refused component is in no list, so nothing else would free it. The message
                // above reads its name and therefore comes first.
                delete component;
                error = true;
                break;
            }
            state = bit;
            // Caches, CCMs, BPUs and MMUs do not become current, because nothing can be attached
            // to them.
            if (bit == kStmtConnect || bit == kStmtCore || bit == kStmtModule || bit == kStmtSystem)
                current = component;
            continue;
        }

        // An attach statement is legal within a range of states: ADD_CACHE from CORE (0x20) to
        // SYSTEM (0x80), ADD_CORE in MODULE (0x40) alone. It leaves state as it is, so several can
        // follow one definition.
        if (state < row->lowest_state || state > row->highest_state) {
            ReportOrderError();
            error = true;
            break;
        }
        bool ok = false;
        switch (bit) {
        case kStmtAddCache:
            ok = AddComponent<CacheArch>(current, line.c_str());
            break;
        case kStmtAddCcm:
            ok = AddComponent<SpadArch>(current, line.c_str());
            break;
        case kStmtAddBpu:
            ok = AddComponent<BpuArch>(current, line.c_str());
            break;
        case kStmtAddMmu:
            ok = AddComponent<MmuArch>(current, line.c_str());
            break;
        case kStmtAddCore:
            ok = AddComponent<CoreArch>(current, line.c_str());
            break;
        case kStmtAddConnect:
            ok = AddComponent<ConnectArch>(current, line.c_str());
            break;
        case kStmtAddModule:
            ok = AddComponent<ModuleArch>(current, line.c_str());
            break;
        default:
            KESTRO_UNREACHABLE();
        }
        if (!ok)
            error = true;
    }
    // Faults inside the loop break out instead of returning, so the stream is closed here on each
    // of those paths.
    if (stream != nullptr)
        util::Os::FClose(stream);

    // A description can be free of faults and still be refused, for want of a required statement.
    // seen is updated before a statement is checked, so it means something just together with the
    // error flag.
    bool valid = !error && (seen & kRequiredStatements) == kRequiredStatements;
    if (!valid)
        KLOG_ERROR("[FILE:'%s']: Not a valid System Architecture.", file.c_str());
    // The name belongs to a local string that ends with this function; leaving the pointer set
    // would make a later ReportError read freed memory.
    parse_file_ = "";
    parse_line_ = 0;
    if (!valid)
        return false;
    // Printing and the work after parsing happen for a valid description alone, and the result of
    // that last step becomes the result of the whole parse.
    if (sim_options->print_arch)
        PrintArchitecture();
    return ExecuteAfterParsing();
}

} // namespace kestro::arch
