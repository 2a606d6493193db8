// The differential harness itself: hand-written modules that do or do not do what the
// interpreter does show that it finds every kind of difference it is meant to find.
#include "DifferentialFixture.h"

#include <gtest/gtest.h>

#include <string>

#include "support/Encoder.h"
#include "sys/cpu/State.h"

namespace kestro::translate::testing::differential_harness_test {
namespace {

namespace enc = kestro::test;

constexpr uint32_t kStart = 0x1000;

class DifferentialHarnessTest : public ::testing::Test, public DifferentialFixture {
protected:
    void SetUp() override {
        Build();
        // Two increments of r1, a word store of r1 through r2, then the halt.
        Program(kStart, {enc::Rru6(enc::op::kAdd, 1, 1, 1), enc::Rru6(enc::op::kAdd, 1, 1, 1),
                         enc::St(enc::Access{}, 1, 2, 0), enc::Rru6(enc::op::kFlag, 0, 0, 1)});
        SetRegister(2, 0x4000);
    }

    // A module whose block at kStart runs the three instructions as `body` says.
    LockstepRunner::Outcome RunBody(const std::string& body) {
        emitted.text = std::string(sys::cpu::GetStateDeclarationText()) +
                       "\nvoid L_0x00001000(State* s) {\n" + body + "}\n";
        emitted.entry = "L_0x00001000";
        return RunModule(kStart, {{kStart, 12}});
    }
};

TEST_F(DifferentialHarnessTest, FindsWhatEachWrongModuleGetsWrong) {
    // The store goes through the runtime's slow path, as an accessor miss does.
    const std::string store = "extern int cpuWrite32U(cpuContext); s->m_addr = s->R[2]; s->m_data[0] = "
                              "s->R[1]; cpuWrite32U(s->ctx);\n";
    const struct {
        const char* name;
        bool stores;
        const char* body;
        const char* difference; // empty: the module is right
    } rows[] = {
        {"right", true, "s->R[1] += 2; s->pc = 0x100c; s->pct[1] += 3; s->iterations -= 3;", ""},
        {"wrong register", true, "s->R[1] += 3; s->pc = 0x100c; s->pct[1] += 3; s->iterations -= 3;", "r1:"},
        {"wrong flag", true, "s->R[1] += 2; s->Z = 1; s->pc = 0x100c; s->pct[1] += 3; s->iterations -= 3;",
         "Z:"},
        {"wrong count", true, "s->R[1] += 2; s->pc = 0x100c; s->pct[1] += 2; s->iterations -= 2;",
         "instructions:"},
        {"wrong pc", true, "s->R[1] += 2; s->pc = 0x1008; s->pct[1] += 3; s->iterations -= 3;", "pc:"},
        {"no store", false, "s->R[1] += 2; s->pc = 0x100c; s->pct[1] += 3; s->iterations -= 3;",
         "memory 0x4000"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        // r1 is stored after both increments.
        const std::string body = std::string(row.body) + "\n" + (row.stores ? store : "");
        const LockstepRunner::Outcome outcome = RunBody(body);
        EXPECT_EQ(outcome.checks, 1u);
        if (row.difference[0] == '\0') {
            EXPECT_EQ(outcome.mismatches, 0u) << outcome.first_mismatch;
            EXPECT_TRUE(outcome.halted);
        } else {
            EXPECT_EQ(outcome.mismatches, 1u);
            EXPECT_NE(outcome.first_mismatch.find(row.difference), std::string::npos)
                << outcome.first_mismatch;
        }
    }
}

TEST_F(DifferentialHarnessTest, AModuleThatDoesNotCompileIsReported) {
    emitted.text = "this is not C";
    emitted.entry = "L_0x00001000";
    std::string error;
    EXPECT_EQ(NativeModule::Build(emitted, &error), nullptr);
    EXPECT_NE(error.find("does not compile"), std::string::npos) << error;
}

} // namespace
} // namespace kestro::translate::testing::differential_harness_test
