/*
 * Turns records describing executed instructions into lines of trace text. Callers fill the public
 * records and register formatter ids, which wait in a heap; `FormatAndEmit` then runs the matching
 * formatters in ascending id order. The instruction and cycle formatters write to the line
 * directly, while memory, register, loop and exception items go to a side-effect buffer that is
 * appended after them. Most formatters clear the record they have printed, so that stale values do
 * not reach the next line.
 */
#include "isa/trace/Tracer.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "arch/Components.h"
#include "arch/Configuration.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "log/Logger.h"
#include "util/Assertion.h"
#include "util/Os.h"
#include "util/Vector.h"

namespace kestro::isa::trace {

namespace {

using arch::conf::IsaOptions;

// The line of an empty long-immediate column.
constexpr const char* kNoLimmColumn = "           ";

// Options configured for this core number win over those of the core description; having neither
// is treated as impossible.
const IsaOptions& IsaOptionsOf(uint32_t core_number, const arch::Configuration& configuration,
                               const arch::CoreArch& core) {
    const IsaOptions* options = configuration.GetIsaOptionsForCoreId(core_number);
    if (options == nullptr) {
        options = core.isa_options;
    }
    if (options == nullptr) {
        KESTRO_UNREACHABLE_MSG("no ISA options for the traced core");
    }
    return *options;
}

uint32_t AddressMask(uint32_t addr_size) {
    // Shifting a 32-bit value by 32 is undefined, so full-width addresses take their own branch.
    // An `addr_size` of 24 gives 0x00FFFFFF.
    return addr_size >= 32 ? 0xFFFFFFFFu : (1u << addr_size) - 1u;
}

// The first word is the low half: {0x55667788, 0x11223344} gives 0x1122334455667788.
uint64_t Join(const uint32_t words[2]) {
    return static_cast<uint64_t>(words[1]) << 32 | words[0];
}

// A letter of the STATUS32 column: shown when its bit is set, else a blank.
char Letter(uint32_t value, uint32_t bit, char letter) {
    return (value >> bit) & 1u ? letter : ' ';
}
// A clear bit yields two blanks, the width of the texts passed in, so that the columns after it
// stay aligned.
const char* Pair(uint32_t value, uint32_t bit, const char* text) {
    return (value >> bit) & 1u ? text : "  ";
}

// STATUS32 bits that the letters show.
constexpr uint32_t kBitV = 8, kBitC = 9, kBitN = 10, kBitZ = 11, kBitL = 12, kBitD = 6, kBitU = 7, kBitE = 15;
constexpr uint32_t kBitSc = 14, kBitAd = 19, kBitUs = 20;

// One scalar memory item: the id that formats it, its text with and without an exception, and
// its width in bytes.
struct MemoryItem {
    // Both texts take the address and then the value. The value's format must agree with `bytes`:
    // 8-byte items are passed a 64-bit argument, the others a 32-bit one.
    const char* text;
    const char* exception_text;
    uint32_t bytes;
};

// Indexed by id - kTraceFormatLoadByte. The double-word store is printed as "sw", as the trace
// format has always done.
constexpr MemoryItem kMemoryItems[] = {
    {" : lb [0x%08x] => 0x%02x", " : lb EXCEPTION [0x%08x] => 0x%02x", 1},
    {" : lh [0x%08x] => 0x%04x", " : lh EXCEPTION [0x%08x] => 0x%04x", 2},
    {" : lw [0x%08x] => 0x%08x", " : lw EXCEPTION [0x%08x] => 0x%08x", 4},
    {" : ldd [0x%08x] => 0x%016llx", " : ldd EXCEPTION [0x%08x] => 0x%016llx", 8},
    {" : sb [0x%08x] <= 0x%02x", " : sb EXCEPTION [0x%08x] <= 0x%02x", 1},
    {" : sh [0x%08x] <= 0x%04x", " : sh EXCEPTION [0x%08x] <= 0x%04x", 2},
    {" : sw [0x%08x] <= 0x%08x", " : sw EXCEPTION [0x%08x] <= 0x%08x", 4},
    {" : sw [0x%08x] <= 0x%016llx", " : sw EXCEPTION [0x%08x] <= 0x%016llx", 8},
};
// Checks the number of rows but not their order, which has to follow the ids as well.
static_assert(sizeof(kMemoryItems) / sizeof(kMemoryItems[0]) ==
              kTraceFormatStoreDoubleWord - kTraceFormatLoadByte + 1);

// Vector element texts by element size 1, 2, 4 (index 0, 1, 2).
constexpr const char* kVectorStoreElements[] = {"[0x%08x]:0x%02x:%d ", "[0x%08x]:0x%04x:%d ",
                                                "[0x%08x]:0x%08x:%d "};
// Loads take index, value, address, whereas stores take address, value, index; the caller has to
// pass the arguments to match.
constexpr const char* kVectorLoadElements[] = {"%d:0x%02x:[0x%08x] ", "%d:0x%04x:[0x%08x] ",
                                               "%d:0x%08x:[0x%08x] "};
constexpr const char* kVectorWriteBackElements[] = {"%d:0x%02x ", "%d:0x%04x ", "%d:0x%08x "};

// Sizes other than 1 and 2 all map to the last text, so the size has to be checked beforehand, as
// the `SetVec...` methods do.
uint32_t ElementIndex(uint32_t element_size) {
    return element_size == 1 ? 0 : element_size == 2 ? 1 : 2;
}

} // namespace

// The position in the included list is the formatter id, and since ids are also run in ascending
// order, that list decides the order of the items on a line.
const Tracer::Formatter Tracer::kFormatters[kTraceFormatterCount] = {
#define KESTRO_TRACE_FORMATTER(id, name, formatter) &Tracer::formatter,
#include "isa/trace/TraceFormatters.inc"
#undef KESTRO_TRACE_FORMATTER
};

// The core prefix is left out when `next_core_id` is 1. With a value of 2, the lines of core 0
// start with "[CPU0]".
Tracer::Tracer(uint32_t core_number, const arch::Configuration& configuration, const arch::SystemArch& system,
               const arch::ModuleArch& module, const arch::CoreArch& core,
               const zorn::ExtensionLookupInterface& extensions)
    : core_number_(core_number), show_core_(system.next_core_id != 1), system_(system), module_(module),
      core_(core), isa_options_(IsaOptionsOf(core_number, configuration, core)),
      disasm_(isa_options_, extensions), vector_names_(isa_options_) {
    memory.addr_mask = AddressMask(isa_options_.addr_size);
    write_back.enabled = 1;
    vector_write_back.enabled = 1;
    // The vector formatters divide by the element size, so it must be non-zero even before a first
    // record is set.
    vector_write_back.element_size = 1;
    vector_memory.element_size = 1;
    // If there is no such memory, the mask keeps its initial value; a mask of 0 makes contiguous
    // vector addresses run on without wrapping.
    auto vecmem = core_.ccms.find(arch::SpadArch::kVecmem);
    if (vecmem != core_.ccms.end() && vecmem->second != nullptr) {
        vecmem_mask_ = vecmem->second->size_mask;
    }
    pending_.reserve(kTraceFormatterCount);
    // `Init` points the output back to stdout, so it has to run before a redirection to the trace
    // file.
    trace_.Init();
    const arch::conf::SimOptions* sim = configuration.sim_options;
    if (sim != nullptr && sim->trace_redirected && sim->trace_file != nullptr) {
        trace_.SetOutHandle(sim->trace_file);
    }
}

Tracer::~Tracer() {
    trace_.Destroy();
}

// Clears the instruction, timing and extension records and the commit mark. Ids already registered
// and side-effect text already collected are left alone.
void Tracer::Reset() {
    instruction = {};
    timing = {};
    extension_instruction = {};
    commit = 0;
}

bool Tracer::RegisterTraceFormaterByIndex(uint32_t id) {
    // The id later indexes `kFormatters` without a further check, so a bad one must be stopped
    // here.
    if (id >= kTraceFormatterCount) {
        KLOG_ERROR("Trace formatter %u is outside 0..%u: item dropped", id, kTraceFormatterCount - 1);
        return false;
    }
    pending_.push_back(id);
    // With `std::greater` the smallest id is on top: registering 7, 2, 5 prints 2, 5, 7. An id
    // registered twice runs its formatter twice.
    std::push_heap(pending_.begin(), pending_.end(), std::greater<uint32_t>());
    return true;
}

// Formats the pending items as one line. With `write` false, the formatters still run and the
// records and buffers are still consumed; just the output is skipped.
void Tracer::FormatAndEmit(bool write) {
    TraceMessageBuilder builder(this);
    while (!pending_.empty()) {
        // `pop_heap` moves the smallest id to the back of the vector, where it is read and dropped
        // before its formatter runs.
        std::pop_heap(pending_.begin(), pending_.end(), std::greater<uint32_t>());
        const uint32_t id = pending_.back();
        pending_.pop_back();
        (this->*kFormatters[id])(builder);
    }
    // The loop items share one record, and an instruction may print more than one of them.
    loop = {};
    // Emptied first, so that a line without side effects does not leave the previous line's text
    // here.
    emitted_side_effects_.clear();
    if (!side_effects_.empty()) {
        builder.Append("%s", side_effects_.text());
        // The working buffer is cleared next, so this copy is what remains of the side effects
        // once the line is done.
        emitted_side_effects_.assign(side_effects_.text());
        side_effects_.Clear();
    }
    // The commit mark is not cleared here; `Reset` does that.
    if (commit != 0) {
        builder.Append(" *");
    }
    if (write) {
        trace_.Write(builder.position());
    }
}

// Appends the flag column, whose layout depends on the core family and its options. A flag that is
// shown but clear leaves blanks, while an option that is absent takes no space at all.
void Tracer::FormatAndAppendStatus32BitSet(TraceMessageBuilder& builder) const {
    const uint32_t s = instruction.status32;
    const IsaOptions& o = isa_options_;
    const char uk = (s >> kBitU) & 1u ? 'U' : 'K';
    // The bank number is a bit field of STATUS32. With lsb 16 and msb 18 the width is 3 and the
    // mask 7, so 0x00050000 gives bank 5.
    const uint32_t bank_width = o.rgf_bank_field_msb - o.rgf_bank_field_lsb + 1u;
    const uint32_t bank = (s >> o.rgf_bank_field_lsb) & ((1u << bank_width) - 1u);
    switch (o.family) {
    case IsaOptions::kFamilyFinch:
        builder.Append("%c%c%c%c ", Letter(s, kBitZ, 'Z'), Letter(s, kBitN, 'N'), Letter(s, kBitC, 'C'),
                       Letter(s, kBitV, 'V'));
        return;
    case IsaOptions::kFamilyPlover:
        if (o.stack_checking) {
            builder.Append("%s", Pair(s, kBitSc, "SC"));
        }
        builder.Append("%c%c%c%c%c%c%c ", Letter(s, kBitL, 'L'), uk, Letter(s, kBitD, 'D'),
                       Letter(s, kBitZ, 'Z'), Letter(s, kBitN, 'N'), Letter(s, kBitC, 'C'),
                       Letter(s, kBitV, 'V'));
        return;
    case IsaOptions::kFamilyWren:
        // Version 1 gets a shorter column without the bank, the paired texts and the E letter.
        if (o.version == 1) {
            builder.Append("%c%c%c%c%c%c%c ", Letter(s, kBitL, 'L'), uk, Letter(s, kBitD, 'D'),
                           Letter(s, kBitZ, 'Z'), Letter(s, kBitN, 'N'), Letter(s, kBitC, 'C'),
                           Letter(s, kBitV, 'V'));
            return;
        }
        if (o.rgf_num_banks != 0) {
            builder.Append("[RB:%d]", static_cast<int>(bank));
        }
        if (o.unaligned_option) {
            builder.Append("%s", Pair(s, kBitAd, "AD"));
        }
        if (o.stack_checking) {
            builder.Append("%s", Pair(s, kBitSc, "SC"));
        }
        if (o.traits().status32_us_bit) {
            builder.Append("%s", Pair(s, kBitUs, "US"));
        }
        builder.Append("%c%c%c%c%c%c%c%c ", Letter(s, kBitL, 'L'), uk, Letter(s, kBitE, 'E'),
                       Letter(s, kBitD, 'D'), Letter(s, kBitZ, 'Z'), Letter(s, kBitN, 'N'),
                       Letter(s, kBitC, 'C'), Letter(s, kBitV, 'V'));
        return;
    case IsaOptions::kFamilyHeron:
        if (o.rgf_num_banks != 0) {
            builder.Append("[RB:%d]", static_cast<int>(bank));
        }
        if (o.traits().status32_us_bit) {
            builder.Append("%s", Pair(s, kBitUs, "US"));
        }
        if (o.stack_checking) {
            builder.Append("%s", Pair(s, kBitSc, "SC"));
        }
        // Here the AD column is present regardless of options, unlike the previous family, where
        // it depends on `unaligned_option`.
        builder.Append("%s%c%c%c%c%c%c%c%c ", Pair(s, kBitAd, "AD"), Letter(s, kBitL, 'L'), uk,
                       Letter(s, kBitE, 'E'), Letter(s, kBitD, 'D'), Letter(s, kBitZ, 'Z'),
                       Letter(s, kBitN, 'N'), Letter(s, kBitC, 'C'), Letter(s, kBitV, 'V'));
        return;
    default:
        KESTRO_UNREACHABLE();
    }
}

// Prints the cycle counts left-aligned in fixed columns: 5 and 120 give "5", three blanks, "120"
// and eight blanks. The text collected by `AddMetronSideEffectString` follows at once, in the line
// itself and not among the side effects at its end.
void Tracer::FormatMetron(TraceMessageBuilder& builder) {
    builder.Append("%-3d %-11llu", timing.cycles_since_previous,
                   static_cast<unsigned long long>(timing.cycles));
    if (!metron_side_effects_.empty()) {
        builder.Append("%s", metron_side_effects_.text());
        metron_side_effects_.Clear();
    }
    timing = {};
}

void Tracer::FormatInstruction(TraceMessageBuilder& builder) {
    builder.Append("[0x%08x] ", instruction.pc);
    zorn::Disasm::Context& context = disasm_.context();
    context.Reset();
    context.inst = instruction.inst;
    context.limm = instruction.limm;
    // Must run before the columns below, since the 16-bit flag, the use of the long immediate and
    // the text all come from the decoded context.
    disasm_.Disassemble();
    if (context.is16) {
        // A 16-bit instruction sits in the upper half of the word: 0x12340000 prints as 0x1234.
        // The padding brings it to 11 characters, the same as the 32-bit form.
        builder.Append("0x%04x     ", instruction.inst >> 16);
    } else {
        builder.Append("0x%08x ", instruction.inst);
    }
    if (context.limm_used) {
        builder.Append("0x%08x ", instruction.limm);
    } else {
        builder.AppendText(kNoLimmColumn);
    }
    FormatAndAppendStatus32BitSet(builder);
    builder.AppendText(context.text);
    // The decoded context is kept, because the size, immediate and text queries read it after the
    // line is out.
    instruction = {};
    // A base instruction ends what an earlier extension instruction left for the queries.
    extension_instruction = {};
}

// Prints an instruction that the built-in disassembler does not decode here; its size, immediate
// and text were supplied beforehand through the extension record and the `SetExtInst...` methods.
void Tracer::FormatExtensionInstruction(TraceMessageBuilder& builder) {
    builder.Append("[0x%08x] ", instruction.pc);
    if (extension_instruction.size == 2) {
        builder.Append("0x%04x     ", instruction.inst >> 16);
    } else {
        builder.Append("0x%08x ", instruction.inst);
    }
    const uint64_t limm = extension_instruction.limm;
    // Immediates of 2 and 4 bytes fill the usual 11 characters; those of 6 and 8 bytes do not fit
    // and both take 19.
    switch (extension_instruction.limm_size) {
    case 2:
        builder.Append("0x%04x     ", static_cast<uint32_t>(limm & 0xFFFFu));
        break;
    case 4:
        builder.Append("0x%08x ", static_cast<uint32_t>(limm));
        break;
    case 6:
        builder.Append("0x%012llx     ", static_cast<unsigned long long>(limm & 0xFFFFFFFFFFFFull));
        break;
    case 8:
        builder.Append("0x%016llx ", static_cast<unsigned long long>(limm));
        break;
    default:
        builder.AppendText(kNoLimmColumn);
        break;
    }
    FormatAndAppendStatus32BitSet(builder);
    // Joins mnemonic, padded to 15 characters, and operands into a buffer of its own, which
    // `GetInstDisasm` can still return after the two parts are cleared.
    util::Os::SNPrintF(util::Vector<char>(ext_disasm_line_, kExtensionTextSize), "%-15s%s", ext_mnemonic_,
                       ext_operands_);
    builder.AppendText(ext_disasm_line_);
    // Without this, a later extension instruction that sets just one of the two texts would print
    // the other one again.
    ext_mnemonic_[0] = '\0';
    ext_operands_[0] = '\0';
    instruction = {};
    // The extension record stays for the trace-access queries until the next instruction line
    // or reset.
}

// Clears field by field instead of assigning `{}`, because `addr_mask` is set once in the
// constructor and must survive.
void Tracer::ClearMemory() {
    memory.exception = 0;
    memory.addr = 0;
    memory.data[0] = 0;
    memory.data[1] = 0;
}

// Shared by the eight scalar loads and stores; the id must lie between `kTraceFormatLoadByte` and
// `kTraceFormatStoreDoubleWord`, as it selects the table row.
void Tracer::FormatMemoryAccess(TraceMessageBuilder& builder, uint32_t id) {
    const MemoryItem& item = kMemoryItems[id - kTraceFormatLoadByte];
    const char* text = memory.exception != 0 ? item.exception_text : item.text;
    const uint32_t addr = memory.addr & memory.addr_mask;
    if (item.bytes == 8) {
        builder.AppendSideEffect(text, addr, static_cast<unsigned long long>(Join(memory.data)));
    } else {
        // Cuts the value to the width accessed: 2 bytes of 0x12345678 print as 0x5678. Four bytes
        // are a separate case because a shift by 32 would be undefined.
        const uint32_t mask = item.bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * item.bytes)) - 1u;
        builder.AppendSideEffect(text, addr, memory.data[0] & mask);
    }
    ClearMemory();
}

