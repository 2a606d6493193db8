// Builds a quick module's IR from the code generator's description of its blocks, without the
// C front end: the entry switch over the PC, each block's operations on State, and the same
// ways out as the C text's: a cut before an instruction without a form here, and the block
// exits with their budget, pending-action check and chaining to the unit's blocks.
#include "DirectModule.h"

#include <cstdint>
#include <map>
#include <vector>

#include <llvm/IR/BasicBlock.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/TargetParser/Triple.h>

#include "../DirectForms.h"

namespace kestro::translate {

namespace {

class Builder {
public:
    Builder(const DirectUnit& unit, llvm::LLVMContext& context, llvm::Module& module)
        : unit_(unit), context_(context), ir_(context), i8_(ir_.getInt8Ty()), i32_(ir_.getInt32Ty()),
          i64_(ir_.getInt64Ty()), ptr_(ir_.getPtrTy()) {
        auto* type = llvm::FunctionType::get(ir_.getVoidTy(), {ptr_}, false);
        function_ = llvm::Function::Create(type, llvm::Function::ExternalLinkage, unit.entry, module);
        function_->addFnAttr(llvm::Attribute::NoUnwind);
        state_ = function_->getArg(0);
    }

    // For operations added to `function`, which has the same State argument.
    Builder(const DirectUnit& unit, llvm::Function& function)
        : unit_(unit), context_(function.getContext()), ir_(function.getContext()), i8_(ir_.getInt8Ty()),
          i32_(ir_.getInt32Ty()), i64_(ir_.getInt64Ty()), ptr_(ir_.getPtrTy()), function_(&function),
          state_(function.getArg(0)) {}

    // A plain data operation at the end of `at`; the block where the code goes on after it.
    llvm::BasicBlock* Operation(llvm::BasicBlock* at, const DirectOperation& operation) {
        ir_.SetInsertPoint(at);
        EmitUnder(operation, 0);
        return ir_.GetInsertBlock();
    }

    void Build() {
        llvm::BasicBlock* entry = llvm::BasicBlock::Create(context_, "", function_);
        for (const DirectBlock& block : unit_.blocks) {
            labels_[block.address] = llvm::BasicBlock::Create(context_, "", function_);
        }
        leave_ = llvm::BasicBlock::Create(context_, "", function_);
        ir_.SetInsertPoint(entry);
        left_ = ir_.CreateAlloca(i32_);
        next_pc_ = ir_.CreateAlloca(i32_);
        left0_ = ir_.CreateAlloca(i32_);
        llvm::Value* budget = ir_.CreateLoad(i32_, Field(unit_.state.iterations));
        ir_.CreateStore(budget, left_);
        ir_.CreateStore(budget, left0_);
        llvm::Value* pc = ir_.CreateLoad(i32_, Field(unit_.state.pc));
        llvm::BasicBlock* first = labels_[unit_.blocks.front().address];
        if (unit_.blocks.size() == 1) {
            ir_.CreateBr(first);
        } else {
            llvm::SwitchInst* dispatch = ir_.CreateSwitch(pc, first, unit_.blocks.size());
            for (const DirectBlock& block : unit_.blocks) {
                dispatch->addCase(ir_.getInt32(block.address), labels_[block.address]);
            }
        }
        for (const DirectBlock& block : unit_.blocks) {
            ir_.SetInsertPoint(labels_[block.address]);
            counter_before_ = nullptr;
            transfer_taken_ = nullptr;
            loop_end_taken_ = nullptr;
            for (size_t i = 0; i < block.operations.size(); ++i) {
                if (block.loop_end && i + 1 == block.operations.size()) {
                    CounterBeforeLastWrite(block.operations[i]);
                }
                EmitUnder(block.operations[i], static_cast<uint32_t>(i));
            }
            if (block.cut) {
                Cut(block);
            } else {
                Exit(block);
            }
        }
        ir_.SetInsertPoint(leave_);
        llvm::Value* left = ir_.CreateLoad(i32_, left_);
        StoreCounts(left, 0);
        ir_.CreateStore(ir_.CreateLoad(i32_, next_pc_), Field(unit_.state.pc));
        ir_.CreateRetVoid();
    }

private:
    llvm::Value* Field(uint32_t offset) { return ir_.CreateConstInBoundsGEP1_32(i8_, state_, offset); }

    llvm::Value* Register(uint32_t number) { return Field(unit_.state.registers + 4 * number); }

    llvm::Value* Read(const DirectOperand& operand) {
        if (operand.immediate) {
            return ir_.getInt32(operand.value);
        }
        return ir_.CreateLoad(i32_, Register(operand.value));
    }

    // A shift or bit number: the low five bits of `value`.
    llvm::Value* Amount(llvm::Value* value) { return ir_.CreateAnd(value, ir_.getInt32(31)); }

    void SetFlag(uint32_t offset, llvm::Value* truth) {
        ir_.CreateStore(ir_.CreateZExt(truth, i8_), Field(offset));
    }

    llvm::Value* Flag(uint32_t offset) {
        return ir_.CreateICmpNE(ir_.CreateLoad(i8_, Field(offset)), ir_.getInt8(0));
    }

    // A predicated operation runs only where its condition holds; the others always.
    void EmitUnder(const DirectOperation& operation, uint32_t index) {
        if (operation.predicate == 0) {
            Emit(operation, index);
            return;
        }
        llvm::BasicBlock* run = llvm::BasicBlock::Create(context_, "", function_);
        llvm::BasicBlock* after = llvm::BasicBlock::Create(context_, "", function_);
        ir_.CreateCondBr(Condition(operation.predicate), run, after);
        ir_.SetInsertPoint(run);
        Emit(operation, index);
        ir_.CreateBr(after);
        ir_.SetInsertPoint(after);
    }

    // `index`: the instruction's place in its block, the instructions a leaving miss counts.
    void Emit(const DirectOperation& operation, uint32_t index) {
        if (operation.kind == DirectOperation::kNop) {
            return;
        }
        if (IsAccess(operation.kind)) {
            Access(operation, index);
            return;
        }
        if (operation.kind == DirectOperation::kBranch || operation.kind == DirectOperation::kCompareBranch) {
            Transfer(operation, index);
            return;
        }
        if (operation.kind == DirectOperation::kWriteLoopCounter) {
            WriteLoopCounter(operation);
            return;
        }
        if (operation.kind == DirectOperation::kLoopSetup) {
            LoopSetup(operation, index);
            return;
        }
        if (operation.kind == DirectOperation::kLoopEndTransfer) {
            LoopEndTransfer(operation);
            return;
        }
        if (Arithmetic(operation) || FlaggedShift(operation)) {
            return;
        }
        if (operation.kind == DirectOperation::kDivide ||
            operation.kind == DirectOperation::kDivideUnsigned ||
            operation.kind == DirectOperation::kRemainder ||
            operation.kind == DirectOperation::kRemainderUnsigned) {
            Divide(operation, index);
            return;
        }
        llvm::Value* a = Read(operation.first);
        llvm::Value* b = Read(operation.second);
        llvm::Value* result = nullptr;
        switch (operation.kind) {
        case DirectOperation::kMove:
            result = b;
            break;
        case DirectOperation::kAdd:
            result = ir_.CreateAdd(a, b);
            break;
        case DirectOperation::kSub:
            result = ir_.CreateSub(a, b);
            break;
        case DirectOperation::kAnd:
            result = ir_.CreateAnd(a, b);
            break;
        case DirectOperation::kOr:
            result = ir_.CreateOr(a, b);
            break;
        case DirectOperation::kXor:
            result = ir_.CreateXor(a, b);
            break;
        case DirectOperation::kTest:
            result = ir_.CreateAnd(a, b);
            break;
        case DirectOperation::kExtendByte:
            result = ir_.CreateAnd(b, ir_.getInt32(0xff));
            break;
        case DirectOperation::kExtendHalf:
            result = ir_.CreateAnd(b, ir_.getInt32(0xffff));
            break;
        case DirectOperation::kSignExtendByte:
            result = ir_.CreateSExt(ir_.CreateTrunc(b, i8_), i32_);
            break;
        case DirectOperation::kSignExtendHalf:
            result = ir_.CreateSExt(ir_.CreateTrunc(b, ir_.getInt16Ty()), i32_);
            break;
        case DirectOperation::kShiftLeft:
            result = ir_.CreateShl(a, Amount(b));
            break;
        case DirectOperation::kShiftRight:
            result = ir_.CreateLShr(a, Amount(b));
            break;
        case DirectOperation::kShiftRightSigned:
            result = ir_.CreateAShr(a, Amount(b));
            break;
        case DirectOperation::kShiftLeftOne:
            result = ir_.CreateShl(b, ir_.getInt32(1));
            break;
        case DirectOperation::kShiftRightOne:
            result = ir_.CreateLShr(b, ir_.getInt32(1));
            break;
        case DirectOperation::kShiftRightSignedOne:
            result = ir_.CreateAShr(b, ir_.getInt32(1));
            break;
        case DirectOperation::kAddScaled:
            result = ir_.CreateAdd(a, ir_.CreateShl(b, ir_.getInt32(operation.shift)));
            break;
        case DirectOperation::kSubScaled:
            result = ir_.CreateSub(a, ir_.CreateShl(b, ir_.getInt32(operation.shift)));
            break;
        case DirectOperation::kReverseSub:
            result = ir_.CreateSub(b, a);
            break;
        case DirectOperation::kBitClearMask:
            result = ir_.CreateAnd(a, ir_.CreateNot(b));
            break;
        case DirectOperation::kBitSet:
            result = ir_.CreateOr(a, ir_.CreateShl(ir_.getInt32(1), Amount(b)));
            break;
        case DirectOperation::kBitClear:
            result = ir_.CreateAnd(a, ir_.CreateNot(ir_.CreateShl(ir_.getInt32(1), Amount(b))));
            break;
        case DirectOperation::kBitFlip:
            result = ir_.CreateXor(a, ir_.CreateShl(ir_.getInt32(1), Amount(b)));
            break;
        case DirectOperation::kBitMask:
            // Bits 0 to (second & 31): all ones shifted right by 31 minus that.
            result = ir_.CreateAnd(
                a, ir_.CreateLShr(ir_.getInt32(~0u), ir_.CreateSub(ir_.getInt32(31), Amount(b))));
            break;
        case DirectOperation::kNot:
            result = ir_.CreateNot(b);
            break;
        case DirectOperation::kMax:
            result = ir_.CreateSelect(ir_.CreateICmpSGT(a, b), a, b);
            break;
        case DirectOperation::kMin:
            result = ir_.CreateSelect(ir_.CreateICmpSLT(a, b), a, b);
            break;
        case DirectOperation::kSetCondition:
            // The flags describe the sources as read before the result is written.
            SetFlags(operation.flags, true, a, b, ir_.CreateSub(a, b));
            ir_.CreateStore(ir_.CreateZExt(Compare(operation.transfer.condition, a, b), i32_),
                            Register(operation.destination));
            return;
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
        case DirectOperation::kBranch:
        case DirectOperation::kCompareBranch:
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
            return;
        case DirectOperation::kCompare:
            SetFlags(DirectOperation::kZ | DirectOperation::kN | DirectOperation::kC | DirectOperation::kV,
                     true, a, b, ir_.CreateSub(a, b));
            return;
        }
        SetFlags(operation.flags, operation.kind == DirectOperation::kSub, a, b, result);
        if (operation.kind != DirectOperation::kTest && !operation.discard) {
            ir_.CreateStore(result, Register(operation.destination));
        }
    }

