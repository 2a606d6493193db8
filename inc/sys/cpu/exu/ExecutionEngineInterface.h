#ifndef KESTRO_SYS_CPU_EXU_EXECUTIONENGINEINTERFACE_H
#define KESTRO_SYS_CPU_EXU_EXECUTIONENGINEINTERFACE_H

#include <cstdint>

#include "util/Factory.h"

namespace kestro::sys::cpu {
class Processor;
class SteppedBlock;
} // namespace kestro::sys::cpu

namespace kestro::sys::cpu::exu {

// What an engine reports of the part of a basic block it ran (ExecutionEngineInterface::
// ExecuteBlock).
struct BlockRun {
    // Bytes of the instructions the engine committed on its own, in sequence from the PC it
    // started at.
    uint32_t bytes = 0;
    // The block-end bits (0x1 control transfer, 0x2 loop end) of the last of them, when that
    // instruction ended the block.
    uint8_t ends = 0;
    // The last instruction ran in the engine's full cycle: the core's instruction context tells
    // what it was, as after Execute.
    bool stepped = true;
};

// An engine that executes one instruction of its core per call.
class ExecutionEngineInterface {
public:
    // The factory key is the trace flag, so that the current engine is engine[trace flag]: the
    // fast engine is key 0 here although its template instance is InterpreterMode 1.
    enum EngineKind : uint32_t {
        kFastInterpreter = 0,
        // With the trace and the co-simulation record.
        kDebugInterpreter = 1,
    };
    using Factory = util::ParametricFactory<ExecutionEngineInterface, EngineKind, Processor>;
    static Factory* GetFactory();

    virtual ~ExecutionEngineInterface() = default;
    // Executes the instruction at the core's PC; false when the core is halted.
    virtual bool Execute() = 0;
    // Executes instructions as long as the core's run loop would only count them down: returns
    // the Execute result of the first instruction after which the core is halted, an action is
    // pending, the run is stopped, another engine is current or the budget in State
    // `iterations` is at its last instruction. Every instruction before that one is counted
    // off the budget; that one is left to the run loop. One instruction is always a valid run.
    virtual bool ExecuteRun() { return Execute(); }
    // Executes instructions of the basic block at the PC, for the mixed-mode loop's block
    // stepping: the plain ones of the block until one ends it, the budget in `iterations` is at
    // its last instruction, an action is pending or the run is stopped, and then at most one
    // instruction in the full cycle, after which it returns. Every instruction before the last
    // is counted off the budget; the last is left to the run loop. False, with nothing run,
    // while the engine has no such run (the loop then calls Execute); else true with the
    // Execute result of the last instruction in `*result`. `block` is the block being stepped:
    // where a block ends the engine may have it profiled and go on with the next one, which
    // `block` then is; when it ends one and leaves the next to the run loop, `block->ended` is
    // set and `run` is not written.
    virtual bool ExecuteBlock(BlockRun* /*run*/, bool* /*result*/, SteppedBlock* /*block*/) { return false; }
    // Executes the instruction at the core's PC as Execute does, for an instruction the run loop
    // runs alone between two native runs: an engine may take a shorter cycle where it gives the
    // same result.
    virtual bool ExecuteOne() { return Execute(); }
};

} // namespace kestro::sys::cpu::exu

#endif
