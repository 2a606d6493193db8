#ifndef KESTRO_SRC_SYS_CPU_UARCH_PIPELINEMODEL_H
#define KESTRO_SRC_SYS_CPU_UARCH_PIPELINEMODEL_H

// What the three pipeline models share: the end of every interpreted timing step (histograms,
// the cycle counter, the timer), the operand questions they all ask of a decoded instruction,
// and the C text they write into translated modules, one generic body over the shape of the
// modelled pipeline.
#include <cstdint>

#include "BranchResolution.h"
#include "sys/cpu/uarch/BranchPredictorInterface.h"
#include "sys/cpu/uarch/ProcessorPipelineInterface.h"

namespace kestro::arch::conf {
class IsaOptions;
class SimOptions;
} // namespace kestro::arch::conf

namespace kestro::isa::zorn {
class Dcode;
struct EiaInstruction;
} // namespace kestro::isa::zorn

namespace kestro::sys::cpu {
struct State;
}

namespace kestro::util {
class CodeBuffer;
}

namespace kestro::sys::cpu::uarch {

// Where a model's emitted template keeps its stages and how its update functions are called.
struct PipelineShape {
    // Stages of the emitted template: the one the fetch starts from, the fetch end, execute,
    // and the last stage, whose time is the cycle count.
    uint32_t fetch_from;
    uint32_t fetch_end;
    uint32_t execute;
    uint32_t last;
    // The block-local previous last-stage time of the cycle histograms.
    const char* previous;
    // The block function's declarations.
    const char* block_locals;
    // The twelve-stage models pass the fetch and memory cycles and the flag time as
    // parameters; the four-stage one reads them from State.
    bool passes_cycles;
    // The interpreted step asks a variable-latency extension instruction's plug-in for the
    // latency of its last execution, so the emitted update call asks the runtime too.
    bool asks_extension_latency;
};

// Operand questions of a decoded instruction that the timing steps ask.
bool HasSource(const isa::zorn::Dcode& d, uint32_t which);
bool HasDestination(const isa::zorn::Dcode& d, uint32_t which);
bool IsConditional(const isa::zorn::Dcode& d);
bool IsVector(const isa::zorn::Dcode& d);
bool IsMemory(const isa::zorn::Dcode& d);
bool IsSerialising(const isa::zorn::Dcode& d);
// Registers, link register and frame pointer that an enter or leave saves or restores.
uint32_t FrameWords(const isa::zorn::Dcode& d);
bool SavesFramePointer(const isa::zorn::Dcode& d);
// The largest availability time of the valid sources; 0 when there is none.
uint64_t SourcesReady(const State& s, const isa::zorn::Dcode& d);
// flag, trap0, rtie, sync, break, swi and the exception record: the next instruction cannot
// start before this one has left the last stage.
bool IsSerialisingOpcode(uint8_t opcode);
// The PrecomputeModel of the twelve-stage models: branch kind and resolve stage, the frame
// bubbles of enter and leave, the serialising bit and the extension, floating-point and DSP
// timing. A branch, and a leave that returns, resolves at `branch_resolve_stage`.
void PrecomputeTwelveStage(const Processor& core, isa::zorn::Dcode* d, uint32_t branch_resolve_stage,
                           bool madd_stalls);
// The fetch units an instruction occupies, as the diagrams print them.
uint32_t FetchUnits(const arch::conf::IsaOptions& isa, const isa::zorn::Dcode& d, uint32_t pc);
// The floating-point and DSP timing of the twelve-stage models; `madd_stalls` makes the fused
// multiply-adds stall the front of the pipeline rather than take a result latency.
void SetTwelveStageFpuTiming(isa::zorn::Dcode* d, bool madd_stalls);
void SetTwelveStageDspTiming(isa::zorn::Dcode* d);
// The fixed latency of a multi-cycle extension instruction, as bubble or latency; false for
// any other instruction.
bool ApplyExtensionLatency(const Processor& core, isa::zorn::Dcode* d);
// The record of a multi-cycle extension instruction without a fixed latency: its plug-in tells
// after each execution how long it took. Null for any other instruction.
const isa::zorn::EiaInstruction* VariableLatencyExtension(const Processor& core, const isa::zorn::Dcode& d);

// The fetch block of the twelve-stage models, fetched under the guidance of the core's branch
// predictor: the bytes still available in it and the address at which it stops being useful
// (1 when no taken branch is predicted in it).
struct FetchBlock {
    uint32_t remaining = 0;
    uint32_t stop = 0;
    int prediction = kNoPrediction;