    // The set-flags shifts and the rotation by a register or an immediate: true when `operation`
    // is one of them, built. The amount is the second operand's low five bits; C is the last bit
    // shifted out of the first, and a zero amount keeps the value and clears C, as the C path's
    // forms do.
    bool FlaggedShift(const DirectOperation& operation) {
        llvm::Value* value = Read(operation.first);
        llvm::Value* amount = Amount(Read(operation.second));
        llvm::Value* result = nullptr;
        // The position of the last bit shifted out, masked so that a zero amount shifts by a
        // defined count (its carry is then not taken).
        llvm::Value* last = nullptr;
        switch (operation.kind) {
        case DirectOperation::kShiftLeftFlagged:
            result = ir_.CreateShl(value, amount);
            last = Amount(ir_.CreateSub(ir_.getInt32(32), amount));
            break;
        case DirectOperation::kShiftRightFlagged:
            result = ir_.CreateLShr(value, amount);
            last = Amount(ir_.CreateSub(amount, ir_.getInt32(1)));
            break;
        case DirectOperation::kShiftRightSignedFlagged:
            result = ir_.CreateAShr(value, amount);
            last = Amount(ir_.CreateSub(amount, ir_.getInt32(1)));
            break;
        case DirectOperation::kRotateRight:
            result = ir_.CreateOr(ir_.CreateLShr(value, amount),
                                  ir_.CreateShl(value, Amount(ir_.CreateSub(ir_.getInt32(32), amount))));
            last = Amount(ir_.CreateSub(amount, ir_.getInt32(1)));
            break;
        default:
            return false;
        }
        if ((operation.flags & DirectOperation::kC) != 0) {
            llvm::Value* out = ir_.CreateTrunc(ir_.CreateLShr(value, last), ir_.getInt1Ty());
            llvm::Value* shifted = ir_.CreateICmpNE(amount, ir_.getInt32(0));
            SetFlag(unit_.state.c, ir_.CreateSelect(shifted, out, ir_.getFalse()));
        }
        SetFlags(operation.flags & (DirectOperation::kZ | DirectOperation::kN), false, value, value, result);
        if (!operation.discard) {
            ir_.CreateStore(result, Register(operation.destination));
        }
        return true;
    }

    // The multiplications and the field extraction: true when `operation` is one of them, built.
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

    // div, divu, rem and remu as the multiply option's inline forms: the quotient only where it
    // has a value; otherwise V, and on a zero divisor with the exception enabled, native code
    // leaves before the instruction (its earlier instructions counted), and the interpreter
    // raises the exception.
    void Divide(const DirectOperation& operation, uint32_t index) {
        const bool is_signed =
            operation.kind == DirectOperation::kDivide || operation.kind == DirectOperation::kRemainder;
        const bool remainder = operation.kind == DirectOperation::kRemainder ||
                               operation.kind == DirectOperation::kRemainderUnsigned;
        llvm::Value* a = Read(operation.first);
        llvm::Value* b = Read(operation.second);
        llvm::Value* zero = ir_.getInt32(0);
        llvm::Value* by_zero = ir_.CreateICmpEQ(b, zero);
        llvm::Value* fails = by_zero;
        if (is_signed) {
            fails = ir_.CreateOr(by_zero, ir_.CreateAnd(ir_.CreateICmpEQ(b, ir_.getInt32(~0u)),
                                                        ir_.CreateICmpEQ(a, ir_.getInt32(0x80000000u))));
        }
        llvm::BasicBlock* divides = llvm::BasicBlock::Create(context_, "", function_);
        llvm::BasicBlock* failure = llvm::BasicBlock::Create(context_, "", function_);
        llvm::BasicBlock* raises = llvm::BasicBlock::Create(context_, "", function_);
        llvm::BasicBlock* quiet = llvm::BasicBlock::Create(context_, "", function_);
        llvm::BasicBlock* done = llvm::BasicBlock::Create(context_, "", function_);
        ir_.CreateCondBr(fails, failure, divides);
        ir_.SetInsertPoint(divides);
        llvm::Value* result = remainder ? (is_signed ? ir_.CreateSRem(a, b) : ir_.CreateURem(a, b))
                                        : (is_signed ? ir_.CreateSDiv(a, b) : ir_.CreateUDiv(a, b));
        ir_.CreateStore(result, Register(operation.destination));
        if (operation.flags != 0) {
            SetFlag(unit_.state.v, ir_.getFalse());
            SetFlag(unit_.state.n, is_signed ? ir_.CreateICmpSLT(result, zero) : ir_.getFalse());
            SetFlag(unit_.state.z, ir_.CreateICmpEQ(result, zero));
        }
        ir_.CreateBr(done);
        ir_.SetInsertPoint(failure);
        ir_.CreateCondBr(ir_.CreateAnd(by_zero, Flag(unit_.state.dz)), raises, quiet);
        ir_.SetInsertPoint(raises);
        StoreCounts(ir_.CreateLoad(i32_, left_), index);
        ir_.CreateStore(ir_.getInt32(operation.pc | 1), Field(unit_.state.pc));
        ir_.CreateRetVoid();
        ir_.SetInsertPoint(quiet);
        if (operation.zero_on_failure) {
            ir_.CreateStore(zero, Register(operation.destination));
        }
        if (operation.flags != 0) {
            SetFlag(unit_.state.v, ir_.getTrue());
            SetFlag(unit_.state.n, ir_.getFalse());
            SetFlag(unit_.state.z, ir_.getFalse());
        }
        ir_.CreateBr(done);
        ir_.SetInsertPoint(done);
    }

    // adc and sbc: the carry in is read before any flag is written. C is the carry out of the
    // 33-bit sum, or the borrow of the difference; V as for add and sub.
    void WithCarry(const DirectOperation& operation) {
        const bool subtract = operation.kind == DirectOperation::kSubWithCarry;
        llvm::Value* a = Read(operation.first);
        llvm::Value* b = Read(operation.second);
        llvm::Value* carry = ir_.CreateZExt(Flag(unit_.state.c), i64_);
        llvm::Value* wa = ir_.CreateZExt(a, i64_);
        llvm::Value* wb = ir_.CreateZExt(b, i64_);
        llvm::Value* wide = subtract ? ir_.CreateSub(ir_.CreateSub(wa, wb), carry)
                                     : ir_.CreateAdd(ir_.CreateAdd(wa, wb), carry);
        llvm::Value* result = ir_.CreateTrunc(wide, i32_);
        ir_.CreateStore(result, Register(operation.destination));
        const uint8_t flags = operation.flags;
        SetFlags(flags & (DirectOperation::kZ | DirectOperation::kN | DirectOperation::kV), subtract, a, b,
                 result);
        if ((flags & DirectOperation::kC) != 0) {
            SetFlag(unit_.state.c, ir_.CreateICmpNE(ir_.CreateLShr(wide, ir_.getInt64(32)), ir_.getInt64(0)));
        }
    }

