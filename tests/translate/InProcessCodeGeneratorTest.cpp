// One in-process back end compiles module after module, quick and full ones interleaved, through
// code generators it sets up once per kind: every module must come out as its own object, linked
// and installed, whatever came before it. Each text computes a different value (some through a
// call into the simulator's runtime), so a module that got another's code or failed to link shows
// at once; the earlier modules are run again after the later ones, and after some are released.
// A released module's memory (its code, its constants and the stubs of its calls, one mapping)
// must be gone at once.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/InProcessBackend.h"
#include "sys/cpu/State.h"
#include "translate/CompilerBackend.h"
#include "translate/TranslationModule.h"
#include "translate/TranslationRuntime.h"
#include "util/CodeBuffer.h"

namespace kestro::translate {
namespace in_process_code_generator_test {

extern "C" uint32_t CodeGeneratorTestMix(uint32_t a, uint32_t b) {
    return a * 5 + (b ^ 0x3cu);
}

using Entry = void (*)(sys::cpu::State*);

constexpr const char* kLoopBody =
    "for (uint32 i = 0; i < (a & 15); ++i) { uint8 byte = (uint8)(b >> (8 * (i & 3)));"
    " if (byte & 1) r += byte * (i + 1); else r ^= byte << (i & 7); }";

uint32_t LoopOverBytes(uint32_t a, uint32_t b) {
    uint32_t r = 0;
    for (uint32_t i = 0; i < (a & 15); ++i) {
        const uint32_t byte = (b >> (8 * (i & 3))) & 0xff;
        if ((byte & 1) != 0) {
            r += byte * (i + 1);
        } else {
            r ^= byte << (i & 7);
        }
    }
    return r;
}

struct Case {
    const char* what;
    bool quick;
    // Sets `r` from `a` (R[2]) and `b` (R[3]).
    const char* body;
    uint32_t (*expected)(uint32_t a, uint32_t b);
};

const Case kCases[] = {
    {"quick sum", true, "r = a + b;", [](uint32_t a, uint32_t b) { return a + b; }},
    {"quick runtime call", true, "r = CodeGeneratorTestMix(a, b);",
     [](uint32_t a, uint32_t b) { return CodeGeneratorTestMix(a, b); }},
    {"full product", false, "r = (a * b) ^ 7;", [](uint32_t a, uint32_t b) { return (a * b) ^ 7u; }},
    {"full runtime call", false, "r = CodeGeneratorTestMix(b, a) + 1;",
     [](uint32_t a, uint32_t b) { return CodeGeneratorTestMix(b, a) + 1; }},
    {"quick dispatch", true,
     "switch (a) { case 3: r = b; break; case 9: r = ~b; break; default: r = a - b; }",
     [](uint32_t a, uint32_t b) { return a == 3   ? b
                                         : a == 9 ? ~b
                                                  : a - b; }},
    {"full dispatch", false,
     "switch (b) { case 3: r = a; break; case 9: r = ~a; break; default: r = b - a; }",
     [](uint32_t a, uint32_t b) { return b == 3   ? a
                                         : b == 9 ? ~a
                                                  : b - a; }},
    {"quick shift", true, "r = (a << (b & 7)) | 1;",
     [](uint32_t a, uint32_t b) { return (a << (b & 7)) | 1u; }},
    {"full shift", false, "r = (b >> (a & 7)) | 2;",
     [](uint32_t a, uint32_t b) { return (b >> (a & 7)) | 2u; }},
    // A counted loop over bytes with a diamond in its body: the loop and branch optimisations of
    // the full code generator, and the ones it leaves out, have something to work on.
    {"quick loop", true, kLoopBody, LoopOverBytes},
    {"full loop", false, kLoopBody, LoopOverBytes},
};

const uint32_t kInputs[] = {0, 1, 3, 9, 0x7f, 0x80000000u, 0xffffffffu};

std::string Text(const char* body) {
    return std::string(sys::cpu::GetStateDeclarationText()) +
           "extern uint32 CodeGeneratorTestMix(uint32 a, uint32 b);\n"
           "void L_0x00003000(State* s) { uint32 a = s->R[2]; uint32 b = s->R[3]; uint32 r = 0;\n" +
           body + "\ns->R[1] = r; s->pc = 0x3004; }\n";
}

void ExpectComputes(Entry entry, const Case& c) {
    SCOPED_TRACE(c.what);
    for (const uint32_t a : kInputs) {
        for (const uint32_t b : kInputs) {
            sys::cpu::State state{};
            state.R[2] = a;
            state.R[3] = b;
            EnterNative(entry, &state);
            ASSERT_EQ(state.R[1], c.expected(a, b)) << "a " << a << " b " << b;
            ASSERT_EQ(state.pc, 0x3004u);
        }
    }
}

// Whether the page that holds `address` is mapped in this process.
bool Mapped(const void* address) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    unsigned char resident = 0;
    void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) & ~(page - 1));
    return mincore(start, 1, &resident) == 0 || errno != ENOMEM;
}

class CodeGeneratorTest : public test::InProcessBackendTest<int> {};

TEST_P(CodeGeneratorTest, EveryModuleGetsItsOwnCodeWhateverWasCompiledBefore) {
    RuntimeSymbols::Add("CodeGeneratorTestMix", reinterpret_cast<void*>(&CodeGeneratorTestMix));
    std::vector<std::unique_ptr<TranslationModule>> modules;
    std::vector<Entry> entries;
    // Two rounds over the table: the second compiles every text again, after all of the first.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.what);
            auto module =
                std::make_unique<TranslationModule>(static_cast<uint32_t>(modules.size()), options, 0x3000);
            ASSERT_TRUE(module->Init());
            module->set_quick(c.quick);
            util::CodeBuffer text(1 << 20);
            text.Add("%s", Text(c.body).c_str());
            ASSERT_TRUE(backend->Compile(*module, text, nullptr));
            auto entry = reinterpret_cast<Entry>(backend->Load(*module, "L_0x00003000"));
            ASSERT_NE(entry, nullptr);
            ExpectComputes(entry, c);
            modules.push_back(std::move(module));
            entries.push_back(entry);
        }
        // Every second module of the round goes; the others keep running after what follows.
        if (round == 0) {
            for (size_t i = 0; i < modules.size(); i += 2) {
                ASSERT_TRUE(Mapped(reinterpret_cast<const void*>(entries[i])));
                backend->Discard(*modules[i]);
                EXPECT_FALSE(Mapped(reinterpret_cast<const void*>(entries[i]))) << kCases[i].what;
                entries[i] = nullptr;
            }
        }
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i] != nullptr) {
            ExpectComputes(entries[i], kCases[i % std::size(kCases)]);
        }
    }
    for (size_t i = 0; i < modules.size(); ++i) {
        if (entries[i] != nullptr) {
            backend->Discard(*modules[i]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(InProcess, CodeGeneratorTest, ::testing::Values(0));

} // namespace in_process_code_generator_test
} // namespace kestro::translate