    // Moves past the instruction at `pc` of `size` bytes. When fewer bytes remain, a new block
    // of `block` bytes is fetched at `*address`, stage 0 moves to the earliest next fetch, the
    // predictor is asked where the block ends, and the result is true. A core without a
    // predictor fetches sequentially.
    bool Advance(uint32_t pc, uint32_t size, uint32_t block, BranchPredictorInterface* predictor,
                 uint64_t* pl, uint32_t* address);
    void Drop() { remaining = 0; }
};

// What a core without a branch predictor resolves its branches against: nothing is predicted,
// so the fetch runs on sequentially and every taken branch is a misprediction.
BranchPredictorInterface& NoBranchPrediction();

class PipelineModel : public ProcessorPipelineInterface {
public:
    explicit PipelineModel(const PipelineShape& shape) : shape_(shape) {}

    bool Configure(Processor* core) override;

    void EmitCompilationModuleBegin(util::CodeBuffer& out) override;
    void EmitCompilationModuleEnd(util::CodeBuffer&) override {}
    void EmitBlockBegin(util::CodeBuffer& out) override;
    void EmitBlockEnd(util::CodeBuffer& out) override;
    void EmitInstructionBegin(util::CodeBuffer& out, const isa::zorn::Dcode& d, uint32_t pc) override;
    void EmitInstructionEnd(util::CodeBuffer& out, const isa::zorn::Dcode& d, uint32_t pc) override;
    void EmitBranchTaken(util::CodeBuffer& out, const isa::zorn::Dcode& d, uint32_t pc) override;
    void EmitBranchNotTaken(util::CodeBuffer&, const isa::zorn::Dcode&, uint32_t) override {}
    void EmitModelUpdate(util::CodeBuffer& out, const isa::zorn::Dcode& d, const char* src1, const char* src2,
                         const char* dst1, const char* dst2) override;

protected:
    // The end of every interpreted step: the cycle histograms, counter 3 and the timer.
    void FinishInstruction(const isa::zorn::Dcode& d, uint64_t last_stage);
    // The latency and bubble of the committed instruction: the decoded ones, with the latency
    // of the last execution of a variable-latency extension instruction in place of the bubble
    // when the extension counts it as a stall, else of the latency.
    void LatencyAndBubble(const isa::zorn::Dcode& d, uint64_t* latency, uint64_t* bubble) const;
    // The trace shows timing columns, so the step appends its pipeline diagram.
    bool ShowsDiagram() const;
    // Appends to the traced line's timing text.
    void Diagram(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    // The diagram's prediction notes, a stall column ("%2d " or " . "), the branch and
    // prediction letters, and its destination columns (the cycles from `stage` to each result)
    // with the closing bracket and, at log level 4, every stage time.
    void DiagramPredictionNotes(PredictionOutcome outcome) const;
    void DiagramStall(uint64_t stall) const;
    void DiagramLetters(char branch, PredictionOutcome outcome) const;
    void DiagramDestinations(const isa::zorn::Dcode& d, uint32_t stage) const;

    // The cycles of fetching the block at `address` (log2 of its size) at `time` through the
    // memory map timing model; 1 without one.
    uint64_t FetchCycles(uint32_t address, uint8_t log2_size, uint64_t time) const;

    // Resolves the branch that the committed instruction completes against the core's
    // predictor (none: nothing is predicted). A branch with a delay slot keeps `slot_stage` in
    // State for its slot and gets the letter 'D'. On a resolution `*stage` is the stage to work
    // from: the kept one when the slot resolved its branch, else `direct_stage`; `*letter` is
    // 'C', 'R' or 'B'. A misprediction has already been told to the predictor.
    PredictionOutcome ResolveBranch(const exu::InstructionContext& context, uint32_t slot_stage,
                                    uint32_t direct_stage, uint32_t* stage, char* letter);
    // The predictor the model asks, or the one that predicts nothing.
    BranchPredictorInterface& Predictor() const;
    static bool Mispredicted(PredictionOutcome outcome) {
        return outcome != kPredictionUndetermined && (outcome & kPredictionCorrectMask) == 0;
    }

    Processor* core_ = nullptr;
    State* state_ = nullptr;
    const arch::conf::IsaOptions* isa_ = nullptr;
    const arch::conf::SimOptions* sim_ = nullptr;

    BranchResolution branches_;

private:
    const PipelineShape& shape_;
    bool timers_present_ = false;
};

} // namespace kestro::sys::cpu::uarch

#endif