void Tracer::FormatLoadByte(TraceMessageBuilder& builder) {
    FormatMemoryAccess(builder, kTraceFormatLoadByte);
}
void Tracer::FormatLoadHalf(TraceMessageBuilder& builder) {
    FormatMemoryAccess(builder, kTraceFormatLoadHalf);
}
void Tracer::FormatLoadWord(TraceMessageBuilder& builder) {
    FormatMemoryAccess(builder, kTraceFormatLoadWord);
}
void Tracer::FormatLoadDoubleWord(TraceMessageBuilder& builder) {
    FormatMemoryAccess(builder, kTraceFormatLoadDoubleWord);
}
void Tracer::FormatStoreByte(TraceMessageBuilder& builder) {
    FormatMemoryAccess(builder, kTraceFormatStoreByte);
}
void Tracer::FormatStoreHalf(TraceMessageBuilder& builder) {
    FormatMemoryAccess(builder, kTraceFormatStoreHalf);
}
void Tracer::FormatStoreWord(TraceMessageBuilder& builder) {
    FormatMemoryAccess(builder, kTraceFormatStoreWord);
}
void Tracer::FormatStoreDoubleWord(TraceMessageBuilder& builder) {
    FormatMemoryAccess(builder, kTraceFormatStoreDoubleWord);
}

