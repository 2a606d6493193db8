// The FPU units on a Heron core with every FPU option: rounding from the control register,
// sticky flags, status writes, and the traps that enter the Extension exception at the
// instruction and leave the status register as it was.
#include <cstdint>
#include <functional>

#include <gtest/gtest.h>

#include "support/TestCore.h"
#include "sys/cpu/State.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/ext/FloatingPointInterface.h"

namespace kestro::sys::cpu {
namespace {

using test::FamilyNamed;

constexpr uint32_t kControl = 0x300;
constexpr uint32_t kStatus = 0x301;
constexpr uint32_t kOne = 0x3F800000;
constexpr uint32_t kTwo = 0x40000000;
constexpr uint32_t kQuietNaN = 0x7FC00000;

// Holds the TestCore as a member instead of deriving from it. SetUp can be called again inside a
// test to get a freshly started core, which the trap test does for each of its cases.
class FpuTest : public ::testing::Test {
protected:
    void SetUp() override {
        core_.Start(FamilyNamed("Heron10"), [](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) {
            isa.fpus_option = isa.fpus_div_option = isa.fpud_option = isa.fpud_div_option = true;
            isa.fpu_mac_option = true;
        });
    }
    FpuExtensionInterface& Fpu() { return *core_.core_->fpu(); }
    State& S() { return core_.S(); }
    void Write(uint32_t aux, uint32_t value) {
        ASSERT_TRUE(core_.core_->AuxRegWrite(aux, value, kAuxAccessInternal));
    }
    // Uses EXPECT because a gtest ASSERT returns void and would not compile in a function that
    // returns a value; `value` starts at 0 so that it is defined even if the read fails.
    uint32_t Read(uint32_t aux) {
        uint32_t value = 0;
        EXPECT_TRUE(core_.core_->AuxRegRead(aux, &value, kAuxAccessInternal));
        return value;
    }