    // The one-bit shifts and rotations of the second operand whose flagged forms put the bit
    // shifted out in C.
    void ShiftOutOne(const DirectOperation& operation) {
        llvm::Value* b = Read(operation.second);
        llvm::Value* one = ir_.getInt32(1);
        llvm::Value* result = nullptr;
        llvm::Value* out = ir_.CreateTrunc(b, ir_.getInt1Ty());
        switch (operation.kind) {
        case DirectOperation::kShiftRightOne:
            result = ir_.CreateLShr(b, one);
            break;
        case DirectOperation::kShiftRightSignedOne:
            result = ir_.CreateAShr(b, one);
            break;
        case DirectOperation::kRotateRightOne:
            result = ir_.CreateOr(ir_.CreateLShr(b, one), ir_.CreateShl(b, ir_.getInt32(31)));
            break;
        case DirectOperation::kRotateLeftOne:
            result = ir_.CreateOr(ir_.CreateShl(b, one), ir_.CreateLShr(b, ir_.getInt32(31)));
            out = ir_.CreateICmpSLT(b, ir_.getInt32(0));
            break;
        default:
            result = ir_.CreateOr(ir_.CreateLShr(b, one),
                                  ir_.CreateShl(ir_.CreateZExt(Flag(unit_.state.c), i32_), ir_.getInt32(31)));
            break;
        }
        ir_.CreateStore(result, Register(operation.destination));
        if (operation.flags != 0) {
            SetFlags(DirectOperation::kZ | DirectOperation::kN, false, b, b, result);
            SetFlag(unit_.state.c, out);
        }
    }

    // The operations of one source (and btst) that have no flags of an addition.
    void Unary(const DirectOperation& operation) {
        llvm::Value* a = Read(operation.first);
        llvm::Value* b = Read(operation.second);
        llvm::Value* zero = ir_.getInt32(0);
        llvm::Value* result = nullptr;
        // The value whose Z and N the set-flags form writes.
        llvm::Value* flagged = nullptr;
        auto count = [&](llvm::Intrinsic::ID id, llvm::Value* v) {
            return ir_.CreateBinaryIntrinsic(id, v, ir_.getFalse());
        };
        switch (operation.kind) {
        case DirectOperation::kNegate:
            result = ir_.CreateSub(zero, b);
            break;
        case DirectOperation::kBitTest:
            flagged = ir_.CreateAnd(a, ir_.CreateShl(ir_.getInt32(1), Amount(b)));
            break;
        case DirectOperation::kBitMaskInverse:
            result = ir_.CreateAnd(a, ir_.CreateNot(ir_.CreateLShr(
                                          ir_.getInt32(~0u), ir_.CreateSub(ir_.getInt32(31), Amount(b)))));
            flagged = result;
            break;
        case DirectOperation::kFindFirstSet:
            // cttz of 0 is 32 here (not poison); no bit set gives 31.
            result = ir_.CreateSelect(ir_.CreateICmpEQ(b, zero), ir_.getInt32(31),
                                      count(llvm::Intrinsic::cttz, b));
            flagged = b;
            break;
        case DirectOperation::kFindLastSet:
            result = ir_.CreateSelect(ir_.CreateICmpEQ(b, zero), zero,
                                      ir_.CreateSub(ir_.getInt32(31), count(llvm::Intrinsic::ctlz, b)));
            flagged = b;
            break;
        case DirectOperation::kNormalize: {
            // The leading zeros of the value with its sign bits flipped to 0, less the sign bit
            // itself: 31 for 0 and -1, where ctlz gives 32.
            llvm::Value* x = ir_.CreateXor(b, ir_.CreateAShr(b, ir_.getInt32(31)));
            result = ir_.CreateSub(count(llvm::Intrinsic::ctlz, x), ir_.getInt32(1));
            flagged = b;
            break;
        }
        case DirectOperation::kAbsolute:
            result = ir_.CreateSelect(ir_.CreateICmpSLT(b, zero), ir_.CreateSub(zero, b), b);
            if (operation.flags != 0) {
                llvm::Value* lowest = ir_.CreateICmpEQ(b, ir_.getInt32(0x80000000u));
                SetFlag(unit_.state.z, ir_.CreateICmpEQ(b, zero));
                SetFlag(unit_.state.v, lowest);
                SetFlag(unit_.state.n, lowest);
                SetFlag(unit_.state.c, ir_.CreateICmpSLT(b, zero));
            }
            break;
        default:
            result = ir_.CreateOr(ir_.CreateLShr(b, ir_.getInt32(16)), ir_.CreateShl(b, ir_.getInt32(16)));
            flagged = result;
            break;
        }
        if (result != nullptr) {
            ir_.CreateStore(result, Register(operation.destination));
        }
        if (operation.kind != DirectOperation::kAbsolute && flagged != nullptr) {
            SetFlags(operation.flags & (DirectOperation::kZ | DirectOperation::kN), false, a, b, flagged);
        }
    }

    // The products as the multiply option's inline forms compute them. Flagged, V tells a
    // product that its word does not hold (the signed low word: bits 31 to 63 not all alike;
    // the unsigned one: a high word that is not zero), N is the sign of the whole product for
    // the signed low word, and Z is whether the word written is zero; the high words and the
    // halves' products never overflow.
    void Multiply(const DirectOperation& operation) {
        llvm::Value* a = Read(operation.first);
        llvm::Value* b = Read(operation.second);
        const DirectOperation::Kind kind = operation.kind;
        const bool halves =
            kind == DirectOperation::kMultiplyHalves || kind == DirectOperation::kMultiplyHalvesUnsigned;
        const bool is_signed = kind == DirectOperation::kMultiply || kind == DirectOperation::kMultiplyHigh ||
                               kind == DirectOperation::kMultiplyHalves;
        llvm::Value* result = nullptr;
        llvm::Value* overflow = ir_.getFalse();
        llvm::Value* negative = ir_.getFalse();
        if (halves) {
            llvm::Type* i16 = ir_.getInt16Ty();
            auto half = [&](llvm::Value* v) {
                return is_signed ? ir_.CreateSExt(ir_.CreateTrunc(v, i16), i32_)
                                 : ir_.CreateZExt(ir_.CreateTrunc(v, i16), i32_);
            };
            // Each half fits 16 bits: the 32-bit product cannot wrap.
            result = ir_.CreateMul(half(a), half(b));
            if (is_signed) {
                negative = ir_.CreateICmpSLT(result, ir_.getInt32(0));
            }
        } else {
            auto wide = [&](llvm::Value* v) {
                return is_signed ? ir_.CreateSExt(v, i64_) : ir_.CreateZExt(v, i64_);
            };
            llvm::Value* product = ir_.CreateMul(wide(a), wide(b));
            llvm::Value* low = ir_.CreateTrunc(product, i32_);
            llvm::Value* high = ir_.CreateTrunc(ir_.CreateLShr(product, ir_.getInt64(32)), i32_);
            switch (kind) {
            case DirectOperation::kMultiply:
                result = low;
                overflow = ir_.CreateICmpNE(product, ir_.CreateSExt(low, i64_));
                negative = ir_.CreateICmpSLT(product, ir_.getInt64(0));
                break;
            case DirectOperation::kMultiplyUnsigned:
                result = low;
                overflow = ir_.CreateICmpNE(high, ir_.getInt32(0));
                break;
            case DirectOperation::kMultiplyHigh:
                result = high;
                negative = ir_.CreateICmpSLT(high, ir_.getInt32(0));
                break;
            default:
                result = high;
                break;
            }
        }
        ir_.CreateStore(result, Register(operation.destination));
        if (operation.flags != 0) {
            SetFlag(unit_.state.v, overflow);
            SetFlag(unit_.state.n, negative);
            SetFlag(unit_.state.z, ir_.CreateICmpEQ(result, ir_.getInt32(0)));
        }
    }

    // xbfu: a field of width 32 takes the whole shifted word.
    void ExtractField(const DirectOperation& operation) {
        llvm::Value* a = Read(operation.first);
        llvm::Value* b = Read(operation.second);
        llvm::Value* width = ir_.CreateAdd(
            ir_.CreateAnd(ir_.CreateLShr(b, ir_.getInt32(5)), ir_.getInt32(31)), ir_.getInt32(1));
        llvm::Value* mask = ir_.CreateTrunc(
            ir_.CreateSub(ir_.CreateShl(ir_.getInt64(1), ir_.CreateZExt(width, i64_)), ir_.getInt64(1)),
            i32_);
        llvm::Value* result = ir_.CreateAnd(ir_.CreateLShr(a, Amount(b)), mask);
        ir_.CreateStore(result, Register(operation.destination));
        if ((operation.flags & DirectOperation::kZ) != 0) {
            SetFlag(unit_.state.z, ir_.CreateICmpEQ(result, ir_.getInt32(0)));
        }
    }