// The load half shows the old value (second data word), the store half the new one (first).
void Tracer::FormatExchangeWord(TraceMessageBuilder& builder) {
    const uint32_t addr = memory.addr & memory.addr_mask;
    // After an exception the load half shows 0 in place of the old value, while the store half
    // still shows the value meant for memory.
    if (memory.exception != 0) {
        builder.AppendSideEffect(" : lw EXCEPTION [0x%08x] => 0x%08x", addr, 0u);
        builder.AppendSideEffect(" : sw EXCEPTION [0x%08x] <= 0x%08x", addr, memory.data[0]);
    } else {
        builder.AppendSideEffect(" : lw [0x%08x] => 0x%08x", addr, memory.data[1]);
        builder.AppendSideEffect(" : sw [0x%08x] <= 0x%08x", addr, memory.data[0]);
    }
    ClearMemory();
}

uint32_t Tracer::VectorBytes() const {
    return isa_options_.vec_rf_width & 0x7Fu;
}

uint32_t Tracer::ElementValue(const uint8_t* data, uint32_t index, uint32_t element_size) const {
    uint32_t value = 0;
    // Copying bytes works at any alignment and leaves the unused upper bytes zero. On a
    // little-endian host, the bytes 34 12 with size 2 give 0x1234.
    std::memcpy(&value, data + index * element_size, element_size);
    return value;
}

