// The inspection and control points of the extended interface (ids 1, 2, 4 to 7, 10, 11, 13).
// They work through the wrapped debugger interface or the extended interface itself and answer
// neutrally before the system exists.
#include <cstring>
#include <string>

#include "api/zorn/KestroZornEx.h"
#include "api/zorn/KestroZornIntf.h"
#include "api/zorn/ipts/IptObjects.h"
#include "ioc/Context.h"
#include "ioc/Counter.h"
#include "ioc/Histogram.h"
#include "isa/zorn/Dcode.h"
#include "isa/zorn/Disasm.h"
#include "log/Logger.h"
#include "sys/cpu/FetchUnit.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/aux/AuxRegisterTable.h"
#include "sys/cpu/ext/ExtensionManager.h"
#include "sys/cpu/mmu/MemoryUnitInterface.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "util/Number.h"
#include "util/Os.h"
#include "util/Property.h"

namespace kestro::zornint {

namespace {

using sys::cpu::Processor;
using Counter = sys::cpu::pct::PerformanceCounters;

// The texts of one row of a table that lives as long as the program.
struct NamedRegister {
    uint32_t number;
    const char* name;
    const char* description;
};

// Turns a row into its number and two texts: (5, FOO) becomes {5, "FOO", "Aux.FOO"}, the second
// one made by joining adjacent literals.
#define KESTRO_DEBUGGER_AUX_REG(number, name) {number, #name, "Aux." #name},
constexpr NamedRegister kAuxRegisters[] = {
#include "DebuggerAuxRegisters.inc"
};
#undef KESTRO_DEBUGGER_AUX_REG

// First-generation cores name their build-configuration register differently.
constexpr NamedRegister kFinchAuxOverlay[] = {
    {0xC1, "Finch_BUILD_CONFIG", "Aux.Finch_BUILD_CONFIG"},
};

constexpr const char* kCoreRegisterNames[64] = {
    "r0",  "r1",  "r2",  "r3",  "r4",  "r5",  "r6",  "r7",  "r8",  "r9",  "r10", "r11", "r12",
    "r13", "r14", "r15", "r16", "r17", "r18", "r19", "r20", "r21", "r22", "r23", "r24", "r25",
    "r26", "r27", "r28", "r29", "r30", "r31", "r32", "r33", "r34", "r35", "r36", "r37", "r38",
    "r39", "r40", "r41", "r42", "r43", "r44", "r45", "r46", "r47", "r48", "r49", "r50", "r51",
    "r52", "r53", "r54", "r55", "r56", "r57", "r58", "r59", "r60", "r61", "r62", "r63"};

// Only registers with a special part are listed; Build makes up a plain description such as
// "Core.r5" for the rest.
constexpr NamedRegister kCoreRegisterRoles[] = {
    {26, "r26", "Core.GP"},       {27, "r27", "Core.FP"},     {28, "r28", "Core.SP"},
    {29, "r29", "Core.ILINK1"},   {30, "r30", "Core.ILINK2"}, {31, "r31", "Core.BLINK"},
    {60, "r60", "Core.LP_COUNT"}, {62, "r62", "Core.limm"},   {63, "r63", "Core.PCL"},
};

// The interface's core, or null without a system.
Processor* CoreOf(Kestro_zorn_intf* zorn) {
    // The one test for "is there something to inspect": callers take a null answer as the sign to
    // reply neutrally.
    return zorn != nullptr && zorn->system() != nullptr ? zorn->core() : nullptr;
}

// Lists the core's registers and moves their values. The list is built once, in the constructor,
// from the core present at that time; without one it holds just its closing null. Values are not
// cached: each access goes to the debugger interface, where bank 0 is the core registers and bank
// 1 the auxiliary ones.
class CoreRegistersIpt final : public IptObject<KESTRO_CoreRegistersIPT> {
public:
    explicit CoreRegistersIpt(Kestro_zorn_intf* zorn)
        : IptObject("access core registers", "Provides debugger access to core registers."), zorn_(zorn) {
        Build();
    }
    const char* getArchitectureFamilyName() override { return "ZORN"; }
    KESTRO_RegisterList* getRegisters() override { return &list_; }
    int getValue(int bank, unsigned reg, uint32_t* value) override {
        if (value == nullptr)
            return 0;
        // The interface works with unsigned long, which may be wider than the 32 bits asked for,
        // so the value travels through a local. It stays 0 on failure, and *value then becomes 0
        // too.
        unsigned long wide = 0;
        const int result = zorn_->read_banked_reg(bank, static_cast<int>(reg), &wide);
        *value = static_cast<uint32_t>(wide);
        return result;
    }
    int setValue(int bank, unsigned reg, uint32_t* value) override {
        if (value == nullptr)
            return 0;
        // Widened into a local for the same reason; the caller's word is not changed.
        unsigned long wide = *value;
        return zorn_->write_banked_reg(bank, static_cast<int>(reg), &wide);
    }

private:
    static constexpr size_t kMaxRegisters = 626;

