// The first tier's x86-64 code, emitted from the unit's description without a compiler. Each
// function mirrors the direct module's builder of the same name, so that a form reads against
// its IR: the entry switch over the PC, the operations on State, the cuts and the block exits.
//
// Registers across the whole function: rbx the State, r12d the budget left, r13 the block of a
// page kept for loads (below), r14d the next PC; r15d keeps an access's write-back sum across a
// call into the runtime. All five are callee-saved, so runtime calls keep them. The budget at
// the last count (the IR's `left0`) is kept in the frame.
// Operands are read into eax and ecx and a result made in edx; r11 is scratch, and so are the
// registers below wherever they hold no guest register.
//
// The unit's most used guest registers are held in host registers through the whole function:
// ebp, r10d, edi, esi, r8d and, where no block ends a zero-overhead loop, r9d. They are
// loaded on entry, operated on in place, and the written ones stored back to State wherever
// anything else can see State: before each runtime call (loaded again after it, which loses
// the caller-saved ones) and on each way out of the code. An operation that uses one of those
// host registers as scratch has its guest register in State from it until the register's next
// use or the block's end.
//
// A chain of these functions keeps, on the stack below what its start saved, the pages its last
// loads found in the read cache with their blocks: a load in the same page then takes the block
// from there without the cache's probe, as the C text's loads do. Nothing is kept across a
// runtime call, which may refill or purge the cache.
#include "NativeUnit.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "../DirectForms.h"
#include "../InProcessJit.h"
#include "X86Assembler.h"
#include "isa/zorn/Dcode.h"
#include "translate/TranslationCache.h"
#include "translate/TranslationRuntime.h"

namespace kestro::translate::native {

namespace {

constexpr uint32_t Bit(Reg reg) {
    return 1u << reg;
}

// Guest registers held in host registers, and which of them the unit may write.
struct Holding {
    static constexpr size_t kMost = 6;
    uint8_t guest[kMost] = {};
    Reg host[kMost] = {};
    size_t count = 0;
    uint32_t written = 0;
};

constexpr Reg kNotHeld = kRsp;

constexpr Reg kState = kRbx;
constexpr Reg kLeft = kR12;
constexpr Reg kOtherBlock = kR13;
constexpr Reg kNext = kR14;
constexpr Reg kSum = kR15;
constexpr Reg kA = kRax;
constexpr Reg kB = kRcx;
constexpr Reg kResult = kRdx;
// Kept from an operation to the block's exit, neither across a runtime call: LP_COUNT before a
// loop end's last write of it (in r11, which that write leaves alone), and whether a branch
// ending a loop was taken.
constexpr Reg kCounterBefore = kR11;
constexpr Reg kLoopEndTaken = kR9;

// Every unit's function starts alike, from State's offsets alone: a mark, the frame, State in
// rbx, the budget in r12d and in the frame and the PC in eax. Code going on to a function whose first
// eight bytes are its own mark (the same offsets: the same bytes after it) enters past that
// start, where the unit's own entry begins: its frame is the one already there (the run loop's
// registers, saved once for the whole chain), rbx is the State, r12d and eax hold the budget
// and the PC just stored, as the start would have loaded them, and the frame the budget at the
// chain's last count, so that the instructions of both units are counted at one exit. The
// mark's value is the two offsets; 0 where they do not fit in it, and nothing then enters past.
uint32_t MarkOf(const DirectStateOffsets& state) {
    return state.iterations < 0x10000 && state.pc < 0x10000 ? state.iterations | state.pc << 16 : 0;
}

// Below the saved registers, the chain's two read pages and its write page (see
// Emitter::ReadPageOf and WritePageOf), none kept yet; the second read page's block is in r13,
// and its place holds the budget at the last count.
constexpr int32_t kKeptPagesBytes = 48;
constexpr int32_t kLeft0At = 24;

// No page is kept: a page number of 2^32 and more matches no address. `at` is the three pages'
// place from rsp.
void ForgetKeptPages(X86Assembler& as, int32_t at) {
    for (int32_t page : {0, 16, 32}) {
        as.Store32I({kRsp, at + page + 4}, 1);
    }
}

void Start(X86Assembler& as, const DirectStateOffsets& state) {
    as.Nop8(MarkOf(state));
    for (Reg reg : {kRbx, kR12, kR13, kR14, kR15}) {
        as.Push(reg);
    }
    as.AluRI64(kSubOp, kRsp, kKeptPagesBytes);
    ForgetKeptPages(as, 0);
    as.MovRR64(kState, kRdi);
    as.Load32(kLeft, {kState, static_cast<int32_t>(state.iterations)});
    as.Store32({kRsp, kLeft0At}, kLeft);
    as.Load32(kA, {kState, static_cast<int32_t>(state.pc)});
}

std::vector<uint8_t> StartBytes(const DirectStateOffsets& state) {
    X86Assembler as;
    Start(as, state);
    return as.bytes();
}

class Emitter {
public:
    explicit Emitter(const DirectUnit& unit) : unit_(unit) {}

    bool Build(std::vector<uint8_t>* bytes, std::vector<UnitEntry>* entries, std::string* error) {
        for (const DirectBlock& block : unit_.blocks) {
            labels_[block.address] = as_.NewLabel();
            inner_[block.address] = as_.NewLabel();
        }
        leave_ = as_.NewLabel();
        return_ = as_.NewLabel();
        count_ = as_.NewLabel();
        // Five pushes after the return address and the kept pages' 48 bytes: the stack is
        // 16-byte aligned for calls. With ebp held, rbp's push and 8 bytes more, after the
        // start: code entering past the start has given its own rbp back.
        Allocate();
        entered_ = holding_;
        Enter();
        const X86Assembler::Label first = labels_[unit_.blocks.front().address];
        if (unit_.blocks.size() > 1) {
            std::vector<uint32_t> addresses;
            for (const auto& [address, label] : labels_) {
                addresses.push_back(address);
            }
            Dispatch(addresses, 0, addresses.size(), first);
        } else {
            as_.Jmp(first);
        }
        for (size_t b = 0; b < unit_.blocks.size(); ++b) {
            const DirectBlock& described = unit_.blocks[b];
            next_emitted_ = b + 1 < unit_.blocks.size() ? std::optional<uint32_t>(unit_.blocks[b + 1].address)
                                                        : std::nullopt;
            // The block as its code runs it: a delay slot that cannot tell may run before its
            // transfer (SlotFirst).
            DirectBlock reordered;
            slot_first_ = SlotFirst(described, &reordered);
            if (slot_first_) {
                // Kept to the end: the code out of line, emitted last, refers to its operations.
                reordered_.push_back(std::move(reordered));
            }
            const DirectBlock& block = slot_first_ ? reordered_.back() : described;
            // A transfer at the block's start raises the illegal sequence where the block is
            // entered in a delay slot: its guard comes first, and only entries from outside the
            // unit pass it. The unit's own blocks go on to each other with D clear (a block's
            // delay slot is its own last instruction, after which its exit clears D). Without a
            // guard the inner label is placed first, so that the block before, going on to this
            // one, runs on into it rather than jumping.
            guard_at_start_ = !described.operations.empty() && described.operations.front().transfer.guarded;
            if (guard_at_start_) {
                as_.Bind(labels_[block.address]);
                Guard(described.operations.front(), 0);
                as_.Bind(inner_[block.address]);
            } else {
                as_.Bind(inner_[block.address]);
                as_.Bind(labels_[block.address]);
            }
            counter_before_ = false;
            keep_taken_ = false;
            taken_kept_ = false;
            loop_end_taken_ = false;
            block_ = &block;
            last_transfer_ = {};
            last_page_ = {};
            for (size_t i = 0; i < block.operations.size(); ++i) {
                LoopHooks(block, i);
                overwritten_ = Overwritten(block, i);
                if (!Spilling(block.operations[i], static_cast<uint32_t>(i))) {
                    *error = "an operation has no machine-code form";
                    return false;
                }
            }
            overwritten_ = 0;
            last_page_ = {};
            TakeBack();
            if (block.cut) {
                Cut(block);
            } else if (Crosses(block)) {
                crossing_ = as_.NewLabel();
                crossing_open_ = true;
                Exit(block);
                const bool built = Crossing(block);
                crossing_open_ = false;
                if (!built) {
                    *error = "an operation has no machine-code form";
                    return false;
                }
            } else {
                Exit(block);
            }
            block_ = nullptr;
            slot_first_ = false;
            guard_at_start_ = false;
        }
        // The count waits for the way out: code of this emitter entered from here counts on.
        as_.Bind(leave_);
        WriteBack();
        as_.Store32(Field(unit_.state.iterations), kLeft);
        as_.Store32(Field(unit_.state.pc), kNext);
        GoOnward();
        as_.Bind(count_);
        AddCount(0);
        as_.Bind(return_);
        GiveFrameBack();
        as_.Ret();
        BlockEntries(entries);
        for (const std::function<void()>& emit : cold_) {
            emit();
        }
        Onwards();
        if (!as_.Finish()) {
            *error = "a jump to a label never placed";
            return false;
        }
        if (unforeseen_write_) {
            *error = "a held register written that the unit was not seen to write";
            return false;
        }
        *bytes = as_.bytes();
        return true;
    }

private:
    // The function's start and what every entry does after it: rbp saved where it holds a guest
    // register, the held registers loaded.
    void Enter() {
        Start(as_, unit_.state);
        if (HoldsRbp()) {
            as_.Push(kRbp);
            as_.AluRI64(kSubOp, kRsp, 8);
        }
        Reload();
    }

    // The page the chain's last load on the stack pointer found in the read cache and the one
    // its last other load found (a function's locals and its data are seldom in one page), each
    // with its block, below the registers the start saved: code entering past the start finds
    // them where they were, and the pages stay until a runtime call, which may refill or purge
    // the cache, or until the chain's end.
    // The block is in r13 for the other loads' page, which most loads take.
    struct ReadPage {
        int32_t page;
        int32_t block;
        Reg held = kNotHeld;
    };
    ReadPage ReadPageOf(bool stack) const {
        const int32_t at = (HoldsRbp() ? 16 : 0) + (stack ? 0 : 16);
        return {at, at + 8, stack ? kNotHeld : kOtherBlock};
    }
    // The budget at the chain's last count.
    Mem Left0() const { return {kRsp, (HoldsRbp() ? 16 : 0) + kLeft0At}; }
    // The page the chain's last store found in the write cache, where no other thread drops the
    // cache's entries (DirectUnit::keeps_write_page), kept and forgotten as the read pages are.
    ReadPage WritePageOf() const {
        const int32_t at = (HoldsRbp() ? 16 : 0) + 32;
        return {at, at + 8};
    }
    void ForgetPages() { ForgetKeptPages(as_, HoldsRbp() ? 16 : 0); }

    // A function of its own for each block of a unit of several, which enters that block with
    // no look at the PC: the slot of the block's PC may hold it in place of the unit's, so that
    // the run loop and exits going on enter the block itself. Each starts as the unit's does,
    // so exits enter it past its start just the same; it lives and goes with the unit's code.
    void BlockEntries(std::vector<UnitEntry>* entries) {
        if (entries == nullptr || unit_.blocks.size() < 2) {
            return;
        }
        // What every entry holds, not what the last operation emitted was left with.
        holding_ = entered_;
        for (const auto& [address, label] : labels_) {
            entries->push_back({address, static_cast<uint32_t>(as_.size())});
            Enter();
            as_.Jmp(label);
        }
    }

    // The entry switch over the PC in eax, a search over the sorted `addresses` [lo, hi) down to
    // a few compares; an address not among them enters at `otherwise`.
    void Dispatch(const std::vector<uint32_t>& addresses, size_t lo, size_t hi,
                  X86Assembler::Label otherwise) {
        constexpr size_t kLinear = 4;
        if (hi - lo <= kLinear) {
            for (size_t i = lo; i < hi; ++i) {
                as_.AluRI(kCmpOp, kA, addresses[i]);
                as_.Jcc(kEqual, labels_[addresses[i]]);
            }
            as_.Jmp(otherwise);
            return;
        }
        const size_t middle = lo + (hi - lo) / 2;
        const X86Assembler::Label upper = as_.NewLabel();
        as_.AluRI(kCmpOp, kA, addresses[middle]);
        as_.Jcc(kAboveOrEqual, upper);
        Dispatch(addresses, lo, middle, otherwise);
        as_.Bind(upper);
        Dispatch(addresses, middle, hi, otherwise);
    }

    Mem Field(uint32_t offset) const { return {kState, static_cast<int32_t>(offset)}; }

    // Whether a guest register is held in rbp, which the function then saves.
    bool HoldsRbp() const {
        return std::find(entered_.host, entered_.host + entered_.count, kRbp) !=
               entered_.host + entered_.count;
    }

    // A guest register's word in State.
    Mem Slot(uint32_t number) const { return Field(unit_.state.registers + 4 * number); }

    // The host register holding guest register `number` here; kNotHeld for none.
    Reg HostOf(uint32_t number) const {
        for (size_t i = 0; i < holding_.count; ++i) {
            if (holding_.guest[i] == number) {
                return holding_.host[i];
            }
        }
        return kNotHeld;
    }

    Reg HostOf(const DirectOperand& operand) const {
        return operand.immediate ? kNotHeld : HostOf(operand.value);
    }

    void Read(const DirectOperand& operand, Reg into) {
        if (operand.immediate) {
            as_.MovRI(into, operand.value);
        } else if (const Reg held = HostOf(operand.value); held != kNotHeld) {
            if (held != into) {
                as_.MovRR(into, held);
            }
        } else {
            as_.Load32(into, Slot(operand.value));
        }
    }

    // Guest register `number` = `from`; the host's flags are left alone.
    void Put(uint32_t number, Reg from) {
        Written(number);
        Keeping([&] {
            if (const Reg held = HostOf(number); held != kNotHeld) {
                if (held != from) {
                    as_.MovRR(held, from);
                }
            } else {
                as_.Store32(Slot(number), from);
            }
        });
    }

    void PutImmediate(uint32_t number, uint32_t value) {
        Written(number);
        Keeping([&] {
            if (const Reg held = HostOf(number); held != kNotHeld) {
                as_.MovRI(held, value);
            } else {
                as_.Store32I(Slot(number), value);
            }
        });
    }

    // A held register the allocation did not count as written would never be stored back.
    void Written(uint32_t number) {
        for (size_t i = 0; i < holding_.count; ++i) {
            if (holding_.guest[i] == number && (holding_.written & (1u << i)) == 0) {
                unforeseen_write_ = true;
            }
        }
    }

    // dst op= the operand: an immediate, a held register or State's word.
    void AluOperand(Alu op, Reg dst, const DirectOperand& operand) {
        if (operand.immediate) {
            as_.AluRI(op, dst, operand.value);
        } else if (const Reg held = HostOf(operand.value); held != kNotHeld) {
            as_.AluRR(op, dst, held);
        } else {
            as_.AluRM(op, dst, Slot(operand.value));
        }
    }

    // The held registers the unit may write, back into State; those of `hosts` alone.
    void WriteBack(uint32_t hosts = ~0u) {
        for (size_t i = 0; i < holding_.count; ++i) {
            if ((holding_.written & (1u << i)) != 0 && (hosts & Bit(holding_.host[i])) != 0) {
                as_.Store32(Slot(holding_.guest[i]), holding_.host[i]);
            }
        }
    }

    // The held registers from State: on entry, and after a runtime call; those of `hosts` alone.
    void Reload(uint32_t hosts = ~0u) {
        for (size_t i = 0; i < holding_.count; ++i) {
            if ((hosts & Bit(holding_.host[i])) != 0) {
                as_.Load32(holding_.host[i], Slot(holding_.guest[i]));
            }
        }
    }

    // The operation with its guest registers in State where its code uses their host registers
    // as scratch: stored before it and those host registers given up. They stay given up, their
    // registers read and written in State, until an operation that uses the register and leaves
    // its host alone, or the block's end, loads them again, so that a run of operations taking
    // the same scratch stores and loads each once. Stores and loads leave the host's flags alone.
    bool Spilling(const DirectOperation& operation, uint32_t index) {
        uint32_t clobbered = Clobbers(operation);
        if (IsAccess(operation.kind) && WidthOf(operation.kind).store) {
            // A value held outside r8d and r9d is stored from its own register; any other goes
            // through them, so that giving up one of them cannot send a value into the other.
            auto outside = [&](const DirectOperand& operand) {
                const Reg held = HostOf(operand);
                return held != kNotHeld && held != kR8 && held != kR9;
            };
            if (!outside(operation.data)) {
                clobbered |= Bit(kR8);
            }
            if (WidthOf(operation.kind).size == 8 &&
                (operation.data.immediate || !outside({operation.data.value + 1, false}))) {
                clobbered |= Bit(kR9);
            }
        }
        uint32_t used = 0;
        for (size_t i = 0; i < entered_.count; ++i) {
            if (Uses(operation, entered_.guest[i])) {
                used |= Bit(entered_.host[i]);
            }
        }
        TakeBack(used & ~clobbered);
        uint32_t hosts = 0;
        for (size_t i = 0; i < holding_.count; ++i) {
            hosts |= Bit(holding_.host[i]);
        }
        const uint32_t spilled = clobbered & hosts;
        if (spilled != 0) {
            Keeping([&] { WriteBack(spilled); });
            Holding kept;
            for (size_t i = 0; i < holding_.count; ++i) {
                if ((spilled & Bit(holding_.host[i])) == 0) {
                    kept.guest[kept.count] = holding_.guest[i];
                    kept.host[kept.count] = holding_.host[i];
                    kept.written |= ((holding_.written >> i) & 1u) << kept.count;
                    ++kept.count;
                }
            }
            holding_ = kept;
        }
        return EmitUnder(operation, index);
    }