// The formatters divide by the size and pick a text by it, so other sizes are refused before they
// reach a record.
bool Tracer::CheckElementSize(uint32_t element_size) const {
    if (element_size == 1 || element_size == 2 || element_size == 4) {
        return true;
    }
    KLOG_ERROR("Vector trace element size %u is not 1, 2 or 4: item dropped", element_size);
    return false;
}

// Prints one vector load or store, element by element. A 16-byte vector with element size 2 gives
// eight elements, each with index, value and address.
void Tracer::FormatVectorMemory(TraceMessageBuilder& builder, bool store) {
    VectorMemoryRecord& r = vector_memory;
    if (r.exception != 0) {
        builder.AppendSideEffect(" : EXCEPTION");
    }
    builder.AppendSideEffect(store ? " : vr%d => " : " : vr%d <= ", static_cast<int>(r.reg));
    const uint32_t size = r.element_size;
    const uint32_t count = VectorBytes() / size;
    const char* element = (store ? kVectorStoreElements : kVectorLoadElements)[ElementIndex(size)];
    // Running address of a contiguous access. With a VECMEM mask of 0xFFF and size 4, 0x80000FFC
    // is followed by 0x80000000 and not by 0x80001000; a scattered access replaces it with its own
    // address on each turn.
    uint32_t addr = r.addresses[0];
    for (uint32_t i = 0; i < count; ++i) {
        if (r.scattered != 0) {
            addr = r.addresses[i];
        } else if (i != 0) {
            // Contiguous elements step within the VECMEM window: only the bits under its mask
            // change. Without that memory the addresses simply follow each other.
            addr = vecmem_mask_ != 0 ? (addr & ~vecmem_mask_) | ((addr + size) & vecmem_mask_) : addr + size;
        }
        const uint32_t value = ElementValue(r.data, i, size);
        if (store) {
            builder.AppendSideEffect(element, addr, value, static_cast<int>(i));
        } else {
            builder.AppendSideEffect(element, static_cast<int>(i), value, addr);
        }
    }
    r.exception = 0;
    r.scattered = 0;
    // Goes back to 1 and not 0, so that the division above stays valid even if the item is printed
    // again without a new record.
    r.element_size = 1;
    r.reg = 0;
}