    test::TestCore core_;
};

TEST_F(FpuTest, ResetControlRoundsToNearestWithTrapsOff) {
    EXPECT_EQ(Read(kControl), 0x100u);
    EXPECT_EQ(Read(kStatus), 0u);
}

TEST_F(FpuTest, ControlRoundingReachesTheArithmetic) {
    // 1 + 2^-24 is a tie: nearest even keeps 1, upward gives the next value.
    struct Row {
        uint32_t control;
        uint32_t sum;
    };
    // 0x33800000 is 2^-24, half the gap between 1 and the next binary32 value. The controls 0x000,
    // 0x100 and 0x300 all yield 1 here, so only the 0x200 row shows that the rounding field in
    // bits 8 and 9 reaches the adder.
    for (const Row& r : {Row{0x000, kOne}, Row{0x100, kOne}, Row{0x200, kOne + 1}, Row{0x300, kOne}}) {
        Write(kControl, r.control);
        uint32_t sum = 0;
        EXPECT_TRUE(Fpu().FSAdd(&sum, kOne, 0x33800000));
        EXPECT_EQ(sum, r.sum) << "control " << r.control;
    }
    EXPECT_EQ(Read(kStatus), 0x10u) << "inexact, and only inexact, accumulated";
}

TEST_F(FpuTest, StatusWritesLoadClearAllOrClearSome) {
    struct Row {
        uint32_t before, write, after;
    };
    // The four rows in turn: bit 31 loads the low five bits (0x1F); bit 7 clears every flag; bits
    // 8 and 9 clear flags 0 and 1, so 0x1F becomes 0x1C; and a write with none of these bits
    // changes nothing.
    const Row rows[] = {
        {0x00, 0x8000001F, 0x1F}, {0x1F, 0x80, 0x00}, {0x1F, 0x0300, 0x1C}, {0x1C, 0x13, 0x1C}};
    for (const Row& r : rows) {
        // Sets the register array directly, because a write through the core would be interpreted
        // as a load or clear command instead of storing the starting value.
        S().auxs[kStatus] = r.before;
        Write(kStatus, r.write);
        EXPECT_EQ(Read(kStatus), r.after) << std::hex << r.write;
    }
}

// The trapped flag enters the exception at the instruction; the status register keeps its value
// and the operation answers false, so the engine writes no destination.
struct TrapCase {
    const char* name;
    uint32_t control;
    std::function<bool(FpuExtensionInterface&)> run;
    bool trapped;
    // Expected low bits of ECR: 1 for an invalid operation and 2 for a division by zero, the same
    // values as their enable bits in the control register.
    uint32_t parameter;
    uint32_t status_after;
};

TEST_F(FpuTest, EnabledTrapsEnterTheExtensionException) {
    // The status starts at 0x10 in each case. An untrapped division by zero adds 0x02 to give
    // 0x12, and the overflow adds 0x04 to give 0x14, while a trapped operation must leave 0x10.
    // Bit 0 of the control enables the invalid trap and bit 1 the division trap.
    const TrapCase cases[] = {
        {"division by zero with its trap", 0x102,
         [](FpuExtensionInterface& f) {
             uint32_t r;
             return f.FSDiv(&r, kOne, 0);
         },
         true, 2, 0x10},
        {"division by zero with only the invalid trap", 0x101,
         [](FpuExtensionInterface& f) {
             uint32_t r;
             return f.FSDiv(&r, kOne, 0);
         },
         false, 0, 0x12},
        {"invalid 0/0 with its trap", 0x101,
         [](FpuExtensionInterface& f) {
             uint64_t r;
             return f.FDDiv(&r, 0, 0);
         },
         true, 1, 0x10},
        {"signalling compare of a quiet NaN", 0x101,
         [](FpuExtensionInterface& f) { return f.FSCmpf(kQuietNaN, kOne); }, true, 1, 0x10},
        {"quiet compare of a quiet NaN", 0x103,
         [](FpuExtensionInterface& f) { return f.FSCmp(kQuietNaN, kOne); }, false, 0, 0x10},
        {"overflow never traps", 0x103,
         [](FpuExtensionInterface& f) {
             uint32_t r;
             return f.FSMul(&r, 0x7F7FFFFF, kTwo);
         },
         false, 0, 0x14},
    };
    for (const TrapCase& c : cases) {
        // Starts a new core so that an exception entered by the previous case cannot influence
        // this one. The PC is read afterwards and before the operation, as the reference for EFA
        // and ERET.
        SetUp();
        const uint32_t pc = S().pc;
        Write(kControl, c.control);
        S().auxs[kStatus] = 0x10;
        S().auxs[aux::ECR] = 0;
        EXPECT_EQ(c.run(Fpu()), !c.trapped) << c.name;
        EXPECT_EQ(S().auxs[kStatus], c.status_after) << c.name;
        if (c.trapped) {
            const uint32_t extension =
                core_.core_->exception().GetVectorNumber(exc::ExceptionVectorEnum::Extension);
            // The vector number sits from bit 16 upwards and the parameter in the low bits; the
            // cause field between them is expected to be zero.
            EXPECT_EQ(S().auxs[aux::ECR], extension << 16 | c.parameter) << c.name;
            EXPECT_EQ(S().auxs[aux::EFA], pc) << c.name;
            EXPECT_EQ(S().auxs[aux::ERET], pc) << c.name;
        } else {
            EXPECT_EQ(S().auxs[aux::ECR], 0u) << c.name;
        }
    }
}

TEST_F(FpuTest, ComparisonsSetTheConditionFlags) {
    struct Row {
        uint32_t a, b;
        bool z, n, v;
    };
    for (const Row& r : {Row{kOne, kOne, true, false, false}, Row{kOne, kTwo, false, true, false},
                         Row{kTwo, kOne, false, false, false}, Row{kQuietNaN, kOne, false, false, true}}) {
        EXPECT_TRUE(Fpu().FSCmp(r.a, r.b));
        EXPECT_EQ(S().Z != 0, r.z);
        EXPECT_EQ(S().N != 0, r.n);
        // C is compared with the same expectation as N, since a less-than result sets both. An
        // unordered comparison sets V alone.
        EXPECT_EQ(S().C != 0, r.n);
        EXPECT_EQ(S().V != 0, r.v);
    }
}

TEST_F(FpuTest, MultiplyAddTakesTheAccumulatorFromR58) {
    S().R[58] = kOne;
    uint32_t r = 0;
    EXPECT_TRUE(Fpu().FSMadd(&r, kTwo, 0x40400000));
    EXPECT_EQ(r, 0x40E00000u) << "2 * 3 + 1";
    // The accumulator is still 1 at this point: the first operation delivers 7 through `r` and
    // does not write it back to r58, so this one gives 1 - 6 = -5.
    EXPECT_TRUE(Fpu().FSMsub(&r, kTwo, 0x40400000));
    EXPECT_EQ(r, 0xC0A00000u) << "1 - 2 * 3";
}

TEST_F(FpuTest, ConversionModes) {
    struct Row {
        uint32_t control, mode, expected;
    };
    // 2.5 to a signed integer by the current mode (3) and truncating (11).
    for (const Row& r : {Row{0x100, 3, 2}, Row{0x200, 3, 3}, Row{0x200, 11, 2}, Row{0x300, 11, 2}}) {
        Write(kControl, r.control);
        uint32_t out = 0;
        EXPECT_TRUE(Fpu().FCvt32(&out, 0x40200000, r.mode));
        EXPECT_EQ(out, r.expected) << r.control << " " << r.mode;
    }
    uint64_t wide = 0;
    EXPECT_TRUE(Fpu().FCvt32_64(&wide, kOne, 5));
    EXPECT_EQ(wide, 0x3FF0000000000000u) << "bit 2 selects the conversion to binary64";
}

TEST_F(FpuTest, VectorUnitRecordsFlagsWithoutTrapping) {
    FpuExtensionInterface& v = *core_.core_->vector_fpu();
    Write(kControl, 0x103);
    uint32_t r = 0;
    EXPECT_TRUE(v.FSMul(&r, 0x7F7FFFFF, kTwo));
    EXPECT_TRUE(v.FSDiv(&r, kOne, 0));
    // 0x16 combines overflow (0x04) and inexact (0x10) from the multiplication with division by
    // zero (0x02). Both operations answer true although 0x103 enables the two traps, and the
    // scalar status stays untouched.
    EXPECT_EQ(S().auxs[0x548], 0x16u);
    EXPECT_EQ(S().auxs[kStatus], 0u);
}

} // namespace
} // namespace kestro::sys::cpu