    // The flags of `result` = a + b or a - b (`subtract`): C is the carry out of the addition or
    // the borrow of the subtraction, V is set where the operands' signs make the result's sign
    // impossible.
    void SetFlags(uint8_t flags, bool subtract, llvm::Value* a, llvm::Value* b, llvm::Value* result) {
        if ((flags & DirectOperation::kZ) != 0) {
            SetFlag(unit_.state.z, ir_.CreateICmpEQ(result, ir_.getInt32(0)));
        }
        if ((flags & DirectOperation::kN) != 0) {
            SetFlag(unit_.state.n, ir_.CreateICmpSLT(result, ir_.getInt32(0)));
        }
        if ((flags & DirectOperation::kV) != 0) {
            llvm::Value* other = subtract ? ir_.CreateNot(b) : b;
            llvm::Value* overflow = ir_.CreateAnd(ir_.CreateXor(result, a), ir_.CreateXor(result, other));
            SetFlag(unit_.state.v, ir_.CreateICmpSLT(overflow, ir_.getInt32(0)));
        }
        if ((flags & DirectOperation::kC) != 0) {
            SetFlag(unit_.state.c, subtract ? ir_.CreateICmpULT(a, b) : ir_.CreateICmpULT(result, a));
        }
    }

    // The base condition codes, as the predicated instructions test them.
    llvm::Value* Condition(uint8_t code) {
        const uint32_t z = unit_.state.z, n = unit_.state.n, c = unit_.state.c, v = unit_.state.v;
        auto nv = [&] { return ir_.CreateXor(Flag(n), Flag(v)); };
        switch (code) {
        case 1:
            return Flag(z);
        case 2:
            return ir_.CreateNot(Flag(z));
        case 3:
            return ir_.CreateNot(Flag(n));
        case 4:
            return Flag(n);
        case 5:
            return Flag(c);
        case 6:
            return ir_.CreateNot(Flag(c));
        case 7:
            return Flag(v);
        case 8:
            return ir_.CreateNot(Flag(v));
        case 9:
            return ir_.CreateAnd(ir_.CreateNot(Flag(z)), ir_.CreateNot(nv()));
        case 10:
            return ir_.CreateNot(nv());
        case 11:
            return nv();
        case 12:
            return ir_.CreateOr(Flag(z), nv());
        case 13:
            return ir_.CreateAnd(ir_.CreateNot(Flag(c)), ir_.CreateNot(Flag(z)));
        case 14:
            return ir_.CreateOr(Flag(c), Flag(z));
        default:
            return ir_.CreateAnd(ir_.CreateNot(Flag(n)), ir_.CreateNot(Flag(z)));
        }
    }

    // The relation `code` of a to b (the codes of the condition that the flags of a - b would
    // give), or a test of a's bit (b & 31).
    llvm::Value* Compare(uint8_t code, llvm::Value* a, llvm::Value* b) {
        switch (code) {
        case 1:
            return ir_.CreateICmpEQ(a, b);
        case 2:
            return ir_.CreateICmpNE(a, b);
        case 5:
            return ir_.CreateICmpULT(a, b);
        case 6:
            return ir_.CreateICmpUGE(a, b);
        case 9:
            return ir_.CreateICmpSGT(a, b);
        case 10:
            return ir_.CreateICmpSGE(a, b);
        case 11:
            return ir_.CreateICmpSLT(a, b);
        case 12:
            return ir_.CreateICmpSLE(a, b);
        default: {
            llvm::Value* bit = ir_.CreateAnd(a, ir_.CreateShl(ir_.getInt32(1), Amount(b)));
            return code == DirectTransfer::kBitClear ? ir_.CreateICmpEQ(bit, ir_.getInt32(0))
                                                     : ir_.CreateICmpNE(bit, ir_.getInt32(0));
        }
        }
    }

    // A branch or jump: the delay-slot guard at a block's start, the choice, and on the taken
    // side the link and either the next PC or, for a delayed branch, the slot's state.
    void Transfer(const DirectOperation& operation, uint32_t index) {
        const DirectTransfer& transfer = operation.transfer;
        if (transfer.guarded) {
            Guard(operation, index);
        }
        llvm::Value* taken = ir_.getTrue();
        if (operation.kind == DirectOperation::kCompareBranch) {
            taken = Compare(transfer.condition, Read(operation.first), Read(operation.second));
        } else if (transfer.condition != 0) {
            taken = Condition(transfer.condition);
        }
        llvm::Value* target = ir_.getInt32(transfer.target);
        if (transfer.computed) {
            target =
                ir_.CreateAnd(Read(operation.second), ir_.CreateLoad(i32_, Field(unit_.transfer.pc_mask)));
        }
        if (!transfer.delayed) {
            ir_.CreateStore(ir_.getInt32(transfer.fall_through), next_pc_);
        }
        transfer_taken_ = taken;
        llvm::BasicBlock* yes = llvm::BasicBlock::Create(context_, "", function_);
        llvm::BasicBlock* after = llvm::BasicBlock::Create(context_, "", function_);
        ir_.CreateCondBr(taken, yes, after);
        ir_.SetInsertPoint(yes);
        if (transfer.delayed) {
            ir_.CreateStore(ir_.getInt8(1), Field(unit_.transfer.delayed));
            ir_.CreateStore(target, Field(unit_.transfer.branch_target));
        } else {
            ir_.CreateStore(target, next_pc_);
        }
        if (transfer.links) {
            ir_.CreateStore(ir_.getInt32(transfer.link), Register(kDirectLinkRegister));
        }
        ir_.CreateBr(after);
        ir_.SetInsertPoint(after);
    }

    // A transfer in a delay slot is an illegal sequence: the exception is entered at the
    // transfer, which does not run, and the block's earlier instructions count.
    void Guard(const DirectOperation& operation, uint32_t index) {
        llvm::BasicBlock* raise = llvm::BasicBlock::Create(context_, "", function_);
        llvm::BasicBlock* go = llvm::BasicBlock::Create(context_, "", function_);
        ir_.CreateCondBr(Flag(unit_.transfer.delayed), raise, go);
        ir_.SetInsertPoint(raise);
        StoreCounts(ir_.CreateLoad(i32_, left_), index);
        llvm::Value* context = ir_.CreateLoad(ptr_, Field(unit_.state.ctx));
        auto* type = llvm::FunctionType::get(ir_.getVoidTy(), {ptr_, i32_, i32_, i32_}, false);
        ir_.CreateCall(function_->getParent()->getOrInsertFunction("cpuExcEnter", type),
                       {context, ir_.getInt32(operation.transfer.error), ir_.getInt32(operation.pc),
                        ir_.getInt32(operation.pc)});
        ir_.CreateRetVoid();
        ir_.SetInsertPoint(go);
    }

    // The value kept in LP_COUNT, at the counter's width.
    llvm::Value* CounterWidth(llvm::Value* value) {
        const uint32_t mask = unit_.loop.counter_mask;
        return mask == ~0u ? value : ir_.CreateAnd(value, ir_.getInt32(mask));
    }

    // mov into LP_COUNT: the flags of the value as written, the counter the value at its width.
    void WriteLoopCounter(const DirectOperation& operation) {
        llvm::Value* value = Read(operation.second);
        SetFlags(operation.flags, false, ir_.getInt32(0), value, value);
        ir_.CreateStore(CounterWidth(value), Register(unit_.loop.counter));
    }

    // Where the last instruction of a block at a loop end writes LP_COUNT, the loop-back exit
    // tests the counter as it was before.
    void CounterBeforeLastWrite(const DirectOperation& operation) {
        if (operation.kind == DirectOperation::kWriteLoopCounter) {
            counter_before_ = ir_.CreateLoad(i32_, Register(unit_.loop.counter));
        }
    }

    // lp/lpcc: the registry learns the loop whether or not it is entered; entered, the loop
    // registers are written through the runtime, as the C path writes them, and loops are
    // switched on.
    void LoopSetup(const DirectOperation& operation, uint32_t index) {
        constexpr uint32_t kLpStart = 2, kLpEnd = 3;
        const DirectTransfer& transfer = operation.transfer;
        if (transfer.guarded) {
            Guard(operation, index);
        }
        // The same loop set up again by the lp whose runtime writes were the registers' last,
        // with the writes plain: the runtime would change nothing.
        const DirectLoopOffsets& loop = unit_.loop;
        llvm::Value* known = ir_.CreateAnd(
            ir_.CreateAnd(ir_.CreateICmpNE(ir_.CreateLoad(i8_, Field(loop.writes_plain)), ir_.getInt8(0)),
                          ir_.CreateICmpNE(ir_.CreateLoad(i8_, Field(loop.set_up)), ir_.getInt8(0))),
            ir_.CreateAnd(
                ir_.CreateICmpEQ(ir_.CreateLoad(i32_, Field(loop.lp_start)),
                                 ir_.getInt32(transfer.fall_through)),
                ir_.CreateICmpEQ(ir_.CreateLoad(i32_, Field(loop.lp_end)), ir_.getInt32(transfer.target))));
        llvm::Module& module = *function_->getParent();
        llvm::Value* context = ir_.CreateLoad(ptr_, Field(unit_.state.ctx));
        llvm::BasicBlock* record = llvm::BasicBlock::Create(context_, "", function_);
        llvm::BasicBlock* recorded = llvm::BasicBlock::Create(context_, "", function_);
        ir_.CreateCondBr(known, recorded, record);
        ir_.SetInsertPoint(record);
        ir_.CreateCall(
            module.getOrInsertFunction("cpuW_LP_END",
                                       llvm::FunctionType::get(ir_.getVoidTy(), {ptr_, i32_, i32_}, false)),
            {context, ir_.getInt32(transfer.target), ir_.getInt32(transfer.fall_through)});
        ir_.CreateBr(recorded);
        ir_.SetInsertPoint(recorded);
        ir_.CreateStore(ir_.getInt32(transfer.target), next_pc_);
        llvm::BasicBlock* enter = llvm::BasicBlock::Create(context_, "", function_);
        llvm::BasicBlock* write_registers = llvm::BasicBlock::Create(context_, "", function_);
        llvm::BasicBlock* switch_on = llvm::BasicBlock::Create(context_, "", function_);
        llvm::BasicBlock* after = llvm::BasicBlock::Create(context_, "", function_);
        ir_.CreateCondBr(transfer.condition == 0 ? ir_.getTrue() : Condition(transfer.condition), enter,
                         after);
        ir_.SetInsertPoint(enter);
        ir_.CreateCondBr(known, switch_on, write_registers);
        ir_.SetInsertPoint(write_registers);
        llvm::FunctionCallee write = module.getOrInsertFunction(
            "cpuW_LP_AUX", llvm::FunctionType::get(ir_.getVoidTy(), {ptr_, i32_, i32_}, false));
        ir_.CreateCall(write, {context, ir_.getInt32(kLpStart), ir_.getInt32(transfer.fall_through)});
        ir_.CreateCall(write, {context, ir_.getInt32(kLpEnd), ir_.getInt32(transfer.target)});
        ir_.CreateStore(ir_.CreateLoad(i8_, Field(loop.writes_plain)), Field(loop.set_up));
        ir_.CreateBr(switch_on);
        ir_.SetInsertPoint(switch_on);
        ir_.CreateStore(ir_.getInt32(transfer.fall_through), next_pc_);
        ir_.CreateStore(ir_.getInt8(0), Field(loop.l));
        ir_.CreateBr(after);
        ir_.SetInsertPoint(after);
    }