void Tracer::FormatStoreVector(TraceMessageBuilder& builder) {
    FormatVectorMemory(builder, true);
}
void Tracer::FormatLoadVector(TraceMessageBuilder& builder) {
    FormatVectorMemory(builder, false);
}

// Prints up to two register writes of one instruction, each shown if its `present` flag is set. A
// size of 8 means a register pair: register 4 prints r4 with `value` and r5 with `value2`.
void Tracer::FormatWriteback(TraceMessageBuilder& builder) {
    if (write_back.enabled != 0) {
        const WriteBack& first = write_back.first;
        if (first.present != 0) {
            if (first.size == 8) {
                builder.AppendSideEffect(" : (w0) r%d <= 0x%08x : (w0) r%d <= 0x%08x",
                                         static_cast<int>(first.reg), first.value,
                                         static_cast<int>(first.reg + 1), first.value2);
            } else {
                builder.AppendSideEffect(" : (w0) r%d <= 0x%08x", static_cast<int>(first.reg), first.value);
            }
        }
        const WriteBack& second = write_back.second;
        if (second.present != 0) {
            // The second write is labelled w1 if the register file has two write ports; otherwise
            // both carry w0.
            const int port = isa_options_.rgf_two_wr_ports ? 1 : 0;
            if (second.size == 8) {
                builder.AppendSideEffect(" : (w%d) r%d <= 0x%08x : (w%d) r%d <= 0x%08x", port,
                                         static_cast<int>(second.reg), second.value, port,
                                         static_cast<int>(second.reg + 1), second.value2);
            } else {
                builder.AppendSideEffect(" : (w%d) r%d <= 0x%08x", port, static_cast<int>(second.reg),
                                         second.value);
            }
        }
    }
    // Generated code disables write-back tracing for one instruction only.
    write_back = {};
    // Set after the clear, so that the next instruction prints its write-backs again.
    write_back.enabled = 1;
}