    // Whether the operation names guest register `number` anywhere.
    static bool Uses(const DirectOperation& operation, uint32_t number) {
        auto reads = [&](const DirectOperand& operand, uint32_t plus) {
            return !operand.immediate && ((operand.value + plus) & 255) == number;
        };
        return reads(operation.first, 0) || reads(operation.second, 0) || reads(operation.data, 0) ||
               reads(operation.data, 1) || operation.destination == number ||
               ((operation.destination + 1) & 255) == number || operation.base == number ||
               (operation.transfer.links && number == (kDirectLinkRegister & 255));
    }

    // The given-up registers of `hosts` (every one by default) loaded again from State, held as
    // on entry; each block ends with all of them held, as its successors are entered.
    void TakeBack(uint32_t hosts = ~0u) {
        Holding back = holding_;
        uint32_t loaded = 0;
        for (size_t i = 0; i < entered_.count; ++i) {
            const Reg host = entered_.host[i];
            if ((hosts & Bit(host)) != 0 && HostOf(entered_.guest[i]) == kNotHeld) {
                back.guest[back.count] = entered_.guest[i];
                back.host[back.count] = host;
                back.written |= ((entered_.written >> i) & 1u) << back.count;
                ++back.count;
                loaded |= Bit(host);
            }
        }
        if (loaded == 0) {
            return;
        }
        holding_ = back.count == entered_.count ? entered_ : back;
        Keeping([&] { Reload(loaded); });
    }

    // The host registers an operation's code uses as scratch, of those that may hold guest
    // registers. Its operands, result and scratch in eax, ecx, edx and r11 are never held, nor
    // a runtime call's arguments (the held registers are stored before the call and loaded
    // after it); a branch ending a loop keeps its decision in r9d, and the loop end's count
    // before its last write in r11, which no operation in between takes.
    static uint32_t Clobbers(const DirectOperation& operation) {
        if (operation.kind == DirectOperation::kLoopEndTransfer) {
            return Bit(kLoopEndTaken);
        }
        // A store's r8d and r9d are counted where the value is known to be held or not.
        return 0;
    }

    // What holding each of the operation's registers saves, `weight` for each State access its
    // held form leaves out: a result made in its register rather than stored (and its first
    // operand not loaded where it is the same), a compare's first, an access's base, loaded
    // value and stored value.
    static void Saved(const DirectOperation& operation, uint32_t weight, uint32_t* saved) {
        auto add = [&](const DirectOperand& operand) {
            if (!operand.immediate) {
                saved[operand.value & 255] += weight;
            }
        };
        const bool same = !operation.first.immediate && operation.first.value == operation.destination;
        switch (operation.kind) {
        case DirectOperation::kMove:
            add(operation.second);
            saved[operation.destination] += weight;
            return;
        case DirectOperation::kAdd:
        case DirectOperation::kSub:
        case DirectOperation::kAnd:
        case DirectOperation::kOr:
        case DirectOperation::kXor:
        case DirectOperation::kShiftLeft:
        case DirectOperation::kShiftRight:
        case DirectOperation::kShiftRightSigned:
            if (!operation.discard) {
                saved[operation.destination] += (same ? 2 : 1) * weight;
            }
            return;
        case DirectOperation::kCompare:
        case DirectOperation::kTest:
        case DirectOperation::kCompareBranch:
            add(operation.first);
            return;
        default:
            break;
        }
        if ((InOneRegister(operation) || InHostCarry(operation) || HighProduct(operation) ||
             (OnConstant(operation) && operation.kind != DirectOperation::kBitTest)) &&
            !operation.discard) {
            saved[operation.destination] += weight;
            return;
        }
        if (IsAccess(operation.kind)) {
            add(operation.first);
            if (WidthOf(operation.kind).store) {
                add(operation.data);
            } else if (WidthOf(operation.kind).size != 8) {
                saved[operation.destination] += weight;
            }
        }
    }

    // Whether each block of the unit can come round to itself through its successors: an
    // operation there runs on every pass of a loop of the unit's own.
    std::vector<bool> InLoops() const {
        std::map<uint32_t, size_t> index;
        for (size_t i = 0; i < unit_.blocks.size(); ++i) {
            index.emplace(unit_.blocks[i].address, i);
        }
        std::vector<bool> in_loop(unit_.blocks.size(), false);
        for (size_t start = 0; start < unit_.blocks.size(); ++start) {
            std::vector<bool> seen(unit_.blocks.size(), false);
            std::vector<size_t> work{start};
            while (!work.empty() && !in_loop[start]) {
                const size_t at = work.back();
                work.pop_back();
                for (uint32_t successor : unit_.blocks[at].successors) {
                    const size_t next = index.at(successor);
                    in_loop[start] = in_loop[start] || next == start;
                    if (!seen[next]) {
                        seen[next] = true;
                        work.push_back(next);
                    }
                }
            }
        }
        return in_loop;
    }

    // The unit's guest registers that pay for being held, into the host registers held: each
    // costs a load on entry and a store on the way out, and a store and a load around each
    // operation that takes its host register as scratch; each use saves a State access at
    // most. Uses in the unit's own loops weigh more, as they run on every pass. LP_COUNT stays
    // in State, where the loop's own code reads it, and r9d is the loop end's own where a
    // block ends a loop. What an operation may write counts as written, whatever its
    // kind.
    void Allocate() {
        constexpr uint32_t kLoopWeight = 8;
        holding_ = Holding{};
        uint32_t uses[256] = {};
        bool written[256] = {};
        bool loop_end = false;
        const std::vector<bool> in_loop = InLoops();
        uint32_t clobbers[16] = {};
        // rbp is saved and restored on every entry, which costs as much as two scratch uses.
        clobbers[kRbp] = 2;
        for (size_t b = 0; b < unit_.blocks.size(); ++b) {
            const DirectBlock& block = unit_.blocks[b];
            const uint32_t weight = in_loop[b] ? kLoopWeight : 1;
            loop_end = loop_end || block.loop_end;
            std::vector<const DirectOperation*> operations;
            for (const DirectOperation& operation : block.operations) {
                operations.push_back(&operation);
            }
            if (Crosses(block)) {
                operations.push_back(&block.crossing.operation);
            }
            for (const DirectOperation* each : operations) {
                const DirectOperation& operation = *each;
                Saved(operation, weight, uses);
                written[operation.destination] = true;
                written[(operation.destination + 1) & 255] = true;
                written[operation.base] = true;
                if (operation.transfer.links) {
                    written[kDirectLinkRegister & 255] = true;
                }
                uint32_t scratch = Clobbers(operation);
                if (IsAccess(operation.kind) && WidthOf(operation.kind).store) {
                    scratch |= Bit(kR8) | Bit(kR9);
                }
                for (uint32_t host = 0; host < 16; ++host) {
                    clobbers[host] += (scratch & (1u << host)) != 0 ? weight : 0;
                }
            }
        }
        uses[unit_.loop.counter & 255] = 0;
        std::vector<std::pair<uint32_t, Reg>> hosts;
        for (Reg host : {kRbp, kR10, kRdi, kRsi, kR8, kR9}) {
            if (!(loop_end && host == kLoopEndTaken)) {
                hosts.emplace_back(clobbers[host], host);
            }
        }
        std::stable_sort(hosts.begin(), hosts.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [clobbered, host] : hosts) {
            uint32_t best = 0;
            for (uint32_t number = 0; number < 256; ++number) {
                if (uses[number] > uses[best]) {
                    best = number;
                }
            }
            if (uses[best] == 0 || uses[best] < 2 + 2 * clobbered) {
                break;
            }
            if (written[best]) {
                holding_.written |= 1u << holding_.count;
            }
            holding_.guest[holding_.count] = static_cast<uint8_t>(best);
            holding_.host[holding_.count] = host;
            ++holding_.count;
            uses[best] = 0;
        }
    }

    // `into` = 1 where the flag byte at `offset` is set, else 0.
    void Flag(uint32_t offset, Reg into) {
        as_.CmpM8I(Field(offset), 0);
        as_.Setcc(kNotEqual, into);
        as_.Zx8(into, into);
    }

    // A predicated operation runs only where its condition holds; the others always.
    bool EmitUnder(const DirectOperation& operation, uint32_t index) {
        if (operation.predicate == 0) {
            return Emit(operation, index);
        }
        const X86Assembler::Label after = as_.NewLabel();
        as_.Jcc(Invert(Condition(operation.predicate)), after);
        const bool built = Emit(operation, index);
        as_.Bind(after);
        return built;
    }

    bool Emit(const DirectOperation& operation, uint32_t index) {
        if (operation.kind == DirectOperation::kNop) {
            return true;
        }
        if (IsAccess(operation.kind)) {
            Access(operation, index);
            return true;
        }
        last_page_ = {};
        if (operation.kind == DirectOperation::kBranch || operation.kind == DirectOperation::kCompareBranch) {
            Transfer(operation, index);
            return true;
        }
        if (OneRegister(operation) || ByConstant(operation) || HostCarry(operation) || HighWord(operation) ||
            LoopOperation(operation, index) || Arithmetic(operation) || FlaggedShift(operation)) {
            return true;
        }
        if (operation.kind == DirectOperation::kDivide ||
            operation.kind == DirectOperation::kDivideUnsigned ||
            operation.kind == DirectOperation::kRemainder ||
            operation.kind == DirectOperation::kRemainderUnsigned) {
            Divide(operation, index);
            return true;
        }
        if (Direct(operation)) {
            return true;
        }
        Read(operation.first, kA);
        Read(operation.second, kB);
        switch (operation.kind) {
        case DirectOperation::kMove:
            as_.MovRR(kResult, kB);
            break;
        case DirectOperation::kAdd:
            Binary(kAddOp);
            break;
        case DirectOperation::kSub:
            Binary(kSubOp);
            break;
        case DirectOperation::kAnd:
        case DirectOperation::kTest:
            Binary(kAndOp);
            break;
        case DirectOperation::kOr:
            Binary(kOrOp);
            break;
        case DirectOperation::kXor:
            Binary(kXorOp);
            break;
        case DirectOperation::kExtendByte:
            as_.Zx8(kResult, kB);
            break;
        case DirectOperation::kExtendHalf:
            as_.Zx16(kResult, kB);
            break;
        case DirectOperation::kSignExtendByte:
            as_.Sx8(kResult, kB);
            break;
        case DirectOperation::kSignExtendHalf:
            as_.Sx16(kResult, kB);
            break;
        // x86 takes the low five bits of cl as the amount, as Amount() does.
        case DirectOperation::kShiftLeft:
            as_.MovRR(kResult, kA);
            as_.ShiftCl(kShl, kResult);
            break;
        case DirectOperation::kShiftRight:
            as_.MovRR(kResult, kA);
            as_.ShiftCl(kShr, kResult);
            break;
        case DirectOperation::kShiftRightSigned:
            as_.MovRR(kResult, kA);
            as_.ShiftCl(kSar, kResult);
            break;
        case DirectOperation::kShiftLeftOne:
            as_.MovRR(kResult, kB);
            as_.ShiftI(kShl, kResult, 1);
            break;
        case DirectOperation::kShiftRightOne:
            as_.MovRR(kResult, kB);
            as_.ShiftI(kShr, kResult, 1);
            break;
        case DirectOperation::kShiftRightSignedOne:
            as_.MovRR(kResult, kB);
            as_.ShiftI(kSar, kResult, 1);
            break;
        case DirectOperation::kAddScaled:
        case DirectOperation::kSubScaled:
            if (operation.shift > 31) {
                return false;
            }
            as_.MovRR(kR11, kB);
            if (operation.shift != 0) {
                as_.ShiftI(kShl, kR11, operation.shift);
            }
            as_.MovRR(kResult, kA);
            as_.AluRR(operation.kind == DirectOperation::kAddScaled ? kAddOp : kSubOp, kResult, kR11);
            break;
        case DirectOperation::kReverseSub:
            as_.MovRR(kResult, kB);
            as_.AluRR(kSubOp, kResult, kA);
            break;
        case DirectOperation::kBitClearMask:
            as_.MovRR(kResult, kB);
            as_.Not(kResult);
            as_.AluRR(kAndOp, kResult, kA);
            break;
        case DirectOperation::kBitSet:
        case DirectOperation::kBitClear:
        case DirectOperation::kBitFlip:
            as_.MovRI(kResult, 1);
            as_.ShiftCl(kShl, kResult);
            if (operation.kind == DirectOperation::kBitClear) {
                as_.Not(kResult);
            }
            as_.AluRR(operation.kind == DirectOperation::kBitSet    ? kOrOp
                      : operation.kind == DirectOperation::kBitFlip ? kXorOp
                                                                    : kAndOp,
                      kResult, kA);
            break;
        case DirectOperation::kBitMask:
            LowMask(kResult);
            as_.AluRR(kAndOp, kResult, kA);
            break;
        case DirectOperation::kNot:
            as_.MovRR(kResult, kB);
            as_.Not(kResult);
            break;
        case DirectOperation::kMax:
        case DirectOperation::kMin:
            as_.MovRR(kResult, kB);
            as_.AluRR(kCmpOp, kA, kB);
            as_.Cmov(operation.kind == DirectOperation::kMax ? kGreater : kLess, kResult, kA);
            break;
        case DirectOperation::kSetCondition: {
            // The flags describe the sources as read before the result is written. The sub
            // leaves the host's flags as a cmp of the two would.
            as_.MovRR(kResult, kA);
            as_.AluRR(kSubOp, kResult, kB);
            HostFlags(operation.flags);
            Cond holds = kEqual;
            if (!Relation(operation.transfer.condition, &holds)) {
                holds = BitCompare(operation.transfer.condition);
            }
            as_.Setcc(holds, kResult);
            as_.Zx8(kResult, kResult);
            Put(operation.destination, kResult);
            return true;
        }
        case DirectOperation::kCompare:
            as_.MovRR(kResult, kA);
            as_.AluRR(kSubOp, kResult, kB);
            HostFlags(DirectOperation::kZ | DirectOperation::kN | DirectOperation::kC | DirectOperation::kV);
            return true;
        default:
            return false;
        }
        if (operation.kind == DirectOperation::kAdd || operation.kind == DirectOperation::kSub) {
            // The host's add and sub leave SetFlags's four flags of the result in its own flags.
            HostFlags(operation.flags);
        } else {
            SetFlags(operation.flags, false, kResult);
        }
        if (operation.kind != DirectOperation::kTest && !operation.discard) {
            Put(operation.destination, kResult);
        }
        return true;
    }

    // The moves and the two-operand group on the register or immediate itself, where only the
    // result's flags, or the host's own of add, sub and cmp, are written: what the general form
    // computes, without its operand registers. False for the others.
    bool Direct(const DirectOperation& operation) {
        const uint8_t flags = operation.flags;
        const bool result_flags = (flags & (DirectOperation::kC | DirectOperation::kV)) == 0;
        Alu op = kAddOp;
        switch (operation.kind) {
        case DirectOperation::kMove:
            if (flags != 0) {
                return false;
            }
            if (operation.second.immediate) {
                PutImmediate(operation.destination, operation.second.value);
            } else if (const Reg held = HostOf(operation.destination); held != kNotHeld) {
                Written(operation.destination);
                Read(operation.second, held);
            } else if (const Reg source = HostOf(operation.second); source != kNotHeld) {
                as_.Store32(Slot(operation.destination), source);
            } else {
                as_.Load32(kResult, Slot(operation.second.value));
                as_.Store32(Slot(operation.destination), kResult);
            }
            return true;
        case DirectOperation::kAdd:
            op = kAddOp;
            break;
        case DirectOperation::kSub:
        case DirectOperation::kCompare:
            op = kSubOp;
            break;
        case DirectOperation::kAnd:
        case DirectOperation::kTest:
            op = kAndOp;
            if (!result_flags) {
                return false;
            }
            break;
        case DirectOperation::kOr:
            op = kOrOp;
            if (!result_flags) {
                return false;
            }
            break;
        case DirectOperation::kXor:
            op = kXorOp;
            if (!result_flags) {
                return false;
            }
            break;
        default:
            return false;
        }
        // The operation on the held destination itself where the second is not in it, or on
        // a held first that nothing writes; else in edx.
        const bool writes = operation.kind != DirectOperation::kTest &&
                            operation.kind != DirectOperation::kCompare && !operation.discard;
        const bool in_place =
            !writes && (op == kSubOp || op == kAndOp) && HostOf(operation.first) != kNotHeld;
        Reg into = kResult;
        if (const Reg held = writes ? HostOf(operation.destination) : kNotHeld;
            held != kNotHeld && HostOf(operation.second) != held) {
            into = held;
        }
        if (in_place) {
            into = HostOf(operation.first);
            // cmp and test set the flags of sub and and without the result.
            if (op == kSubOp) {
                AluOperand(kCmpOp, into, operation.second);
            } else if (operation.second.immediate) {
                as_.TestRI(into, operation.second.value);
            } else if (const Reg second = HostOf(operation.second); second != kNotHeld) {
                as_.TestRR(into, second);
            } else {
                as_.MovRR(kResult, into);
                as_.AluRM(kAndOp, kResult, Slot(operation.second.value));
            }
        } else if (!writes && op == kSubOp && !operation.first.immediate && operation.second.immediate) {
            // The flags of State's word less a constant, read in the cmp.
            as_.CmpM32I(Slot(operation.first.value), operation.second.value);
        } else {
            Read(operation.first, into);
            AluOperand(op, into, operation.second);
        }
        // and, or and xor set the host's zero and sign flags of the result too.
        if (operation.kind == DirectOperation::kCompare) {
            HostFlags(DirectOperation::kZ | DirectOperation::kN | DirectOperation::kC | DirectOperation::kV);
            HoldFlags(DirectOperation::kZ | DirectOperation::kN | DirectOperation::kC | DirectOperation::kV);
            return true;
        }
        HostFlags(flags);
        HoldFlags(flags);
        if (writes) {
            Put(operation.destination, into);
        }
        return true;
    }