    // Whether the loop ending at `end` is armed: loops on (and no execution slot open, where the
    // core has one) and LP_END there.
    llvm::Value* Armed(uint32_t end) {
        const DirectLoopOffsets& loop = unit_.loop;
        llvm::Value* armed = ir_.CreateICmpEQ(ir_.CreateLoad(i8_, Field(loop.l)), ir_.getInt8(0));
        if (loop.execution_slot) {
            armed =
                ir_.CreateAnd(armed, ir_.CreateICmpEQ(ir_.CreateLoad(i8_, Field(loop.es)), ir_.getInt8(0)));
        }
        return ir_.CreateAnd(armed,
                             ir_.CreateICmpEQ(ir_.CreateLoad(i32_, Field(loop.lp_end)), ir_.getInt32(end)));
    }

    // A branch or jump that ends a loop: whether it was taken, for the block's exit, and the
    // count of the taken side's pass on the cores that count it.
    void LoopEndTransfer(const DirectOperation& operation) {
        llvm::Value* taken = transfer_taken_;
        if (taken == nullptr) {
            taken =
                operation.transfer.condition == 0 ? ir_.getTrue() : Condition(operation.transfer.condition);
        }
        loop_end_taken_ = taken;
        if (!unit_.loop.taken_counts) {
            return;
        }
        llvm::BasicBlock* count = llvm::BasicBlock::Create(context_, "", function_);
        llvm::BasicBlock* after = llvm::BasicBlock::Create(context_, "", function_);
        ir_.CreateCondBr(ir_.CreateAnd(taken, Armed(operation.transfer.fall_through)), count, after);
        ir_.SetInsertPoint(count);
        llvm::Value* counter = Register(unit_.loop.counter);
        ir_.CreateStore(CounterWidth(ir_.CreateSub(ir_.CreateLoad(i32_, counter), ir_.getInt32(1))), counter);
        ir_.CreateBr(after);
        ir_.SetInsertPoint(after);
    }

    // The next PC of a block whose branch or jump ends a loop: the transfer's where it was
    // taken, else the loop-back exit's at the block's end.
    llvm::Value* AfterTakenLoopEnd(const DirectBlock& block) {
        llvm::Value* taken_pc = block.chosen ? static_cast<llvm::Value*>(ir_.CreateLoad(i32_, next_pc_))
                                             : ir_.getInt32(block.taken);
        llvm::BasicBlock* from = ir_.GetInsertBlock();
        llvm::BasicBlock* not_taken = llvm::BasicBlock::Create(context_, "", function_);
        llvm::BasicBlock* join = llvm::BasicBlock::Create(context_, "", function_);
        ir_.CreateCondBr(loop_end_taken_, join, not_taken);
        ir_.SetInsertPoint(not_taken);
        llvm::Value* back = LoopBack(block.fall_through);
        llvm::BasicBlock* end = ir_.GetInsertBlock();
        ir_.CreateBr(join);
        ir_.SetInsertPoint(join);
        llvm::PHINode* next = ir_.CreatePHI(i32_, 2);
        next->addIncoming(taken_pc, from);
        next->addIncoming(back, end);
        return next;
    }

    // After a delayed branch's slot: the kept target when the slot's flag is set (and the flag
    // cleared), else the way on after the slot.
    void DelayedNext(const DirectBlock& block) {
        llvm::BasicBlock* taken = llvm::BasicBlock::Create(context_, "", function_);
        llvm::BasicBlock* after = llvm::BasicBlock::Create(context_, "", function_);
        ir_.CreateStore(ir_.getInt32(block.fall_through), next_pc_);
        ir_.CreateCondBr(Flag(unit_.transfer.delayed), taken, after);
        ir_.SetInsertPoint(taken);
        ir_.CreateStore(ir_.getInt8(0), Field(unit_.transfer.delayed));
        ir_.CreateStore(ir_.CreateLoad(i32_, Field(unit_.transfer.branch_target)), next_pc_);
        ir_.CreateBr(after);
        ir_.SetInsertPoint(after);
    }