// Vector registers and predicates share this record and differ in the label and in the format,
// which is decimal for predicates.
void Tracer::FormatVectorWriteBack(TraceMessageBuilder& builder, bool predicate) {
    VectorWriteBackRecord& r = vector_write_back;
    if (r.enabled != 0) {
        builder.AppendSideEffect(predicate ? " : pr%d <= [ " : " : vr%d <= [ ", static_cast<int>(r.reg));
        const uint32_t size = r.element_size;
        const uint32_t count = VectorBytes() / size;
        const char* element = predicate ? "%d:%d " : kVectorWriteBackElements[ElementIndex(size)];
        for (uint32_t i = 0; i < count; ++i) {
            builder.AppendSideEffect(element, static_cast<int>(i), ElementValue(r.data, i, size));
        }
        builder.AppendSideEffect("]");
    }
    // Done even when nothing was printed, so switching the item off lasts for one use.
    r.enabled = 1;
    r.element_size = 1;
    r.reg = 0;
}

void Tracer::FormatWritebackVector(TraceMessageBuilder& builder) {
    FormatVectorWriteBack(builder, false);
}
void Tracer::FormatWritebackPredicate(TraceMessageBuilder& builder) {
    FormatVectorWriteBack(builder, true);
}

void Tracer::FormatAuxWrite(TraceMessageBuilder& builder) {
    if (aux.failed != 0) {
        builder.AppendSideEffect(": failed aux write, ");
    } else {
        builder.AppendSideEffect(": aux[0x%02x] <= 0x%02x", aux.number, aux.value);
    }
    // Reads and writes share the one `aux` record, so it is cleared for whichever comes next,
    // including the failure flag.
    aux = {};
}

void Tracer::FormatAuxRead(TraceMessageBuilder& builder) {
    if (aux.failed != 0) {
        builder.AppendSideEffect(": failed aux read, ");
    } else {
        builder.AppendSideEffect(": aux[0x%02x] => 0x%02x", aux.number, aux.value);
    }
    aux = {};
}