    // The forms without flags whose result is made in the one register it goes to (the held
    // destination, else edx), from operands read straight from where they are: no scratch but
    // eax, ecx and edx.
    static bool InOneRegister(const DirectOperation& operation) {
        if (operation.flags != 0) {
            return false;
        }
        switch (operation.kind) {
        case DirectOperation::kExtendByte:
        case DirectOperation::kExtendHalf:
        case DirectOperation::kSignExtendByte:
        case DirectOperation::kSignExtendHalf:
        case DirectOperation::kNot:
        case DirectOperation::kNegate:
        case DirectOperation::kReverseSub:
        case DirectOperation::kBitClearMask:
        case DirectOperation::kMultiply:
        case DirectOperation::kMultiplyUnsigned:
            return true;
        case DirectOperation::kAddScaled:
        case DirectOperation::kSubScaled:
            return operation.shift <= 31;
        default:
            return false;
        }
    }

    // What InOneRegister admits, built; false for the others. A discarded result without
    // flags leaves nothing to do.
    bool OneRegister(const DirectOperation& operation) {
        if (!InOneRegister(operation)) {
            return false;
        }
        if (operation.discard) {
            return true;
        }
        const Reg held = HostOf(operation.destination);
        const Reg into = held != kNotHeld ? held : kResult;
        const DirectOperand& first = operation.first;
        const DirectOperand& second = operation.second;
        switch (operation.kind) {
        case DirectOperation::kExtendByte:
        case DirectOperation::kExtendHalf:
        case DirectOperation::kSignExtendByte:
        case DirectOperation::kSignExtendHalf:
            Extend(operation.kind, into, second);
            break;
        case DirectOperation::kNot:
        case DirectOperation::kNegate:
            Read(second, into);
            operation.kind == DirectOperation::kNot ? as_.Not(into) : as_.Neg(into);
            break;
        case DirectOperation::kReverseSub:
            // A first held where the result goes is copied out before the second is read over it.
            if (HostOf(first) == into && HostOf(second) != into) {
                as_.MovRR(kA, into);
                Read(second, into);
                as_.AluRR(kSubOp, into, kA);
            } else {
                Read(second, into);
                AluOperand(kSubOp, into, first);
            }
            break;
        case DirectOperation::kMultiply:
        case DirectOperation::kMultiplyUnsigned:
            // The low word of the product is the same signed and unsigned.
            if (second.immediate) {
                const Reg from = HostOf(first);
                if (from == kNotHeld) {
                    Read(first, into);
                }
                as_.ImulI(into, from == kNotHeld ? into : from, second.value);
            } else {
                Reg by = HostOf(second);
                if (by == kNotHeld || by == into) {
                    Read(second, kB);
                    by = kB;
                }
                Read(first, into);
                as_.Imul(into, by);
            }
            break;
        default: {
            // first op (second shifted or inverted), the second made in ecx before the first
            // is read into a register that may hold it.
            const bool scaled = operation.kind != DirectOperation::kBitClearMask;
            const Alu op = operation.kind == DirectOperation::kSubScaled ? kSubOp : scaled ? kAddOp : kAndOp;
            if (second.immediate) {
                Read(first, into);
                as_.AluRI(op, into, scaled ? second.value << operation.shift : ~second.value);
                break;
            }
            Read(second, kB);
            if (!scaled) {
                as_.Not(kB);
            } else if (operation.shift != 0) {
                as_.ShiftI(kShl, kB, operation.shift);
            }
            Read(first, into);
            as_.AluRR(op, into, kB);
            break;
        }
        }
        Put(operation.destination, into);
        return true;
    }

    // `into` = the operand's low byte or half, zero- or sign-extended: from its held register,
    // or loaded so from State.
    void Extend(DirectOperation::Kind kind, Reg into, const DirectOperand& operand) {
        const bool byte = kind == DirectOperation::kExtendByte || kind == DirectOperation::kSignExtendByte;
        const bool sign =
            kind == DirectOperation::kSignExtendByte || kind == DirectOperation::kSignExtendHalf;
        Reg from = HostOf(operand);
        if (from == kNotHeld && !operand.immediate) {
            const Mem slot = Slot(operand.value);
            byte ? (sign ? as_.LoadSx8(into, slot) : as_.LoadZx8(into, slot))
                 : (sign ? as_.LoadSx16(into, slot) : as_.LoadZx16(into, slot));
            return;
        }
        if (from == kNotHeld) {
            as_.MovRI(into, operand.value);
            from = into;
        }
        byte ? (sign ? as_.Sx8(into, from) : as_.Zx8(into, from))
             : (sign ? as_.Sx16(into, from) : as_.Zx16(into, from));
    }

    // The shifts, the single-bit operations, the masks and the field extraction by an immediate
    // amount, where only the result's flags are written (xbfu writes Z alone): what the general
    // forms compute with b in cl, the amount and mask known here instead.
    static bool OnConstant(const DirectOperation& operation) {
        if (!operation.second.immediate) {
            return false;
        }
        if (operation.kind == DirectOperation::kExtractField) {
            return true;
        }
        if ((operation.flags & (DirectOperation::kC | DirectOperation::kV)) != 0) {
            return false;
        }
        switch (operation.kind) {
        case DirectOperation::kShiftLeft:
        case DirectOperation::kShiftRight:
        case DirectOperation::kShiftRightSigned:
        case DirectOperation::kBitMask:
        case DirectOperation::kBitMaskInverse:
        case DirectOperation::kBitSet:
        case DirectOperation::kBitClear:
        case DirectOperation::kBitFlip:
        case DirectOperation::kBitTest:
            return true;
        default:
            return false;
        }
    }

    // What OnConstant admits, made in the held destination (else edx); false for the others.
    bool ByConstant(const DirectOperation& operation) {
        if (!OnConstant(operation)) {
            return false;
        }
        const uint32_t b = operation.second.value;
        const uint32_t amount = b & 31;
        const uint32_t bit = 1u << amount;
        const uint32_t low_mask = ~0u >> (31 - amount);
        const bool writes = operation.kind != DirectOperation::kBitTest && !operation.discard;
        const Reg held = writes ? HostOf(operation.destination) : kNotHeld;
        const Reg into = held != kNotHeld ? held : kResult;
        uint8_t flags = operation.flags;
        Read(operation.first, into);
        switch (operation.kind) {
        case DirectOperation::kShiftLeft:
        case DirectOperation::kShiftRight:
        case DirectOperation::kShiftRightSigned:
            if (amount != 0) {
                as_.ShiftI(operation.kind == DirectOperation::kShiftLeft    ? kShl
                           : operation.kind == DirectOperation::kShiftRight ? kShr
                                                                            : kSar,
                           into, static_cast<uint8_t>(amount));
            }
            break;
        case DirectOperation::kBitMask:
        case DirectOperation::kBitTest:
            as_.AluRI(kAndOp, into, operation.kind == DirectOperation::kBitMask ? low_mask : bit);
            break;
        case DirectOperation::kBitMaskInverse:
        case DirectOperation::kBitClear:
            as_.AluRI(kAndOp, into, operation.kind == DirectOperation::kBitClear ? ~bit : ~low_mask);
            break;
        case DirectOperation::kBitSet:
        case DirectOperation::kBitFlip:
            as_.AluRI(operation.kind == DirectOperation::kBitSet ? kOrOp : kXorOp, into, bit);
            break;
        default: {
            // A field of 32 bits takes the whole shifted word.
            const uint32_t width = ((b >> 5) & 31) + 1;
            if (amount != 0) {
                as_.ShiftI(kShr, into, static_cast<uint8_t>(amount));
            }
            if (width < 32) {
                as_.AluRI(kAndOp, into, (1u << width) - 1);
            }
            flags &= DirectOperation::kZ;
            break;
        }
        }
        SetFlags(flags, false, into);
        if (writes) {
            Put(operation.destination, into);
        }
        return true;
    }

    // adc and sbc on the host's own carry, which then holds the carry out or the borrow as C
    // does; its zero, sign and overflow flags are those of the whole sum or difference, as Z,
    // N and V are.
    static bool InHostCarry(const DirectOperation& operation) {
        return operation.kind == DirectOperation::kAddWithCarry ||
               operation.kind == DirectOperation::kSubWithCarry;
    }

    bool HostCarry(const DirectOperation& operation) {
        if (!InHostCarry(operation)) {
            return false;
        }
        const Reg held = operation.discard ? kNotHeld : HostOf(operation.destination);
        const Reg into = held != kNotHeld && HostOf(operation.second) != held ? held : kResult;
        Read(operation.first, into);
        // cmp sets the host's carry where C is 0; cmc turns it round. The moves before the
        // add keep it.
        as_.CmpM8I(Field(unit_.state.c), 1);
        as_.Cmc();
        AluOperand(operation.kind == DirectOperation::kSubWithCarry ? kSbbOp : kAdcOp, into,
                   operation.second);
        HostFlags(operation.flags);
        HoldFlags(operation.flags);
        if (!operation.discard) {
            Put(operation.destination, into);
        }
        return true;
    }

    // The high word of a product without flags: the host's one-operand multiply, eax by the
    // second, leaves it in edx.
    static bool HighProduct(const DirectOperation& operation) {
        return operation.flags == 0 && (operation.kind == DirectOperation::kMultiplyHigh ||
                                        operation.kind == DirectOperation::kMultiplyHighUnsigned);
    }

    bool HighWord(const DirectOperation& operation) {
        if (!HighProduct(operation)) {
            return false;
        }
        if (operation.discard) {
            return true;
        }
        Reg by = HostOf(operation.second);
        if (by == kNotHeld) {
            Read(operation.second, kB);
            by = kB;
        }
        Read(operation.first, kA);
        operation.kind == DirectOperation::kMultiplyHigh ? as_.ImulWide(by) : as_.MulWide(by);
        Put(operation.destination, kResult);
        return true;
    }

    void Binary(Alu op) {
        as_.MovRR(kResult, kA);
        as_.AluRR(op, kResult, kB);
    }

    // `into` = the mask of bits 0 to (b & 31): all ones shifted right by 31 minus that, which is
    // ~b's low five bits, the host's amount; b kept.
    void LowMask(Reg into) {
        as_.MovRR(kR11, kB);
        as_.Not(kB);
        as_.MovRI(into, ~0u);
        as_.ShiftCl(kShr, into);
        as_.MovRR(kB, kR11);
    }

    bool Arithmetic(const DirectOperation& operation) {
        switch (ArithmeticFormOf(operation)) {
        case ArithmeticForm::kMultiply:
            Multiply(operation);
            return true;
        case ArithmeticForm::kExtractField:
            ExtractField(operation);
            return true;
        case ArithmeticForm::kWithCarry:
            WithCarry(operation);
            return true;
        case ArithmeticForm::kShiftOutOne:
            ShiftOutOne(operation);
            return true;
        case ArithmeticForm::kUnary:
            Unary(operation);
            return true;
        case ArithmeticForm::kNone:
            break;
        }
        return false;
    }

    // Leaves before the instruction at `pc`, its block's first `index` instructions counted.
    void LeaveBefore(uint32_t pc, uint32_t index) {
        WriteBack();
        StoreCounts(index);
        as_.Store32I(Field(unit_.state.pc), pc | 1);
        as_.Jmp(return_);
    }

    // The exit to the next PC in r14d, State written: where the run loop would enter that PC's
    // code straight from its jump-cache slot (budget left, nothing pending, no open slot, the
    // slot the PC's, the PC's page in the fetch table, the core running), it is entered from
    // here, as a tail call with the frame given back (or kept, for a unit's function of this
    // emitter), so that the run loop sees its return; else on to the return. The PC's
    // link-register view is set as the loop sets it. With `known`, the next PC is that one and
    // its page's fetch-table entry was found holding its tag just before, by code that nothing
    // since can have changed it: the PC is taken as a constant and the tag not read again; and
    // nothing is pending and no slot open, as found there too, the budget checked since. With
    // `constant` alone, the next PC is that one, and everything is read as for any other.
    void GoOnward(std::optional<uint32_t> known = std::nullopt,
                  std::optional<uint32_t> constant = std::nullopt) {
        if (known) {
            constant = known;
        }
        if (!GoesOnward()) {
            return;
        }
        const DirectOnward& onward = unit_.onward;
        const DirectStateOffsets& state = unit_.state;
        using Onward = TranslationCache::Onward;
        static_assert(sizeof(TranslationCache::Slot) == 16 && offsetof(TranslationCache::Slot, pc) == 0 &&
                      offsetof(TranslationCache::Slot, function) == 8);
        if (!known) {
            UnlessBetweenRuns(count_);
        }
        as_.MovRI64(kRsi, reinterpret_cast<uint64_t>(onward.record));
        // Read afresh: another thread stops the core. A record not yet bound never says running.
        as_.Load64(kB, {kRsi, static_cast<int32_t>(offsetof(Onward, running))});
        as_.CmpM32I({kB, 0}, 0);
        as_.Jcc(kEqual, count_);
        // The slot: the table plus (PC << 3) & offsets.
        if (constant) {
            as_.MovRI64(kA, uint64_t{*constant} << 3);
        } else {
            as_.MovRR(kA, kNext);
            as_.ShiftI64(kShl, kA, 3);
        }
        as_.AluRM64(kAndOp, kA, {kRsi, static_cast<int32_t>(offsetof(Onward, offsets))});
        as_.AluRM64(kAddOp, kA, {kRsi, static_cast<int32_t>(offsetof(Onward, table))});
        as_.AluRM(kCmpOp, kNext, {kA, 0});
        as_.Jcc(kNotEqual, count_);
        as_.Load64(kResult, {kA, 8});
        as_.TestRR64(kResult, kResult);
        as_.Jcc(kEqual, count_);
        if (known) {
            as_.Store32I(Slot(63), *known & ~3u);
        } else if (constant) {
            OnwardTagOf(*constant);
        } else {
            OnwardTag();
        }
        // A unit's function of this emitter: entered past its start (see Start), in this frame.
        if (const uint32_t mark = MarkOf(state); mark != 0) {
            const std::vector<uint8_t> start = StartBytes(state);
            uint64_t mark_bytes = 0;
            memcpy(&mark_bytes, start.data(), sizeof mark_bytes);
            const X86Assembler::Label foreign = as_.NewLabel();
            as_.MovRI64(kA, mark_bytes);
            as_.AluRM64(kCmpOp, kA, {kResult, 0});
            as_.Jcc(kNotEqual, foreign);
            as_.MovRR(kA, kNext);
            if (HoldsRbp()) {
                as_.AluRI64(kAddOp, kRsp, 8);
                as_.Pop(kRbp);
            }
            as_.AluRI64(kAddOp, kResult, static_cast<int32_t>(start.size()));
            as_.JmpR(kResult);
            as_.Bind(foreign);
        }
        AddCount(0);
        as_.MovRR64(kRdi, kState);
        GiveFrameBack();
        // The in-process compiler's units take the State in r12 too. The r12 given back is the
        // one this function was entered with, the State only while every way in sets it; set
        // here, nothing depends on that. The caller's r12 is saved where every chain starts, in
        // EnterNative.
        as_.MovRR64(kR12, kRdi);
        as_.JmpR(kResult);
    }

    // GoOnward's look at the fetch table: on to the count unless the entry of r14d's page holds
    // its tag; then the PC's link-register view set. rsi the record and rdx the function, kept.
    void OnwardTag() {
        using Onward = TranslationCache::Onward;
        const DirectStateOffsets& state = unit_.state;
        as_.MovRR(kA, kNext);
        as_.ShiftI(kShr, kA, static_cast<uint8_t>(state.page_shift));
        as_.MovRR(kB, kA);
        as_.AluRI(kAndOp, kB, static_cast<uint32_t>((uint64_t{1} << state.entries_log2) - 1));
        const uint8_t scale = EntryOffset(kB);
        as_.Load64(kR11, {kRsi, static_cast<int32_t>(offsetof(Onward, fetch_table))});
        as_.Load32(kB, {kR11, static_cast<int32_t>(state.entry_tag), kB, scale});
        as_.AluRM(kAndOp, kB, {kRsi, static_cast<int32_t>(offsetof(Onward, fetch_tag_mask))});
        if (state.entries_log2 != 0) {
            as_.ShiftI(kShr, kA, static_cast<uint8_t>(state.entries_log2));
        }
        as_.AluRR(kCmpOp, kB, kA);
        as_.Jcc(kNotEqual, count_);
        as_.MovRR(kA, kNext);
        as_.AluRI(kAndOp, kA, ~3u);
        as_.Store32(Slot(63), kA);
    }