    void Add(uint32_t bank, uint32_t number, const char* name, const char* description) {
        // Registers beyond the limit are left out without notice, so the space reserved in Build
        // is never outgrown.
        if (descriptors_.size() >= kMaxRegisters)
            return;
        descriptors_.push_back(
            {name, description, bank, number, number == 6 ? 1u : 0u, number == 28 ? 1u : 0u, 1, 0});
    }

    // Fills the descriptors first and takes pointers to them last. The texts and the descriptors
    // are referred to by address, so nothing may be added to either vector once the list is out.
    void Build() {
        descriptors_.reserve(kMaxRegisters);
        core_descriptions_.reserve(64);
        if (Processor* core = CoreOf(zorn_)) {
            // Every core of this simulator has the full register file.
            for (uint32_t number = 0; number < 64; ++number) {
                const char* description = nullptr;
                for (const NamedRegister& role : kCoreRegisterRoles) {
                    if (role.number == number)
                        description = role.description;
                }
                if (description == nullptr) {
                    // A short string keeps its characters inside the string object, so moving it
                    // would leave the descriptor's pointer dangling. Nine registers have a role,
                    // so 55 texts are made, within the 64 reserved.
                    core_descriptions_.push_back("Core.r" + std::to_string(number));
                    description = core_descriptions_.back().c_str();
                }
                Add(0, number, kCoreRegisterNames[number], description);
            }
            const bool first_generation =
                (zorn_->isa_options().family & arch::conf::IsaOptions::kFamilyFinch) != 0;
            const sys::cpu::aux::AuxRegisterTable& table = core->aux_registers();
            // The row is a copy, so the overlay can replace it without touching the constant
            // table. On a first-generation core, row 0xC1 comes out as Finch_BUILD_CONFIG under
            // the same number.
            for (NamedRegister row : kAuxRegisters) {
                if (first_generation) {
                    for (const NamedRegister& overlay : kFinchAuxOverlay) {
                        if (overlay.number == row.number)
                            row = overlay;
                    }
                }
                // The table covers more than one kind of core; only what this core really has is
                // offered.
                if (table.is_present(row.number))
                    Add(1, row.number, row.name, row.description);
            }
        }
        // Taken only now that descriptors_ has its final size and place.
        for (KESTRO_RegisterDescriptor& descriptor : descriptors_)
            pointers_.push_back(&descriptor);
        // The closing null marks the end, since the list carries no count.
        pointers_.push_back(nullptr);
        // The list points at this object's own storage and is valid only as long as the object
        // lives.
        list_ = {1, pointers_.data()};
    }