    // A load or store through the page cache's entry for its page, with the C path's alignment
    // rule for its width; a miss leaves or calls the runtime's accessor, as the C path's
    // accessors do.
    void Access(const DirectOperation& operation, uint32_t index) {
        const AccessWidth width = WidthOf(operation.kind);
        const bool load = !width.store;
        llvm::Value* base = Read(operation.first);
        llvm::Value* offset = Read(operation.second);
        if (operation.shift != 0) {
            offset = ir_.CreateShl(offset, ir_.getInt32(operation.shift));
        }
        llvm::Value* sum = ir_.CreateAdd(base, offset);
        llvm::Value* address = operation.post_update ? base : sum;
        // The stored value; a pair's as its low and high words.
        llvm::Value* data = nullptr;
        llvm::Value* data_high = nullptr;
        if (!load) {
            data = Read(operation.data);
            if (width.size == 8) {
                if (operation.data.immediate) {
                    data_high = ir_.getInt32(static_cast<int32_t>(operation.data.value) < 0 ? ~0u : 0u);
                } else {
                    data_high = ir_.CreateLoad(i32_, Register(operation.data.value + 1));
                }
            }
        }
        llvm::BasicBlock* probe = llvm::BasicBlock::Create(context_, "", function_);
        llvm::BasicBlock* hit = llvm::BasicBlock::Create(context_, "", function_);
        llvm::BasicBlock* miss = llvm::BasicBlock::Create(context_, "", function_);
        llvm::BasicBlock* done = llvm::BasicBlock::Create(context_, "", function_);
        if (width.alignment_mask != 0) {
            ir_.CreateCondBr(
                ir_.CreateICmpEQ(ir_.CreateAnd(address, ir_.getInt32(width.alignment_mask)), ir_.getInt32(0)),
                probe, miss);
        } else {
            ir_.CreateBr(probe);
        }
        ir_.SetInsertPoint(probe);
        llvm::Value* cache =
            ir_.CreateLoad(ptr_, Field(load ? unit_.state.read_cache : unit_.state.write_cache));
        const uint32_t page_shift = unit_.state.page_shift, entries_log2 = unit_.state.entries_log2;
        const uint32_t page_mask = (1u << page_shift) - 1;
        llvm::Value* slot = ir_.CreateAnd(ir_.CreateLShr(address, ir_.getInt32(page_shift)),
                                          ir_.getInt32((1u << entries_log2) - 1));
        llvm::Value* entry = ir_.CreateInBoundsGEP(
            i8_, cache, ir_.CreateMul(ir_.CreateZExt(slot, i64_), ir_.getInt64(unit_.state.entry_size)));
        llvm::Value* tag =
            ir_.CreateLoad(i32_, ir_.CreateConstInBoundsGEP1_32(i8_, entry, unit_.state.entry_tag));
        // With pages and cache that together span the address space, every tag is 0.
        const uint32_t tag_shift = page_shift + entries_log2;
        llvm::Value* key =
            tag_shift < 32 ? ir_.CreateLShr(address, ir_.getInt32(tag_shift)) : ir_.getInt32(0);
        llvm::Value* found = ir_.CreateICmpEQ(tag, key);
        llvm::Value* within = ir_.CreateAnd(address, ir_.getInt32(page_mask));
        if (width.alignment_mask != width.size - 1) {
            // Aligned to less than its size (a pair): it must lie within the page, by the C
            // path's bound, else the accessor splits it.
            found = ir_.CreateAnd(found, ir_.CreateICmpULT(within, ir_.getInt32(page_mask - width.size)));
        }
        ir_.CreateCondBr(found, hit, miss);
        ir_.SetInsertPoint(hit);
        llvm::Value* host =
            ir_.CreateLoad(ptr_, ir_.CreateConstInBoundsGEP1_32(i8_, entry, unit_.state.entry_block));
        llvm::Value* at = ir_.CreateInBoundsGEP(i8_, host, ir_.CreateZExt(within, i64_));
        if (load) {
            HitLoad(operation, width, at);
        } else {
            HitStore(width, at, data, data_high);
        }
        ir_.CreateBr(done);
        ir_.SetInsertPoint(miss);
        if (operation.leaves) {
            // Nothing of the instruction is done: the interpreter makes the access. Bit 0 marks
            // the PC as left here, so that the run loop runs the instruction before native code
            // is entered again, even where the instruction starts a block of the unit.
            StoreCounts(ir_.CreateLoad(i32_, left_), index);
            ir_.CreateStore(ir_.getInt32(operation.pc | 1), Field(unit_.state.pc));
            ir_.CreateRetVoid();
        } else {
            llvm::Value* left = ir_.CreateLoad(i32_, left_);
            StoreCounts(left, 0);
            ir_.CreateStore(left, left0_);
            ir_.CreateStore(ir_.getInt32(operation.pc), Field(unit_.state.pc));
            ir_.CreateStore(address, Field(unit_.state.m_addr));
            if (load) {
                ir_.CreateStore(ir_.getInt32(operation.destination), Field(unit_.state.m_reg));
            } else {
                // The runtime takes the data from both words; the narrower stores' from the first.
                ir_.CreateStore(data, Field(unit_.state.m_data));
                if (data_high != nullptr) {
                    ir_.CreateStore(data_high, Field(unit_.state.m_data + 4));
                }
            }
            llvm::Value* context = ir_.CreateLoad(ptr_, Field(unit_.state.ctx));
            llvm::Value* ok = ir_.CreateCall(
                Runtime(operation.uncached ? width.uncached_runtime : width.runtime), {context});
            // The runtime may have changed the budget.
            llvm::Value* budget = ir_.CreateLoad(i32_, Field(unit_.state.iterations));
            ir_.CreateStore(budget, left_);
            ir_.CreateStore(budget, left0_);
            llvm::BasicBlock* failed = llvm::BasicBlock::Create(context_, "", function_);
            llvm::BasicBlock* stored =
                operation.next != 0 ? llvm::BasicBlock::Create(context_, "", function_) : done;
            ir_.CreateCondBr(ir_.CreateICmpNE(ok, ir_.getInt32(0)), stored, failed);
            // An exception was entered: State holds everything already.
            ir_.SetInsertPoint(failed);
            ir_.CreateRetVoid();
            if (operation.next != 0) {
                // The store may have written the code that follows it here (its removal is then
                // pending): out after it, so that the run loop removes that code first.
                ir_.SetInsertPoint(stored);
                llvm::BasicBlock* leaves = llvm::BasicBlock::Create(context_, "", function_);
                llvm::LoadInst* pending = ir_.CreateLoad(i32_, Field(unit_.state.pending_actions));
                pending->setVolatile(true);
                ir_.CreateCondBr(ir_.CreateICmpNE(pending, ir_.getInt32(0)), leaves, done);
                ir_.SetInsertPoint(leaves);
                if (operation.write_back) {
                    ir_.CreateStore(sum, Register(operation.base));
                }
                StoreCounts(ir_.CreateLoad(i32_, left_), 1);
                ir_.CreateStore(ir_.getInt32(operation.next), Field(unit_.state.pc));
                ir_.CreateRetVoid();
            }
        }
        ir_.SetInsertPoint(done);
        if (operation.write_back) {
            ir_.CreateStore(sum, Register(operation.base));
        }
    }

    // A load's hit: the value at `at`, extended to the register, or a pair's two words into the
    // register and the next, the low word first (the host's byte order, little-endian).
    void HitLoad(const DirectOperation& operation, const AccessWidth& width, llvm::Value* at) {
        if (width.size == 8) {
            for (uint32_t half = 0; half < 2; ++half) {
                llvm::Value* word = ir_.CreateConstInBoundsGEP1_32(i8_, at, 4 * half);
                ir_.CreateStore(ir_.CreateAlignedLoad(i32_, word, llvm::MaybeAlign(4)),
                                Register(operation.destination + half));
            }
            return;
        }
        llvm::Type* type = ir_.getIntNTy(8 * width.size);
        llvm::Value* value = ir_.CreateAlignedLoad(type, at, llvm::MaybeAlign(width.size));
        if (width.size < 4) {
            value = width.sign ? ir_.CreateSExt(value, i32_) : ir_.CreateZExt(value, i32_);
        }
        ir_.CreateStore(value, Register(operation.destination));
    }

    void HitStore(const AccessWidth& width, llvm::Value* at, llvm::Value* data, llvm::Value* data_high) {
        if (width.size == 8) {
            ir_.CreateAlignedStore(data, at, llvm::MaybeAlign(4));
            ir_.CreateAlignedStore(data_high, ir_.CreateConstInBoundsGEP1_32(i8_, at, 4),
                                   llvm::MaybeAlign(4));
            return;
        }
        llvm::Value* value = width.size < 4 ? ir_.CreateTrunc(data, ir_.getIntNTy(8 * width.size)) : data;
        ir_.CreateAlignedStore(value, at, llvm::MaybeAlign(width.size));
    }

    llvm::FunctionCallee Runtime(const char* name) {
        return function_->getParent()->getOrInsertFunction(name,
                                                           llvm::FunctionType::get(i32_, {ptr_}, false));
    }

    // pct[1] += (uint32)(left0 - left) + extra; the budget back into State.
    void StoreCounts(llvm::Value* left, uint32_t extra) {
        llvm::Value* counters = ir_.CreateLoad(ptr_, Field(unit_.state.pct));
        llvm::Value* native = ir_.CreateConstInBoundsGEP1_32(i64_, counters, kDirectNativeInstructions);
        llvm::Value* run = ir_.CreateZExt(ir_.CreateSub(ir_.CreateLoad(i32_, left0_), left), i64_);
        if (extra != 0) {
            run = ir_.CreateAdd(run, ir_.getInt64(extra));
        }
        ir_.CreateStore(ir_.CreateAdd(ir_.CreateLoad(i64_, native), run), native);
        ir_.CreateStore(left, Field(unit_.state.iterations));
    }

    // Leaves before the instruction at the cut, with the block's earlier instructions counted
    // but not spent, as a memory miss leaves, and the PC marked the same way: the run loop runs
    // that instruction, and the interpreter goes on from there.
    void Cut(const DirectBlock& block) {
        StoreCounts(ir_.CreateLoad(i32_, left_), static_cast<uint32_t>(block.operations.size()));
        ir_.CreateStore(ir_.getInt32(block.cut_pc | 1), Field(unit_.state.pc));
        ir_.CreateRetVoid();
    }

    // The next PC at a loop end `end`: where the loop is armed and ends there, the counter is
    // counted down and the loop goes back to its start unless the counter ran out; elsewhere
    // the PC goes on to `end`.
    llvm::Value* LoopBack(uint32_t end) {
        const DirectLoopOffsets& loop = unit_.loop;
        llvm::Value* armed = Armed(end);
        llvm::BasicBlock* from = ir_.GetInsertBlock();
        llvm::BasicBlock* back = llvm::BasicBlock::Create(context_, "", function_);
        llvm::BasicBlock* join = llvm::BasicBlock::Create(context_, "", function_);
        ir_.CreateCondBr(armed, back, join);
        ir_.SetInsertPoint(back);
        // A write of LP_COUNT by the block's last instruction stays; the loop counts from the
        // value before it.
        llvm::Value* counter =
            counter_before_ != nullptr ? counter_before_ : ir_.CreateLoad(i32_, Register(loop.counter));
        llvm::Value* counted = CounterWidth(ir_.CreateSub(counter, ir_.getInt32(1)));
        if (counter_before_ == nullptr) {
            ir_.CreateStore(counted, Register(loop.counter));
        }
        llvm::Value* again = ir_.CreateICmpNE(counted, ir_.getInt32(0));
        if (loop.test_before) {
            again = ir_.CreateAnd(ir_.CreateICmpNE(counter, ir_.getInt32(0)), again);
        }
        // Armed, LP_END is `end`.
        llvm::Value* chosen =
            ir_.CreateSelect(again, ir_.CreateLoad(i32_, Field(loop.lp_start)), ir_.getInt32(end));
        ir_.CreateBr(join);
        ir_.SetInsertPoint(join);
        llvm::PHINode* next = ir_.CreatePHI(i32_, 2);
        next->addIncoming(ir_.getInt32(end), from);
        next->addIncoming(chosen, back);
        return next;
    }