    // Whether GoOnward has a way on: a record, and a PC's page and entry found by shifts.
    bool GoesOnward() const {
        return unit_.onward.record != nullptr && unit_.state.page_shift < 32 && unit_.state.entries_log2 < 32;
    }

    // OnwardTag for the PC `pc`, known here: its entry's place and its tag are constants.
    void OnwardTagOf(uint32_t pc) {
        using Onward = TranslationCache::Onward;
        const DirectStateOffsets& state = unit_.state;
        const uint32_t page_number = pc >> state.page_shift;
        const auto entry = static_cast<int32_t>((page_number & ((uint64_t{1} << state.entries_log2) - 1)) *
                                                state.entry_size);
        as_.Load64(kR11, {kRsi, static_cast<int32_t>(offsetof(Onward, fetch_table))});
        as_.Load32(kB, {kR11, entry + static_cast<int32_t>(state.entry_tag)});
        as_.AluRM(kAndOp, kB, {kRsi, static_cast<int32_t>(offsetof(Onward, fetch_tag_mask))});
        as_.AluRI(kCmpOp, kB, static_cast<uint32_t>(uint64_t{page_number} >> state.entries_log2));
        as_.Jcc(kNotEqual, count_);
        as_.Store32I(Slot(63), pc & ~3u);
    }

    // The way out to a next PC known where the exit is emitted, in kNext: leave_'s, with that PC
    // taken as a constant. One for each such PC, after the code out of line.
    X86Assembler::Label OnwardTo(uint32_t next) {
        auto [found, added] = onwards_.try_emplace(next, 0);
        if (added) {
            found->second = as_.NewLabel();
        }
        return found->second;
    }

    void Onwards() {
        holding_ = entered_;
        for (const auto& [next, label] : onwards_) {
            as_.Bind(label);
            WriteBack();
            as_.Store32(Field(unit_.state.iterations), kLeft);
            as_.Store32I(Field(unit_.state.pc), next);
            GoOnward(std::nullopt, next);
            as_.Jmp(count_);
        }
    }

    // Whether the block's exit runs the instruction after it that reaches into the next page.
    bool Crosses(const DirectBlock& block) const {
        const DirectStateOffsets& state = unit_.state;
        const DirectBlock::Crossing& crossing = block.crossing;
        return crossing.present && !block.cut && HasNativeForm(crossing.operation) &&
               crossing.operation.kind != DirectOperation::kNop && unit_.onward.record != nullptr &&
               state.page_shift >= 3 && state.page_shift < 32 && state.entries_log2 < 32 &&
               crossing.size != 0 && crossing.size <= 8 && crossing.first_size != 0 &&
               crossing.first_size <= 8 && (crossing.page & ((uint64_t{1} << state.page_shift) - 1)) == 0 &&
               crossing.pc + crossing.first_size == crossing.page;
    }

    // Where a block's exit goes on to the instruction after it that reaches into the next page
    // (kNext), its budget spent and found left: where the run loop would run that instruction
    // next (nothing pending, no open slot, no loop end at or after it) and the fetch table maps
    // the next page onto the bytes it was decoded from, it runs here and the exit goes on after
    // it; else the exit leaves with that PC, and the run loop runs it. The fetch entry is
    // found as the interpreter's fetch finds it: its tag, without the kind, and a host block.
    bool Crossing(const DirectBlock& block) {
        const DirectBlock::Crossing& crossing = block.crossing;
        const DirectStateOffsets& state = unit_.state;
        as_.Bind(crossing_);
        UnlessBetweenRuns(leave_, false);
        for (uint32_t end : {crossing.pc, crossing.next}) {
            as_.CmpM32I(Field(unit_.loop.lp_end), end);
            as_.Jcc(kEqual, leave_);
        }
        // Both parts as the fetch finds them: the first ends its page, the second starts the next.
        const uint32_t page_size = uint32_t{1} << state.page_shift;
        as_.MovRI64(kResult, reinterpret_cast<uint64_t>(unit_.onward.record));
        as_.Load64(kR11, {kResult, static_cast<int32_t>(offsetof(TranslationCache::Onward, fetch_table))});
        FetchedBytes(crossing.page - page_size, page_size - crossing.first_size, crossing.first_size,
                     crossing.first_bytes);
        FetchedBytes(crossing.page, 0, crossing.size, crossing.bytes);
        if (!Spilling(crossing.operation, static_cast<uint32_t>(block.operations.size()))) {
            return false;
        }
        TakeBack();
        const DirectOperation::Kind kind = crossing.operation.kind;
        if (IsAccess(kind) || kind == DirectOperation::kLoopSetup) {
            // A runtime call may have changed the fetch table, the budget or what is pending.
            Keeping([&] { as_.Lea(kLeft, {kLeft, -1}); });
            as_.MovRI(kNext, crossing.next);
            as_.Jmp(leave_);
            return true;
        }
        // leave_'s way out for the next PC, on the page whose entry was just read. A data
        // operation posts nothing and opens no slot: of the run loop's tests only the budget can
        // have changed since they passed.
        as_.AluRI(kSubOp, kLeft, 1);
        as_.MovRI(kNext, crossing.next);
        as_.Jcc(kLessOrEqual, leave_);
        WriteBack();
        as_.Store32(Field(unit_.state.iterations), kLeft);
        as_.Store32(Field(unit_.state.pc), kNext);
        GoOnward(crossing.next);
        as_.Jmp(count_);
        return true;
    }

    // To leave_ unless the fetch table maps `page` onto a host block whose `size` bytes from
    // `offset` are `bytes`: the entry as the interpreter's fetch finds it, its tag without the
    // kind, and a host block. rdx the record and r11 the fetch table, both kept; eax the tag,
    // ecx the block, then eax and ecx the bytes. One, four and eight bytes are compared in
    // place and two loaded as a half; any other size in the page's word that holds them (pages
    // hold at least eight bytes: that word stays in the page's block), shifted and masked.
    void FetchedBytes(uint32_t page, uint32_t offset, uint32_t size, uint64_t bytes) {
        using Onward = TranslationCache::Onward;
        const DirectStateOffsets& state = unit_.state;
        const uint32_t page_number = page >> state.page_shift;
        const auto entry = static_cast<int32_t>((page_number & ((uint64_t{1} << state.entries_log2) - 1)) *
                                                state.entry_size);
        as_.Load32(kA, {kR11, entry + static_cast<int32_t>(state.entry_tag)});
        as_.AluRM(kAndOp, kA, {kResult, static_cast<int32_t>(offsetof(Onward, fetch_tag_mask))});
        as_.AluRI(kCmpOp, kA, static_cast<uint32_t>(uint64_t{page_number} >> state.entries_log2));
        as_.Jcc(kNotEqual, leave_);
        as_.Load64(kB, {kR11, entry + static_cast<int32_t>(state.entry_block)});
        as_.TestRR64(kB, kB);
        as_.Jcc(kEqual, leave_);
        const Mem at{kB, static_cast<int32_t>(offset)};
        switch (size) {
        case 1:
            as_.CmpM8I(at, static_cast<uint8_t>(bytes));
            break;
        case 2:
            as_.LoadZx16(kA, at);
            as_.AluRI(kCmpOp, kA, static_cast<uint32_t>(bytes));
            break;
        case 4:
            as_.CmpM32I(at, static_cast<uint32_t>(bytes));
            break;
        case 8:
            as_.MovRI64(kA, bytes);
            as_.AluRM64(kCmpOp, kA, at);
            break;
        default: {
            const uint32_t word = std::min(offset, (uint32_t{1} << state.page_shift) - 8);
            const uint32_t shift = offset - word;
            as_.Load64(kA, {kB, static_cast<int32_t>(word)});
            if (shift != 0) {
                as_.ShiftI64(kShr, kA, static_cast<uint8_t>(8 * shift));
            }
            if (size + shift < 8) {
                as_.MovRI64(kB, (uint64_t{1} << (8 * size)) - 1);
                as_.AluRR64(kAndOp, kA, kB);
            }
            as_.MovRI64(kB, bytes);
            as_.AluRR64(kCmpOp, kA, kB);
            break;
        }
        }
        as_.Jcc(kNotEqual, leave_);
    }

    // The way out of a block's exit with the next PC in kNext (`constant`, where known here):
    // past the instruction after the block where that one reaches into the next page. The
    // budget's subtraction was the last to set the host's flags where the next PC is `known`;
    // else it was found left.
    void Leave(const DirectBlock& block, bool known, std::optional<uint32_t> constant = std::nullopt) {
        if (!crossing_open_) {
            as_.Jmp(constant && GoesOnward() ? OnwardTo(*constant) : leave_);
            return;
        }
        if (known) {
            as_.Jcc(kLessOrEqual, leave_);
        } else {
            as_.AluRI(kCmpOp, kNext, block.crossing.pc);
            as_.Jcc(kEqual, crossing_);
        }
        as_.Jmp(known ? crossing_ : leave_);
    }

    // To `otherwise` unless the run loop, come back here, would go on to the next instruction or
    // code at once: budget left (unless found so before), nothing pending, no open delay or
    // execution slot.
    void UnlessBetweenRuns(X86Assembler::Label otherwise, bool budget = true) {
        if (budget) {
            as_.AluRI(kCmpOp, kLeft, 1);
            as_.Jcc(kLess, otherwise);
        }
        as_.CmpM32I(Field(unit_.state.pending_actions), 0);
        as_.Jcc(kNotEqual, otherwise);
        as_.CmpM8I(Field(unit_.transfer.delayed), 0);
        as_.Jcc(kNotEqual, otherwise);
        as_.CmpM8I(Field(unit_.onward.es), 0);
        as_.Jcc(kNotEqual, otherwise);
    }

    // The prologue's pushes undone, rbp's too where it holds a guest register.
    void GiveFrameBack() {
        if (HoldsRbp()) {
            as_.AluRI64(kAddOp, kRsp, 8);
            as_.Pop(kRbp);
        }
        as_.AluRI64(kAddOp, kRsp, kKeptPagesBytes);
        for (Reg reg : {kR15, kR14, kR13, kR12, kRbx}) {
            as_.Pop(reg);
        }
    }

    void Divide(const DirectOperation& operation, uint32_t index) {
        const bool is_signed =
            operation.kind == DirectOperation::kDivide || operation.kind == DirectOperation::kRemainder;
        const bool remainder = operation.kind == DirectOperation::kRemainder ||
                               operation.kind == DirectOperation::kRemainderUnsigned;
        Read(operation.first, kA);
        Read(operation.second, kB);
        const X86Assembler::Label divides = as_.NewLabel(), failure = as_.NewLabel(), quiet = as_.NewLabel(),
                                  done = as_.NewLabel();
        as_.TestRR(kB, kB);
        as_.Jcc(kEqual, failure);
        if (is_signed) {
            as_.AluRI(kCmpOp, kB, ~0u);
            as_.Jcc(kNotEqual, divides);
            as_.AluRI(kCmpOp, kA, 0x80000000u);
            as_.Jcc(kEqual, failure);
        }
        as_.Bind(divides);
        if (is_signed) {
            as_.Cdq();
            as_.Idiv(kB);
        } else {
            as_.AluRR(kXorOp, kRdx, kRdx);
            as_.Div(kB);
        }
        const Reg result = remainder ? kRdx : kRax;
        Put(operation.destination, result);
        if (operation.flags != 0) {
            as_.Store8I(Field(unit_.state.v), 0);
            if (is_signed) {
                as_.TestRR(result, result);
                as_.SetccM(kSign, Field(unit_.state.n));
            } else {
                as_.Store8I(Field(unit_.state.n), 0);
            }
            as_.TestRR(result, result);
            as_.SetccM(kEqual, Field(unit_.state.z));
        }
        as_.Jmp(done);
        as_.Bind(failure);
        as_.TestRR(kB, kB);
        as_.Jcc(kNotEqual, quiet);
        as_.CmpM8I(Field(unit_.state.dz), 0);
        as_.Jcc(kEqual, quiet);
        LeaveBefore(operation.pc, index);
        as_.Bind(quiet);
        if (operation.zero_on_failure) {
            PutImmediate(operation.destination, 0);
        }
        if (operation.flags != 0) {
            as_.Store8I(Field(unit_.state.v), 1);
            as_.Store8I(Field(unit_.state.n), 0);
            as_.Store8I(Field(unit_.state.z), 0);
        }
        as_.Bind(done);
    }

    // adc and sbc in 64 bits, so that bit 32 of the sum or difference is the carry or borrow.
    void WithCarry(const DirectOperation& operation) {
        const bool subtract = operation.kind == DirectOperation::kSubWithCarry;
        Read(operation.first, kA);
        Read(operation.second, kB);
        Flag(unit_.state.c, kR11);
        as_.MovRR(kResult, kA);
        as_.AluRR64(subtract ? kSubOp : kAddOp, kResult, kB);
        as_.AluRR64(subtract ? kSubOp : kAddOp, kResult, kR11);
        const uint8_t flags = operation.flags;
        if ((flags & DirectOperation::kC) != 0) {
            // The carry in is spent: r11 takes the carry out.
            as_.MovRR64(kR11, kResult);
            as_.ShiftI64(kShr, kR11, 32);
            as_.TestRR(kR11, kR11);
            as_.SetccM(kNotEqual, Field(unit_.state.c));
        }
        // Back to the low word.
        as_.MovRR(kResult, kResult);
        Put(operation.destination, kResult);
        SetFlags(flags & (DirectOperation::kZ | DirectOperation::kN | DirectOperation::kV), subtract,
                 kResult);
    }

    void ShiftOutOne(const DirectOperation& operation) {
        Read(operation.second, kB);
        as_.MovRR(kResult, kB);
        switch (operation.kind) {
        case DirectOperation::kShiftRightOne:
            as_.ShiftI(kShr, kResult, 1);
            break;
        case DirectOperation::kShiftRightSignedOne:
            as_.ShiftI(kSar, kResult, 1);
            break;
        case DirectOperation::kRotateRightOne:
            as_.ShiftI(kRor, kResult, 1);
            break;
        case DirectOperation::kRotateLeftOne:
            as_.ShiftI(kRol, kResult, 1);
            break;
        default:
            Flag(unit_.state.c, kR11);
            as_.ShiftI(kShl, kR11, 31);
            as_.ShiftI(kShr, kResult, 1);
            as_.AluRR(kOrOp, kResult, kR11);
            break;
        }
        Put(operation.destination, kResult);
        if (operation.flags != 0) {
            SetFlags(DirectOperation::kZ | DirectOperation::kN, false, kResult);
            if (operation.kind == DirectOperation::kRotateLeftOne) {
                as_.TestRR(kB, kB);
                as_.SetccM(kSign, Field(unit_.state.c));
            } else {
                as_.TestRI(kB, 1);
                as_.SetccM(kNotEqual, Field(unit_.state.c));
            }
        }
    }

    void Unary(const DirectOperation& operation) {
        Read(operation.first, kA);
        Read(operation.second, kB);
        bool result = true;
        // The register whose Z and N the set-flags form writes; none without.
        bool flagged = true;
        Reg flags_of = kResult;
        switch (operation.kind) {
        case DirectOperation::kNegate:
            as_.MovRR(kResult, kB);
            as_.Neg(kResult);
            flagged = false;
            break;
        case DirectOperation::kBitTest:
            as_.MovRI(kResult, 1);
            as_.ShiftCl(kShl, kResult);
            as_.AluRR(kAndOp, kResult, kA);
            result = false;
            break;
        case DirectOperation::kBitMaskInverse:
            LowMask(kResult);
            as_.Not(kResult);
            as_.AluRR(kAndOp, kResult, kA);
            break;
        case DirectOperation::kFindFirstSet:
            // bsf leaves its destination undefined for 0: no bit set gives 31.
            as_.MovRI(kR11, 31);
            as_.Bsf(kResult, kB);
            as_.Cmov(kEqual, kResult, kR11);
            flags_of = kB;
            break;
        case DirectOperation::kFindLastSet:
            as_.MovRI(kR11, 0);
            as_.Bsr(kResult, kB);
            as_.Cmov(kEqual, kResult, kR11);
            flags_of = kB;
            break;
        case DirectOperation::kNormalize:
            // The leading zeros of the value with its sign bits flipped to 0, less the sign bit:
            // 30 less the highest set bit, 31 for 0 and -1.
            as_.MovRR(kResult, kB);
            as_.ShiftI(kSar, kResult, 31);
            as_.AluRR(kXorOp, kResult, kB);
            as_.MovRI(kR11, ~0u);
            as_.Bsr(kResult, kResult);
            as_.Cmov(kEqual, kResult, kR11);
            as_.Neg(kResult);
            as_.AluRI(kAddOp, kResult, 30);
            flags_of = kB;
            break;
        case DirectOperation::kAbsolute:
            as_.MovRR(kResult, kB);
            as_.Neg(kResult);
            as_.TestRR(kB, kB);
            as_.Cmov(kNoSign, kResult, kB);
            if (operation.flags != 0) {
                as_.TestRR(kB, kB);
                as_.SetccM(kEqual, Field(unit_.state.z));
                as_.AluRI(kCmpOp, kB, 0x80000000u);
                as_.SetccM(kEqual, Field(unit_.state.v));
                as_.SetccM(kEqual, Field(unit_.state.n));
                as_.TestRR(kB, kB);
                as_.SetccM(kSign, Field(unit_.state.c));
            }
            flagged = false;
            break;
        default:
            as_.MovRR(kResult, kB);
            as_.ShiftI(kRol, kResult, 16);
            break;
        }
        if (result) {
            Put(operation.destination, kResult);
        }
        if (flagged) {
            SetFlags(operation.flags & (DirectOperation::kZ | DirectOperation::kN), false, flags_of);
        }
    }