    Kestro_zorn_intf* zorn_;
    // The descriptors point into this; reserved up front so that it never moves.
    std::vector<std::string> core_descriptions_;
    std::vector<KESTRO_RegisterDescriptor> descriptors_;
    std::vector<KESTRO_RegisterDescriptor*> pointers_;
    KESTRO_RegisterList list_ = {1, nullptr};
};

// Disassembles the single instruction at an address as the core would fetch it: translate, fetch
// and decode, then format. Because the core's own fetch path is used, the text reflects its
// current address mapping and extensions.
class DisassemblyIpt final : public IptObject<KESTRO_DisassemblyIPT> {
public:
    explicit DisassemblyIpt(Kestro_zorn_intf* zorn)
        : IptObject("Disassembly", "Create disassembly at and around a given address."), zorn_(zorn) {}
    const char** getInstructionSetModes() override { return kModes; }
    int getMaxInstructionWordLength() override {
        Processor* core = CoreOf(zorn_);
        const sys::cpu::ExtensionManager* extensions = core != nullptr ? core->units().extensions : nullptr;
        // Instruction extensions raise the maximum to 12; without a core the answer is 8.
        return extensions != nullptr && extensions->HasInstructionApis() ? 12 : 8;
    }
    void position(unsigned address, const char*, char* text, unsigned text_size, char* encoding,
                  unsigned encoding_size, uint32_t* size, uint32_t* second, int* valid) override {
        // Every output gets its "unknown" answer first, so each early return below leaves a
        // complete reply: no encoding, "<unknown>", size 0 and not valid. Each output pointer may
        // be null.
        Put(encoding, encoding_size, "");
        Put(text, text_size, "<unknown>");
        if (size != nullptr)
            *size = 0;
        if (second != nullptr)
            *second = 0;
        if (valid != nullptr)
            *valid = 0;
        Processor* core = CoreOf(zorn_);
        if (core == nullptr || core->units().memory_unit == nullptr || core->fetch_unit() == nullptr ||
            core->units().extensions == nullptr)
            return;
        uint64_t physical = 0;
        // The fetch needs both addresses, so an address that does not translate ends here with the
        // unknown reply.
        if (!core->units().memory_unit->Translate(address, true, &physical))
            return;
        isa::zorn::Dcode dcode;
        if (core->fetch_unit()->FetchAndDecode(address, physical, &dcode) != 0)
            return;
        // An illegal instruction still has an encoding worth showing and goes on, with valid set
        // to 1. Any other exception ends with the unknown reply.
        if (dcode.IsException() && (dcode.errors & isa::zorn::Dcode::kErrorIllegalInstruction) == 0)
            return;
        if (valid != nullptr)
            *valid = 1;
        if (size != nullptr)
            *size = dcode.size;
        const bool has_limm = (dcode.imm_flags & isa::zorn::Dcode::kImmLimm) != 0;
        // imm1 is passed on as the long immediate only when the decoder flagged it as one;
        // otherwise the disassembler gets 0.
        isa::zorn::Disasm disasm(zorn_->isa_options(), *core->units().extensions, dcode.inst,
                                 has_limm ? dcode.imm1 : 0);
        char suffix[130] = "";
        if (has_limm)
            util::Os::SNPrintF(util::Vector<char>(suffix, sizeof(suffix)), ":%s", disasm.context().limm_text);
        const bool is16 = disasm.context().is16;
        if (encoding != nullptr && encoding_size != 0) {
            // A 16-bit instruction sits in the upper half of the word: 0x78E00000 prints as
            // "78e0". A 32-bit one prints all eight digits, and a long immediate follows either
            // after a colon.
            if (is16)
                util::Os::SNPrintF(util::Vector<char>(encoding, static_cast<int32_t>(encoding_size)),
                                   "%04x%s", dcode.inst >> 16, suffix);
            else
                util::Os::SNPrintF(util::Vector<char>(encoding, static_cast<int32_t>(encoding_size)),
                                   "%08x%s", dcode.inst, suffix);
        }
        Put(text, text_size, disasm.context().text);
    }

private:
    // Cuts at the buffer's size, as every text answer does.
    static void Put(char* buffer, unsigned size, const char* text) {
        // A null or zero-sized buffer is passed over, which is why position need not test its text
        // arguments.
        if (buffer != nullptr && size != 0)
            util::Os::SNPrintF(util::Vector<char>(buffer, static_cast<int32_t>(size)), "%s", text);
    }

