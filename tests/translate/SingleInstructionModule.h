#ifndef KESTRO_TESTS_TRANSLATE_SINGLEINSTRUCTIONMODULE_H
#define KESTRO_TESTS_TRANSLATE_SINGLEINSTRUCTIONMODULE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "isa/zorn/Dcode.h"
#include "support/TestCore.h"
#include "sys/cpu/State.h"

namespace kestro::translate::testing {

// One instruction translated alone and run against the interpreter: the opcode group's emitted
// text becomes the body of a C function over State, which the host compiler builds into a shared
// object loaded into the test process (the runtime functions it calls are exported by the test
// executable). A case starts the interpreter's step and the translated body from the same State
// and compares what both leave.
class SingleInstructionTest : public ::testing::Test, public test::TestCore {
public:
    SingleInstructionTest() : TestCore(kSharedMemory) {}
    ~SingleInstructionTest() override;

    static bool HaveCompiler();
    // A core of `family` in fast mode (so that it has its translation side) with `tweak` applied.
    void StartFast(const test::Family& family, const Tweak& tweak = nullptr);

    // The text that the opcode groups emit for the instruction `words` at kCode, or "" with
    // `translated` false when no group translates it.
    std::string Emit(const std::vector<uint32_t>& words, bool* translated,
                     const arch::conf::SimOptions* options = nullptr);
    // The same for a decoded record at kCode.
    std::string EmitRecord(isa::zorn::Dcode& d, bool* translated,
                           const arch::conf::SimOptions* options = nullptr);
    // Builds `body` into a function; false with the compiler's complaint in `error`.
    bool Build(const std::string& body, std::string* error);
    // One function per body in one module; the first is the one RunTranslated runs.
    bool Build(const std::vector<std::string>& bodies, std::string* error);
    // Runs the built function on the core's State.
    void RunTranslated();

    // What the comparison reads of State: R below the loop count, the flags, the exception
    // state, the XMAC accumulators and every auxiliary register.
    static std::vector<uint64_t> Snapshot(const sys::cpu::State& s);
    static std::string FieldName(size_t index);

    // Sets up the state with `prepare`, steps the interpreter over the instruction, then runs the
    // translation from the same state: every field of Snapshot agrees. The body must have been
    // built.
    void ExpectSameAsInterpreter(const std::function<void(sys::cpu::State&)>& prepare,
                                 const std::string& name);

    // One encoding of the instruction under test, and one starting state of a comparison.
    struct Form {
        std::string name;
        std::vector<uint32_t> words;
    };
    struct Prepared {
        std::string name;
        std::function<void(sys::cpu::State&)> prepare;
    };
    // Emits and builds every form, each of which must be translated, and compares it from
    // every state.
    void CheckForms(const std::string& name, const std::vector<Form>& forms,
                    const std::vector<Prepared>& states);

private:
    void Unload();

    void* handle_ = nullptr;
    void (*function_)(sys::cpu::State*) = nullptr;
    std::vector<void (*)(sys::cpu::State*)> functions_;
    std::string directory_;
};

} // namespace kestro::translate::testing

#endif