    void Multiply(const DirectOperation& operation) {
        Read(operation.first, kA);
        Read(operation.second, kB);
        const DirectOperation::Kind kind = operation.kind;
        const bool halves =
            kind == DirectOperation::kMultiplyHalves || kind == DirectOperation::kMultiplyHalvesUnsigned;
        const bool is_signed = kind == DirectOperation::kMultiply || kind == DirectOperation::kMultiplyHigh ||
                               kind == DirectOperation::kMultiplyHalves;
        const bool flags = operation.flags != 0;
        if (halves) {
            if (is_signed) {
                as_.Sx16(kA, kA);
                as_.Sx16(kB, kB);
            } else {
                as_.Zx16(kA, kA);
                as_.Zx16(kB, kB);
            }
            // Each half fits 16 bits: the 32-bit product cannot wrap.
            as_.MovRR(kResult, kA);
            as_.Imul(kResult, kB);
            Put(operation.destination, kResult);
            if (flags) {
                as_.Store8I(Field(unit_.state.v), 0);
                if (is_signed) {
                    as_.TestRR(kResult, kResult);
                    as_.SetccM(kSign, Field(unit_.state.n));
                } else {
                    as_.Store8I(Field(unit_.state.n), 0);
                }
            }
        } else {
            if (is_signed) {
                as_.Sx32To64(kA, kA);
                as_.Sx32To64(kB, kB);
            }
            // Operands read as 32 bits are zero-extended already.
            as_.Imul64(kA, kB);
            as_.MovRR64(kR11, kA);
            as_.ShiftI64(kShr, kR11, 32);
            const bool high =
                kind == DirectOperation::kMultiplyHigh || kind == DirectOperation::kMultiplyHighUnsigned;
            as_.MovRR(kResult, high ? kR11 : kA);
            Put(operation.destination, kResult);
            if (flags) {
                switch (kind) {
                case DirectOperation::kMultiply:
                    // The high word in r11 is not this product's: r11 takes the sign-extended low.
                    as_.Sx32To64(kR11, kA);
                    as_.AluRR64(kCmpOp, kR11, kA);
                    as_.SetccM(kNotEqual, Field(unit_.state.v));
                    as_.TestRR64(kA, kA);
                    as_.SetccM(kSign, Field(unit_.state.n));
                    break;
                case DirectOperation::kMultiplyUnsigned:
                    as_.TestRR(kR11, kR11);
                    as_.SetccM(kNotEqual, Field(unit_.state.v));
                    as_.Store8I(Field(unit_.state.n), 0);
                    break;
                case DirectOperation::kMultiplyHigh:
                    as_.Store8I(Field(unit_.state.v), 0);
                    as_.TestRR(kR11, kR11);
                    as_.SetccM(kSign, Field(unit_.state.n));
                    break;
                default:
                    as_.Store8I(Field(unit_.state.v), 0);
                    as_.Store8I(Field(unit_.state.n), 0);
                    break;
                }
            }
        }
        if (flags) {
            as_.TestRR(kResult, kResult);
            as_.SetccM(kEqual, Field(unit_.state.z));
        }
    }

    // xbfu: (a >> (b & 31)) & the mask of ((b >> 5) & 31) + 1 bits, made in 64 bits so that a
    // field of width 32 takes the whole shifted word.
    void ExtractField(const DirectOperation& operation) {
        Read(operation.first, kA);
        Read(operation.second, kB);
        as_.MovRR(kResult, kA);
        as_.ShiftCl(kShr, kResult);
        as_.ShiftI(kShr, kB, 5);
        as_.AluRI(kAndOp, kB, 31);
        as_.AluRI(kAddOp, kB, 1);
        as_.MovRI(kR11, 1);
        as_.ShiftCl64(kShl, kR11);
        as_.AluRI64(kSubOp, kR11, 1);
        as_.AluRR(kAndOp, kResult, kR11);
        Put(operation.destination, kResult);
        if ((operation.flags & DirectOperation::kZ) != 0) {
            as_.TestRR(kResult, kResult);
            as_.SetccM(kEqual, Field(unit_.state.z));
        }
    }

    // The flags in State that an operation writes: those of its own for the forms whose code
    // writes exactly them (a compare all four). A predicated one reads them all first.
    static uint8_t SurelyWritten(const DirectOperation& operation) {
        switch (operation.kind) {
        case DirectOperation::kCompare:
            return kEveryFlag;
        case DirectOperation::kMove:
        case DirectOperation::kAdd:
        case DirectOperation::kSub:
        case DirectOperation::kAnd:
        case DirectOperation::kOr:
        case DirectOperation::kXor:
        case DirectOperation::kTest:
        case DirectOperation::kAddWithCarry:
        case DirectOperation::kSubWithCarry:
            return operation.flags;
        default:
            return 0;
        }
    }

    // The flags in State that an operation may read, every one where it may also leave the
    // block (an access, a transfer, a division, a loop operation, a runtime call) or runs under
    // a condition.
    static uint8_t MayRead(const DirectOperation& operation) {
        if (operation.predicate != 0 || IsAccess(operation.kind) || !HasNativeForm(operation)) {
            return kEveryFlag;
        }
        switch (operation.kind) {
        case DirectOperation::kAddWithCarry:
        case DirectOperation::kSubWithCarry:
        case DirectOperation::kRotateRightThroughCarry:
            return DirectOperation::kC;
        case DirectOperation::kSetCondition:
        case DirectOperation::kBranch:
        case DirectOperation::kCompareBranch:
        case DirectOperation::kDivide:
        case DirectOperation::kDivideUnsigned:
        case DirectOperation::kRemainder:
        case DirectOperation::kRemainderUnsigned:
        case DirectOperation::kWriteLoopCounter:
        case DirectOperation::kLoopSetup:
        case DirectOperation::kLoopEndTransfer:
            return kEveryFlag;
        default:
            return 0;
        }
    }

    // The flags of operation `i` that later operations of its block write again before
    // anything could read them: storing them would be undone unseen. The block's end (its
    // exit, cut or crossing) reads them all.
    static uint8_t Overwritten(const DirectBlock& block, size_t i) {
        uint8_t read = 0, again = 0;
        for (size_t j = i + 1; j < block.operations.size() && read != kEveryFlag; ++j) {
            // An operation reads its flags before it writes them.
            read |= MayRead(block.operations[j]);
            again |= SurelyWritten(block.operations[j]) & ~read;
        }
        return again;
    }

    // The flags an add or sub of the host just set, written as SetFlags writes them: its zero,
    // sign and overflow flags are Z, N and V, and its carry is the carry out of the addition or
    // the borrow of the subtraction, as C is. setcc leaves the host's flags alone.
    void HostFlags(uint8_t flags) {
        flags &= ~overwritten_;
        if ((flags & DirectOperation::kZ) != 0) {
            as_.SetccM(kEqual, Field(unit_.state.z));
        }
        if ((flags & DirectOperation::kN) != 0) {
            as_.SetccM(kSign, Field(unit_.state.n));
        }
        if ((flags & DirectOperation::kV) != 0) {
            as_.SetccM(kOverflow, Field(unit_.state.v));
        }
        if ((flags & DirectOperation::kC) != 0) {
            as_.SetccM(kBelow, Field(unit_.state.c));
        }
    }

    // The flags of `result` (edx) = a + b or a - b (`subtract`), a and b still in eax and ecx: C
    // the carry out or the borrow, V where the operands' signs make the result's sign impossible.
    // V's test takes r11 and eax, so a is lost where V is set; C reads a first.
    void SetFlags(uint8_t flags, bool subtract, Reg result) {
        flags &= ~overwritten_;
        if ((flags & (DirectOperation::kZ | DirectOperation::kN)) != 0) {
            // setcc leaves the test's flags for the next.
            as_.TestRR(result, result);
        }
        if ((flags & DirectOperation::kZ) != 0) {
            as_.SetccM(kEqual, Field(unit_.state.z));
        }
        if ((flags & DirectOperation::kN) != 0) {
            as_.SetccM(kSign, Field(unit_.state.n));
        }
        if ((flags & DirectOperation::kC) != 0) {
            if (subtract) {
                as_.AluRR(kCmpOp, kA, kB);
            } else {
                as_.AluRR(kCmpOp, result, kA);
            }
            as_.SetccM(kBelow, Field(unit_.state.c));
        }
        if ((flags & DirectOperation::kV) != 0) {
            as_.MovRR(kR11, kB);
            if (subtract) {
                as_.Not(kR11);
            }
            as_.AluRR(kXorOp, kR11, result);
            as_.AluRR(kXorOp, kA, result);
            as_.AluRR(kAndOp, kR11, kA);
            as_.SetccM(kSign, Field(unit_.state.v));
        }
    }

    // The host's flags hold `flags` of Z, N, C and V as the operation just emitted left them.
    void HoldFlags(uint8_t flags) {
        flags_end_ = as_.size();
        flags_held_ = flags;
    }

    // Which flags the host's flags hold here: none once any code has followed the operation
    // that set them, or where a jump may arrive.
    uint8_t HeldFlags() const {
        return as_.size() == flags_end_ && as_.last_bound() != flags_end_ ? flags_held_ : 0;
    }

    // Emits `emit`, which leaves the host's flags alone, keeping what they hold.
    template <typename Emit> void Keeping(Emit emit) {
        const uint8_t held = HeldFlags();
        emit();
        if (held != 0) {
            HoldFlags(held);
        }
    }

    // The host condition for the base condition `code` where the host's flags hold the flags
    // it reads (their zero, sign, carry and overflow flags are Z, N, C and V); else false.
    bool HostCondition(uint8_t code, Cond* cond) const {
        struct Mapping {
            uint8_t reads;
            Cond cond;
        };
        constexpr uint8_t kZ = DirectOperation::kZ, kN = DirectOperation::kN, kC = DirectOperation::kC,
                          kV = DirectOperation::kV;
        // Codes 1 to 14; 15 (neither N nor Z) has no host condition.
        static constexpr Mapping kCodes[] = {
            {kZ, kEqual},
            {kZ, kNotEqual},
            {kN, kNoSign},
            {kN, kSign},
            {kC, kBelow},
            {kC, kAboveOrEqual},
            {kV, kOverflow},
            {kV, kNoOverflow},
            {kZ | kN | kV, kGreater},
            {kN | kV, kGreaterOrEqual},
            {kN | kV, kLess},
            {kZ | kN | kV, kLessOrEqual},
            {kC | kZ, kAbove},
            {kC | kZ, kBelowOrEqual},
        };
        if (code < 1 || code > 14) {
            return false;
        }
        const Mapping& mapping = kCodes[code - 1];
        if ((HeldFlags() & mapping.reads) != mapping.reads) {
            return false;
        }
        *cond = mapping.cond;
        return true;
    }

    // The base condition codes, as the host condition that holds where the code does: the
    // host's own flags where they hold the flags the code reads. Else a code of one flag tests
    // its byte; the others make eax 1 where they hold (ecx is used).
    Cond Condition(uint8_t code) {
        Cond held = kEqual;
        if (HostCondition(code, &held)) {
            return held;
        }
        const uint32_t z = unit_.state.z, n = unit_.state.n, c = unit_.state.c, v = unit_.state.v;
        // eax = n ^ v
        auto nv = [&] {
            Flag(n, kA);
            Flag(v, kB);
            as_.AluRR(kXorOp, kA, kB);
        };
        auto either = [&](uint32_t first, uint32_t second) {
            Flag(first, kA);
            Flag(second, kB);
            as_.AluRR(kOrOp, kA, kB);
        };
        // The flag of the one-flag codes, set for 1, 4, 5 and 7, clear for 2, 3, 6 and 8.
        const uint32_t single[] = {z, z, n, n, c, c, v, v};
        if (code >= 1 && code <= 8) {
            as_.CmpM8I(Field(single[code - 1]), 0);
            const bool set = code == 1 || code == 4 || code == 5 || code == 7;
            return set ? kNotEqual : kEqual;
        }
        bool invert = false;
        switch (code) {
        case 9:
        case 12:
            nv();
            Flag(z, kB);
            as_.AluRR(kOrOp, kA, kB);
            invert = code == 9;
            break;
        case 10:
        case 11:
            nv();
            invert = code == 10;
            break;
        case 13:
        case 14:
            either(c, z);
            invert = code == 13;
            break;
        default:
            either(n, z);
            invert = true;
            break;
        }
        if (invert) {
            as_.AluRI(kXorOp, kA, 1);
        } else {
            as_.TestRR(kA, kA);
        }
        return kNotEqual;
    }

    // Whether `code` is a relation of two operands, not a test of one's bit, and the host
    // condition that holds for it after a cmp of them.
    static bool Relation(uint8_t code, Cond* holds) {
        switch (code) {
        case 1:
            *holds = kEqual;
            return true;
        case 2:
            *holds = kNotEqual;
            return true;
        case 5:
            *holds = kBelow;
            return true;
        case 6:
            *holds = kAboveOrEqual;
            return true;
        case 9:
            *holds = kGreater;
            return true;
        case 10:
            *holds = kGreaterOrEqual;
            return true;
        case 11:
            *holds = kLess;
            return true;
        case 12:
            *holds = kLessOrEqual;
            return true;
        default:
            return false;
        }
    }

    // The test of eax's bit (ecx & 31) that `code` names, as the host's flags (the bit in the
    // carry) and the condition that holds for it.
    Cond BitCompare(uint8_t code) {
        as_.BtRR(kA, kB);
        return code == DirectTransfer::kBitClear ? kAboveOrEqual : kBelow;
    }

    // Calls the runtime function `address` (int or void (ctx, ...)) with the core's context
    // first; the arguments after it are already in esi, edx and ecx, and the held registers
    // written back before those. The held registers are loaded again after: the call may have
    // changed State, and loses the caller-saved ones. eax, the result, is kept.
    void CallRuntime(void* address) {
        as_.Load64(kRdi, Field(unit_.state.ctx));
        as_.MovRI64(kRax, reinterpret_cast<uint64_t>(address));
        as_.CallR(kRax);
        ForgetPages();
        Reload();
    }

    void Transfer(const DirectOperation& operation, uint32_t index) {
        const DirectTransfer& transfer = operation.transfer;
        if (transfer.guarded && !guard_at_start_) {
            Guard(operation, index);
        }
        // The computed target first: the choice below leaves it in the host's flags.
        if (transfer.computed) {
            Read(operation.second, kR11);
            as_.AluRM(kAndOp, kR11, Field(unit_.transfer.pc_mask));
        }
        Cond taken = kEqual;
        bool always = false;
        if (operation.kind == DirectOperation::kCompareBranch) {
            if (!Relation(transfer.condition, &taken)) {
                Read(operation.first, kA);
                Read(operation.second, kB);
                taken = BitCompare(transfer.condition);
            } else if (const Reg first = HostOf(operation.first); first != kNotHeld) {
                AluOperand(kCmpOp, first, operation.second);
            } else if (!operation.first.immediate && operation.second.immediate) {
                as_.CmpM32I(Slot(operation.first.value), operation.second.value);
            } else {
                Read(operation.first, kA);
                AluOperand(kCmpOp, kA, operation.second);
            }
        } else if (transfer.condition != 0) {
            taken = Condition(transfer.condition);
        } else {
            always = true;
        }
        if (LastTransferOnFlags(operation, index, taken, always)) {
            return;
        }
        if (!transfer.delayed && !always) {
            // mov leaves the flags alone. An unconditional transfer sets r14d below.
            as_.MovRI(kNext, transfer.fall_through);
        }
        KeepTaken(taken, always);
        const X86Assembler::Label after = as_.NewLabel();
        if (!always) {
            as_.Jcc(Invert(taken), after);
        }
        if (transfer.delayed) {
            as_.Store8I(Field(unit_.transfer.delayed), 1);
            if (transfer.computed) {
                as_.Store32(Field(unit_.transfer.branch_target), kR11);
            } else {
                as_.Store32I(Field(unit_.transfer.branch_target), transfer.target);
            }
        } else if (transfer.computed) {
            as_.MovRR(kNext, kR11);
        } else {
            as_.MovRI(kNext, transfer.target);
        }
        if (KeepsTarget(index)) {
            if (transfer.computed) {
                as_.Store32(Field(unit_.transfer.branch_target), kR11);
            } else {
                as_.Store32I(Field(unit_.transfer.branch_target), transfer.target);
            }
        }
        if (transfer.links) {
            PutImmediate(kDirectLinkRegister, transfer.link);
        }
        as_.Bind(after);
    }

