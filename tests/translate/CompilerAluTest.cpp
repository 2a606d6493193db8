// The C text of the data-processing instructions, the condition prefix and the flag emitters:
// the text where its form matters, and, compiled by the host C compiler and run from the same
// State, the same registers and flags as the interpreter leaves.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DifferentialFixture.h"
#include "isa/zorn/Dcode.h"
#include "isa/zorn/OpCode.h"
#include "support/Encoder.h"
#include "support/Families.h"
#include "support/TestCore.h"
#include "sys/cpu/FetchUnit.h"
#include "sys/cpu/State.h"
#include "translate/Compiler.h"
#include "translate/FakeTranslationCore.h"
#include "translate/TranslationContext.h"
#include "translate/TranslationWorkUnit.h"
#include "util/CodeBuffer.h"

// Declared at global scope, outside the namespaces, so that it names the C library's variable.
// Spawn passes it on, so the compiler runs with the test's own environment.
extern char** environ;

namespace kestro::translate {
namespace {

using isa::zorn::Dcode;
using isa::zorn::OpCode;
using sys::cpu::State;
using testing::FakeTranslationCore;
using namespace kestro::test;

// A context over a fake core, for the text of one hand-made record.
class AluText {
public:
    // The unit keeps a pointer to the fake core, so `core_` has to be declared before `unit_`:
    // members are constructed in declaration order and destroyed in reverse.
    AluText() : unit_(&core_, 0), buffer_(8192) {}

