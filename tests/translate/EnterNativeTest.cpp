// EnterNative against a unit that clobbers every register its caller keeps: the in-process
// compiler's chained units save none of them, so a register the bridge fails to save is lost
// to the C++ code that entered the chain. Caller and unit are machine code here, so that the
// caller's registers are known values and the unit's clobbering is certain.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "translate/TranslationCache.h"
#include "translate/native/ExecutableCode.h"
#include "translate/native/X86Assembler.h"

namespace kestro::translate::native::enter_native_test {
namespace {

#if defined(__x86_64__)

// What the unit found on entry, and which of the caller's registers differ after the call.
struct Seen {
    uint64_t r12;
    uint64_t rdi;
    uint64_t rsp_low_bits;
    uint8_t lost[16];
};
Seen seen;

struct Kept {
    const char* name;
    Reg reg;
    uint64_t value;
};

constexpr Kept kKept[] = {
    {"rbx", kRbx, 0x0b0b0b0b0b0b0b0bull}, {"rbp", kRbp, 0x0505050505050505ull},
    {"r12", kR12, 0x1212121212121212ull}, {"r13", kR13, 0x1313131313131313ull},
    {"r14", kR14, 0x1414141414141414ull}, {"r15", kR15, 0x1515151515151515ull},
};

// Records r12, rdi and rsp's alignment into `seen` (zero before), puts junk in every register
// of kKept and returns.
std::vector<uint8_t> ClobberingUnit() {
    X86Assembler as;
    as.MovRI64(kRax, reinterpret_cast<uint64_t>(&seen));
    as.AddM64R({kRax, static_cast<int32_t>(offsetof(Seen, r12))}, kR12);
    as.AddM64R({kRax, static_cast<int32_t>(offsetof(Seen, rdi))}, kRdi);
    as.MovRR64(kRcx, kRsp);
    as.AluRI64(kAndOp, kRcx, 15);
    as.AddM64R({kRax, static_cast<int32_t>(offsetof(Seen, rsp_low_bits))}, kRcx);
    for (const Kept& kept : kKept) {
        as.MovRI64(kept.reg, ~kept.value);
    }
    as.Ret();
    return as.bytes();
}

// A C function (unit, state) that holds kKept's values in their registers across
// EnterNative(unit, state) and marks in `seen.lost` each one that differs after it.
std::vector<uint8_t> Caller() {
    X86Assembler as;
    for (const Kept& kept : kKept) {
        as.Push(kept.reg);
    }
    // Six pushes after the return address: rsp is 16-byte aligned again after eight more.
    as.AluRI64(kSubOp, kRsp, 8);
    for (const Kept& kept : kKept) {
        as.MovRI64(kept.reg, kept.value);
    }
    as.MovRI64(kRax, reinterpret_cast<uint64_t>(&kestro_enter_native));
    as.CallR(kRax);
    as.MovRI64(kRax, reinterpret_cast<uint64_t>(&seen));
    for (const Kept& kept : kKept) {
        as.MovRI64(kRcx, kept.value);
        as.AluRR64(kCmpOp, kept.reg, kRcx);
        as.SetccM(kNotEqual, {kRax, static_cast<int32_t>(offsetof(Seen, lost) + kept.reg)});
    }
    as.AluRI64(kAddOp, kRsp, 8);
    for (auto kept = std::rbegin(kKept); kept != std::rend(kKept); ++kept) {
        as.Pop(kept->reg);
    }
    as.Ret();
    return as.bytes();
}

TEST(EnterNativeTest, TheCallerKeepsItsRegistersAndTheUnitFindsTheStateInR12AndRdi) {
    std::string error;
    std::unique_ptr<ExecutableCode> unit = ExecutableCode::Make(ClobberingUnit(), &error);
    ASSERT_NE(unit, nullptr) << error;
    std::unique_ptr<ExecutableCode> caller = ExecutableCode::Make(Caller(), &error);
    ASSERT_NE(caller, nullptr) << error;
    alignas(16) uint8_t state[64] = {};
    auto* s = reinterpret_cast<sys::cpu::State*>(state);
    seen = Seen{};
    reinterpret_cast<void (*)(NativeFunction, sys::cpu::State*)>(caller->entry())(
        reinterpret_cast<NativeFunction>(unit->entry()), s);
    EXPECT_EQ(seen.r12, reinterpret_cast<uint64_t>(s));
    EXPECT_EQ(seen.rdi, reinterpret_cast<uint64_t>(s));
    // Entered by a call from a 16-byte aligned stack.
    EXPECT_EQ(seen.rsp_low_bits, 8u);
    for (const Kept& kept : kKept) {
        EXPECT_EQ(seen.lost[kept.reg], 0) << kept.name << " was not kept";
    }
}

#endif

} // namespace
} // namespace kestro::translate::native::enter_native_test