    // The operation at `index` is the transfer of a block whose slot ran before it: taken, it
    // leaves its target in BTA, as its delayed form does.
    bool KeepsTarget(uint32_t index) const {
        return slot_first_ && block_ != nullptr && index + 1 == block_->operations.size();
    }

    // A delayed transfer's slot that runs the same before the transfer as after it: operations
    // on registers alone, which neither leave nor call the runtime (so nothing sees D while they
    // run), write nothing the transfer reads (its operands, its target's register, the flags of
    // its condition) and leave the link it writes alone. Such a block runs its slot first and the
    // transfer last as a transfer without a slot, which keeps its target in BTA where it is
    // taken: D is neither set nor tested. `out` is the block so ordered (a transfer at the
    // block's start keeps its guard, at the block's start).
    static bool SlotFirst(const DirectBlock& block, DirectBlock* out) {
        if (!block.chosen || !block.delayed || block.cut || block.loop_end || block.crossing.present) {
            return false;
        }
        const std::vector<DirectOperation>& operations = block.operations;
        size_t at = operations.size();
        for (size_t i = 0; i < operations.size(); ++i) {
            const DirectOperation::Kind kind = operations[i].kind;
            if (kind == DirectOperation::kBranch || kind == DirectOperation::kCompareBranch) {
                if (at != operations.size()) {
                    return false;
                }
                at = i;
            }
        }
        if (at + 1 >= operations.size()) {
            return false;
        }
        const DirectOperation& transfer = operations[at];
        const DirectTransfer& how = transfer.transfer;
        if (!how.delayed || (how.guarded && at != 0) || transfer.predicate != 0 ||
            (!how.computed && how.condition != 0 && how.target == block.fall_through)) {
            return false;
        }
        const bool on_flags = transfer.kind == DirectOperation::kBranch && how.condition != 0;
        for (size_t i = at + 1; i < operations.size(); ++i) {
            const DirectOperation& slot = operations[i];
            if (!OnRegistersAlone(slot.kind) || slot.leaves || (on_flags && slot.flags != 0)) {
                return false;
            }
            for (const DirectOperand& read : {transfer.first, transfer.second}) {
                if (!read.immediate &&
                    (slot.destination == read.value || ((slot.destination + 1) & 255) == read.value)) {
                    return false;
                }
            }
            if (how.links && Uses(slot, kDirectLinkRegister & 255)) {
                return false;
            }
        }
        *out = block;
        std::rotate(out->operations.begin() + static_cast<std::ptrdiff_t>(at),
                    out->operations.begin() + static_cast<std::ptrdiff_t>(at) + 1, out->operations.end());
        DirectTransfer& last = out->operations.back().transfer;
        last.delayed = false;
        last.fall_through = block.fall_through;
        out->delayed = false;
        return true;
    }

    // The forms that compute a register (or flags) from registers and constants and do nothing
    // else.
    static bool OnRegistersAlone(DirectOperation::Kind kind) {
        switch (kind) {
        case DirectOperation::kMove:
        case DirectOperation::kAdd:
        case DirectOperation::kSub:
        case DirectOperation::kAnd:
        case DirectOperation::kOr:
        case DirectOperation::kXor:
        case DirectOperation::kCompare:
        case DirectOperation::kTest:
        case DirectOperation::kSetCondition:
        case DirectOperation::kExtendByte:
        case DirectOperation::kExtendHalf:
        case DirectOperation::kSignExtendByte:
        case DirectOperation::kSignExtendHalf:
        case DirectOperation::kShiftLeft:
        case DirectOperation::kShiftRight:
        case DirectOperation::kShiftRightSigned:
        case DirectOperation::kShiftLeftOne:
        case DirectOperation::kShiftRightOne:
        case DirectOperation::kShiftRightSignedOne:
        case DirectOperation::kAddScaled:
        case DirectOperation::kSubScaled:
        case DirectOperation::kReverseSub:
        case DirectOperation::kBitClearMask:
        case DirectOperation::kBitSet:
        case DirectOperation::kBitClear:
        case DirectOperation::kBitFlip:
        case DirectOperation::kBitMask:
        case DirectOperation::kNot:
        case DirectOperation::kMax:
        case DirectOperation::kMin:
        case DirectOperation::kNop:
            return true;
        default:
            return false;
        }
    }

    // A plain transfer to a known target that ends its block (linking only where it always
    // goes), with nothing after it in the block to see the next PC (and no predicate, whose skip
    // would arrive with other flags): nothing is emitted for its choice, which stays in the
    // host's flags (the loads around a spill keep them), and the exit goes on from them to
    // either successor as a block's own condition would, rather than through r14d and a
    // compare for each successor.
    bool LastTransferOnFlags(const DirectOperation& operation, uint32_t index, Cond taken, bool always) {
        const DirectTransfer& transfer = operation.transfer;
        if (operation.predicate != 0 || transfer.delayed || transfer.computed ||
            (transfer.links && !always) || keep_taken_ || block_ == nullptr || !block_->chosen ||
            block_->delayed || block_->loop_end || block_->cut || index + 1 != block_->operations.size()) {
            return false;
        }
        if (transfer.links) {
            PutImmediate(kDirectLinkRegister, transfer.link);
        }
        last_transfer_ = {true,
                          always || transfer.target == transfer.fall_through,
                          taken,
                          transfer.target,
                          transfer.fall_through,
                          KeepsTarget(index)};
        return true;
    }

    // The next PC after a delay slot: the target that the transfer left in State where it set
    // D, else the fall-through; D cleared.
    void DelayedNext(const DirectBlock& block) {
        // A known target goes on by DelayedOnward: here a computed one, left in State.
        if (SurelyDelayed(block) != nullptr) {
            as_.Store8I(Field(unit_.transfer.delayed), 0);
            as_.Load32(kNext, Field(unit_.transfer.branch_target));
            return;
        }
        const X86Assembler::Label after = as_.NewLabel();
        as_.MovRI(kNext, block.fall_through);
        as_.CmpM8I(Field(unit_.transfer.delayed), 0);
        as_.Jcc(kEqual, after);
        as_.Store8I(Field(unit_.transfer.delayed), 0);
        as_.Load32(kNext, Field(unit_.transfer.branch_target));
        as_.Bind(after);
    }

    // The block's one delayed transfer where nothing after it can clear D again (no other
    // transfer, no loop operation with its runtime calls). A block's code runs with D clear up
    // to its transfer (a transfer at a block's start tests D first, `guarded`), so D set at the
    // block's end says that this transfer was taken. Null otherwise.
    static const DirectOperation* OnlyDelayed(const DirectBlock& block) {
        const DirectOperation* found = nullptr;
        for (const DirectOperation& operation : block.operations) {
            const bool transfer = operation.kind == DirectOperation::kBranch ||
                                  operation.kind == DirectOperation::kCompareBranch;
            if (found != nullptr && (transfer || operation.kind == DirectOperation::kLoopSetup ||
                                     operation.kind == DirectOperation::kLoopEndTransfer ||
                                     operation.kind == DirectOperation::kWriteLoopCounter)) {
                return nullptr;
            }
            if (transfer) {
                if (!operation.transfer.delayed) {
                    return nullptr;
                }
                found = &operation;
            }
        }
        return found;
    }

    // The block's delayed transfer where it is unconditional and the only one: D is then set at
    // the block's end for sure. Null otherwise.
    static const DirectOperation* SurelyDelayed(const DirectBlock& block) {
        const DirectOperation* found = OnlyDelayed(block);
        return found != nullptr && found->kind == DirectOperation::kBranch && found->transfer.condition == 0
                   ? found
                   : nullptr;
    }

    // The exit after the slot of the block's only delayed transfer, to a known target: D tells
    // the side, and each side goes on by itself with no next PC to compare. False where the
    // target is computed or the block has no such transfer.
    bool DelayedOnward(const DirectBlock& block) {
        const DirectOperation* transfer = OnlyDelayed(block);
        if (transfer == nullptr || transfer->transfer.computed) {
            return false;
        }
        if (transfer == SurelyDelayed(block)) {
            as_.Store8I(Field(unit_.transfer.delayed), 0);
            GoOn(block, transfer->transfer.target);
            return true;
        }
        const X86Assembler::Label fall = as_.NewLabel();
        as_.CmpM8I(Field(unit_.transfer.delayed), 0);
        as_.Jcc(kEqual, fall);
        as_.Store8I(Field(unit_.transfer.delayed), 0);
        GoOn(block, transfer->transfer.target);
        as_.Bind(fall);
        GoOn(block, block.fall_through);
        return true;
    }

    // The page-cache probe of the access at `address`: to `miss` unless aligned and cached,
    // else rdx the page's block and r11 the offset in it.
    void Probe(const AccessWidth& width, bool load, Reg address, X86Assembler::Label miss) {
        const DirectStateOffsets& state = unit_.state;
        if (width.alignment_mask != 0) {
            as_.TestRI(address, width.alignment_mask);
            as_.Jcc(kNotEqual, miss);
        }
        const uint32_t page_shift = state.page_shift, entries_log2 = state.entries_log2;
        const uint32_t page_mask = (1u << page_shift) - 1;
        // rdx the cache and then the page's block, rcx the entry's offset in the cache (times
        // 1 << scale), r11d the tag and then the offset in the page.
        as_.Load64(kResult, Field(load ? state.read_cache : state.write_cache));
        as_.MovRR(kB, address);
        uint8_t scale = 0;
        const auto size_log2 = static_cast<uint32_t>(std::countr_zero(state.entry_size));
        if (std::has_single_bit(state.entry_size) && size_log2 <= page_shift &&
            entries_log2 + size_log2 < 32) {
            // The entry number scaled by the shift and the mask themselves.
            if (page_shift != size_log2) {
                as_.ShiftI(kShr, kB, static_cast<uint8_t>(page_shift - size_log2));
            }
            as_.AluRI(kAndOp, kB, ((1u << entries_log2) - 1) << size_log2);
        } else {
            as_.ShiftI(kShr, kB, static_cast<uint8_t>(page_shift));
            as_.AluRI(kAndOp, kB, (1u << entries_log2) - 1);
            scale = EntryOffset(kB);
        }
        // With pages and cache that together span the address space, every tag is 0.
        const uint32_t tag_shift = page_shift + entries_log2;
        if (tag_shift < 32) {
            as_.MovRR(kR11, address);
            as_.ShiftI(kShr, kR11, static_cast<uint8_t>(tag_shift));
        } else {
            as_.MovRI(kR11, 0);
        }
        as_.AluRM(kCmpOp, kR11, {kResult, static_cast<int32_t>(state.entry_tag), kB, scale});
        as_.Jcc(kNotEqual, miss);
        as_.MovRR(kR11, address);
        as_.AluRI(kAndOp, kR11, page_mask);
        if (width.alignment_mask != width.size - 1) {
            // Aligned to less than its size (a pair): it must lie within the page, by the C
            // path's bound, else the accessor splits it.
            as_.AluRI(kCmpOp, kR11, page_mask - width.size);
            as_.Jcc(kAboveOrEqual, miss);
        }
        as_.Load64(kResult, {kResult, static_cast<int32_t>(state.entry_block), kB, scale});
    }

    // The entry number in `reg` (below 2^32 / 9) scaled towards its offset in the cache, the
    // rest of the scale returned for the addressing to apply: an entry of 3, 5 or 9 times a
    // power of two up to 8 bytes is one lea (a cycle, where imul's product takes three on the
    // way to the probe's loads).
    uint8_t EntryOffset(Reg reg) {
        const uint32_t size = unit_.state.entry_size;
        const auto power = static_cast<uint8_t>(std::countr_zero(size));
        const uint32_t odd = size >> power;
        if (power <= 3 && (odd == 3 || odd == 5 || odd == 9)) {
            as_.Lea(reg, {reg, 0, reg, static_cast<uint8_t>(std::countr_zero(odd - 1))});
            return power;
        }
        as_.Imul64I(reg, reg, static_cast<int32_t>(size));
        return 0;
    }