// Moves the custom text into the side effects when this item's turn comes. Adding custom text does
// not register the item, so the text waits until the id has been registered and the line is
// formatted.
void Tracer::FormatCustomSideEffect(TraceMessageBuilder& builder) {
    if (!custom_side_effects_.empty()) {
        builder.AppendSideEffect("%s", custom_side_effects_.text());
        custom_side_effects_.Clear();
    }
}

void Tracer::FormatLoopBack(TraceMessageBuilder& builder) {
    builder.AppendSideEffect(" : LP -> 0x%08x", loop.lp_start);
}

void Tracer::FormatLoopCount(TraceMessageBuilder& builder) {
    builder.AppendSideEffect(" : LP_COUNT <= %u", loop.lp_count);
}

void Tracer::FormatLoopSetup(TraceMessageBuilder& builder) {
    builder.AppendSideEffect(" : LP_START <= 0x%08x, LP_END <= 0x%08x, LP_COUNT = %u", loop.lp_start,
                             loop.lp_end, loop.lp_count);
}

void Tracer::FormatRtie(TraceMessageBuilder& builder) {
    builder.AppendSideEffect(" : PC <= 0x%08x, STATUS32 <= 0x%08x, BTA <= 0x%08x", rtie.pc, rtie.status32,
                             rtie.bta);
    rtie = {};
}

// Spreads the exception state over several lines inside one trace message. The whole block goes
// through the side-effect buffer and is cut if it does not fit there.
void Tracer::FormatException(TraceMessageBuilder& builder) {
    const ExceptionRecord& e = exception;
    builder.AppendSideEffect("\n EXCEPTION RAISED: ");
    builder.AppendSideEffect("\n\tECR      <= 0x%08x - VECTOR:%s", e.ecr,
                             vector_names_.GetVectorNameForEcr(e.ecr));
    builder.AppendSideEffect("\n\tERET     <= 0x%08x", e.eret);
    builder.AppendSideEffect("\n\tERSTATUS <= 0x%08x", e.erstatus);
    builder.AppendSideEffect("\n\tBTA      <= 0x%08x", e.bta);
    builder.AppendSideEffect("\n\tEFA      <= 0x%08x", e.efa);
    builder.AppendSideEffect("\n\tPC       <= 0x%08x", e.pc);
    builder.AppendSideEffect("\n\tSTATUS32 <= 0x%08x\n", e.status32);
    // The stack bounds are printed for cores with stack checking, and the user stack pointer
    // additionally needs interrupts.
    if (isa_options_.stack_checking) {
        builder.AppendSideEffect("\tKStackBase= 0x%08x", e.kernel_stack_base);
        builder.AppendSideEffect("\n\tKStackTop = 0x%08x", e.kernel_stack_top);
        builder.AppendSideEffect("\n\tUStackBase= 0x%08x", e.user_stack_base);
        builder.AppendSideEffect("\n\tUStackTop = 0x%08x", e.user_stack_top);
        builder.AppendSideEffect("\n\tSP        = 0x%08x\n", e.sp);
        if (isa_options_.has_interrupts) {
            builder.AppendSideEffect("\tUserSP    = 0x%08x\n", e.user_sp);
        }
    }
    exception = {};
}

// Stores a vector or predicate result for a later write-back item. The arguments are checked
// first, so a refused call leaves the earlier record unchanged. `data` must provide
// `VectorBytes()` bytes whatever the element size.
bool Tracer::SetVecRegWriteBack(uint32_t reg, uint32_t element_size, const uint8_t* data) {
    if (!CheckElementSize(element_size) || data == nullptr) {
        return false;
    }
    vector_write_back.reg = reg;
    vector_write_back.element_size = element_size;
    std::memcpy(vector_write_back.data, data, VectorBytes());
    return true;
}

bool Tracer::SetVecMemWriteBack(uint32_t base_address, uint32_t reg, uint32_t element_size,
                                const uint8_t* data) {
    if (!CheckElementSize(element_size) || data == nullptr) {
        return false;
    }
    vector_memory.scattered = 0;
    // A contiguous access stores just its base; the formatter derives the other addresses from it.
    vector_memory.addresses[0] = base_address;
    vector_memory.reg = reg;
    vector_memory.element_size = element_size;
    std::memcpy(vector_memory.data, data, VectorBytes());
    return true;
}