    void Exit(const DirectBlock& block) {
        llvm::Value* next = ir_.getInt32(block.taken);
        if (block.loop_end && loop_end_taken_ != nullptr) {
            next = AfterTakenLoopEnd(block);
        } else if (block.chosen) {
            if (block.delayed) {
                DelayedNext(block);
            }
            next = ir_.CreateLoad(i32_, next_pc_);
        } else if (block.loop_end) {
            next = LoopBack(block.fall_through);
        } else if (block.condition != 0 && block.taken != block.fall_through) {
            next = ir_.CreateSelect(Condition(block.condition), ir_.getInt32(block.taken),
                                    ir_.getInt32(block.fall_through));
        }
        ir_.CreateStore(next, next_pc_);
        llvm::Value* left = ir_.CreateSub(ir_.CreateLoad(i32_, left_), ir_.getInt32(block.count));
        ir_.CreateStore(left, left_);
        if (block.successors.empty()) {
            ir_.CreateBr(leave_);
            return;
        }
        llvm::SwitchInst* chain = ir_.CreateSwitch(next, leave_, block.successors.size());
        for (size_t i = 0; i < block.successors.size(); ++i) {
            const uint32_t successor = block.successors[i];
            llvm::BasicBlock* check = llvm::BasicBlock::Create(context_, "", function_);
            chain->addCase(ir_.getInt32(successor), check);
            ir_.SetInsertPoint(check);
            llvm::Value* spent = ir_.CreateICmpSLT(left, ir_.getInt32(1));
            if (block.pending[i]) {
                // Posted by other threads or by the block's own runtime call: read afresh.
                llvm::LoadInst* pending = ir_.CreateLoad(i32_, Field(unit_.state.pending_actions));
                pending->setVolatile(true);
                spent = ir_.CreateOr(spent, ir_.CreateICmpNE(pending, ir_.getInt32(0)));
            }
            ir_.CreateCondBr(spent, leave_, labels_[successor]);
        }
    }

    const DirectUnit& unit_;
    llvm::LLVMContext& context_;
    llvm::IRBuilder<> ir_;
    llvm::Type* i8_;
    llvm::Type* i32_;
    llvm::Type* i64_;
    llvm::PointerType* ptr_;
    llvm::Function* function_ = nullptr;
    llvm::Value* state_ = nullptr;
    llvm::Value* left_ = nullptr;
    llvm::Value* left0_ = nullptr;
    llvm::Value* next_pc_ = nullptr;
    llvm::BasicBlock* leave_ = nullptr;
    std::map<uint32_t, llvm::BasicBlock*> labels_;
    // LP_COUNT before the last instruction of a loop-end block that writes it, else null.
    llvm::Value* counter_before_ = nullptr;
    // Whether the block's branch or jump was taken, once its transfer operation has decided; and
    // the same for a transfer that ends a loop, once its count is built.
    llvm::Value* transfer_taken_ = nullptr;
    llvm::Value* loop_end_taken_ = nullptr;
};

} // namespace

std::unique_ptr<llvm::Module> BuildDirectModule(const char* name, const DirectUnit& unit,
                                                llvm::LLVMContext& context, std::string* error) {
    if (unit.blocks.empty()) {
        *error = "the unit has no block";
        return nullptr;
    }
    for (const DirectBlock& block : unit.blocks) {
        if (block.successors.size() != block.pending.size()) {
            *error = "a block's successors and their checks differ in number";
            return nullptr;
        }
        for (uint32_t successor : block.successors) {
            bool known = false;
            for (const DirectBlock& other : unit.blocks) {
                known = known || other.address == successor;
            }
            if (!known) {
                *error = "a block goes on to an address that is no block of the unit";
                return nullptr;
            }
        }
    }
    auto module = std::make_unique<llvm::Module>(name, context);
    Builder(unit, context, *module).Build();
    return module;
}

} // namespace kestro::translate

namespace kestro::translate {

namespace {

// Marks an entry function whose returns go on already.
constexpr const char* kGoesOnward = "kestro-goes-onward";

// Whether an operation's IR stays in place: neither a load or store, a transfer, a loop form nor
// a division, all of which may leave through the unit's own exit or count its instructions.
// An instruction that reaches into the next page runs outside any block, with none of those.
bool InPlace(DirectOperation::Kind kind) {
    switch (kind) {
    case DirectOperation::kBranch:
    case DirectOperation::kCompareBranch:
    case DirectOperation::kWriteLoopCounter:
    case DirectOperation::kLoopSetup:
    case DirectOperation::kLoopEndTransfer:
    case DirectOperation::kDivide:
    case DirectOperation::kDivideUnsigned:
    case DirectOperation::kRemainder:
    case DirectOperation::kRemainderUnsigned:
        return false;
    default:
        return !IsAccess(kind);
    }
}

// The test of one exit, built block by block: each condition that holds goes on, each that fails
// goes to the plain return.
class OnwardBuilder {
public:
    OnwardBuilder(llvm::Function& function, const TextOnward& onward, llvm::BasicBlock* leave)
        : function_(function), onward_(onward), leave_(leave), ir_(function.getContext()),
          i8_(ir_.getInt8Ty()), i32_(ir_.getInt32Ty()), i64_(ir_.getInt64Ty()), ptr_(ir_.getPtrTy()) {}

    void Build(llvm::BasicBlock* test) {
        ir_.SetInsertPoint(test);
        llvm::Value* s = function_.getArg(0);
        const DirectStateOffsets& state = onward_.state;
        // Posted by other threads: read afresh.
        GoOnIf(ir_.CreateICmpEQ(Volatile(i32_, At(s, state.pending_actions)), ir_.getInt32(0)));
        GoOnIf(ir_.CreateICmpSGT(ir_.CreateLoad(i32_, At(s, state.iterations)), ir_.getInt32(0)));
        GoOnIf(ir_.CreateICmpEQ(ir_.CreateLoad(i8_, At(s, onward_.delayed)), ir_.getInt8(0)));
        GoOnIf(ir_.CreateICmpEQ(ir_.CreateLoad(i8_, At(s, onward_.onward.es)), ir_.getInt8(0)));
        llvm::Value* record =
            ir_.CreateIntToPtr(ir_.getInt64(reinterpret_cast<uint64_t>(onward_.onward.record)), ptr_);
        // Another thread stops the core. A record not yet bound never says running.
        llvm::Value* running = ir_.CreateLoad(ptr_, At(record, onward_.running));
        GoOnIf(ir_.CreateICmpNE(Volatile(i32_, running), ir_.getInt32(0)));
        llvm::Value* pc = ir_.CreateLoad(i32_, At(s, state.pc));
        if (Crosses()) {
            llvm::BasicBlock* crossing = llvm::BasicBlock::Create(function_.getContext(), "", &function_);
            llvm::BasicBlock* slot = llvm::BasicBlock::Create(function_.getContext(), "", &function_);
            ir_.CreateCondBr(ir_.CreateICmpEQ(pc, ir_.getInt32(onward_.crossing.pc)), crossing, slot);
            Crossing(crossing, record);
            ir_.SetInsertPoint(slot);
        }
        GoOnAt(pc, record);
    }

private:
    // Into the code of the jump-cache slot of `pc` where it is the PC's, has a function and the
    // PC's page is in the fetch table.
    void GoOnAt(llvm::Value* pc, llvm::Value* record) {
        llvm::Value* s = function_.getArg(0);
        const DirectStateOffsets& state = onward_.state;
        // The slot: the table plus (PC << 3) & offsets.
        llvm::Value* offsets = ir_.CreateLoad(i64_, At(record, onward_.offsets));
        llvm::Value* table = ir_.CreateLoad(ptr_, At(record, onward_.table));
        llvm::Value* slot = ir_.CreateInBoundsGEP(
            i8_, table, ir_.CreateAnd(ir_.CreateShl(ir_.CreateZExt(pc, i64_), 3), offsets));
        GoOnIf(ir_.CreateICmpEQ(ir_.CreateLoad(i32_, slot), pc));
        llvm::Value* next = ir_.CreateLoad(ptr_, At(slot, onward_.slot_function));
        GoOnIf(ir_.CreateICmpNE(next, llvm::ConstantPointerNull::get(ptr_)));
        // The fetch-table entry of the PC's page holds its tag.
        llvm::Value* page = ir_.CreateLShr(pc, state.page_shift);
        llvm::Value* index =
            ir_.CreateAnd(page, static_cast<uint32_t>((uint64_t{1} << state.entries_log2) - 1));
        llvm::Value* fetch = ir_.CreateLoad(ptr_, At(record, onward_.fetch_table));
        llvm::Value* entry = ir_.CreateInBoundsGEP(
            i8_, fetch, ir_.CreateMul(ir_.CreateZExt(index, i64_), ir_.getInt64(state.entry_size)));
        llvm::Value* tag = ir_.CreateAnd(ir_.CreateLoad(i32_, At(entry, state.entry_tag)),
                                         ir_.CreateLoad(i32_, At(record, onward_.fetch_tag_mask)));
        GoOnIf(ir_.CreateICmpEQ(tag, ir_.CreateLShr(page, state.entries_log2)));
        ir_.CreateStore(ir_.CreateAnd(pc, ~3u), At(s, state.registers + 4 * 63));
        // The caller's own type and convention, as a guaranteed tail call needs. In the chain
        // convention the State goes in the last argument as well, where a C function takes it.
        llvm::FunctionType* type = function_.getFunctionType();
        std::vector<llvm::Value*> arguments{s};
        for (unsigned i = 1; i < type->getNumParams(); ++i) {
            arguments.push_back(
                i + 1 == type->getNumParams() ? s : llvm::PoisonValue::get(type->getParamType(i)));
        }
        llvm::CallInst* call = ir_.CreateCall(type, next, arguments);
        call->setTailCallKind(llvm::CallInst::TCK_MustTail);
        call->setCallingConv(function_.getCallingConv());
        ir_.CreateRetVoid();
    }