    void Access(const DirectOperation& operation, uint32_t index) {
        const AccessWidth width = WidthOf(operation.kind);
        const bool load = !width.store;
        const DirectStateOffsets& state = unit_.state;
        // The sum in r15d and the address in `address` (the sum, or the first alone for a
        // post-update); the stored value in its held register or r8d (and a pair's high word
        // in its own or r9d). An immediate second is added as one constant, shifted as the
        // host's shl would shift it.
        const Reg address = operation.post_update ? kA : kSum;
        const Reg base = HostOf(operation.first);
        // An address known here: its entry, tag and offset in the page are known too.
        const bool known = operation.first.immediate && operation.second.immediate && !operation.post_update;
        const uint32_t known_address =
            operation.first.value + (operation.second.value << (operation.shift & 31));
        // The address's distance from the base register's value, where the second is a constant.
        const uint32_t distance = operation.post_update || !operation.second.immediate
                                      ? 0
                                      : operation.second.value << (operation.shift & 31);
        const LastPage last = last_page_;
        last_page_ = {};
        const auto step = static_cast<int32_t>(distance - last.offset);
        // Far steps are left out: r11d's no-page offset after a miss must stay out of any page.
        const bool reuse = !known && last.valid && last.load == load && !operation.first.immediate &&
                           operation.first.value == last.base && operation.second.immediate &&
                           !operation.uncached && step > -(1 << 29) && step < (1 << 29) &&
                           state.page_shift < 29;
        // A load from the page its table last served (below) whose sum is needed nowhere else
        // makes the sum in r11, where the test of that page takes it: the way to the probe gets
        // it back.
        const bool page_kept = (load || unit_.keeps_write_page) && width.alignment_mask == width.size - 1 &&
                               state.page_shift < 31;
        const bool sum_in_r11 =
            !known && !reuse && page_kept && !operation.post_update && !operation.write_back;
        const Reg sum = sum_in_r11 ? kR11 : kSum;
        if (known) {
            as_.MovRI(kSum, known_address);
        } else if (operation.second.immediate) {
            const uint32_t offset = operation.second.value << (operation.shift & 31);
            if (base != kNotHeld && !operation.post_update && offset != 0) {
                as_.Lea(sum, {base, static_cast<int32_t>(offset)});
            } else {
                Read(operation.first, operation.post_update ? address : sum);
                if (operation.post_update) {
                    as_.MovRR(kSum, kA);
                }
                if (offset != 0) {
                    as_.AluRI(kAddOp, sum, offset);
                }
            }
        } else {
            Read(operation.first, operation.post_update ? address : sum);
            if (operation.post_update) {
                as_.MovRR(kSum, kA);
            }
            Read(operation.second, kB);
            if (operation.shift != 0) {
                as_.ShiftI(kShl, kB, operation.shift);
            }
            as_.AluRR(kAddOp, sum, kB);
        }
        Reg data = kR8, high = kR9;
        if (!load) {
            data = HostOf(operation.data);
            if (data == kNotHeld) {
                data = kR8;
                Read(operation.data, data);
            }
            if (width.size == 8) {
                if (operation.data.immediate) {
                    as_.MovRI(high, static_cast<int32_t>(operation.data.value) < 0 ? ~0u : 0u);
                } else if (const Reg held = HostOf(operation.data.value + 1); held != kNotHeld) {
                    high = held;
                } else {
                    as_.Load32(high, Slot(operation.data.value + 1));
                }
            }
        }
        const X86Assembler::Label miss = as_.NewLabel(), done = as_.NewLabel(), probe = as_.NewLabel(),
                                  hit = as_.NewLabel();
        const uint32_t page_shift = state.page_shift, entries_log2 = state.entries_log2;
        const uint32_t page_mask = (1u << page_shift) - 1;
        // The bytes accessed: rdx the page's block, plus r11 where the offset is not known.
        Mem at{kResult, 0, kR11};
        if (known && (known_address & width.alignment_mask) == 0 &&
            (width.alignment_mask == width.size - 1 ||
             (known_address & page_mask) < page_mask - width.size)) {
            const uint32_t tag_shift = page_shift + entries_log2;
            const auto entry = static_cast<int32_t>(
                ((known_address >> page_shift) & ((1u << entries_log2) - 1)) * state.entry_size);
            as_.Load64(kResult, Field(load ? state.read_cache : state.write_cache));
            as_.CmpM32I({kResult, entry + static_cast<int32_t>(state.entry_tag)},
                        tag_shift < 32 ? known_address >> tag_shift : 0);
            as_.Jcc(kNotEqual, miss);
            as_.Load64(kResult, {kResult, entry + static_cast<int32_t>(state.entry_block)});
            at = {kResult, static_cast<int32_t>(known_address & page_mask)};
        } else if (reuse) {
            // The last access's page while the offset stays in it (and aligned, and a pair
            // within it by the probe's own bound); else the probe, out of line.
            at.base = last.block;
            if (step != 0) {
                as_.AluRI(kAddOp, kR11, static_cast<uint32_t>(step));
            }
            if ((width.alignment_mask & (static_cast<uint32_t>(step) | ~last.alignment_mask)) != 0) {
                as_.TestRI(kR11, width.alignment_mask);
                as_.Jcc(kNotEqual, probe);
            }
            if (width.alignment_mask != width.size - 1) {
                as_.AluRI(kCmpOp, kR11, page_mask - width.size);
                as_.Jcc(kAboveOrEqual, probe);
            } else {
                as_.AluRI(kCmpOp, kR11, page_mask);
                as_.Jcc(kAbove, probe);
            }
            as_.Bind(hit);
        } else if (page_kept) {
            // The page of the table's last access, else the probe, out of line, which keeps its page. One
            // test takes both the page and the alignment: the address's distance from the kept
            // page has no bits above the page's offset and none of the alignment's, and the
            // probe, which a misaligned address reaches too, tells the two apart.
            const ReadPage kept = load ? ReadPageOf(!operation.first.immediate &&
                                                    operation.first.value == isa::zorn::Dcode::kRegSp)
                                       : WritePageOf();
            if (sum != kR11) {
                as_.MovRR(kR11, address);
            }
            as_.AluRM64(kXorOp, kR11, {kRsp, kept.page});
            as_.TestRI64(kR11, static_cast<int32_t>(~page_mask | width.alignment_mask));
            as_.Jcc(kNotEqual, probe);
            if (kept.held != kNotHeld) {
                at.base = kept.held;
            } else {
                as_.Load64(kResult, {kRsp, kept.block});
            }
            as_.Bind(hit);
            cold_.push_back([this, width, load, address, sum, probe, hit, miss, page_mask, kept] {
                as_.Bind(probe);
                if (sum == kR11) {
                    // The sum again, where the probe and the miss path take it.
                    as_.AluRM64(kXorOp, kR11, {kRsp, kept.page});
                    as_.MovRR(address, kR11);
                }
                Probe(width, load, address, miss);
                as_.MovRR(kB, address);
                as_.AluRI(kAndOp, kB, ~page_mask);
                as_.Store64({kRsp, kept.page}, kB);
                if (kept.held != kNotHeld) {
                    as_.MovRR64(kept.held, kResult);
                } else {
                    as_.Store64({kRsp, kept.block}, kResult);
                }
                as_.Jmp(hit);
            });
        } else {
            Probe(width, load, address, miss);
        }
        if (load) {
            if (width.size == 8) {
                for (uint32_t half = 0; half < 2; ++half) {
                    as_.Load32(kB, {kResult, at.disp + static_cast<int32_t>(4 * half), at.index});
                    Put(operation.destination + half, kB);
                }
            } else {
                const Reg held = HostOf(operation.destination);
                const Reg into = held != kNotHeld ? held : kB;
                switch (width.size) {
                case 1:
                    width.sign ? as_.LoadSx8(into, at) : as_.LoadZx8(into, at);
                    break;
                case 2:
                    width.sign ? as_.LoadSx16(into, at) : as_.LoadZx16(into, at);
                    break;
                default:
                    as_.Load32(into, at);
                    break;
                }
                Put(operation.destination, into);
            }
        } else {
            switch (width.size) {
            case 8:
                as_.Store32(at, data);
                as_.Store32({kResult, at.disp + 4, at.index}, high);
                break;
            case 4:
                as_.Store32(at, data);
                break;
            case 2:
                as_.Store16(at, data);
                break;
            default:
                as_.Store8(at, data);
                break;
            }
        }
        as_.Bind(done);
        if (operation.write_back) {
            Put(operation.base, kSum);
        }
        // What this access leaves for the next one on its base register. A load into that
        // register, or a base written back (the sum, `distance` past the value before), moves
        // the base.
        const bool base_loaded =
            load && (operation.destination == operation.first.value ||
                     (width.size == 8 && ((operation.destination + 1) & 255) == operation.first.value));
        const bool moved = operation.write_back && operation.base == operation.first.value;
        if (!known && operation.predicate == 0 && !operation.first.immediate && operation.second.immediate &&
            !operation.uncached && !base_loaded) {
            last_page_ = {true,
                          load,
                          operation.first.value,
                          moved ? distance - (operation.second.value << (operation.shift & 31)) : distance,
                          width.alignment_mask,
                          at.base};
        }
        // The miss path after the unit's code, so that a hit runs straight on, with the held
        // registers as they are here.
        cold_.push_back(
            [this, &operation, index, width, load, address, data, high, miss, done, holding = holding_] {
                holding_ = holding;
                as_.Bind(miss);
                Miss(operation, index, width, load, address, data, high);
                if (!operation.leaves) {
                    as_.Jmp(done);
                }
            });
        if (reuse) {
            cold_.push_back([this, width, load, address, probe, hit, miss, page_mask, block = at.base] {
                as_.Bind(probe);
                Probe(width, load, address, miss);
                if (block != kResult) {
                    // The kept page's block register takes the block, and the page with it.
                    as_.MovRR(kB, address);
                    as_.AluRI(kAndOp, kB, ~page_mask);
                    as_.Store64({kRsp, ReadPageOf(false).page}, kB);
                    as_.MovRR64(block, kResult);
                }
                as_.Jmp(hit);
            });
        }
    }

    void Miss(const DirectOperation& operation, uint32_t index, const AccessWidth& width, bool load,
              Reg address, Reg data, Reg high) {
        const DirectStateOffsets& state = unit_.state;
        if (operation.leaves) {
            // Nothing of the instruction is done: the interpreter makes the access. Bit 0 marks
            // the PC as left here, so that the run loop runs the instruction before native code
            // is entered again, even where the instruction starts a block of the unit.
            LeaveBefore(operation.pc, index);
        } else {
            WriteBack();
            if (!load) {
                // The runtime takes the data from both words; the narrower stores' from the first.
                as_.Store32(Field(state.m_data), data);
                if (width.size == 8) {
                    as_.Store32(Field(state.m_data + 4), high);
                }
            }
            as_.MovRR(kRsi, address);
            StoreCounts(0);
            as_.Store32(Left0(), kLeft);
            as_.Store32I(Field(state.pc), operation.pc);
            as_.Store32(Field(state.m_addr), kRsi);
            if (load) {
                as_.Store32I(Field(state.m_reg), operation.destination);
            }
            CallRuntime(RuntimeSymbols::Lookup(operation.uncached ? width.uncached_runtime : width.runtime));
            // The runtime may have changed the budget.
            as_.Load32(kLeft, Field(state.iterations));
            as_.Store32(Left0(), kLeft);
            // No page's offset: an access on the same base after this one probes again.
            as_.MovRI(kR11, 1u << 31);
            // An exception was entered: State holds everything already.
            as_.TestRR(kRax, kRax);
            as_.Jcc(kEqual, return_);
            if (operation.next != 0) {
                // The store may have written the code that follows it here (its removal is then
                // pending): out after it, so that the run loop removes that code first.
                const X86Assembler::Label stays = as_.NewLabel();
                as_.CmpM32I(Field(state.pending_actions), 0);
                as_.Jcc(kEqual, stays);
                if (operation.write_back) {
                    Put(operation.base, kSum);
                }
                WriteBack();
                StoreCounts(1);
                as_.Store32I(Field(state.pc), operation.next);
                as_.Jmp(return_);
                as_.Bind(stays);
            }
        }
    }

    // pct[1] += (uint32)(left0 - left) + extra; the budget back into State.
    void StoreCounts(uint32_t extra) {
        AddCount(extra);
        as_.Store32(Field(unit_.state.iterations), kLeft);
    }

    void AddCount(uint32_t extra) {
        as_.Load64(kRax, Field(unit_.state.pct));
        as_.Load32(kRcx, Left0());
        as_.AluRR(kSubOp, kRcx, kLeft);
        if (extra != 0) {
            as_.AluRI64(kAddOp, kRcx, static_cast<int32_t>(extra));
        }
        as_.AddM64R({kRax, static_cast<int32_t>(8 * kDirectNativeInstructions)}, kRcx);
    }

    void Cut(const DirectBlock& block) {
        LeaveBefore(block.cut_pc, static_cast<uint32_t>(block.operations.size()));
    }

    // The set-flags shifts and the rotation by a register or an immediate: true when `operation`
    // is one of them, built. The amount is the second operand's low five bits. The host's shift
    // by cl leaves the last bit shifted out in its carry (for the rotation, the result's top
    // bit, the same bit) and keeps the flags for a zero count: the `and` before it clears the
    // carry, so a zero amount keeps the value and clears C.
    bool FlaggedShift(const DirectOperation& operation) {
        Shift shift = kShl;
        switch (operation.kind) {
        case DirectOperation::kShiftLeftFlagged:
            shift = kShl;
            break;
        case DirectOperation::kShiftRightFlagged:
            shift = kShr;
            break;
        case DirectOperation::kShiftRightSignedFlagged:
            shift = kSar;
            break;
        case DirectOperation::kRotateRight:
            shift = kRor;
            break;
        default:
            return false;
        }
        Read(operation.first, kA);
        Read(operation.second, kB);
        as_.AluRI(kAndOp, kB, 31);
        as_.MovRR(kResult, kA);
        as_.ShiftCl(shift, kResult);
        if ((operation.flags & DirectOperation::kC) != 0) {
            as_.SetccM(kBelow, Field(unit_.state.c));
        }
        SetFlags(operation.flags & (DirectOperation::kZ | DirectOperation::kN), false, kResult);
        if (!operation.discard) {
            Put(operation.destination, kResult);
        }
        return true;
    }

    // Before operation `i` of `block`: LP_COUNT as it was, where the block's last operation
    // writes it at a loop end; and whether the branch before a loop end's marker keeps its
    // decision.
    void LoopHooks(const DirectBlock& block, size_t i) {
        const size_t size = block.operations.size();
        if (block.loop_end && i + 1 == size &&
            block.operations[i].kind == DirectOperation::kWriteLoopCounter) {
            as_.Load32(kCounterBefore, Slot(unit_.loop.counter));
            counter_before_ = true;
        }
        keep_taken_ = i + 1 < size && block.operations[i + 1].kind == DirectOperation::kLoopEndTransfer;
    }

    // A branch followed by a loop end's marker: its decision (`taken` of the host's flags, or
    // always) into r9d, the flags left alone.
    void KeepTaken(Cond taken, bool always) {
        if (!keep_taken_) {
            return;
        }
        if (always) {
            as_.MovRI(kLoopEndTaken, 1);
        } else {
            as_.Setcc(taken, kLoopEndTaken);
            as_.Zx8(kLoopEndTaken, kLoopEndTaken);
        }
        taken_kept_ = true;
    }

    // The zero-overhead loop's operations: true when `operation` is one of them, built.
    bool LoopOperation(const DirectOperation& operation, uint32_t index) {
        switch (operation.kind) {
        case DirectOperation::kWriteLoopCounter:
            WriteLoopCounter(operation);
            return true;
        case DirectOperation::kLoopSetup:
            LoopSetup(operation, index);
            return true;
        case DirectOperation::kLoopEndTransfer:
            LoopEndTransfer(operation);
            return true;
        default:
            return false;
        }
    }

    // A transfer in a delay slot is an illegal sequence: the exception is entered at the
    // transfer, which does not run, and the block's earlier instructions count.
    void Guard(const DirectOperation& operation, uint32_t index) {
        const X86Assembler::Label go = as_.NewLabel();
        as_.CmpM8I(Field(unit_.transfer.delayed), 0);
        as_.Jcc(kEqual, go);
        WriteBack();
        StoreCounts(index);
        as_.MovRI(kRsi, operation.transfer.error);
        as_.MovRI(kRdx, operation.pc);
        as_.MovRI(kRcx, operation.pc);
        CallRuntime(exception_enter_);
        as_.Jmp(return_);
        as_.Bind(go);
    }

    // `into` keeps its width as LP_COUNT.
    void CounterWidth(Reg into) {
        if (unit_.loop.counter_mask != ~0u) {
            as_.AluRI(kAndOp, into, unit_.loop.counter_mask);
        }
    }

    // mov into LP_COUNT: the flags of the value as written, the counter the value at its width.
    void WriteLoopCounter(const DirectOperation& operation) {
        Read(operation.second, kB);
        as_.MovRI(kA, 0);
        as_.MovRR(kResult, kB);
        // V of 0 + the value is 0, stored as such: SetFlags' V takes r11, the count before.
        SetFlags(operation.flags & ~DirectOperation::kV, false, kResult);
        if ((operation.flags & ~overwritten_ & DirectOperation::kV) != 0) {
            as_.Store8I(Field(unit_.state.v), 0);
        }
        CounterWidth(kResult);
        as_.Store32(Slot(unit_.loop.counter), kResult);
    }

    // lp/lpcc: the registry learns the loop whether or not it is entered; entered, the loop
    // registers are written through the runtime, as the C path writes them, and loops are
    // switched on.
    // The same loop set up again by the lp whose runtime writes were the registers' last, with
    // the writes plain: the runtime would change nothing, and the lp only switches loops on.
    void LoopSetup(const DirectOperation& operation, uint32_t index) {
        constexpr uint32_t kLpStart = 2, kLpEnd = 3;
        const DirectTransfer& transfer = operation.transfer;
        const DirectLoopOffsets& loop = unit_.loop;
        if (transfer.guarded && !guard_at_start_) {
            Guard(operation, index);
        }
        const X86Assembler::Label runtime = as_.NewLabel();
        const X86Assembler::Label after = as_.NewLabel();
        as_.CmpM8I(Field(loop.writes_plain), 0);
        as_.Jcc(kEqual, runtime);
        as_.CmpM8I(Field(loop.set_up), 0);
        as_.Jcc(kEqual, runtime);
        as_.CmpM32I(Field(loop.lp_start), transfer.fall_through);
        as_.Jcc(kNotEqual, runtime);
        as_.CmpM32I(Field(loop.lp_end), transfer.target);
        as_.Jcc(kNotEqual, runtime);
        as_.MovRI(kNext, transfer.target);
        if (transfer.condition != 0) {
            as_.Jcc(Invert(Condition(transfer.condition)), after);
        }
        as_.MovRI(kNext, transfer.fall_through);
        as_.Store8I(Field(loop.l), 0);
        as_.Jmp(after);

        as_.Bind(runtime);
        WriteBack();
        as_.MovRI(kRsi, transfer.target);
        as_.MovRI(kRdx, transfer.fall_through);
        CallRuntime(loop_end_write_);
        as_.MovRI(kNext, transfer.target);
        if (transfer.condition != 0) {
            as_.Jcc(Invert(Condition(transfer.condition)), after);
        }
        as_.MovRI(kRsi, kLpStart);
        as_.MovRI(kRdx, transfer.fall_through);
        CallRuntime(aux_write_);
        as_.MovRI(kRsi, kLpEnd);
        as_.MovRI(kRdx, transfer.target);
        CallRuntime(aux_write_);
        as_.LoadZx8(kA, Field(loop.writes_plain));
        as_.Store8(Field(loop.set_up), kA);
        as_.MovRI(kNext, transfer.fall_through);
        as_.Store8I(Field(loop.l), 0);
        as_.Bind(after);
    }

    // To `not_armed` unless the loop ending at `end` is armed: loops on (and no execution slot
    // open, where the core has one) and LP_END there.
    void Armed(uint32_t end, X86Assembler::Label not_armed) {
        const DirectLoopOffsets& loop = unit_.loop;
        as_.CmpM8I(Field(loop.l), 0);
        as_.Jcc(kNotEqual, not_armed);
        if (loop.execution_slot) {
            as_.CmpM8I(Field(loop.es), 0);
            as_.Jcc(kNotEqual, not_armed);
        }
        as_.CmpM32I(Field(loop.lp_end), end);
        as_.Jcc(kNotEqual, not_armed);
    }

    // A branch or jump that ends a loop: whether it was taken into r9d, for the block's exit,
    // and the count of the taken side's pass on the cores that count it.
    void LoopEndTransfer(const DirectOperation& operation) {
        if (!taken_kept_) {
            if (operation.transfer.condition == 0) {
                as_.MovRI(kLoopEndTaken, 1);
            } else {
                as_.Setcc(Condition(operation.transfer.condition), kLoopEndTaken);
                as_.Zx8(kLoopEndTaken, kLoopEndTaken);
            }
        }
        loop_end_taken_ = true;
        if (!unit_.loop.taken_counts) {
            return;
        }
        const X86Assembler::Label after = as_.NewLabel();
        as_.TestRR(kLoopEndTaken, kLoopEndTaken);
        as_.Jcc(kEqual, after);
        Armed(operation.transfer.fall_through, after);
        as_.Load32(kA, Slot(unit_.loop.counter));
        as_.AluRI(kSubOp, kA, 1);
        CounterWidth(kA);
        as_.Store32(Slot(unit_.loop.counter), kA);
        as_.Bind(after);
    }