    static const char* kModes[];
    Kestro_zorn_intf* zorn_;
};
// The null closes the list for callers, who get no count.
const char* DisassemblyIpt::kModes[] = {"normal", nullptr};

// The sum of the listed counters of the core's "pct.counters" item, found through the
// registry.
uint64_t SumOfCounters(Kestro_zorn_intf* zorn, std::initializer_list<uint32_t> ids) {
    // Follows the ids from the global context to the system, the module and the core, and there
    // looks up the item. A step that finds nothing gives 0, so the answer is a number even while
    // the tree is incomplete.
    ZornExIntContext context = {};
    zorn->GetContext(&context);
    if (context.system == nullptr)
        return 0;
    ioc::Context* system = ioc::Context::Global()->get_context(context.system_id);
    ioc::Context* module = system != nullptr ? system->get_context(context.module_id) : nullptr;
    ioc::Context* core = module != nullptr ? module->get_context(context.core_index) : nullptr;
    ioc::ContextItemInterface* item =
        core != nullptr ? core->get_item(ioc::ContextItemId::kPerformanceCounters) : nullptr;
    // Found by name only, so the type must be confirmed before the cast below.
    if (item == nullptr || item->get_type() != ioc::ContextItemInterface::kTypePerformanceCounters)
        return 0;
    const uint64_t* counters = static_cast<Counter*>(item)->counters();
    uint64_t sum = 0;
    // The ids index the counter array directly and are not checked, so callers must pass valid
    // ones.
    for (uint32_t id : ids)
        sum += counters[id];
    return sum;
}

// Reports the work done by the core as sums over its performance counters. The counters are looked
// up anew on each call, so the object holds no pointer to them.
class CoreTimeIpt final : public IptObject<KESTRO_CoreTimeIPT> {
public:
    explicit CoreTimeIpt(Kestro_zorn_intf* zorn)
        : IptObject("core time", "Provides the local time used within the processor model"), zorn_(zorn) {}
    uint64_t getCurrentTime() override { return 0; }
    uint64_t getNumberOfExecutedCycles() override {
        if (CoreOf(zorn_) == nullptr)
            return 0;
        // Cycles are counted only when the cycle option is on. Otherwise each instruction stands
        // for one cycle, and both methods give the same number.
        if (zorn_->sim_options()->cycle)
            return SumOfCounters(zorn_, {Counter::kCycles, Counter::kEarlierCycles});
        return getNumberOfExecutedInstructions();
    }
    uint64_t getNumberOfExecutedInstructions() override {
        if (CoreOf(zorn_) == nullptr)
            return 0;
        // Instructions are counted in separate places depending on how they ran: 100 interpreted,
        // 900 native and 50 earlier ones give 1050.
        return SumOfCounters(zorn_, {Counter::kInterpretedInstructions, Counter::kNativeInstructions,
                                     Counter::kEarlierInstructions});
    }

private:
    Kestro_zorn_intf* zorn_;
};

// "virtual" moves bytes through the core's view of memory; "aux" moves auxiliary registers,
// 4 bytes per unit.
template <typename Base, bool kAux> class MemoryInspectionIpt final : public IptObject<Base> {
public:
    // One class serves both views, with kAux choosing at compile time. The name given here is what
    // tells the two objects apart, since BuildIpts registers them under the same id.
    MemoryInspectionIpt(Kestro_zorn_intf* zorn, const char* name, const char* description)
        : IptObject<Base>(name, description), zorn_(zorn) {}
    const char* getAddressKind() override { return kAux ? "aux" : "plain"; }
    int providesSoftwareDataView() override { return kAux ? 0 : 1; }
    int providesSoftwareInstrView() override { return kAux ? 0 : 1; }
    unsigned read(unsigned address, uint8_t* data, unsigned count) override {
        return Move<false>(address, data, count);
    }
    unsigned write(unsigned address, uint8_t* data, unsigned count) override {
        return Move<true>(address, data, count);
    }
    // Addresses and counts of read and write are in this unit, so the buffer must hold count times
    // as many bytes: 4 per register for "aux", 1 for "virtual".
    unsigned getMinimumAddressableUnit() override { return kUnit; }
    unsigned getBytesPerWord() override { return 4; }
    int getInvariance() override { return 1; }
    int isBigEndian() override {
        // Without a core the answer is 0, the same as for a little-endian one.
        return CoreOf(zorn_) != nullptr && zorn_->sim_options()->big_endian ? 1 : 0;
    }

private:
    static constexpr unsigned kUnit = kAux ? 4 : 1;

    // Reads and writes share this body. For "aux" the address is a register number: a count of 3
    // at 0x10 covers registers 0x10 to 0x12 and 12 bytes of data. For memory it is a plain byte
    // transfer.
    template <bool kWrite> unsigned Move(unsigned address, uint8_t* data, unsigned count) {
        if (data == nullptr)
            return 0;
        if constexpr (kAux) {
            // The count comes back whatever the single accesses answer; a register the core lacks
            // reads as 0.
            for (unsigned i = 0; i < count; ++i) {
                // Set anew for each register, so a refused read cannot repeat the value of the one
                // before.
                unsigned long value = 0;
                uint32_t word = 0;
                if constexpr (kWrite) {
                    // Copied by memcpy because the caller's bytes need not be aligned for a 32-bit
                    // access. The word is in the host's byte order.
                    memcpy(&word, data + i * kUnit, kUnit);
                    value = word;
                    zorn_->write_banked_reg(Kestro_zorn_intf::kBankAuxRegisters,
                                            static_cast<int>(address + i), &value);
                } else {
                    zorn_->read_banked_reg(Kestro_zorn_intf::kBankAuxRegisters, static_cast<int>(address + i),
                                           &value);
                    word = static_cast<uint32_t>(value);
                    memcpy(data + i * kUnit, &word, kUnit);
                }
            }
            return count;
        } else {
            // The context of 0 claims no I-cache care by the caller, so write_memory applies its
            // own invalidation rule.
            const int moved = kWrite ? zorn_->write_memory(address, data, count, 0)
                                     : zorn_->read_memory(address, data, count, 0);
            // The interface answers the full size or 0, so a block is moved whole or reported as
            // not moved.
            return moved > 0 ? static_cast<unsigned>(moved) : 0;
        }
    }

    Kestro_zorn_intf* zorn_;
};

// Calls the state debuggable whenever the extended interface is not simulating, asked afresh each
// time.
class DebugStateIpt final : public IptObject<KESTRO_DebugStateIPT> {
public:
    explicit DebugStateIpt(KESTRO_ZORN_EX_impl* ex)
        : IptObject("debug state", "Provides the debuggable state of the processor model"), ex_(ex) {}
    bool isInDebuggableState() override { return !ex_->is_simulating(); }

private:
    KESTRO_ZORN_EX_impl* ex_;
};

class CurrentInstructionIpt final : public IptObject<KESTRO_CurrentInstructionIPT> {
public:
    explicit CurrentInstructionIpt(Kestro_zorn_intf* zorn)
        : IptObject("current instruction", "Provides the current instruction"), zorn_(zorn) {}
    // The answer is the program counter, an address and not an encoding. Without a core it is 0,
    // which a caller cannot tell from a core that stands at address 0.
    uint32_t getCurrentInstruction() override {
        Processor* core = CoreOf(zorn_);
        return core != nullptr ? core->state().pc : 0;
    }

private:
    Kestro_zorn_intf* zorn_;
};

// Loads an image by passing it to the extended interface's download as an argument list of one
// entry. The offset, the format and the result go through unchanged.
class ImageLoaderIpt final : public IptObject<KESTRO_ImageLoaderIPT> {
public:
    explicit ImageLoaderIpt(KESTRO_ZORN_EX_impl* ex)
        : IptObject("Loader for software images",
                    "Load an executable object file into the processor memory."),
          ex_(ex) {}
    const char** getSupportedImageFormats() override { return kFormats; }
    int loadImage(const char* path, unsigned offset, int format) override {
        // The argument list needs writable characters, which the const path does not offer. The
        // copy lives until download has returned; a null path stays null in the list and does not
        // become an empty name.
        std::string copy = path != nullptr ? path : "";
        char* argv[] = {path != nullptr ? copy.data() : nullptr};
        return ex_->download(1, argv, offset, format);
    }

private:
    static const char* kFormats[];
    KESTRO_ZORN_EX_impl* ex_;
};
// Closed by a null, as no count is given with it.
const char* ImageLoaderIpt::kFormats[] = {"ELF", "HEX", "BIN", nullptr};

// Offers those profile counters whose recording was switched on when the object was built. Names
// and items share one index, so a position in getCounterNames is the index for getCounterValue.
// The items are looked up once and belong to the core's context, which must outlive their use
// here.
class CountersIpt final : public IptObject<KESTRO_CountersIPT> {
public:
    explicit CountersIpt(Kestro_zorn_intf* zorn) : IptObject("counters", "Provides profile counters") {
        Build(zorn);
    }
    const char** getCounterNames() override { return names_; }
    uint64_t getCounterValue(unsigned index) override {
        // A counter whose option is on but whose item was not found keeps its name and reads as 0.
        if (index >= count_ || items_[index] == nullptr)
            return 0;
        ioc::ContextItemInterface* item = items_[index];
        // Counters come in several types, each with its own way to give a value; the type decides
        // the cast, and an unknown one reads as 0.
        switch (item->get_type()) {
        case ioc::ContextItemInterface::kTypeCounter:
            return static_cast<util::Counter*>(item)->value;
        case ioc::ContextItemInterface::kTypeCounter64:
            return static_cast<util::Counter64*>(item)->value;
        case ioc::ContextItemInterface::kTypeHistogram:
            // A histogram is reduced to a single number, its total over all entries.
            return static_cast<util::Histogram*>(item)->get_total();
        default:
            return 0;
        }
    }

private:
    static constexpr unsigned kMaxCounters = 25;