    // Returns the text that one emitter writes for `d`. The operand symbols are wired up before
    // the emitter runs because the text is built from them, as in s->R[1]. The context refers to
    // `d` afterwards, so the record must outlive any use of ctx().
    std::string Emit(Dcode& d, bool tracked = false,
                     bool (*emit)(TranslationContext&) = Compiler::EmitAluInst) {
        // Buffer and context both start afresh, so neither text nor a conditional mark from an
        // earlier call can leak into this one.
        buffer_.Reset();
        ctx_ = std::make_unique<TranslationContext>(&buffer_, core_.GetSimOptions(), unit_);
        ctx_->SetCurrentInst(&d);
        ctx_->commit_tracked = tracked;
        ctx_->current_pc = 0x1000;
        ctx_->WireUpTargetSym(d);
        ctx_->WireUpSrc1Sym(d);
        ctx_->WireUpSrc2Sym(d);
        answered_ = emit(*ctx_);
        return buffer_.text();
    }
    bool answered() const { return answered_; }
    // Valid only after a first Emit, which creates the context.
    TranslationContext& ctx() { return *ctx_; }

private:
    FakeTranslationCore core_;
    TranslationWorkUnit unit_;
    util::CodeBuffer buffer_;
    std::unique_ptr<TranslationContext> ctx_;
    bool answered_ = false;
};

// A record of op d, s1, s2 over registers 0, 1 and 2.
Dcode Record(uint8_t opcode, uint8_t cc = 0, bool f = false) {
    Dcode d;
    d.opcode = opcode;
    d.cc = cc;
    // This only asks for flags. Which of Z, N, C and V are written is a separate set of fields
    // that the caller fills in.
    d.set_flags = f ? 1 : 0;
    d.src_flags = Dcode::kSrc1 | Dcode::kSrc2;
    d.dst1_reg = 0;
    d.src1_reg = 1;
    d.src2_reg = 2;
    return d;
}

TEST(CompilerAluTextTest, ConditionPrefixAndFlagForms) {
    // The expected strings fix details that a change could easily lose. add_f sums in 64 bits, so
    // 0xFFFFFFFF + 1 gives 0x100000000: the upper half is the carry and the low word is zero. Its
    // flags are worked out before R[0] is written, since the destination may also be a source. In
    // rorm a shift of 0 must avoid (shift-1), and (32-shift) & 0x1f turns 32 into 0. The index 65
    // in the extension conditions is kAuxMacMode, 0x41.
    const struct {
        const char* name;
        uint8_t opcode;
        uint8_t cc;
        bool f;
        bool tracked;
        bool writes_c;
        const char* text;
    } rows[] = {
        {"predicated add_f with commit tracking", OpCode::add_f, 1, true, true, true,
         "\tif ((commit=(s->Z))) \t{\n\tdata64 = (uint64)s->R[1] + s->R[2];\n\ts->Z = (!(uint32)data64);\n"
         "\ts->N = ((sint32)data64<0);\n\ts->V = (((data64)^(s->R[1]))&((data64)^(s->R[2]))&(1U<<31))!=0;\n"
         "\ts->C = ((data64>>32)!=0);\n\ts->R[0] = (uint32)data64;\n\t}\n"},
        {"and_f without write-C reads D", OpCode::and_f, 0, true, false, false,
         "\ts->R[0] = s->R[1] & s->R[2];\n\ts->Z = (!(uint32)s->R[0]);\n\ts->N = ((sint32)s->R[0]<0);\n"},
        {"extension condition 17 without a handler", OpCode::mov_f, 17, false, false, false,
         "\tif ((s->auxs[65] & (0x00000210)) == 0) \t{\n\ts->R[0] = s->R[2];\n\t}\n"},
        {"extension condition 24 with commit tracking", OpCode::mov_f, 24, false, true, false,
         "\tif ((commit=((s->auxs[65] & (0x00001080)) != 0))) \t{\n\ts->R[0] = s->R[2];\n\t}\n"},
        {"a code that names no condition never holds", OpCode::mov_f, 21, false, false, false,
         "\tif (0) \t{\n\ts->R[0] = s->R[2];\n\t}\n"},
        {"unconditional forms take no prefix", OpCode::mov, 0, false, false, false, "\ts->R[0] = s->R[2];\n"},
        {"a zero rotation shifts by zero", OpCode::rorm, 0, true, false, false,
         "\tshift = (s->R[2] & 0x1f);\n\ts->C = shift ? ((uint32)s->R[1] >> (shift-1)) & 1 : 0;\n"
         "\ts->R[0] = ((uint32)s->R[1]>>shift) | ((uint32)s->R[1] << ((32-shift) & 0x1f));\n"
         "\ts->Z = (!(uint32)s->R[0]);\n\ts->N = ((sint32)s->R[0]<0);\n"},
        {"negation stays unsigned", OpCode::neg, 0, false, false, false,
         "\ts->R[0] = 0U - (uint32)(s->R[2]);\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AluText text;
        Dcode d = Record(row.opcode, row.cc, row.f);
        // Z and N are marked as written in all rows, even those without `f`. Rows such as neg then
        // show that no flag text appears unless set_flags is on too.
        d.writes_z = d.writes_n = 1;
        d.writes_c = d.writes_v = row.writes_c ? 1 : 0;
        EXPECT_EQ(text.Emit(d, row.tracked), row.text);
        EXPECT_TRUE(text.answered());
        // Any nonzero code marks the context conditional, including code 21, whose prefix is the
        // constant `if (0)`.
        EXPECT_EQ(text.ctx().conditional, row.cc != 0);
    }
}

TEST(CompilerAluTextTest, BranchHelpersAndUntranslatedOpcodes) {
    AluText text;
    Dcode d = Record(OpCode::bcc, 2);
    EXPECT_EQ(text.Emit(d, true, Compiler::EmitElseConditionCodeSet), "\telse\n");
    // The helper takes an extra argument and returns nothing, so a lambda adapts it to the emitter
    // signature. It must capture nothing, or it would not convert to the plain function pointer
    // Emit takes.
    EXPECT_EQ(text.Emit(d, true,
                        [](TranslationContext& ctx) {
                            Compiler::EmitSetConditionalResultOutcome(ctx, 1);
                            return true;
                        }),
              "\tcommit = 1;\n");
    EXPECT_TRUE(text.ctx().conditional);
    // An unconditional instruction has no `if` for an else to belong to, so the emitter writes
    // nothing and answers false.
    d.cc = 0;
    EXPECT_EQ(text.Emit(d, true, Compiler::EmitElseConditionCodeSet), "");
    EXPECT_FALSE(text.answered());
    // Opcodes of other groups are not this group's to translate.
    for (uint8_t opcode : {OpCode::bcc, OpCode::ld_word, OpCode::mul64, OpCode::flag}) {
        // An empty text together with a false answer shows that the refusal comes before anything
        // is written, so another group's emitter can start on a clean buffer.
        Dcode other = Record(opcode);
        EXPECT_EQ(text.Emit(other), "");
        EXPECT_FALSE(text.answered()) << static_cast<int>(opcode);
    }
}

// ---- Differential cases: the interpreter and the compiled text from the same State.

// Runs `argv` without a shell and answers whether it exited with status 0.
bool Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        // posix_spawnp wants char* but does not change the strings. The pointers stay valid
        // because `args` outlives the call.
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is discarded; the compiler's messages on standard error still reach the
    // test log.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The order matters: if the spawn failed, pid is still 0, and waitpid would then wait for any
    // child in the process group. A child ended by a signal counts as a failure as well.
    return spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Flags {
    uint8_t z, n, c, v;
};

struct AluCase {
    // Not owned. Tests that build names at run time must keep the strings alive and unmoved until
    // Check returns.
    const char* name;
    uint32_t word;
    uint32_t b; // r1
    uint32_t c; // r2
    Flags in;
    // The long immediate after the word, when the word names one.
    bool has_limm = false;
    // Ignored unless has_limm is set, in which case it becomes the second word of the program.
    uint32_t limm = 0;
    // AUX_MACMODE, which the extension conditions without a plug-in test.
    uint32_t macmode = 0;
};

constexpr Flags kClear{0, 0, 0, 0};
constexpr Flags kCarry{0, 0, 1, 0};
constexpr Flags kAllSet{1, 1, 1, 1};
// Register r starts as kSeed + r, so the registers all differ, and a write to or a read from the
// wrong one shows up in the comparison.
constexpr uint32_t kSeed = 0xDEADBEEF;
constexpr uint32_t kAuxMacMode = 0x41;

// What one family makes of the cases: the State before and after each interpreted case, and the
// text of each.
struct FamilyRun {
    // The three vectors run in parallel: entry k belongs to function alu_<k>, and index[k] leads
    // back to the case. Cases that a family skips leave no entry, so k and the case number can
    // differ.
    std::vector<std::unique_ptr<State>> before;
    std::vector<std::unique_ptr<State>> after;
    std::vector<int> index; // case index of each translated case
    std::string source;
};

class CompilerAluDifferentialTest : public ::testing::Test {
protected:
    // Applied to the options of every core the cases run on.
    TestCore::Tweak tweak_;

    // This is all that precedes the functions in the module, so it must supply State and the names
    // uint8, uint32, uint64 and sint32. Its layout has to agree with the host's State, because the
    // compiled functions are handed pointers to real ones.
    static std::string Prelude() {
        std::string text = sys::cpu::GetStateDeclarationText();
        text += "\n";
        return text;
    }

    // Interprets every case on the family and emits its text as function "alu_<n>".
    void Translate(const Family& family, const std::vector<AluCase>& cases, FamilyRun* run) {
        TestCore core;
        core.Start(family, tweak_);
        FakeTranslationCore fake;
        // The emitter reads its options from the fake core, so family and version are copied from
        // the real one; otherwise text and interpreter could follow different instruction sets.
        fake.isa().family = core.core_->isa_options().family;
        fake.isa().version = core.core_->isa_options().version;
        TranslationWorkUnit unit(&fake, 0);
        util::CodeBuffer buffer(1 << 16);
        for (size_t i = 0; i < cases.size(); ++i) {
            const AluCase& row = cases[i];
            if (row.has_limm) {
                core.Program({row.word, row.limm});
            } else {
                core.Program({row.word});
            }
            core.SetPc(TestCore::kCode);
            State& s = core.S();
            // One core serves all cases, so the registers, flags and AUX_MACMODE are set again
            // each time; else the result of one case would be the input of the next. r1 and r2 get
            // their operands after the loop, which would overwrite them.
            for (uint32_t r = 0; r < 60; ++r) {
                s.R[r] = kSeed + r;
            }
            s.R[1] = row.b;
            s.R[2] = row.c;
            s.Z = static_cast<char>(row.in.z);
            s.N = static_cast<char>(row.in.n);
            s.C = static_cast<char>(row.in.c);
            s.V = static_cast<char>(row.in.v);
            s.auxs[kAuxMacMode] = row.macmode;
            Dcode d;
            // A family that lacks the instruction, or refuses it, skips the case. Check later
            // insists that at least one family ran it.
            if (core.core_->fetch_unit()->FetchAndDecode(TestCore::kCode, &d) ==
                    sys::cpu::kMemoryAccessFailed ||
                d.IsException()) {
                continue;
            }
            buffer.Reset();
            TranslationContext ctx(&buffer, fake.GetSimOptions(), unit);
            ctx.SetCurrentInst(&d);
            ctx.current_pc = TestCore::kCode;
            ctx.WireUpTargetSym(d);
            ctx.WireUpSrc1Sym(d);
            ctx.WireUpSrc2Sym(d);
            if (!Compiler::EmitAluInst(ctx)) {
                continue;
            }
            ASSERT_TRUE(buffer.ok());
            // Pushed before the name is built, so size() - 1 is the number of this very function.
            run->index.push_back(static_cast<int>(i));
            // The wrapper declares every temporary that the emitted text may use. An instruction
            // uses few of them, and the casts to void at the end keep the unused ones from
            // becoming errors under -Wall -Werror.
            run->source +=
                "void alu_" + std::to_string(run->index.size() - 1) +
                "(State* s) {\n\tuint32 t1 = 0, t2 = 0, reg1 = 0, wdata0 = 0, wdata1 = 0, mask = 0, "
                "commit = 0;\n\tuint8 shift = 0;\n\tuint64 data64 = 0;\n" +
                buffer.text() +
                "\t(void)t1; (void)t2; (void)reg1; (void)wdata0; (void)wdata1; (void)mask; "
                "(void)commit; (void)shift; (void)data64;\n}\n";
            // The copy has to be taken before Step: it is the input of the compiled function, and
            // the State after Step is the expected result.
            run->before.push_back(std::make_unique<State>(s));
            core.Step();
            run->after.push_back(std::make_unique<State>(core.S()));
        }
    }

    // Compiles the families' text as one module and compares every case.
    void Check(const std::vector<AluCase>& cases) {
        const char* families[] = {"Finch", "Plover", "Wren10", "Heron10"};
        std::vector<FamilyRun> runs(std::size(families));
        std::string source = Prelude();
        // Collects, over all families, which cases were compared at least once.
        std::vector<bool> ran(cases.size(), false);
        for (size_t f = 0; f < runs.size(); ++f) {
            Translate(FamilyNamed(families[f]), cases, &runs[f]);
            std::string text = runs[f].source;
            // One module: each family's functions under their own prefix.
            for (size_t pos = 0; (pos = text.find("void alu_", pos)) != std::string::npos; pos += 10) {
                // "void alu_" is nine characters long, so the prefix lands right behind it: alu_7
                // of the third family becomes alu_f2_7. Without it the families would define the
                // same names twice. Moving on by ten steps past the match just handled.
                text.insert(pos + 9, "f" + std::to_string(f) + "_");
            }
            source += text;
        }
        // A writable array, not a string literal, because mkdtemp replaces the X characters in
        // place.
        char dir[] = "/tmp/kestro-alu-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string c_file = std::string(dir) + "/alu.c";
        const std::string so_file = std::string(dir) + "/alu.so";
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the compiler opens it.
        std::ofstream(c_file) << source;
        // With the undefined-behaviour sanitizer where the host has it, so that a shift or an
        // overflow that the text leaves undefined stops the test.
        const std::vector<std::string> flags = {"cc",      "-O1",   "-fwrapv", "-fno-strict-aliasing",
                                                "-shared", "-fPIC", "-Wall",   "-Werror",
                                                "-o",      so_file, c_file};
        std::vector<std::string> sanitized = flags;
        // Inserted at position 1 because element 0 is the program to run. Without recovery, a
        // sanitizer report ends the process instead of just printing a line.
        sanitized.insert(sanitized.begin() + 1, {"-fsanitize=undefined", "-fno-sanitize-recover=all"});
        // The plain build is tried only when the sanitized one fails. On a skip the directory is
        // left in place, so the C file named in the message can be compiled by hand.
        if (!Spawn(sanitized) && !Spawn(flags)) {
            GTEST_SKIP() << "no host C compiler builds the module " << c_file;
        }
        // RTLD_NOW resolves every symbol here, so a missing one fails the load rather than a later
        // call. RTLD_LOCAL keeps the alu_ names, which each test uses again, out of the global
        // scope.
        void* module = dlopen(so_file.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        for (size_t f = 0; f < runs.size(); ++f) {
            FamilyRun& run = runs[f];
            for (size_t k = 0; k < run.index.size(); ++k) {
                const AluCase& row = cases[run.index[k]];
                SCOPED_TRACE(std::string(families[f]) + ": " + row.name);
                ran[run.index[k]] = true;
                // Has to match the name that Translate and the prefix loop put together. The
                // module is compiled as C, so dlsym finds it unmangled.
                const std::string name = "alu_f" + std::to_string(f) + "_" + std::to_string(k);
                auto* fn = reinterpret_cast<void (*)(State*)>(dlsym(module, name.c_str()));
                ASSERT_NE(fn, nullptr);
                // The function works on a copy, on the heap like the other States.
                auto s = std::make_unique<State>(*run.before[k]);
                fn(s.get());
                const State& want = *run.after[k];
                // Only r0 to r59 and the four flags are compared. The PC is left out: the
                // interpreter's step moves it, while the text of a single instruction covers just
                // its result and flags.
                for (uint32_t r = 0; r < 60; ++r) {
                    EXPECT_EQ(s->R[r], want.R[r]) << "r" << r;
                }
                // Flags are compared as true or false, since any nonzero value counts as set.
                EXPECT_EQ(s->Z != 0, want.Z != 0) << "Z";
                EXPECT_EQ(s->N != 0, want.N != 0) << "N";
                EXPECT_EQ(s->C != 0, want.C != 0) << "C";
                EXPECT_EQ(s->V != 0, want.V != 0) << "V";
            }
        }
        // Unloads the code, so no function pointer obtained above may be called after this.
        dlclose(module);
        for (size_t i = 0; i < cases.size(); ++i) {
            // Skipped cases are silent, so a mistyped encoding that no family decodes would
            // otherwise pass unnoticed.
            EXPECT_TRUE(ran[i]) << cases[i].name << " was translated on no family";
        }
        std::remove(so_file.c_str());
        std::remove(c_file.c_str());
        // rmdir removes only an empty directory, hence the two files go first.
        rmdir(dir);
    }
};

// The common shape r0 = r1 op r2: a case's `b` is the first source and its `c` the second.
uint32_t Op3(Op32 op, bool f = true) {
    return Rrr(op, 0, 1, 2, f);
}

// The single operand is r2, so these cases put their value in `c` and leave `b` at 0.
uint32_t Single(uint8_t a_op, bool f = true) {
    return Sop(a_op, 0, 2, 0, f);
}

uint32_t Single5(uint8_t a_op, bool f = true) {
    return Sop(x5::kSingle, a_op, 0, 2, 0, f);
}

constexpr Op32 kRcmp{4, 0x0D}, kSub2{4, 0x18}, kSeteq{4, 0x38}, kSetne{4, 0x39}, kSetge{4, 0x3B};
constexpr Op32 kSetlo{4, 0x3C}, kSeths{4, 0x3D}, kSetle{4, 0x3E}, kSetgt{4, 0x3F};
// kExtw and kNormw are both 8 because they index different tables: kExtw goes through Single,
// kNormw through Single5.
constexpr uint8_t kExtw = 8, kNormw = 8, kLsl16 = 10, kLsr16 = 11, kAsr8 = 13, kLsr8 = 14, kLsl8 = 15;
constexpr uint8_t kRol8 = 16, kRor8 = 17, kFls = 19;

TEST_F(CompilerAluDifferentialTest, ArithmeticCarryAndOverflow) {
    // Operands sit on the edges where carry and overflow part ways. 0x80000000 + 0x80000000 gives
    // zero with both C and V, 0x7FFFFFFF + 1 gives V alone, and 0xFFFFFFFF + 1 gives C alone. In
    // adc and sbc the incoming carry by itself tips the result: 0x80000000 - 0 - 1 is 0x7FFFFFFF.
    // Cases that start with all flags set show whether a flag is really cleared. With the short
    // immediate, 0xFFFFFFC1 + 63 wraps to exactly 0. The predicated forms write r1, so an untaken
    // one must leave both r1 and the flags as they were.
    const std::vector<AluCase> cases = {
        {"add.f carry out", Op3(op::kAdd), 0xFFFFFFFF, 1, kClear},
        {"add.f signed overflow", Op3(op::kAdd), 0x7FFFFFFF, 1, kClear},
        {"add.f both", Op3(op::kAdd), 0x80000000, 0x80000000, kClear},
        {"sub.f borrow", Op3(op::kSub), 0, 1, kClear},
        {"sub.f overflow", Op3(op::kSub), 0x80000000, 1, kClear},
        {"sub.f zero", Op3(op::kSub), 5, 5, kAllSet},
        {"adc.f carry in wraps", Op3(op::kAdc), 0xFFFFFFFF, 0, kCarry},
        {"adc.f carry in overflows", Op3(op::kAdc), 0x7FFFFFFF, 0, kCarry},
        {"adc.f no carry in", Op3(op::kAdc), 0xFFFFFFFF, 1, kClear},
        {"adc without flags", Op3(op::kAdc, false), 1, 2, kCarry},
        {"sbc.f borrow in", Op3(op::kSbc), 0, 0, kCarry},
        {"sbc.f overflow by borrow", Op3(op::kSbc), 0x80000000, 0, kCarry},
        {"sbc.f equal with borrow", Op3(op::kSbc), 5, 5, kCarry},
        {"sbc.f plain", Op3(op::kSbc), 9, 5, kClear},
        {"rsub.f", Op3(op::kRsub), 1, 0, kClear},
        {"rsub.f overflow", Op3(op::kRsub), 1, 0x80000000, kClear},
        {"cmp less", Op3(op::kCmp, false), 1, 2, kClear},
        {"cmp overflow", Op3(op::kCmp, false), 0x80000000, 1, kClear},
        {"rcmp", Op3(kRcmp, false), 1, 2, kAllSet},
        {"add1.f", Op3(op::kAdd1), 1, 0x40000000, kClear},
        {"add2.f carry", Op3(op::kAdd2), 0xFFFFFFFF, 0x40000000, kClear},
        {"add3.f", Op3(op::kAdd3), 0x7FFFFFFF, 0x1, kClear},
        {"sub1.f borrow", Op3(op::kSub1), 1, 1, kClear},
        {"sub2.f overflow", Op3(kSub2), 0x80000000, 1, kClear},
        {"sub3.f", Op3(op::kSub3), 0x100, 0x20, kAllSet},
        {"add3 without flags", Op3(op::kAdd3, false), 3, 0x30000000, kClear},
        {"max.f first", Op3(op::kMax), 5, 0xFFFFFFFF, kClear},
        {"max.f second", Op3(op::kMax), 0x80000000, 5, kClear},
        {"max.f equal", Op3(op::kMax), 7, 7, kClear},
        {"min.f first", Op3(op::kMin), 0x80000000, 5, kClear},
        {"min.f equal", Op3(op::kMin), 7, 7, kClear},
        {"min without flags", Op3(op::kMin, false), 9, 3, kClear},
        {"add with a long immediate 0x80000000", Rrr(op::kAdd, 0, 1, 62, true), 0x80000000, 0, kClear, true,
         0x80000000},
        {"sub.f with a long immediate first", Rrr(op::kSub, 0, 62, 2, true), 0, 1, kClear, true, 0x7FFFFFFF},
        {"add.f with a short immediate", Rru6(op::kAdd, 0, 1, 63, true), 0xFFFFFFC1, 0, kClear},
        {"predicated add.eq.f taken", Cond(op::kAdd, 1, 2, 1, true), 0xFFFFFFFF, 1, {1, 0, 0, 0}},
        {"predicated add.eq.f not taken", Cond(op::kAdd, 1, 2, 1, true), 0xFFFFFFFF, 1, kClear},
        {"predicated sub.gt", Cond(op::kSub, 1, 2, 9, false), 9, 1, kClear},
        {"predicated sub.le not taken", Cond(op::kSub, 1, 2, 12, false), 9, 1, kClear},
        {"predicated mov.hi", Cond(op::kMov, 1, 2, 13, false), 9, 1, kClear},
        {"predicated mov.pnz not taken", Cond(op::kMov, 1, 2, 15, false), 9, 1, {0, 1, 0, 0}},
    };
    Check(cases);
}

TEST_F(CompilerAluDifferentialTest, ExtensionConditionsWithoutPlugIn) {
    std::vector<AluCase> cases;
    static std::vector<std::string> names;
    // The vector is static, so it still holds the names of an earlier run when the test is
    // repeated in one process.
    names.clear();
    // Zero, eight single bits and all bits set. Each single bit shows on its own whether it
    // belongs to a condition's mask: code 17 tests 0x210, so 0x10 and 0x200 each make it false,
    // while 0x80 does not.
    const uint32_t macmodes[] = {0, 0x10, 0x200, 0x2000, 0x80, 0x1000, 0x40, 0x800, 0x20, 0x400, 0xFFFFFFFF};
    // The cases hold c_str() pointers into these strings. Room for all of them up front keeps
    // push_back from moving the strings and leaving the pointers dangling.
    names.reserve(10 * std::size(macmodes));
    // The saturation and multiply options make codes 16 to 19 and 24 to 29 conditions; the
    // others name none without a plug-in, and the decoder refuses them.
    tweak_ = [](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) {
        isa.sat = true;
        isa.xmac_24 = true;
    };
    for (uint32_t cc : {16, 17, 18, 19, 24, 25, 26, 27, 28, 29}) {
        for (uint32_t macmode : macmodes) {
            names.push_back("mov.f condition " + std::to_string(cc) + " with AUX_MACMODE " +
                            std::to_string(macmode));
            // r1 tells whether the move happened: it stays 7, or becomes 0x80000000, which sets N
            // as well.
            AluCase row{names.back().c_str(), Cond(op::kMov, 1, 2, cc, true), 7, 0x80000000, kClear};
            row.macmode = macmode;
            cases.push_back(row);
        }
    }
    Check(cases);
}

TEST_F(CompilerAluDifferentialTest, LogicBitsAndSetOnCondition) {
    // Bit numbers use the low five bits, so 63 and 0xFF both mean bit 31. For xbfu the low five
    // bits are the start and the next five the width less one: (7 << 5) | 8 takes bits 8 to 15 of
    // 0x87654321, which is 0x43, and 0x3E0 takes all 32. Widths of 31 are there because a mask
    // made by shifting one bit too far would be undefined in C. The seteq case overwrites its own
    // first source, so the comparison must be done before the write.
    const std::vector<AluCase> cases = {
        {"and.f", Op3(op::kAnd), 0xF0F0F0F0, 0x80000000, kClear},
        {"or.f zero", Op3(op::kOr), 0, 0, kClear},
        {"xor.f", Op3(op::kXor), 0xFFFFFFFF, 0x7FFFFFFF, kAllSet},
        {"bic.f", Op3(op::kBic), 0xFFFFFFFF, 0x7FFFFFFF, kClear},
        {"tst", Op3(op::kTst), 0x80000001, 0x80000000, kClear},
        {"btst bit 31", Op3(op::kBtst), 0x80000000, 31, kClear},
        {"btst bit 63 is bit 31", Op3(op::kBtst), 0x80000000, 63, kAllSet},
        {"bset.f bit 31", Op3(op::kBset), 0, 31, kClear},
        {"bclr.f bit 31", Op3(op::kBclr), 0x80000000, 0xFF, kClear},
        {"bxor.f", Op3(op::kBxor), 1, 0, kClear},
        {"bmsk.f 0", Op3(op::kBmsk), 0xFFFFFFFF, 0, kClear},
        {"bmsk.f 31", Op3(op::kBmsk), 0x80000001, 31, kClear},
        {"bmskn.f 4", Op3(op::kBmskn), 0xFFFFFFFF, 4, kClear},
        {"bmskn.f 31", Op3(op::kBmskn), 0xFFFFFFFF, 31, kClear},
        {"xbfu.f whole word", Op3(op::kXbfu), 0x87654321, 0x3E0, kClear},
        {"xbfu.f one bit", Op3(op::kXbfu), 0x87654321, 31, kClear},
        {"xbfu.f eight bits at 8", Op3(op::kXbfu), 0x87654321, (7 << 5) | 8, kAllSet},
        {"xbfu.f to zero", Op3(op::kXbfu), 0x80000000, (3 << 5) | 4, kClear},
        {"seteq.f destination is the first source", Rrr(kSeteq, 1, 1, 2, true), 5, 5, kClear},
        {"setne.f", Op3(kSetne), 5, 6, kClear},
        {"setlt.f signed", Op3(op::kSetlt), 0x80000000, 1, kClear},
        {"setge.f", Op3(kSetge), 1, 0x80000000, kClear},
        {"setlo.f unsigned", Op3(kSetlo), 1, 0x80000000, kClear},
        {"seths.f", Op3(kSeths), 0x80000000, 1, kClear},
        {"setle.f equal", Op3(kSetle), 3, 3, kClear},
        {"setgt without flags", Op3(kSetgt, false), 3, 0xFFFFFFFF, kAllSet},
    };
    Check(cases);
}

TEST_F(CompilerAluDifferentialTest, ShiftsAndRotates) {
    std::vector<AluCase> cases = {
        {"asl.f", Single(sop::kAsl), 0, 0xC0000001, kClear},
        {"asl.f overflow", Single(sop::kAsl), 0, 0x40000000, kClear},
        {"asr.f", Single(sop::kAsr), 0, 0x80000001, kClear},
        {"lsr.f", Single(sop::kLsr), 0, 0x80000001, kClear},
        {"ror.f", Single(sop::kRor), 0, 0x80000001, kClear},
        {"rrc.f with carry", Single(sop::kRrc), 0, 0x00000002, kCarry},
        {"rrc.f to zero", Single(sop::kRrc), 0, 0x00000001, kClear},
        {"rlc.f with carry", Single(sop::kRlc), 0, 0x80000000, kCarry},
        {"rlc.f sign change", Single(sop::kRlc), 0, 0x40000000, kClear},
        {"rol.f bit out", Single(sop::kRol), 0, 0x80000001, kClear},
        {"rol.f no bit out", Single(sop::kRol), 0, 0x40000000, kCarry},
        {"asl without flags", Single(sop::kAsl, false), 0, 0xC0000001, kAllSet},
    };
    const struct {
        const char* name;
        Op32 op;
    } by_register[] = {{"aslm", x5::kAslm}, {"lsrm", x5::kLsrm}, {"asrm", x5::kAsrm}, {"rorm", x5::kRorm}};
    // The amounts around 32 check the masking to five bits: 32 acts as 0, 33 as 1 and 0xFFFFFFFF
    // as 31. Zero is a case of its own, as no bit is shifted out.
    const uint32_t amounts[] = {0, 1, 31, 32, 33, 0xFFFFFFFF};
    static std::vector<std::string> names;
    names.clear();
    // Four shifts, six amounts, with and without flags: 48 names. Reserving them keeps the c_str()
    // pointers in the cases valid.
    names.reserve(std::size(by_register) * std::size(amounts) * 2);
    for (const auto& shift : by_register) {
        for (uint32_t amount : amounts) {
            for (bool f : {true, false}) {
                names.push_back(std::string(shift.name) + (f ? ".f by " : " by ") + std::to_string(amount));
                // 0x80000001 has both end bits set, so a shift by one moves a 1 out in either
                // direction. All flags start set, so one that should be cleared cannot pass by
                // chance.
                cases.push_back({names.back().c_str(), Op3(shift.op, f), 0x80000001, amount, kAllSet});
            }
        }
    }
    Check(cases);
}

TEST_F(CompilerAluDifferentialTest, UnaryAndCounting) {
    // Zero and -1 matter most for the counting instructions, since a leading- or trailing-zero
    // count has no natural answer when there is no bit to find. 0x80000000 has no positive
    // counterpart, so abs and neg must give it back without signed overflow. The halfword cases
    // carry bits in the upper half that have to be ignored. neg is a 16-bit encoding with r1 as
    // its operand, so its value is in `b`.
    const std::vector<AluCase> cases = {
        {"sexb.f", Single(sop::kSexb), 0, 0x80, kClear},
        {"sexw.f", Single(sop::kSexw), 0, 0x12348000, kClear},
        {"extb.f", Single(sop::kExtb), 0, 0xFFFFFF00, kAllSet},
        {"extw.f", Single(kExtw), 0, 0x8000FFFF, kClear},
        {"abs.f of 0x80000000", Single(sop::kAbs), 0, 0x80000000, kClear},
        {"abs.f of 0", Single(sop::kAbs), 0, 0, kAllSet},
        {"abs.f of -5", Single(sop::kAbs), 0, 0xFFFFFFFB, kClear},
        {"not.f", Single(sop::kNot), 0, 0xFFFFFFFF, kClear},
        {"neg of 0x80000000", Gen16(s16::kNeg, 0, 1), 0x80000000, 0, kClear},
        {"swap.f", Single5(x5sop::kSwap), 0, 0x80001234, kClear},
        {"swape.f", Single5(x5sop::kSwape), 0, 0x11223380, kClear},
        {"lsl16.f", Single5(kLsl16), 0, 0x00018000, kClear},
        {"lsr16.f", Single5(kLsr16), 0, 0x80000000, kClear},
        {"asr16.f", Single5(x5sop::kAsr16), 0, 0x80000000, kClear},
        {"asr8.f", Single5(kAsr8), 0, 0x80000000, kClear},
        {"lsr8.f", Single5(kLsr8), 0, 0x000000FF, kAllSet},
        {"lsl8.f", Single5(kLsl8), 0, 0x00800001, kClear},
        {"rol8.f", Single5(kRol8), 0, 0x80000001, kClear},
        {"ror8.f", Single5(kRor8), 0, 0x00000080, kClear},
        {"norm.f of 0", Single5(x5sop::kNorm), 0, 0, kClear},
        {"norm.f of -1", Single5(x5sop::kNorm), 0, 0xFFFFFFFF, kClear},
        {"norm of 1", Single5(x5sop::kNorm, false), 0, 1, kClear},
        {"norm of 0x40000000", Single5(x5sop::kNorm, false), 0, 0x40000000, kClear},
        {"norm of 0x80000000", Single5(x5sop::kNorm, false), 0, 0x80000000, kClear},
        {"normw.f of 0xFFFF", Single5(kNormw), 0, 0x0000FFFF, kClear},
        {"normw.f of 0x8000", Single5(kNormw), 0, 0x12348000, kClear},
        {"normw of 0", Single5(kNormw, false), 0, 0xFFFF0000, kClear},
        {"normw of 1", Single5(kNormw, false), 0, 1, kClear},
        {"ffs.f of 0", Single5(x5sop::kFfs), 0, 0, kClear},
        {"ffs.f of 0x80000000", Single5(x5sop::kFfs), 0, 0x80000000, kClear},
        {"ffs of 0x100", Single5(x5sop::kFfs, false), 0, 0x100, kClear},
        {"fls.f of 0", Single5(kFls), 0, 0, kAllSet},
        {"fls.f of 1", Single5(kFls), 0, 1, kClear},
        {"fls of -1", Single5(kFls, false), 0, 0xFFFFFFFF, kClear},
    };
    Check(cases);
}

// A block of data-processing instructions through the whole module: the frame's operand
// symbols (the PC-relative register as either source, long and short immediates), predicated
// forms on both sides of their condition, and flags that later instructions read.
class CompilerAluBlockTest : public ::testing::Test, public testing::DifferentialFixture {};

TEST_F(CompilerAluBlockTest, ABlockOfDataInstructionsMatchesTheInterpreter) {
    constexpr uint32_t kStart = 0x1000;
    Build();
    // Fourteen words but thirteen instructions, as the word after the xor is its immediate. The
    // order is part of the test: the first add gives 0x80000001 + 0x80000000 = 0x100000001, so C
    // is set when the .cs form reads it. r12 must still be 0 when rorm uses it as the amount,
    // before rsub overwrites it.
    const std::initializer_list<uint32_t> block = {
        Rrr(op::kAdd, 3, 1, 2, true),                   // carry and overflow out
        Cond(op::kSub, 4, 2, 5, true),                  // .cs: taken
        Cond(op::kAdd, 5, 1, 6, false),                 // .cc: not taken
        Rrr(op::kAdd, 6, 63, 1),                        // PC-relative first source
        Rrr(op::kAnd, 7, 1, 63, true),                  // PC-relative second source
        Rrr(op::kXor, 8, 1, 62, true),                  // long immediate
        0x80000000,                                     //
        Rru6(op::kAdc, 9, 1, 63, true),                 // short immediate with the carry in
        Rrr(x5::kAslm, 10, 1, 2, true),                 // shift by zero
        Rrr(x5::kRorm, 11, 2, 12, true),                // rotation by zero
        Rrr(op::kRsub, 12, 12, 1, true),                // destination is the first source
        Rrr(op::kMax, 13, 1, 2, true),                  // the first source is chosen
        Sop(x5::kSingle, x5sop::kNorm, 14, 1, 0, true), // of a negative value
        Rrr(op::kBmsk, 15, 1, 16, true),                // mask width from the low five bits
    };
    Program(kStart, block);
    // Placed right behind the block, at 0x1000 + 4 * 14 = 0x1038, and outside the range given to
    // RunUnit. It ends the run, which the check of `halted` relies on.
    Program(kStart + 4 * static_cast<uint32_t>(block.size()), {Rru6(op::kFlag, 0, 0, 1)});
    SetRegister(1, 0x80000001);
    SetRegister(2, 0x80000000);
    SetRegister(12, 0);
    // r12 is 0 for the rotation by zero. r16 has its low five bits clear and higher ones set, so
    // bmsk keeps just bit 0 if it masks the width correctly.
    SetRegister(16, 0x3E0);
    const auto outcome = RunUnit(kStart, {{kStart, 4 * static_cast<uint32_t>(block.size())}});
    EXPECT_EQ(outcome.mismatches, 0u) << outcome.first_mismatch << emitted.text;
    // Guards against an empty success: zero mismatches would also be reported if nothing had been
    // compared.
    EXPECT_EQ(outcome.checks, 1u);
    EXPECT_TRUE(outcome.halted);
}

} // namespace
} // namespace kestro::translate
