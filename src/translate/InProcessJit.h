#ifndef KESTRO_SRC_TRANSLATE_INPROCESSJIT_H
#define KESTRO_SRC_TRANSLATE_INPROCESSJIT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The in-process compiler (Clang and the LLVM JIT) lives in a plug-in of its own that the first
// in-process worker loads: only that library links LLVM, and only runs that translate in
// process pay for loading it. This header is all the plug-in and the simulator share: plain
// types and one abstract class, no LLVM type.

namespace kestro::translate {

// Resolves a runtime symbol that generated code calls; null for an unknown name.
using InProcessSymbolResolver = void* (*)(const char* name);

struct InProcessJitConfig {
    // `kInProcessJitInterface` of the simulator's build: first, so that a plug-in of any build
    // finds it where it looks.
    uint64_t interface;
    InProcessSymbolResolver resolve;
    // 0 the full optimisation pipeline, 1 the lighter one for code that carries timing models.
    int variant;
    // Set when the worker is asked to stop (null: never): a compile that may give up then ends
    // at its next top-level declaration or pass, since its module would never run.
    const std::atomic<bool>* stop;
};

// A quick module described by its operations rather than by C text, for the first tier: the
// compiler builds its IR directly, without the C front end. The register, multiply and flag
// operations, the loads and stores through the page caches and the block exits have a form; an
// instruction without one ends native code before it. The code generator describes a unit only
// when no instrumentation, timing model or trace is on, since none of their code has a form.
// The State offsets come from the simulator, so that the plug-in needs no State declaration.
struct DirectStateOffsets {
    uint32_t ctx;
    uint32_t pc;
    uint32_t iterations;
    uint32_t pending_actions;
    uint32_t m_addr;
    uint32_t m_data;
    uint32_t m_reg;
    uint32_t pct;
    uint32_t registers;
    uint32_t z, n, c, v;
    // The read and write page caches: arrays of entries of `entry_size` bytes, with the page's
    // tag and host block at these offsets.
    uint32_t read_cache, write_cache;
    uint32_t entry_size, entry_tag, entry_block;
    // The core's page geometry: pages of 2^page_shift bytes, a cache of 2^entries_log2 entries
    // indexed by the page number's low bits and tagged with the rest.
    uint32_t page_shift, entries_log2;
    // The divide-by-zero exception's enable.
    uint32_t dz = 0;
};

struct DirectOperand {
    // A register number, or the value itself when `immediate`.
    uint32_t value = 0;
    bool immediate = true;
};

// How a branch, jump or comparison of the unit decides and where it goes. `condition` is a base
// condition code of the flags for a branch, and for a comparison one of the codes that name the
// same relation of `first` to `second` (1 equal, 2 not equal, 5 unsigned below, 6 not below, 9
// greater, 10 greater or equal, 11 less, 12 less or equal), or a bit test of `first` at bit
// `second & 31`. A taken branch goes to `target`, or with `computed` to `second` & the PC mask,
// else to `fall_through`; with `links`, it writes `link` into the link register. With `delayed`
// it sets the delay-slot state instead, and the block's exit chooses the next PC after the
// slot. With `guarded`, a branch that starts a block first raises the illegal-sequence
// exception with `error` when it runs in a delay slot.
struct DirectTransfer {
    enum Test : uint8_t { kBitClear = 32, kBitSet = 33 };
    uint8_t condition = 0;
    uint32_t target = 0;
    uint32_t fall_through = 0;
    uint32_t link = 0;
    uint32_t error = 0;
    bool links = false;
    bool delayed = false;
    bool computed = false;
    bool guarded = false;
};

// The State fields of the delay slot: its flag, the branch target it keeps, and the PC mask.
struct DirectTransferOffsets {
    uint32_t delayed = 0;
    uint32_t branch_target = 0;
    uint32_t pc_mask = 0;
};

// Loads and stores probe the page cache as the C path's accessors do: the address is `first`
// plus `second` shifted by `shift` (the first alone for a post-update), a load reads into
// register `destination` (a pair: it and the next), a store writes `data` (a pair: the register
// and the next, or an immediate as one signed value), and with `write_back` register `base` then
// gets the sum. On a miss native code leaves before the instruction at `pc` when `leaves` (the
// interpreter makes the access); at a block start, where it may not leave, it calls the
// runtime's accessor instead (its uncached one for `uncached`), as the C path's miss does. A
// store's call may write code of the rest of its block, whose removal it posts: where it leaves
// actions pending and the block goes on past it, native code leaves with the PC `next`, the
// store counted.
struct DirectOperation {
    enum Kind : uint8_t {
        kMove,
        kAdd,
        kSub,
        kAnd,
        kOr,
        kXor,
        kCompare,
        // Control flow and conditions: a branch or jump, taken on a base condition of the flags
        // (`transfer`); a compare-and-branch, taken on a comparison of the two operands; and
        // the set-on-condition forms, which write 1 or 0 for that comparison.
        kBranch,
        kCompareBranch,
        kSetCondition,
        kLoadWord,
        kStoreWord,
        // The narrower loads, zero- or sign-extended, the register pair's, and their stores.
        kLoadByte,
        kLoadByteSigned,
        kLoadHalf,
        kLoadHalfSigned,
        kLoadPair,
        kStoreByte,
        kStoreHalf,
        kStorePair,
        kTest,
        kExtendByte,
        kExtendHalf,
        kSignExtendByte,
        kSignExtendHalf,
        // first << (second & 31), and the logical and arithmetic right shifts.
        kShiftLeft,
        kShiftRight,
        kShiftRightSigned,
        // The shifts by one of the second operand.
        kShiftLeftOne,
        kShiftRightOne,
        kShiftRightSignedOne,
        // first + (second << shift) and first - (second << shift).
        kAddScaled,
        kSubScaled,
        kReverseSub,
        kBitClearMask, // first & ~second
        // first with the bit (second & 31) set, cleared or flipped, and the mask of bits 0 to it.
        kBitSet,
        kBitClear,
        kBitFlip,
        kBitMask,
        kNot,
        kMax,
        kMin,
        // The multiplications as the multiply option computes them: the low word of the signed
        // and of the unsigned product, the high words, and the products of the low halves.
        // Their set-flags forms write Z, N and V of the product.
        kMultiply,
        kMultiplyUnsigned,
        kMultiplyHigh,
        kMultiplyHighUnsigned,
        kMultiplyHalves,
        kMultiplyHalvesUnsigned,
        // The field of first at bit (second & 31), ((second >> 5) & 31) + 1 bits wide; its
        // set-flags form writes Z alone.
        kExtractField,
        // first + second + C and first - second - C, with Z, N, C and V of the sum or difference
        // where the instruction writes them.
        kAddWithCarry,
        kSubWithCarry,
        kNegate, // 0 - second, never with flags
        // Z and N of first & (1 << (second & 31)); no result.
        kBitTest,
        kBitMaskInverse, // first & ~(the mask of bits 0 to second & 31)
        // The lowest and the highest set bit of second (31 and 0 for none), and the redundant
        // sign bits of second (31 for 0 and -1); flagged, Z and N of second.
        kFindFirstSet,
        kFindLastSet,
        kNormalize,
        // |second|; flagged, Z of second, N and V whether it is the lowest word, C its sign.
        kAbsolute,
        kSwapHalves,
        // second rotated by one, right or left, and rotated right through C; their set-flags
        // forms, and those of the one-bit right shifts, put the bit shifted out in C and write Z
        // and N of the result.
        kRotateRightOne,
        kRotateLeftOne,
        kRotateRightThroughCarry,
        // first / second and first % second, signed and unsigned, into `destination` (the
        // divider's second destination). Where the quotient has no value (a zero divisor, or
        // the lowest word by -1) the set-flags form sets V alone, the result register gets 0
        // with `zero_on_failure`, and a zero divisor with the divide-by-zero exception enabled
        // leaves before the instruction at `pc`, so that the interpreter raises it.
        kDivide,
        kDivideUnsigned,
        kRemainder,
        kRemainderUnsigned,
        // The first generation's forms.
        // No operation: the instruction only counts.
        kNop,
        // The shifts and rotations by a register or an immediate that no form above covers.
        // The set-flags shifts: first shifted by (second & 31) into `destination` (with
        // `discard`, nowhere); C gets the last bit shifted out (0 for a zero amount), Z and N
        // come from the result, whatever the write bits name.
        kShiftLeftFlagged,
        kShiftRightFlagged,
        kShiftRightSignedFlagged,
        // first rotated right by (second & 31); its set-flags form puts the last bit rotated out
        // in C (0 for a zero amount) and writes Z and N of the result.
        kRotateRight,
        // The zero-overhead loop's own forms.
        // A write of LP_COUNT by mov: the second operand, masked to the counter's width (its
        // set-flags form writes Z and N of the value itself). As the block's last instruction
        // at a loop end, the loop-back exit tests the counter as it was before the write, and
        // the written value stays.
        kWriteLoopCounter,
        // lp/lpcc, the block's transfer: the loop's end `transfer.target` and start
        // `transfer.fall_through` go to the core's loop registry through the runtime; where the
        // base condition `transfer.condition` holds (0 always), LP_START and LP_END are written
        // through the runtime, L is cleared and the loop's start is the next PC, else its end.
        // With `transfer.guarded` it is first the illegal sequence in a delay slot, as a branch
        // at a block's start.
        kLoopSetup,
        // The end of a block whose branch or jump is a loop's last instruction, after the
        // transfer (`transfer.condition`: the block exit's condition where no transfer operation
        // chose the next PC): taken, it goes to its target, and the pass counts (LP_COUNT
        // decremented) where the loop is armed at the block's end `transfer.fall_through` on
        // cores that count it (`DirectLoopOffsets::taken_counts`); not taken, the block's
        // loop-back exit goes on as at a loop end reached in sequence.
        kLoopEndTransfer,
        // Keep last: the interface check counts the kinds through it.
        kLastKind = kLoopEndTransfer,
    };
    // The flags an operation writes from its result, as the instruction's set-flags form does:
    // Z and N of the result, C and V of the addition or subtraction.
    enum Flag : uint8_t { kZ = 1, kN = 2, kC = 4, kV = 8 };
    Kind kind = kMove;
    uint8_t flags = 0;
    uint8_t destination = 0;
    DirectOperand first;
    DirectOperand second;
    DirectOperand data;
    uint8_t shift = 0;
    bool post_update = false;
    bool write_back = false;
    uint8_t base = 0;
    bool leaves = false;
    bool uncached = false;
    uint32_t pc = 0;
    // A store that calls the runtime: the PC after it; 0 where it is its block's last, whose exit
    // reads the actions afresh.
    uint32_t next = 0;
    // A predicated operation runs only where the base condition `predicate` (1 to 15) holds.
    uint8_t predicate = 0;
    DirectTransfer transfer;
    bool zero_on_failure = false;
    // A set-flags form without a destination: the result only sets the flags.
    bool discard = false;
};

// A block: its operations, then either a cut (native code leaves before the instruction at
// `cut`, which the interpreter then runs) or its exit. The exit picks the next PC, `taken` when
// `condition` holds (0 always, 1 to 15 the base condition codes on Z, N, C and V) and
// `fall_through` otherwise, spends `count` of the budget and goes on to a block of the unit that
// `successors` names when the budget is left (and, where `pending` says so, no action is pending);
// else it leaves with that PC.
struct DirectBlock {
    uint32_t address = 0;
    std::vector<DirectOperation> operations;
    bool cut = false;
    uint32_t cut_pc = 0;
    uint8_t condition = 0;
    uint32_t taken = 0;
    uint32_t fall_through = 0;
    uint32_t count = 0;
    std::vector<uint32_t> successors;
    // Per successor, whether the exit reads the pending actions afresh before it goes on: where a
    // loop of chained blocks may close (other threads post them), and after a runtime call of the
    // block's own that may post the removal of translations.
    std::vector<bool> pending;
    // The block's transfer operation has chosen the next PC; with `delayed` its slot ran after
    // it, and the exit takes the kept target when the delay-slot flag is set, else
    // `fall_through`.
    bool chosen = false;
    bool delayed = false;
    // The block ends a zero-overhead loop at `fall_through`: where the loop is armed there, its
    // exit counts the loop counter down and goes back to the loop start while it is not zero,
    // as the C path's loop-back check does.
    bool loop_end = false;
    // The instruction at `pc`, where the block may go on, reaches into the next page (`page`):
    // `first_size` bytes of it lie in its own page and `size` in the next, each little-endian
    // in a word. The first tier runs it as `operation` and goes on at `next` where the fetch
    // table maps both pages onto those bytes, else leaves there as without it. The compiled
    // code leaves there.
    struct Crossing {
        bool present = false;
        DirectOperation operation;
        uint32_t pc = 0, next = 0, page = 0, size = 0, first_size = 0;
        uint64_t bytes = 0, first_bytes = 0;
    };
    Crossing crossing;
};

// Where the loop-back check reads the loop state: the flags that disarm it (`L`, and `ES` on
// cores with the execution slot), the loop's start and end, and the counter register. An lp
// reads whether the loop registers' writes are plain and whether an lp of translated code set
// them up, the two bytes that let it skip the runtime when it sets the same loop up again.
struct DirectLoopOffsets {
    uint32_t l = 0;
    uint32_t es = 0;
    uint32_t lp_start = 0;
    uint32_t lp_end = 0;
    uint32_t writes_plain = 0;
    uint32_t set_up = 0;
    uint32_t counter = 0;
    bool execution_slot = false;
    // The counter tests its value before and after the decrement (the first generation's Finch).
    bool test_before = false;
    // The counter's width as a mask: a write of LP_COUNT keeps these bits.
    uint32_t counter_mask = ~0u;
    // A taken branch or jump at a loop end counts the pass (every family but Plover).
    bool taken_counts = false;
};

// Where the unit's exits find the next PC's code themselves: the core's jump-cache record that
// says where its slots and its fetch table are (`TranslationCache::Onward`; null: every exit
// returns to the run loop), and the execution slot's flag, which keeps the next code out as the
// delay slot's does.
struct DirectOnward {
    const void* record = nullptr;
    uint32_t es = 0;
};

// Where a C module's entry function goes on to the next PC's code at its return, as the first
// tier's exits do: the State fields the run loop tests, the delay slot's and execution slot's
// flags, the core's jump-cache record and where its fields lie in it. Only for code with nothing
// switched on that would record between units (the first tier's condition).
struct TextOnward {
    DirectStateOffsets state;
    uint32_t delayed = 0;
    DirectOnward onward;
    uint32_t table = 0, fetch_table = 0, running = 0, offsets = 0, fetch_tag_mask = 0;
    // A jump-cache slot's function, after its PC.
    uint32_t slot_function = 0;
    // The instruction after the unit's page that reaches into the next one, where the first
    // tier's exits would run it (`crossing.present`): a return with its PC runs it as they do,
    // where LP_END (at `lp_end`) is neither its PC nor the next, and goes on after it.
    DirectBlock::Crossing crossing;
    uint32_t lp_end = 0;
};

struct DirectUnit {
    // The entry function's name ("L_0x%08x").
    std::string entry;
    DirectStateOffsets state;
    // In the C module's order: the first is also where an address not in the list enters.
    std::vector<DirectBlock> blocks;
    DirectTransferOffsets transfer;
    DirectLoopOffsets loop;
    DirectOnward onward;
    // No other thread drops entries of the core's write table (TranslationCoreInterface::
    // SharesWriteTables): the first tier may keep the page of its last store as it keeps its
    // read pages.
    bool keeps_write_page = false;
};

// What the simulator and the plug-in must agree on: the sizes of the records that cross between
// them and the number of operation kinds. A plug-in left from another build refuses the
// simulator's records rather than read them at the wrong offsets.
constexpr uint64_t kInProcessJitInterface =
    (uint64_t{sizeof(InProcessJitConfig)} << 56) ^ (uint64_t{sizeof(DirectStateOffsets)} << 48) ^
    (uint64_t{sizeof(DirectOperand)} << 40) ^ (uint64_t{sizeof(DirectTransfer)} << 32) ^
    (uint64_t{sizeof(DirectTransferOffsets)} << 28) ^ (uint64_t{sizeof(DirectOperation)} << 20) ^
    (uint64_t{sizeof(DirectBlock)} << 12) ^ (uint64_t{sizeof(DirectLoopOffsets)} << 8) ^
    uint64_t { sizeof(DirectUnit) } ^ (uint64_t{DirectOperation::kLastKind} << 36) ^
    (uint64_t{sizeof(TextOnward)} << 44);

// Where a compile of the in-process compiler is: before or after any (kIdle), in the C front
// end, in the optimisation passes, or making the machine code of a full module as it is
// installed. A stop is noticed in each of them.
enum class CompilePhase : uint32_t { kIdle, kFrontEnd, kPasses, kCodeGeneration };

// One worker's compiler and JIT: Clang turns C text into an LLVM module, the optimisation
// pipeline runs on it, and the JIT installs it under a resource tracker of its own, so that
// releasing a module frees its machine code. One object per worker thread; not shared.
class InProcessJit {
public:
    virtual ~InProcessJit() = default;
    // Parses and optimises `text`; the compiled module, or null with the compiler's messages in
    // `error`. With `may_give_up` it returns null with an empty `error` once `stop` is set. A
    // `quick` module is optimised lightly and its machine code made by the fast instruction
    // selector: it costs well under half the compile time of the full pipeline, for code about
    // half as fast, and is meant to be replaced by a full compile of the same text. With
    // `onward`, a full module's entry function goes on to the next PC's code itself at its
    // return where the run loop would enter it at once.
    virtual void* Compile(const char* name, const char* text, size_t size, bool may_give_up, bool quick,
                          const TextOnward* onward, std::string* error) = 0;
    // Builds a quick module from `unit` without the front end; null with the reason in `error`.
    // The module is installed and released as a compiled one; its full compile starts from the
    // unit's C text, as nothing is kept of it.
    virtual void* CompileDirect(const char* name, const DirectUnit& unit, std::string* error) = 0;
    // Hands a compiled module to the JIT and returns the native address of `symbol`; null (with
    // the reason in `error`) when the symbol is missing or the module cannot be linked. The
    // module stays the caller's to Release either way. A full module compiled with
    // `may_give_up` is given up as its machine code is made once `stop` is set: null with an
    // empty `error`, and nothing of it runs.
    virtual void* Install(void* module, const char* symbol, std::string* error) = 0;
    // Frees a compiled module and any machine code made from it.
    virtual void Release(void* module) = 0;
    // The phase the worker's compile is in now; any thread may ask.
    virtual CompilePhase Phase() const = 0;
    // The phase the last compile or install given up at a stop was in (kIdle: none yet).
    virtual CompilePhase GivenUpIn() const = 0;
};

} // namespace kestro::translate

// The plug-in's one export; null when the JIT cannot be made for the host.
extern "C" kestro::translate::InProcessJit*
kestro_create_in_process_jit(const kestro::translate::InProcessJitConfig* config, std::string* error);

#define KESTRO_IN_PROCESS_JIT_FACTORY "kestro_create_in_process_jit"

#endif