    void Build(Kestro_zorn_intf* zorn) {
        ioc::Context* context = CoreOf(zorn) != nullptr ? zorn->core_context() : nullptr;
        // The arrays start zeroed, so returning here leaves a properly closed, empty list of
        // names.
        if (context == nullptr)
            return;
        const arch::conf::SimOptions& sim = *zorn->sim_options();
        struct Row {
            bool on;
            const char* name;
            const char* item;
        };
        // The order of the rows fixes the order of the indices, but rows that are off take none:
        // with only limm_freq_recording and killed_recording on, "LIMM cnt" is 0 and "killed" is
        // 1. An option may switch on two rows, as cache_miss_recording does.
        const Row rows[] = {
            {sim.pc_freq_recording, "icnt", ioc::ContextItemId::kPcFrequencyHistogram},
            {sim.inst_cycle_recording, "cycles", ioc::ContextItemId::kInstructionCyclesHistogram},
            {sim.limm_freq_recording, "LIMM cnt", ioc::ContextItemId::kLimmFrequencyHistogram},
            {sim.killed_recording, "killed", ioc::ContextItemId::kKilledFrequencyHistogram},
            {sim.dkilled_recording, "delaykilled", ioc::ContextItemId::kDkilledFrequencyHistogram},
            {sim.cache_miss_recording, "Icache miss", ioc::ContextItemId::kAddrIcacheMissFrequencyHistogram},
            {sim.cache_miss_recording, "Where dcache miss",
             ioc::ContextItemId::kAddrDcacheMissFrequencyHistogram},
            {sim.cache_miss_cycle_recording, "Icache miss cyles",
             ioc::ContextItemId::kAddrIcacheMissCyclesHistogram},
            {sim.cache_miss_cycle_recording, "Memory stalls",
             ioc::ContextItemId::kAddrDcacheMissCyclesHistogram},
        };
        for (const Row& row : rows) {
            if (row.on && count_ < kMaxCounters) {
                names_[count_] = row.name;
                items_[count_] = context->get_item(row.item);
                ++count_;
            }
        }
        // names_ has one slot more than kMaxCounters, so the closing null fits even when all 25
        // are in use.
        names_[count_] = nullptr;
    }