bool Tracer::SetVecMemWriteBack(const uint32_t* addresses, uint32_t reg, uint32_t element_size,
                                const uint8_t* data) {
    if (!CheckElementSize(element_size) || data == nullptr || addresses == nullptr) {
        return false;
    }
    vector_memory.scattered = 1;
    // One address per element is copied: a 16-byte vector with element size 4 needs four
    // addresses, which makes 16 bytes.
    std::memcpy(vector_memory.addresses, addresses, VectorBytes() / element_size * sizeof(uint32_t));
    vector_memory.reg = reg;
    vector_memory.element_size = element_size;
    std::memcpy(vector_memory.data, data, VectorBytes());
    return true;
}

void Tracer::SetExtInstDisasmString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    VSetExtInstDisasmString(format, args);
    va_end(args);
}

void Tracer::SetExtInstOpsDisasmString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    VSetExtInstOpsDisasmString(format, args);
    va_end(args);
}

void Tracer::VSetExtInstDisasmString(const char* format, va_list args) {
    // Replaces the earlier mnemonic, whereas the side-effect methods add to theirs.
    util::Os::VSNPrintF(util::Vector<char>(ext_mnemonic_, kExtensionTextSize), format, args);
}

void Tracer::VSetExtInstOpsDisasmString(const char* format, va_list args) {
    util::Os::VSNPrintF(util::Vector<char>(ext_operands_, kExtensionTextSize), format, args);
}

void Tracer::AddCustomSideEffectString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Appends, so several calls before the line is formatted add up in call order.
    custom_side_effects_.VAppend(format, args);
    va_end(args);
}

void Tracer::VAddCustomSideEffectString(const char* format, va_list args) {
    custom_side_effects_.VAppend(format, args);
}

// Formats the `custom` record into text at once and returns false for an unknown kind. The record
// can thus be refilled and dispatched again for the same line; it is not cleared here.
bool Tracer::DispatchCustomSideEffect(uint32_t kind) {
    const CustomRecord& c = custom;
    const int reg = static_cast<int>(c.reg);
    const unsigned long long value = Join(c.value);
    switch (kind) {
    case kCustomLoadWord:
        custom_side_effects_.Append(" : lw [0x%08x] => 0x%08x : r%d <= 0x%08x", c.addr, c.value[0], reg,
                                    c.value[0]);
        return true;
    case kCustomLoadDoubleWord:
        // The low word goes to the named register and the high word to the next one. Words 1 and 2
        // with register 4 print 0x0000000200000001, then r4 <= 0x00000001 and r5 <= 0x00000002.
        custom_side_effects_.Append(" : ldd [0x%08x] => 0x%016llx : r%d <= 0x%08x : r%d <= 0x%08x", c.addr,
                                    value, reg, c.value[0], reg + 1, c.value[1]);
        return true;
    case kCustomStoreWord:
        custom_side_effects_.Append(" : sw [0x%08x] <= 0x%08x (r%d)", c.addr, c.value[0], reg);
        return true;
    case kCustomStoreDoubleWord:
        custom_side_effects_.Append(" : std [0x%08x] <= 0x%016llx (r%d,r%d)", c.addr, value, reg, reg + 1);
        return true;
    case kCustomWriteBack:
        custom_side_effects_.Append(" : r%d <= 0x%08x", reg, c.value[0]);
        return true;
    case kCustomWriteBackPair:
        custom_side_effects_.Append(" : r%d <= 0x%08x : r%d <= 0x%08x", reg, c.value[0], reg + 1, c.value[1]);
        return true;
    case kCustomAuxReg:
        // For this kind `reg` holds the number of the auxiliary register, hence the hexadecimal
        // form.
        custom_side_effects_.Append(" : aux[0x%02x] <= 0x%08x", c.reg, c.value[0]);
        return true;
    default:
        KLOG_ERROR("Custom trace side effect %u is outside 0..%u: nothing added", kind,
                   kCustomSideEffectKindCount - 1);
        return false;
    }
}

void Tracer::AddMetronSideEffectString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    metron_side_effects_.VAppend(format, args);
    va_end(args);
}

// A non-zero extension size shows that the extension record is the current one; otherwise the last
// decoded context answers. The other two queries below choose in the same way.
uint32_t Tracer::GetInstSize() const {
    if (extension_instruction.size != 0) {
        return extension_instruction.size;
    }
    return disasm_.context().is16 ? 2 : 4;
}

uint32_t Tracer::GetInstLimmSize() const {
    if (extension_instruction.size != 0) {
        return extension_instruction.limm_size;
    }
    return disasm_.context().limm_used ? 4 : 0;
}

// The pointer leads into a buffer of the tracer, whose text changes with a later instruction, so a
// caller who needs it longer must copy it.
const char* Tracer::GetInstDisasm() const {
    return extension_instruction.size != 0 ? ext_disasm_line_ : disasm_.context().text;
}

} // namespace kestro::isa::trace