    // Whether the unit's page ends in an instruction that reaches into the next one, as the first
    // tier runs it.
    bool Crosses() const {
        const DirectBlock::Crossing& crossing = onward_.crossing;
        const DirectStateOffsets& state = onward_.state;
        return crossing.present && InPlace(crossing.operation.kind) && state.page_shift >= 3 &&
               crossing.size != 0 && crossing.size <= 8 && crossing.first_size != 0 &&
               crossing.first_size <= 8 && (crossing.page & ((uint64_t{1} << state.page_shift) - 1)) == 0 &&
               crossing.pc + crossing.first_size == crossing.page;
    }

    // A return with that instruction's PC, the run loop's tests passed: where LP_END is neither
    // its PC nor the next and the fetch table maps both pages onto the bytes it was decoded
    // from, it runs here, counted as one more instruction, and goes on at the next PC where
    // budget is left; else the return leaves, and the run loop runs it.
    void Crossing(llvm::BasicBlock* at, llvm::Value* record) {
        const DirectBlock::Crossing& crossing = onward_.crossing;
        const DirectStateOffsets& state = onward_.state;
        llvm::Value* s = function_.getArg(0);
        ir_.SetInsertPoint(at);
        for (uint32_t end : {crossing.pc, crossing.next}) {
            GoOnIf(ir_.CreateICmpNE(ir_.CreateLoad(i32_, At(s, onward_.lp_end)), ir_.getInt32(end)));
        }
        // The first part ends its page, the second starts the next; pages hold eight bytes at least.
        const uint32_t page_size = uint32_t{1} << state.page_shift;
        FetchedBytes(record, crossing.page - page_size, page_size - 8, 8 - crossing.first_size,
                     crossing.first_size, crossing.first_bytes);
        FetchedBytes(record, crossing.page, 0, 0, crossing.size, crossing.bytes);
        DirectUnit unit;
        unit.state = state;
        ir_.SetInsertPoint(Builder(unit, function_).Operation(ir_.GetInsertBlock(), crossing.operation));
        llvm::Value* iterations = At(s, state.iterations);
        ir_.CreateStore(ir_.CreateSub(ir_.CreateLoad(i32_, iterations), ir_.getInt32(1)), iterations);
        llvm::Value* counters = ir_.CreateLoad(ptr_, At(s, state.pct));
        llvm::Value* native = ir_.CreateConstInBoundsGEP1_32(i64_, counters, kDirectNativeInstructions);
        ir_.CreateStore(ir_.CreateAdd(ir_.CreateLoad(i64_, native), ir_.getInt64(1)), native);
        ir_.CreateStore(ir_.getInt32(crossing.next), At(s, state.pc));
        // Nothing else the run loop tests has changed.
        GoOnIf(ir_.CreateICmpSGT(ir_.CreateLoad(i32_, iterations), ir_.getInt32(0)));
        GoOnAt(ir_.getInt32(crossing.next), record);
    }

    // Goes on where the fetch table maps `page` onto a host block whose word at `offset`, shifted
    // right by `shift` bytes, holds `bytes` in its low `size` bytes: the entry as the
    // interpreter's fetch finds it, its tag without the kind, and a host block.
    void FetchedBytes(llvm::Value* record, uint32_t page, uint32_t offset, uint32_t shift, uint32_t size,
                      uint64_t bytes) {
        const DirectStateOffsets& state = onward_.state;
        const uint32_t number = page >> state.page_shift;
        const uint64_t index = number & ((uint64_t{1} << state.entries_log2) - 1);
        llvm::Value* entry = ir_.CreateInBoundsGEP(i8_, ir_.CreateLoad(ptr_, At(record, onward_.fetch_table)),
                                                   ir_.getInt64(index * state.entry_size));
        llvm::Value* tag = ir_.CreateAnd(ir_.CreateLoad(i32_, At(entry, state.entry_tag)),
                                         ir_.CreateLoad(i32_, At(record, onward_.fetch_tag_mask)));
        GoOnIf(ir_.CreateICmpEQ(tag,
                                ir_.getInt32(static_cast<uint32_t>(uint64_t{number} >> state.entries_log2))));
        llvm::Value* block = ir_.CreateLoad(ptr_, At(entry, state.entry_block));
        GoOnIf(ir_.CreateICmpNE(block, llvm::ConstantPointerNull::get(ptr_)));
        llvm::Value* word = ir_.CreateLShr(ir_.CreateLoad(i64_, At(block, offset)), ir_.getInt64(8 * shift));
        if (size + shift < 8) {
            word = ir_.CreateAnd(word, ir_.getInt64((uint64_t{1} << (8 * size)) - 1));
        }
        GoOnIf(ir_.CreateICmpEQ(word, ir_.getInt64(bytes)));
    }

    llvm::Value* At(llvm::Value* base, uint32_t offset) {
        return ir_.CreateConstInBoundsGEP1_64(i8_, base, offset);
    }

    llvm::Value* Volatile(llvm::Type* type, llvm::Value* at) {
        llvm::LoadInst* load = ir_.CreateLoad(type, at);
        load->setVolatile(true);
        return load;
    }

    void GoOnIf(llvm::Value* condition) {
        llvm::BasicBlock* on = llvm::BasicBlock::Create(function_.getContext(), "", &function_);
        ir_.CreateCondBr(condition, on, leave_);
        ir_.SetInsertPoint(on);
    }

    llvm::Function& function_;
    const TextOnward& onward_;
    llvm::BasicBlock* leave_;
    llvm::IRBuilder<> ir_;
    llvm::Type* i8_;
    llvm::Type* i32_;
    llvm::Type* i64_;
    llvm::PointerType* ptr_;
};

// The module's entry function: the one external "L_0x..." definition, taking the State alone or
// in the chain convention.
bool IsEntry(const llvm::Function& function) {
    return !function.isDeclaration() && function.hasExternalLinkage() &&
           function.getName().starts_with("L_0x") && function.getReturnType()->isVoidTy() &&
           function.arg_size() >= 1 && function.getArg(0)->getType()->isPointerTy() &&
           (function.arg_size() == 1 || function.getFunctionType() == ChainType(function.getContext()));
}

} // namespace

llvm::FunctionType* ChainType(llvm::LLVMContext& context) {
    llvm::Type* ptr = llvm::PointerType::getUnqual(context);
    llvm::Type* i64 = llvm::Type::getInt64Ty(context);
    return llvm::FunctionType::get(llvm::Type::getVoidTy(context), {ptr, i64, i64, i64, ptr}, false);
}

void UseChainConvention(llvm::Module& module) {
    // EnterNative saves the registers on x86-64 hosts alone.
    if (llvm::Triple(module.getTargetTriple()).getArch() != llvm::Triple::x86_64) {
        return;
    }
    std::vector<llvm::Function*> entries;
    for (llvm::Function& function : module) {
        // Called by name within the module, it keeps the convention those calls were made in.
        if (IsEntry(function) && function.arg_size() == 1 && function.use_empty()) {
            entries.push_back(&function);
        }
    }
    for (llvm::Function* old : entries) {
        llvm::Function* entry = llvm::Function::Create(ChainType(module.getContext()), old->getLinkage(),
                                                       old->getAddressSpace(), "");
        module.getFunctionList().insert(old->getIterator(), entry);
        entry->copyAttributesFrom(old);
        entry->setCallingConv(llvm::CallingConv::PreserveNone);
        entry->copyMetadata(old, 0);
        entry->splice(entry->begin(), old);
        old->getArg(0)->replaceAllUsesWith(entry->getArg(0));
        entry->takeName(old);
        old->eraseFromParent();
    }
}

void GoOnwardAtReturns(llvm::Module& module, const TextOnward& onward) {
    if (onward.onward.record == nullptr || onward.state.page_shift >= 32 || onward.state.entries_log2 >= 32) {
        return;
    }
    for (llvm::Function& function : module) {
        // A module given up at its first pass comes back with its exits made already.
        if (!IsEntry(function) || function.hasFnAttribute(kGoesOnward)) {
            continue;
        }
        function.addFnAttr(kGoesOnward);
        std::vector<llvm::ReturnInst*> returns;
        for (llvm::BasicBlock& block : function) {
            if (auto* ret = llvm::dyn_cast_or_null<llvm::ReturnInst>(block.getTerminator())) {
                returns.push_back(ret);
            }
        }
        if (returns.empty()) {
            continue;
        }
        // All returns meet in one test, as the first tier's exits meet at its shared leave.
        llvm::LLVMContext& context = module.getContext();
        llvm::BasicBlock* test = llvm::BasicBlock::Create(context, "", &function);
        llvm::BasicBlock* leave = llvm::BasicBlock::Create(context, "", &function);
        llvm::ReturnInst::Create(context, leave);
        for (llvm::ReturnInst* ret : returns) {
            llvm::BasicBlock* block = ret->getParent();
            ret->eraseFromParent();
            llvm::BranchInst::Create(test, block);
        }
        OnwardBuilder(function, onward, leave).Build(test);
    }
}

} // namespace kestro::translate