    const char* names_[kMaxCounters + 1] = {};
    ioc::ContextItemInterface* items_[kMaxCounters] = {};
    unsigned count_ = 0;
};

// Takes text commands and answers with text. "prop" sets a property, while "internal_cmd" carries
// a second command inside its argument. The two report differently: "prop" leaves the reply empty
// on success, but a recognised internal command always gets a reply.
class CommandProcessorIpt final : public IptObject<KESTRO_CommandProcessorIPT> {
public:
    explicit CommandProcessorIpt(KESTRO_ZORN_EX_impl* ex)
        : IptObject("command processor", "Provides simulator commands"), ex_(ex) {}
    KESTRO_CommandList* getAvailableCommands() override { return &list_; }
    const char* processChecked(const char** argv, unsigned argc) override {
        // The reply is a buffer of this object that the next call overwrites, so a caller must
        // copy what it wants to keep. Clearing it is also what makes an empty answer mean success.
        reply_[0] = '\0';
        if (argv == nullptr || argc == 0 || argv[0] == nullptr) {
            Reply("Error: no command given");
            return reply_;
        }
        const char* command = argv[0];
        // The second word, when given.
        const char* argument = argc >= 2 ? argv[1] : nullptr;
        KLOG_DEBUG(2, "Process command: %s", command);
        if (strcmp(command, "prop") == 0) {
            if (argument == nullptr) {
                Reply("Error: prop requires an argument");
            } else {
                std::string name, value;
                util::parse_prop(argument, &name, &value);
                // Only bit 0 says whether the property was taken, the same rule as in
                // TETHER::ApplyPropertiesFile.
                if ((ex_->process_property(name.c_str(), value.c_str()) & 1) == 0)
                    Reply("Error: unrecognized property: %s", name.c_str());
            }
        } else if (strcmp(command, "internal_cmd") == 0) {
            if (argument == nullptr)
                Reply("0 - Error: internal_cmd requires an argument");
            else
                InternalCommand(argument);
        } else {
            Reply("Error: unrecognized cmd: %s", command);
        }
        KLOG_DEBUG(2, "Command '%s' processed: %s", command, reply_);
        return reply_;
    }

private:
    static constexpr int32_t kReplySize = 2048;