    // The exit of a block that ends a loop at its fall-through: where its branch or jump was
    // taken (r9d), on to the transfer's next PC; else, where the loop is armed and ends there,
    // the counter is counted down and the exit goes back to LP_START unless the counter ran
    // out; else on to the fall-through. Each side spends the budget itself, so that its check
    // reads the subtraction's flags.
    void LoopEndExit(const DirectBlock& block) {
        const DirectLoopOffsets& loop = unit_.loop;
        const uint32_t end = block.fall_through;
        if (loop_end_taken_) {
            const X86Assembler::Label not_taken = as_.NewLabel();
            as_.TestRR(kLoopEndTaken, kLoopEndTaken);
            as_.Jcc(kEqual, not_taken);
            if (block.chosen) {
                ToNext(block);
            } else {
                GoOn(block, block.taken);
            }
            as_.Bind(not_taken);
        }
        const X86Assembler::Label fall = as_.NewLabel();
        Armed(end, fall);
        // A write of LP_COUNT by the block's last instruction stays; the loop counts from the
        // value before it, in r11.
        const Reg before = counter_before_ ? kCounterBefore : kA;
        if (!counter_before_) {
            as_.Load32(kA, Slot(loop.counter));
        }
        Reg after = before;
        if (loop.test_before) {
            as_.MovRR(kB, before);
            after = kB;
        }
        as_.AluRI(kSubOp, after, 1);
        // The counter keeps its width, as the interpreter's decrement does.
        if (loop.counter_mask != ~0u) {
            as_.AluRI(kAndOp, after, loop.counter_mask);
        }
        if (!counter_before_) {
            as_.Store32(Slot(loop.counter), after);
        }
        // The flags of the decrement: the counter ran out.
        as_.Jcc(kEqual, fall);
        if (loop.test_before) {
            as_.TestRR(before, before);
            as_.Jcc(kEqual, fall);
        }
        // Back to LP_START: compared in State with the loop's start among the successors, so
        // that only the way out reads it into r14d.
        for (const uint32_t successor : block.successors) {
            if (successor == end) {
                continue;
            }
            const X86Assembler::Label other = as_.NewLabel();
            as_.CmpM32I(Field(loop.lp_start), successor);
            as_.Jcc(kNotEqual, other);
            GoOn(block, successor);
            as_.Bind(other);
            break;
        }
        as_.Load32(kNext, Field(loop.lp_start));
        ToNext(block);
        as_.Bind(fall);
        GoOn(block, end);
    }

    // The exit to `next`, known here: the block's budget spent, to the first successor of that
    // address, as the exit's switch would go, with its checks; else leaving with that PC. Going
    // on, the successor's code never reads the next PC before it sets it: only the way out
    // (after the unit's code) puts it in kNext. The budget's check reads the flags of its
    // subtraction.
    void GoOn(const DirectBlock& block, uint32_t next) {
        as_.AluRI(kSubOp, kLeft, block.count);
        for (size_t i = 0; i < block.successors.size(); ++i) {
            if (block.successors[i] != next) {
                continue;
            }
            const X86Assembler::Label away = as_.NewLabel();
            if (block.pending[i]) {
                // Posted by other threads or by the block's own runtime call: read afresh. The
                // way on is the last test's jump; the way out follows it.
                as_.Jcc(kLessOrEqual, away);
                as_.CmpM32I(Field(unit_.state.pending_actions), 0);
                as_.Jcc(kEqual, inner_[next]);
                as_.Bind(away);
                as_.MovRI(kNext, next);
                as_.Jmp(leave_);
                return;
            }
            if (next != next_emitted_) {
                // Not the block emitted next, which the code would run on into: the budget's
                // test jumps on, and the way out follows it.
                as_.Jcc(kGreater, inner_[next]);
                as_.MovRI(kNext, next);
                as_.Jmp(leave_);
                return;
            }
            as_.Jcc(kLessOrEqual, away);
            as_.Jmp(inner_[next]);
            cold_.push_back([this, away, next] {
                as_.Bind(away);
                as_.MovRI(kNext, next);
                as_.Jmp(leave_);
            });
            return;
        }
        as_.MovRI(kNext, next);
        Leave(block, next == block.crossing.pc, next);
    }

    // The exit to the next PC in kNext: the block's budget spent, out where it ran out (the
    // subtraction's flags), else to the successor that is that PC, with its checks, else
    // leaving with it.
    void ToNext(const DirectBlock& block) {
        as_.AluRI(kSubOp, kLeft, block.count);
        if (block.successors.empty()) {
            if (crossing_open_) {
                as_.Jcc(kLessOrEqual, leave_);
            }
            Leave(block, false);
            return;
        }
        as_.Jcc(kLessOrEqual, leave_);
        for (size_t i = 0; i < block.successors.size(); ++i) {
            const uint32_t successor = block.successors[i];
            const X86Assembler::Label other = as_.NewLabel();
            as_.AluRI(kCmpOp, kNext, successor);
            as_.Jcc(kNotEqual, other);
            if (block.pending[i]) {
                // Posted by other threads or by the block's own runtime call: read afresh.
                as_.CmpM32I(Field(unit_.state.pending_actions), 0);
                as_.Jcc(kNotEqual, leave_);
            }
            as_.Jmp(inner_[successor]);
            as_.Bind(other);
        }
        Leave(block, false);
    }

    // Whether a two-way exit emits its taken side last: where that side goes to the block
    // emitted next and the other does not, the code then runs on into it.
    bool TakenSideLast(uint32_t taken, uint32_t fall_through) const {
        return taken == next_emitted_ && fall_through != next_emitted_;
    }

    void Exit(const DirectBlock& block) {
        if (block.loop_end && (loop_end_taken_ || !block.chosen)) {
            LoopEndExit(block);
            return;
        }
        if (last_transfer_.on_flags) {
            // The target kept in BTA on the way taken (SlotFirst never orders a conditional
            // transfer to its own fall-through so).
            auto keep_target = [&] {
                if (last_transfer_.keeps_target) {
                    as_.Store32I(Field(unit_.transfer.branch_target), last_transfer_.target);
                }
            };
            if (last_transfer_.always) {
                keep_target();
                GoOn(block, last_transfer_.target);
                return;
            }
            if (TakenSideLast(last_transfer_.target, last_transfer_.fall_through)) {
                const X86Assembler::Label take = as_.NewLabel();
                as_.Jcc(last_transfer_.taken, take);
                GoOn(block, last_transfer_.fall_through);
                as_.Bind(take);
                keep_target();
                GoOn(block, last_transfer_.target);
                return;
            }
            const X86Assembler::Label fall = as_.NewLabel();
            as_.Jcc(Invert(last_transfer_.taken), fall);
            keep_target();
            GoOn(block, last_transfer_.target);
            as_.Bind(fall);
            GoOn(block, last_transfer_.fall_through);
            return;
        }
        if (block.chosen) {
            if (block.delayed) {
                if (DelayedOnward(block)) {
                    return;
                }
                DelayedNext(block);
            }
            ToNext(block);
            return;
        }
        if (block.condition != 0 && block.taken != block.fall_through) {
            // A next PC known where it is emitted: each side goes on by itself.
            const Cond taken = Condition(block.condition);
            if (TakenSideLast(block.taken, block.fall_through)) {
                const X86Assembler::Label take = as_.NewLabel();
                as_.Jcc(taken, take);
                GoOn(block, block.fall_through);
                as_.Bind(take);
                GoOn(block, block.taken);
                return;
            }
            const X86Assembler::Label fall = as_.NewLabel();
            as_.Jcc(Invert(taken), fall);
            GoOn(block, block.taken);
            as_.Bind(fall);
            GoOn(block, block.fall_through);
            return;
        }
        GoOn(block, block.taken);
    }

    const DirectUnit& unit_;
    X86Assembler as_;
    std::map<uint32_t, X86Assembler::Label> labels_;
    // Each block past its start's guard (guard_at_start_), where the unit's own blocks enter it.
    std::map<uint32_t, X86Assembler::Label> inner_;
    X86Assembler::Label leave_ = 0;
    X86Assembler::Label return_ = 0;
    // The count of the last instructions, then the return.
    X86Assembler::Label count_ = 0;
    // The current block's exit may go on to the instruction after it that reaches into the
    // next page, whose code is at `crossing_`.
    X86Assembler::Label crossing_ = 0;
    bool crossing_open_ = false;
    // Code seldom run (the accesses' misses), placed after the return.
    std::vector<std::function<void()>> cold_;
    // The address of the block emitted after the one being emitted, if any.
    std::optional<uint32_t> next_emitted_;
    // The ways out to next PCs known where their exits are emitted (OnwardTo).
    std::map<uint32_t, X86Assembler::Label> onwards_;
    void* exception_enter_ = RuntimeSymbols::Lookup("cpuExcEnter");
    // The block's last operation writes LP_COUNT at a loop end: its value before is in r11.
    bool counter_before_ = false;
    // The next operation is the marker of a branch that ends a loop: the branch keeps its
    // decision in r9d.
    bool keep_taken_ = false;
    // That branch's decision is in r9d.
    bool taken_kept_ = false;
    // The block ends a loop in a branch: the exit tests r9d.
    bool loop_end_taken_ = false;
    // The block being emitted.
    const DirectBlock* block_ = nullptr;
    // The block's last operation is a transfer whose decision the exit takes from the host's
    // flags (see LastTransferOnFlags).
    struct LastTransfer {
        bool on_flags = false;
        bool always = false;
        Cond taken = kEqual;
        uint32_t target = 0, fall_through = 0;
        // The transfer's slot ran first: its target goes to BTA where it is taken.
        bool keeps_target = false;
    } last_transfer_;
    // The block being emitted runs its delay slot before its transfer (SlotFirst); the blocks so
    // reordered.
    bool slot_first_ = false;
    std::deque<DirectBlock> reordered_;
    // Its first operation's guard is at its start, ahead of its inner label.
    bool guard_at_start_ = false;
    Holding holding_;
    // The registers held on entry, which every entry loads.
    Holding entered_;
    bool unforeseen_write_ = false;
    void* loop_end_write_ = RuntimeSymbols::Lookup("cpuW_LP_END");
    void* aux_write_ = RuntimeSymbols::Lookup("cpuW_LP_AUX");
    // The code's size right after the operation whose flags the host's flags hold, and which.
    size_t flags_end_ = SIZE_MAX;
    uint8_t flags_held_ = 0;
    static constexpr uint8_t kEveryFlag =
        DirectOperation::kZ | DirectOperation::kN | DirectOperation::kC | DirectOperation::kV;
    // The flags that HostFlags and SetFlags leave out of State for the operation being emitted.
    uint8_t overwritten_ = 0;
    // What the access just emitted left in `block` (rdx, or r13 for the other loads' kept page)
    // and r11d on every way to its end: the block of the page it touched (in the read or the
    // write cache) and the address's offset in it, or in r11d an offset no page has after a
    // miss. An access of the same table on the same base
    // register right after it (nothing else run between, so no runtime call may have changed
    // the cache) takes the page from there while its own address stays in that page.
    struct LastPage {
        bool valid = false;
        bool load = false;
        // The guest register and the address's distance from its value after the access.
        uint32_t base = 0, offset = 0;
        // What r11d's alignment is known to be, as an alignment mask.
        uint32_t alignment_mask = 0;
        Reg block = kResult;
    } last_page_;
};

// What the builder refuses, refused here too; and a runtime function the unit calls must exist.
bool Acceptable(const DirectUnit& unit, std::string* error) {
    if (unit.blocks.empty()) {
        *error = "the unit has no block";
        return false;
    }
    for (const DirectBlock& block : unit.blocks) {
        if (block.successors.size() != block.pending.size()) {
            *error = "a block's successors and their checks differ in number";
            return false;
        }
        for (uint32_t successor : block.successors) {
            bool known = false;
            for (const DirectBlock& other : unit.blocks) {
                known = known || other.address == successor;
            }
            if (!known) {
                *error = "a block goes on to an address that is no block of the unit";
                return false;
            }
        }
        for (const DirectOperation& operation : block.operations) {
            if (!HasNativeForm(operation)) {
                *error = "an operation has no machine-code form";
                return false;
            }
            if (IsAccess(operation.kind)) {
                const AccessWidth width = WidthOf(operation.kind);
                if (!operation.leaves &&
                    RuntimeSymbols::Lookup(operation.uncached ? width.uncached_runtime : width.runtime) ==
                        nullptr) {
                    *error = "no runtime accessor for a load or store";
                    return false;
                }
                if (unit.state.page_shift >= 32 || unit.state.entries_log2 >= 32) {
                    *error = "page geometry out of range";
                    return false;
                }
            }
            if (operation.kind == DirectOperation::kLoopSetup &&
                (RuntimeSymbols::Lookup("cpuW_LP_END") == nullptr ||
                 RuntimeSymbols::Lookup("cpuW_LP_AUX") == nullptr)) {
                *error = "no runtime writer of the loop registers";
                return false;
            }
            if (operation.transfer.guarded && RuntimeSymbols::Lookup("cpuExcEnter") == nullptr) {
                *error = "no runtime exception entry";
                return false;
            }
        }
    }
    return true;
}

} // namespace

bool HasNativeForm(const DirectOperation& operation) {
    switch (operation.kind) {
    case DirectOperation::kAddScaled:
    case DirectOperation::kSubScaled:
        return operation.shift <= 31;
    case DirectOperation::kMove:
    case DirectOperation::kAdd:
    case DirectOperation::kSub:
    case DirectOperation::kAnd:
    case DirectOperation::kOr:
    case DirectOperation::kXor:
    case DirectOperation::kCompare:
    case DirectOperation::kBranch:
    case DirectOperation::kCompareBranch:
    case DirectOperation::kSetCondition:
    case DirectOperation::kLoadWord:
    case DirectOperation::kStoreWord:
    case DirectOperation::kLoadByte:
    case DirectOperation::kLoadByteSigned:
    case DirectOperation::kLoadHalf:
    case DirectOperation::kLoadHalfSigned:
    case DirectOperation::kLoadPair:
    case DirectOperation::kStoreByte:
    case DirectOperation::kStoreHalf:
    case DirectOperation::kStorePair:
    case DirectOperation::kTest:
    case DirectOperation::kExtendByte:
    case DirectOperation::kExtendHalf:
    case DirectOperation::kSignExtendByte:
    case DirectOperation::kSignExtendHalf:
    case DirectOperation::kShiftLeft:
    case DirectOperation::kShiftRight:
    case DirectOperation::kShiftRightSigned:
    case DirectOperation::kShiftLeftOne:
    case DirectOperation::kShiftRightOne:
    case DirectOperation::kShiftRightSignedOne:
    case DirectOperation::kReverseSub:
    case DirectOperation::kBitClearMask:
    case DirectOperation::kBitSet:
    case DirectOperation::kBitClear:
    case DirectOperation::kBitFlip:
    case DirectOperation::kBitMask:
    case DirectOperation::kNot:
    case DirectOperation::kMax:
    case DirectOperation::kMin:
    case DirectOperation::kMultiply:
    case DirectOperation::kMultiplyUnsigned:
    case DirectOperation::kMultiplyHigh:
    case DirectOperation::kMultiplyHighUnsigned:
    case DirectOperation::kMultiplyHalves:
    case DirectOperation::kMultiplyHalvesUnsigned:
    case DirectOperation::kExtractField:
    case DirectOperation::kAddWithCarry:
    case DirectOperation::kSubWithCarry:
    case DirectOperation::kNegate:
    case DirectOperation::kBitTest:
    case DirectOperation::kBitMaskInverse:
    case DirectOperation::kFindFirstSet:
    case DirectOperation::kFindLastSet:
    case DirectOperation::kNormalize:
    case DirectOperation::kAbsolute:
    case DirectOperation::kSwapHalves:
    case DirectOperation::kRotateRightOne:
    case DirectOperation::kRotateLeftOne:
    case DirectOperation::kRotateRightThroughCarry:
    case DirectOperation::kDivide:
    case DirectOperation::kDivideUnsigned:
    case DirectOperation::kRemainder:
    case DirectOperation::kRemainderUnsigned:
    case DirectOperation::kNop:
    case DirectOperation::kShiftLeftFlagged:
    case DirectOperation::kShiftRightFlagged:
    case DirectOperation::kShiftRightSignedFlagged:
    case DirectOperation::kRotateRight:
    case DirectOperation::kWriteLoopCounter:
    case DirectOperation::kLoopSetup:
    case DirectOperation::kLoopEndTransfer:
        return true;
    default:
        // A kind added to the description without a form here: the compiler builds its unit.
        return false;
    }
}

bool AssembleNativeUnit(const DirectUnit& unit, std::vector<uint8_t>* bytes, std::string* error,
                        std::vector<UnitEntry>* entries) {
    if (!Acceptable(unit, error)) {
        return false;
    }
    return Emitter(unit).Build(bytes, entries, error);
}

std::unique_ptr<ExecutableCode> EmitNativeUnit(const DirectUnit& unit, std::string* error) {
    std::vector<uint8_t> bytes;
    if (!AssembleNativeUnit(unit, &bytes, error)) {
        return nullptr;
    }
    return ExecutableCode::Make(bytes, error);
}

std::unique_ptr<ExecutableCode> EmitNativeUnit(const DirectUnit& unit, CodePages& pages, std::string* error,
                                               std::vector<UnitEntry>* entries) {
    std::vector<uint8_t> bytes;
    if (!AssembleNativeUnit(unit, &bytes, error, entries)) {
        return nullptr;
    }
    return pages.Make(bytes, error);
}

} // namespace kestro::translate::native
