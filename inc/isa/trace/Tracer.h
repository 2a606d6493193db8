#ifndef KESTRO_ISA_TRACE_TRACER_H
#define KESTRO_ISA_TRACE_TRACER_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "isa/trace/Trace.h"
#include "isa/zorn/Disasm.h"
#include "sys/cpu/exc/Exception.h"

namespace kestro::arch {
class Configuration;
class SystemArch;
class ModuleArch;
class CoreArch;
namespace conf {
class IsaOptions;
}
} // namespace kestro::arch

namespace kestro::isa::trace {

// The formatter ids, shared with generated code.
enum TraceFormatterId : uint32_t {
#define KESTRO_TRACE_FORMATTER(id, name, formatter) k##name = id,
#include "isa/trace/TraceFormatters.inc"
#undef KESTRO_TRACE_FORMATTER
};
inline constexpr uint32_t kTraceFormatterCount = 25;

class Tracer;

// A fixed text buffer filled by bounded appends. Position 0 means empty; a text that does not
// fit is cut at the end of the buffer and moves the position there, so nothing more fits.
class TextBuffer {
public:
    explicit TextBuffer(int32_t size);
    ~TextBuffer();
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;

    void Append(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void VAppend(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    void Clear();

    bool empty() const { return position_ == 0; }
    const char* text() const { return data_; }
    int32_t position() const { return position_; }
    int32_t size() const { return size_; }

private:
    char* data_;
    int32_t size_;
    int32_t position_ = 0;
};

// Owns the tracer's line for one FormatAndEmit: holds the line mutex from construction to
// destruction and keeps the write position.
class TraceMessageBuilder {
public:
    explicit TraceMessageBuilder(Tracer* tracer);
    ~TraceMessageBuilder();
    TraceMessageBuilder(const TraceMessageBuilder&) = delete;
    TraceMessageBuilder& operator=(const TraceMessageBuilder&) = delete;

    // Formats at the write position into what is left of the line.
    void Append(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Appends text that is not a format (disassembly may contain '%').
    void AppendText(const char* text);
    // Appends to the tracer's side-effect buffer, which follows the line's own items.
    void AppendSideEffect(const char* format, ...) __attribute__((format(printf, 2, 3)));

    int32_t position() const { return position_; }

private:
    void VAppend(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

    Tracer* tracer_;
    concurrent::Mutex& mutex_;
    int32_t position_ = 0;
};

// The per-core instruction tracer. During an instruction the core, the engines, the extensions
// and the timing models fill the records below and register the formatters that must run; at
// its end FormatAndEmit runs them in id order and writes one line. Records are filled only on
// the owning core's thread.
class Tracer {
public:
    // The widest vector register, in bytes (the option's low 7 bits are used).
    static constexpr uint32_t kMaxVectorBytes = 128;
    static constexpr int32_t kSideEffectSize = 2048;
    static constexpr int32_t kCustomSideEffectSize = 1024;
    static constexpr int32_t kMetronSideEffectSize = 1024;
    static constexpr int32_t kExtensionTextSize = 128;
    // The layout of the two words of Processor::TraceWriteBack: the register number, a pair
    // mark and the enable bit.
    static constexpr uint32_t kTraceWriteBackRegisterNumberMask = 0x3fffffff;
    static constexpr uint32_t kTraceWriteBackIsDestinationRegisterPair = 0x40000000;
    static constexpr uint32_t kTraceWriteBackIsDestinationEnabled = 0x80000000;

    // The fixed texts of DispatchCustomSideEffect.
    enum CustomSideEffectKind : uint32_t {
        kCustomLoadWord = 0,
        kCustomLoadDoubleWord = 1,
        kCustomStoreWord = 2,
        kCustomStoreDoubleWord = 3,
        kCustomWriteBack = 4,
        kCustomWriteBackPair = 5,
        kCustomAuxReg = 6,
        kCustomSideEffectKindCount = 7,
    };

    struct InstructionRecord {
        uint32_t inst;
        uint32_t pc;
        uint64_t physical_pc;
        uint32_t status32;
        uint32_t limm;
    };
    // Size 0: not an extension instruction.
    struct ExtensionInstructionRecord {
        uint32_t size;
        uint64_t limm;
        uint32_t limm_size;
    };
    struct TimingRecord {
        int32_t cycles_since_previous;
        uint64_t cycles;
    };
    // Data low word first.
    struct MemoryRecord {
        uint8_t exception;
        uint32_t addr_mask;
        uint32_t addr;
        uint32_t data[2];
    };
    struct AuxRecord {
        uint8_t failed;
        uint32_t number;
        uint32_t value;
    };
    struct ExceptionRecord {
        uint32_t ecr;
        uint32_t eret;
        uint32_t erstatus;
        uint32_t bta;
        uint32_t efa;
        uint32_t pc;
        uint32_t status32;
        uint32_t kernel_stack_base;
        uint32_t kernel_stack_top;
        uint32_t user_stack_base;
        uint32_t user_stack_top;
        uint32_t sp;
        uint32_t user_sp;
    };
    struct RtieRecord {
        uint32_t pc;
        uint32_t status32;
        uint32_t bta;
    };
    // Size 8 is a register pair: `reg` takes `value` and `reg` + 1 takes `value2`.
    struct WriteBack {
        uint8_t present;
        uint8_t size;
        uint32_t reg;
        uint32_t value;
        uint32_t value2;
    };
    struct WriteBackRecord {
        uint8_t enabled;
        WriteBack first;
        WriteBack second;
    };
    // Shared by vector and predicate write-backs.
    struct VectorWriteBackRecord {
        uint8_t enabled;
        uint32_t element_size;
        uint32_t reg;
        uint8_t data[kMaxVectorBytes];
    };
    // One full address per element: element addresses are never narrowed to the element size.
    struct VectorMemoryRecord {
        uint8_t exception;
        uint8_t scattered;
        uint32_t addresses[kMaxVectorBytes];
        uint32_t element_size;
        uint32_t reg;
        uint8_t data[kMaxVectorBytes];
    };
    struct LoopRecord {
        uint32_t lp_start;
        uint32_t lp_end;
        uint32_t lp_count;
    };
    // Value low word first.
    struct CustomRecord {
        uint32_t addr;
        uint32_t value[2];
        uint32_t reg;
    };

    Tracer(uint32_t core_number, const arch::Configuration& configuration, const arch::SystemArch& system,
           const arch::ModuleArch& module, const arch::CoreArch& core,
           const zorn::ExtensionLookupInterface& extensions);
    ~Tracer();
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;

    // Clears the instruction, timing and extension-instruction records and the commit flag.
    void Reset();
    void SetOutHandle(FILE* stream) { trace_.SetOutHandle(stream); }
    // Runs the pending formatters, assembles the line and writes it when `write` is set. The
    // line is built and every record drained either way.
    void FormatAndEmit(bool write);

    // Registers the formatter of `id`; an id outside 0..24 is refused with an error line.
    // Registering an id twice runs its formatter twice.
    bool RegisterTraceFormaterByIndex(uint32_t id);
#define KESTRO_TRACE_FORMATTER(id, name, formatter)                                                          \
    void name() {                                                                                            \
        RegisterTraceFormaterByIndex(id);                                                                    \
    }
#include "isa/trace/TraceFormatters.inc"
#undef KESTRO_TRACE_FORMATTER

    // Vector records copy the vector register width of bytes. Element sizes other than 1, 2
    // and 4 are refused (false, with an error line) and the record is left alone.
    bool SetVecRegWriteBack(uint32_t reg, uint32_t element_size, const uint8_t* data);
    bool SetVecMemWriteBack(uint32_t base_address, uint32_t reg, uint32_t element_size, const uint8_t* data);
    // `addresses` holds one address per element.
    bool SetVecMemWriteBack(const uint32_t* addresses, uint32_t reg, uint32_t element_size,
                            const uint8_t* data);

    void SetExtInstDisasmString(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void SetExtInstOpsDisasmString(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void VSetExtInstDisasmString(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    void VSetExtInstOpsDisasmString(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

    void AddCustomSideEffectString(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void VAddCustomSideEffectString(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    // Appends one of the fixed texts built from the custom record; an unknown kind is refused.
    bool DispatchCustomSideEffect(uint32_t kind);
    void AddCustomLoadWordSideEffect() {
        DispatchCustomSideEffect(kCustomLoadWord);
    }
    void AddCustomLoadDoubleWordSideEffect() {
        DispatchCustomSideEffect(kCustomLoadDoubleWord);
    }
    void AddCustomStoreWordSideEffect() {
        DispatchCustomSideEffect(kCustomStoreWord);
    }
    void AddCustomStoreDoubleWordSideEffect() {
        DispatchCustomSideEffect(kCustomStoreDoubleWord);
    }
    void AddCustomWriteBackSideEffect() {
        DispatchCustomSideEffect(kCustomWriteBack);
    }
    void AddCustomWriteBackPairSideEffect() {
        DispatchCustomSideEffect(kCustomWriteBackPair);
    }
    void AddCustomAuxRegSideEffect() {
        DispatchCustomSideEffect(kCustomAuxReg);
    }

    void AddMetronSideEffectString(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The traced instruction as the trace-access interface sees it.
    uint32_t GetInstSize() const;
    uint32_t GetInstLimmSize() const;
    const char* GetInstDisasm() const;
    // The side-effect text of the line FormatAndEmit built last (the buffer itself is emptied
    // into the line), for the trace-access interface.
    const char* GetEmittedSideEffects() const {
        return emitted_side_effects_.c_str();
    }

    uint32_t core_number() const {
        return core_number_;
    }
    bool show_core() const {
        return show_core_;
    }
    Trace& trace() {
        return trace_;
    }

    // The records of the instruction being traced.
    InstructionRecord instruction{};
    ExtensionInstructionRecord extension_instruction{};
    TimingRecord timing{};
    uint8_t commit = 0;
    MemoryRecord memory{};
    AuxRecord aux{};
    ExceptionRecord exception{};
    RtieRecord rtie{};
    WriteBackRecord write_back{};
    VectorWriteBackRecord vector_write_back{};
    VectorMemoryRecord vector_memory{};
    LoopRecord loop{};
    CustomRecord custom{};

private:
    friend class TraceMessageBuilder;
    using Formatter = void (Tracer::*)(TraceMessageBuilder& builder);
    static const Formatter kFormatters[kTraceFormatterCount];

#define KESTRO_TRACE_FORMATTER(id, name, formatter) void formatter(TraceMessageBuilder& builder);
#include "isa/trace/TraceFormatters.inc"
#undef KESTRO_TRACE_FORMATTER

    void FormatAndAppendStatus32BitSet(TraceMessageBuilder& builder) const;
    void FormatMemoryAccess(TraceMessageBuilder& builder, uint32_t id);
    void FormatVectorMemory(TraceMessageBuilder& builder, bool store);
    void FormatVectorWriteBack(TraceMessageBuilder& builder, bool predicate);
    void ClearMemory();
    bool CheckElementSize(uint32_t element_size) const;
    uint32_t VectorBytes() const;
    uint32_t ElementValue(const uint8_t* data, uint32_t index, uint32_t element_size) const;

    uint32_t core_number_;
    bool show_core_;
    Trace trace_;
    const arch::SystemArch& system_;
    const arch::ModuleArch& module_;
    const arch::CoreArch& core_;
    const arch::conf::IsaOptions& isa_options_;
    zorn::Disasm disasm_;
    TextBuffer side_effects_{kSideEffectSize};
    TextBuffer custom_side_effects_{kCustomSideEffectSize};
    TextBuffer metron_side_effects_{kMetronSideEffectSize};
    char ext_mnemonic_[kExtensionTextSize] = {};
    char ext_operands_[kExtensionTextSize] = {};
    char ext_disasm_line_[kExtensionTextSize] = {};
    // The address window of the core's VECMEM memory that contiguous vector accesses step
    // within; 0 when the core has none.
    uint32_t vecmem_mask_ = 0;
    sys::cpu::exc::Exception vector_names_;
    // A heap with the smallest id on top.
    std::vector<uint32_t> pending_;
    std::string emitted_side_effects_;
};

} // namespace kestro::isa::trace

#endif