    void Reply(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        // Formats straight into the reply, which bounds the text to kReplySize and replaces what
        // was there.
        util::Os::VSNPrintF(util::Vector<char>(reply_, kReplySize), format, args);
        va_end(args);
    }

    // Splits at the first comma only: "prop,a=b,c" gives the command "prop" and the argument
    // "a=b,c". Without a comma the argument is null and counts as missing, while "prop," has an
    // empty one that is passed on.
    void InternalCommand(const char* text) {
        const char* comma = strchr(text, ',');
        const std::string command = comma != nullptr ? std::string(text, comma) : std::string(text);
        const char* argument = comma != nullptr ? comma + 1 : nullptr;
        KLOG_DEBUG(2, "Process internal command: %s", command.c_str());
        if (command == "prepare_for_new_program") {
            if (argument == nullptr)
                Reply("0 - Error: prepare_for_new_program requires an argument");
            else
                Reply("1 - %i",
                      ex_->get_zorn()->prepare_for_new_program(static_cast<int>(util::strtoul(argument))));
        } else if (command == "prop") {
            if (argument == nullptr) {
                Reply("0 - Error: prop requires an argument");
            } else {
                std::string name, value;
                util::parse_prop(argument, &name, &value);
                // The whole answer is reported here, not just bit 0, so judging it is left to the
                // caller.
                Reply("1 - %i", ex_->process_property(name.c_str(), value.c_str()));
            }
        } else {
            Reply("0 - Error: unrecognized internal command: %s", command.c_str());
        }
    }

    KESTRO_ZORN_EX_impl* ex_;
    KESTRO_CommandDescription internal_ = {"internal_cmd", "internal command",
                                           "Send internal command to simulator", 1, 1};
    KESTRO_CommandDescription prop_ = {"prop", "property", "Send property to simulator", 1, 1};
    // These pointers refer to members of the same object, so a copy of the object would still
    // point into the first one.
    KESTRO_CommandDescription* commands_[3] = {&internal_, &prop_, nullptr};
    KESTRO_CommandList list_ = {1, commands_};
    char reply_[kReplySize] = {};
};

} // namespace

// The factories differ in what they pass on: points that only inspect the core get the wrapped
// interface, while those that need properties, downloads or the running state get the extended
// one.
std::unique_ptr<OwnedIpt> NewCoreRegistersIpt(KESTRO_ZORN_EX_impl* ex) {
    return std::make_unique<CoreRegistersIpt>(ex->wrapped());
}
std::unique_ptr<OwnedIpt> NewDisassemblyIpt(KESTRO_ZORN_EX_impl* ex) {
    return std::make_unique<DisassemblyIpt>(ex->wrapped());
}
std::unique_ptr<OwnedIpt> NewCoreTimeIpt(KESTRO_ZORN_EX_impl* ex) {
    return std::make_unique<CoreTimeIpt>(ex->wrapped());
}
std::unique_ptr<OwnedIpt> NewAuxMemoryInspectionIpt(KESTRO_ZORN_EX_impl* ex) {
    return std::make_unique<MemoryInspectionIpt<KESTRO_AuxMemoryInspectionIPT, true>>(
        ex->wrapped(), "aux", "Provides read/write access to aux register memory.");
}
std::unique_ptr<OwnedIpt> NewMemoryInspectionIpt(KESTRO_ZORN_EX_impl* ex) {
    return std::make_unique<MemoryInspectionIpt<KESTRO_MemoryInspectionIPT, false>>(
        ex->wrapped(), "virtual", "Provides read/write access to virtual memory.");
}
std::unique_ptr<OwnedIpt> NewDebugStateIpt(KESTRO_ZORN_EX_impl* ex) {
    return std::make_unique<DebugStateIpt>(ex);
}
std::unique_ptr<OwnedIpt> NewCurrentInstructionIpt(KESTRO_ZORN_EX_impl* ex) {
    return std::make_unique<CurrentInstructionIpt>(ex->wrapped());
}
std::unique_ptr<OwnedIpt> NewImageLoaderIpt(KESTRO_ZORN_EX_impl* ex) {
    return std::make_unique<ImageLoaderIpt>(ex);
}
std::unique_ptr<OwnedIpt> NewCountersIpt(KESTRO_ZORN_EX_impl* ex) {
    return std::make_unique<CountersIpt>(ex->wrapped());
}
std::unique_ptr<OwnedIpt> NewCommandProcessorIpt(KESTRO_ZORN_EX_impl* ex) {
    return std::make_unique<CommandProcessorIpt>(ex);
}

// Builds the full set in one go. The entries own their objects, but the objects keep plain
// pointers to the extended or the wrapped interface, so the entries must not be used after those
// are gone. Some objects read the core while being built, so their lists reflect the system as it
// is at this call.
std::vector<IptEntry> BuildIpts(KESTRO_ZORN_EX_impl* ex) {
    ZORN_intf* zorn = ex->wrapped();
    std::vector<IptEntry> entries;
    entries.push_back({1, NewCoreRegistersIpt(ex)});
    entries.push_back({2, NewDisassemblyIpt(ex)});
    entries.push_back({3, NewAboutToExecuteInstructionIpt(zorn)});
    entries.push_back({4, NewCoreTimeIpt(ex)});
    // Id 5 is given twice, so an id alone does not name one entry: the 16 entries cover 15 ids,
    // and these two are told apart by their names, "aux" and "virtual".
    entries.push_back({5, NewAuxMemoryInspectionIpt(ex)});
    entries.push_back({5, NewMemoryInspectionIpt(ex)});
    entries.push_back({6, NewDebugStateIpt(ex)});
    entries.push_back({7, NewCurrentInstructionIpt(ex)});
    entries.push_back({8, NewBeginInstructionExecutionIpt(zorn)});
    entries.push_back({9, NewBeginBasicBlockIpt(zorn)});
    entries.push_back({10, NewImageLoaderIpt(ex)});
    entries.push_back({11, NewCountersIpt(ex)});
    entries.push_back({12, NewEndInstructionExecutionIpt(zorn)});
    entries.push_back({13, NewCommandProcessorIpt(ex)});
    entries.push_back({14, NewEventIpt(zorn)});
    entries.push_back({15, NewTracingIpt(zorn)});
    return entries;
}

} // namespace kestro::zornint
