// The quick tier without the C front end against the interpreter: each program's unit is
// described, made native by each of its two makers (the in-process compiler from IR, and the
// simulator's own machine code) and run beside an interpreting twin, both in lockstep (every
// native run checked) and through the mixed-mode run loop, which takes over where the native
// code cuts a block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "DifferentialFixture.h"
#include "api/zorn/PluginApi.h"
#include "arch/Configuration.h"
#include "arch/conf/IsaOptions.h"
#include "support/Encoder.h"
#include "support/FetchTable.h"
#include "support/InProcessBackend.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/jit/TranslationPort.h"
#include "translate/CompilerBackend.h"
#include "translate/DirectUnitDescription.h"
#include "translate/TranslationModule.h"
#include "translate/native/NativeUnit.h"
#include "util/CodeBuffer.h"

namespace kestro::translate::direct_tier_differential_test {
namespace {

namespace enc = kestro::test;
using enc::Halt;
using enc::op::kAdd;
using enc::op::kAnd;
using enc::op::kCmp;
using enc::op::kMax;
using enc::op::kMov;
using enc::op::kOr;
using enc::op::kSub;
using enc::op::kTst;
using enc::op::kXor;

constexpr uint32_t kCode = 0x2000;
// Words that the memory cases load and store, on a page of their own.
constexpr uint32_t kData = 0x8000;
// The exception vectors, at the fixture's preset base.
constexpr uint32_t kVectors = 0x1000;

struct Case {
    std::string name;
    std::vector<uint32_t> code;
    // (virtual address, bytes) of the unit's blocks.
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    // Register values both cores start with, one run per row.
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> starts;
    // The native budget: above 1 the blocks chain.
    int32_t budget = 1;
    // The cores' page size as a power of two; 0 for the default.
    uint32_t page_log2 = 0;
    // The cores have the 64-bit loads and stores.
    bool pairs = false;
    // The operations the description must take directly, at least: a row of forms that were
    // cut would compare the interpreter with itself.
    uint32_t direct = 0;
    // The code-density option, which the set-on-condition forms need.
    bool code_density = false;
    // False: the blocks have no known successors, as where the profile never saw a jump go on.
    bool successors = true;
    // Changes the cores' ISA options (family, multiplier) where set.
    std::function<void(arch::conf::IsaOptions&)> isa = nullptr;
    // Both cores with the divide-by-zero exception enabled, its vector at a halt.
    bool divide_by_zero = false;
    // Zero-overhead loops (end, start) the native side's loop registry knows before the unit is
    // described, as a run of the loop instruction leaves them.
    std::vector<std::pair<uint32_t, uint32_t>> loops = {};
    // The blocks the description must take with their loop-back exit, at least.
    uint32_t loop_ends = 0;
    // Changes both cores' state after the start, where set.
    std::function<void(sys::cpu::State&)> state = nullptr;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// cmp r2, r3 and b<cc> to the block that writes 1 into r5; the other side writes 2.
Case Condition(uint32_t cc) {
    Case c{"bcc condition " + std::to_string(cc),
           {enc::Rrr(kCmp, 0, 2, 3), enc::Bcc(0x10, cc), enc::Rru6(kMov, 0, 5, 2), Halt(),
            enc::Rru6(kMov, 0, 5, 1), Halt()},
           {{kCode, 8}, {kCode + 8, 8}, {kCode + 0x10, 8}},
           {}};
    // Equal, below and above, signed and unsigned apart, and both overflows of the difference.
    const std::pair<uint32_t, uint32_t> pairs[] = {
        {5, 5}, {3, 9}, {0xfffffff0u, 4}, {0x80000000u, 1}, {0x7fffffffu, 0xffffffffu}};
    for (const auto& [a, b] : pairs) {
        c.starts.push_back({{2, a}, {3, b}});
    }
    return c;
}

// The extensions of the single-operand group, after sexb.
constexpr uint32_t kSexw = enc::sop::kSexb + 1, kExtb = enc::sop::kSexb + 2, kExtw = enc::sop::kSexb + 3;

// One flag-setting instruction `form` after a cmp that sets N, C and V (r6 - r7 overflows and
// borrows), so that a form that should leave C and V alone is seen to touch them.
Case Flagged(const std::string& name, uint32_t form) {
    Case c{"flags of " + name, {enc::Rrr(kCmp, 0, 6, 7), form, Halt()}, {{kCode, 12}}, {}};
    // Zero, a zero operand, a carry out and a borrow, both overflows, and a negative result.
    const std::pair<uint32_t, uint32_t> pairs[] = {{5, 5},
                                                   {9, 0},
                                                   {0xffffffffu, 1},
                                                   {3, 9},
                                                   {0x7fffffffu, 1},
                                                   {0x80000000u, 0x80000000u},
                                                   {0xf0u, 0x80000011u}};
    for (const auto& [a, b] : pairs) {
        c.starts.push_back({{2, a}, {3, b}, {6, 0x7fffffffu}, {7, 0xffffffffu}});
    }
    return c;
}

std::vector<Case> Cases() {
    const enc::Access word{};
    const enc::Access pre{enc::mem::kWord, enc::mem::kPreUpdate};
    const enc::Access post{enc::mem::kWord, enc::mem::kPostUpdate};
    std::vector<Case> cases = {
        // The loop's block starts with its load: a miss there calls the runtime, since it may not
        // leave; the store behind it leaves on a miss, and once the interpreter has filled the
        // page caches the probes hit.
        {"word loads and stores through the page caches, with address write-back",
         {enc::Rrr(kMov, 0, 1, 62), kData, enc::Rrr(kMov, 0, 4, 62), kData + 0x40, enc::Ld(word, 3, 1, 0),
          enc::Rrr(kAdd, 3, 3, 2), enc::St(post, 3, 1, 4), enc::Ld(pre, 5, 4, 4), enc::St(word, 5, 1, 0x1c),
          enc::Rrr(kCmp, 0, 1, 62), kData + 0x20, enc::Bcc(-28, 2), Halt()},
         {{kCode + 16, 32}},
         {{{2, 5}}},
         64},
        {"register and immediate operations, cut before the halt",
         {enc::Rrr(kMov, 0, 1, 62), 0x12345678u, enc::Rrr(kAdd, 4, 1, 2), enc::Rru6(kSub, 6, 4, 63),
          enc::Rrr(kAnd, 7, 6, 2), enc::Rrr(kOr, 8, 7, 3), enc::Rrr(kXor, 9, 8, 1), enc::Rrr(kSub, 10, 63, 1),
          Halt()},
         {{kCode, 36}},
         {{{2, 0xf0f0f0f0u}, {3, 0x0000ff01u}}, {{2, 0xffffffffu}, {3, 0}}}},
        {"a counted loop chained on its own back edge",
         {enc::Rru6(kMov, 0, 1, 7), enc::Rru6(kSub, 1, 1, 1), enc::Rrr(kAdd, 2, 2, 1),
          enc::Rru6(kCmp, 0, 1, 0), enc::Bcc(-12, 2), Halt()},
         {{kCode + 4, 16}},
         {{{2, 100}}},
         64},
        {"a branch to a block of the unit and one outside it",
         {enc::Rrr(kCmp, 0, 2, 3), enc::Bcc(0x10, 1), enc::Rru6(kAdd, 5, 5, 3), enc::B(0x10),
          enc::Rru6(kAdd, 5, 5, 9), Halt(), 0, enc::Rru6(kAdd, 6, 5, 1), Halt()},
         {{kCode, 8}, {kCode + 0x10, 8}},
         {{{2, 1}, {3, 1}}, {{2, 1}, {3, 2}}},
         16},
    };
    for (uint32_t cc = 1; cc <= 15; ++cc) {
        cases.push_back(Condition(cc));
    }
    const std::pair<const char*, uint32_t> flagged[] = {
        {"add", enc::Rrr(kAdd, 4, 2, 3, true)},     {"sub", enc::Rrr(kSub, 4, 2, 3, true)},
        {"sub u6", enc::Rru6(kSub, 4, 2, 1, true)}, {"and", enc::Rrr(kAnd, 4, 2, 3, true)},
        {"or", enc::Rrr(kOr, 4, 2, 3, true)},       {"xor", enc::Rrr(kXor, 4, 2, 3, true)},
        {"mov", enc::Rrr(kMov, 0, 4, 3, true)},     {"tst", enc::Rrr(kTst, 0, 2, 3, true)},
    };
    for (const auto& [name, form] : flagged) {
        cases.push_back(Flagged(name, form));
    }
    // Each form into a register of its own; the amounts and bit numbers above 31 take their low
    // five bits, and the maximum and minimum compare signed.
    const enc::Op32 add1{4, 0x14}, add3{4, 0x16}, sub1{4, 0x17}, sub2{4, 0x18}, sub3{4, 0x19};
    const enc::Op32 min{4, 0x09}, bset{4, 0x0F}, bclr{4, 0x10}, bxor{4, 0x12}, bmsk{4, 0x13};
    const uint32_t asr_one = enc::sop::kAsl + 1;
    cases.push_back({"shifts, scaled sums, bit operations and the signed maximum and minimum",
                     {enc::Rrr(enc::x5::kAslm, 4, 2, 3),
                      enc::Rrr(enc::x5::kLsrm, 5, 2, 3),
                      enc::Rrr(enc::x5::kAsrm, 6, 2, 3),
                      enc::Sop(enc::sop::kAsl, 7, 2),
                      enc::Sop(enc::sop::kLsr, 8, 2),
                      enc::Sop(asr_one, 9, 2),
                      enc::Rrr(add1, 10, 2, 3),
                      enc::Rrr(enc::op::kAdd2, 11, 2, 3),
                      enc::Rrr(add3, 12, 2, 3),
                      enc::Rrr(sub1, 13, 2, 3),
                      enc::Rrr(sub2, 14, 2, 3),
                      enc::Rrr(sub3, 15, 2, 3),
                      enc::Rrr(enc::op::kRsub, 16, 2, 3),
                      enc::Rrr(enc::op::kBic, 17, 2, 3),
                      enc::Rrr(bset, 18, 2, 3),
                      enc::Rrr(bclr, 19, 2, 3),
                      enc::Rrr(bxor, 20, 2, 3),
                      enc::Rrr(bmsk, 21, 2, 3),
                      enc::Sop(enc::sop::kNot, 22, 2),
                      enc::Rrr(kMax, 23, 2, 3),
                      enc::Rrr(min, 24, 2, 3),
                      Halt()},
                     {{kCode, 88}},
                     {{{2, 0x80000001u}, {3, 33}},
                      {{2, 0x12345678u}, {3, 0xfffffff0u}},
                      {{2, 0xfffffffeu}, {3, 5}},
                      {{2, 7}, {3, 0x8000001fu}}}});
    // The same shifts and mask by constants, at the amounts' ends and above 31 (the low five bits
    // count); the mask also setting Z and N.
    cases.push_back({"shifts and the low mask by constants",
                     {enc::Rru6(enc::x5::kAslm, 4, 2, 0), enc::Rru6(enc::x5::kAslm, 5, 2, 31),
                      enc::Rru6(enc::x5::kAslm, 6, 2, 33), enc::Rru6(enc::x5::kLsrm, 7, 2, 7),
                      enc::Rru6(enc::x5::kAsrm, 8, 2, 7), enc::Rru6(enc::x5::kAsrm, 9, 2, 31),
                      enc::Rru6(bmsk, 10, 2, 0), enc::Rru6(bmsk, 11, 2, 19), enc::Rru6(bmsk, 12, 2, 31),
                      enc::Rru6(bmsk, 13, 2, 3, true), enc::Rru6(bmsk, 14, 2, 31, true), Halt()},
                     {{kCode, 44}},
                     {{{2, 0x80000001u}}, {{2, 0x7ffffff8u}}, {{2, 0xfffffff0u}}},
                     1,
                     0,
                     false,
                     11});
    // With 4 KiB pages the page of 0x4000 has the entry that 8 KiB pages would give 0x8000: a
    // probe with the wrong geometry finds it filled by the first load and reads the wrong page.
    // The branch ends the interpreter's block, so that native code is entered at the unit.
    Case pages{"word loads with 4 KiB pages beside a page the interpreter filled",
               {enc::Rrr(kMov, 0, 6, 62), 0x4000, enc::Ld(word, 7, 6, 4), enc::Rrr(kMov, 0, 1, 62), kData,
                enc::B(4), enc::Ld(word, 3, 1, 4), enc::Rrr(kAdd, 3, 3, 2), Halt()},
               {{kCode + 24, 12}},
               {{{2, 5}}}};
    pages.page_log2 = 12;
    cases.push_back(pages);
    cases.push_back({"byte and half extensions",
                     {enc::Sop(enc::sop::kSexb, 4, 2), enc::Sop(kSexw, 5, 2), enc::Sop(kExtb, 6, 2),
                      enc::Sop(kExtw, 7, 2), Halt()},
                     {{kCode, 20}},
                     {{{2, 0x12345680u}}, {{2, 0xfedc7f7fu}}, {{2, 0x00008000u}}}});
    // The second block starts with an instruction without a direct form: native code leaves
    // there with the PC marked, and the run loop runs it instead of entering the block again.
    cases.push_back({"a chained block that leaves at its own start",
                     {enc::Rru6(kMov, 0, 1, 7), enc::Rrr(kAdd, 2, 2, 1), enc::Rru6(kSub, 1, 1, 1), enc::B(4),
                      enc::Rrr(enc::op::kAdc, 3, 3, 2), enc::Rru6(kCmp, 0, 1, 0), enc::Bcc(-20, 2), Halt()},
                     {{kCode + 4, 12}, {kCode + 16, 12}},
                     {{{2, 3}, {3, 0}}},
                     64});
    return cases;
}

// A Heron core with the 16- and 32-bit multipliers, which own the inline multiplications.
void HeronWithMultipliers(arch::conf::IsaOptions& isa) {
    isa.family = arch::conf::IsaOptions::kFamilyHeron;
    isa.mpy_options = arch::conf::IsaOptions::kMpy16 | arch::conf::IsaOptions::kMpy32;
}

// Operand pairs for the multiplications: a zero product; -1 by -1, whose unsigned product has
// a high word and whose halves' unsigned product has bit 31 set; the square of the lowest word,
// whose low word is zero; a negative product with a positive low word; a low word of zero
// under a high word of one; a positive product with a negative low word; signed halves apart;
// a small negative product.
constexpr std::pair<uint32_t, uint32_t> kProducts[] = {
    {5, 0},
    {0xffffffffu, 0xffffffffu},
    {0x80000000u, 0x80000000u},
    {0xf0u, 0x80000011u},
    {0x10000u, 0x10000u},
    {0x7fffffffu, 2},
    {0x12348000u, 0x00017fffu},
    {0xfffffffeu, 3},
};

// One flag-setting form after a cmp that sets N, C and V (r6 - r7 overflows and borrows), so
// that a form that should leave C alone, or clear N or V, is seen to.
Case FlaggedProduct(const std::string& name, uint32_t form, const std::pair<uint32_t, uint32_t>* pairs,
                    size_t count) {
    Case c{name, {enc::Rrr(kCmp, 0, 6, 7), form, Halt()}, {{kCode, 12}}, {}};
    for (size_t i = 0; i < count; ++i) {
        c.starts.push_back({{2, pairs[i].first}, {3, pairs[i].second}, {6, 0x7fffffffu}, {7, 0xffffffffu}});
    }
    c.isa = HeronWithMultipliers;
    c.direct = 2;
    return c;
}

// The fields of xbfu: at the top bits, 32 bits wide from bit 0 and from bit 31, a zero field,
// and a field word whose bits above bit 9 are set (and ignored).
constexpr std::pair<uint32_t, uint32_t> kFields[] = {
    {0xf0000000u, 28 | (3 << 5)},
    {0x12345678u, 31 << 5},
    {0x80000000u, 31 | (31 << 5)},
    {0x0fffffffu, 28 | (3 << 5)},
    {0xabcdef01u, 0xfffffc00u | 4 | (7 << 5)},
};

// The multiplications and xbfu: every product form into a register of its own, each set-flags
// form on its own, and the field extraction with and without flags.
std::vector<Case> ArithmeticCases() {
    using enc::op::kMpy;
    using enc::op::kMpyw;
    const enc::Op32 mpyh = enc::op::kMpyh, mpyhu = enc::op::kMpyhu, mpyu = enc::op::kMpyu,
                    mpyuw = enc::op::kMpyuw;
    std::vector<Case> cases;
    Case products{"the products",
                  {enc::Rrr(kMpy, 4, 2, 3), enc::Rrr(mpyu, 5, 2, 3), enc::Rrr(mpyh, 6, 2, 3),
                   enc::Rrr(mpyhu, 7, 2, 3), enc::Rrr(kMpyw, 8, 2, 3), enc::Rrr(mpyuw, 9, 2, 3),
                   enc::Rru6(kMpy, 10, 2, 63), enc::Rrr(mpyhu, 2, 2, 3), Halt()},
                  {{kCode, 32}},
                  {}};
    for (const auto& [a, b] : kProducts) {
        products.starts.push_back({{2, a}, {3, b}});
    }
    products.isa = HeronWithMultipliers;
    products.direct = 8;
    cases.push_back(products);
    const std::pair<const char*, enc::Op32> flagged[] = {{"mpy", kMpy},    {"mpyu", mpyu},  {"mpyh", mpyh},
                                                         {"mpyhu", mpyhu}, {"mpyw", kMpyw}, {"mpyuw", mpyuw}};
    for (const auto& [name, op] : flagged) {
        cases.push_back(FlaggedProduct(std::string("flags of ") + name, enc::Rrr(op, 4, 2, 3, true),
                                       kProducts, std::size(kProducts)));
    }
    Case fields{"xbfu fields",
                {enc::Rrr(enc::op::kXbfu, 4, 2, 3), enc::Rru6(enc::op::kXbfu, 5, 2, 0x3c), Halt()},
                {{kCode, 8}},
                {}};
    for (const auto& [a, b] : kFields) {
        fields.starts.push_back({{2, a}, {3, b}});
    }
    fields.isa = HeronWithMultipliers;
    fields.direct = 2;
    cases.push_back(fields);
    // With the DSP option, the second generation's DSP unit owns the products, and the C path
    // calls the runtime for them: they have no direct form, and the block is cut at the first.
    Case owned{"products that the DSP unit owns",
               {enc::Rrr(kCmp, 0, 6, 7), enc::Rrr(kMpy, 4, 2, 3), enc::Rrr(mpyhu, 5, 2, 3), Halt()},
               {{kCode, 12}},
               {}};
    for (const auto& [a, b] : kProducts) {
        owned.starts.push_back({{2, a}, {3, b}, {6, 1}, {7, 2}});
    }
    owned.isa = [](arch::conf::IsaOptions& isa) {
        isa.mpy_options = arch::conf::IsaOptions::kMpy16 | arch::conf::IsaOptions::kMpy32;
        isa.dsp_option = 1;
    };
    owned.direct = 1;
    cases.push_back(owned);
    cases.push_back(FlaggedProduct("flags of xbfu", enc::Rrr(enc::op::kXbfu, 4, 2, 3, true), kFields,
                                   std::size(kFields)));
    return cases;
}

// Values and bit numbers for the one-source, bit and carry forms: zero, all ones by the top
// bit, the lowest word, one by a number above 31, the highest word (its sum with one overflows),
// one bit set, a plain word, and a negative word by a negative number.
constexpr std::pair<uint32_t, uint32_t> kWords[] = {
    {0, 0},           {0xffffffffu, 31}, {0x80000000u, 0}, {1, 33},
    {0x7fffffffu, 1}, {0x00010000u, 16}, {0x12345678u, 4}, {0xfffe8001u, 0xffffffe3u},
};

// Each of `forms` in a block of its own after a cmp of r6 with r7, which sets N, C and V for the
// first start of each pair and Z alone for the second; every block branches to the next, so
// that lockstep compares each form's registers and flags on its own.
// A form may be more than one word (a limm after it).
Case EachAfterCompare(const std::string& name, const std::vector<std::vector<uint32_t>>& forms) {
    Case c{name, {}, {}, {}};
    for (const std::vector<uint32_t>& form : forms) {
        c.blocks.emplace_back(kCode + 4 * static_cast<uint32_t>(c.code.size()),
                              4 * static_cast<uint32_t>(form.size() + 2));
        c.code.push_back(enc::Rrr(kCmp, 0, 6, 7));
        c.code.insert(c.code.end(), form.begin(), form.end());
        c.code.push_back(enc::B(4));
    }
    c.code.push_back(Halt());
    for (const auto& [a, b] : kWords) {
        for (const auto& [x, y] : {std::pair<uint32_t, uint32_t>{0x7fffffffu, 0xffffffffu}, {5, 5}}) {
            c.starts.push_back({{2, a}, {3, b}, {6, x}, {7, y}});
        }
    }
    c.isa = HeronWithMultipliers;
    c.direct = 2 * forms.size();
    return c;
}

Case EachAfterCompare(const std::string& name, const std::vector<uint32_t>& forms) {
    std::vector<std::vector<uint32_t>> words;
    for (uint32_t form : forms) {
        words.push_back({form});
    }
    return EachAfterCompare(name, words);
}

// Dividends and divisors: exact and inexact, each sign, the lowest word by -1 (no signed
// quotient), a zero divisor, a zero quotient, and all ones by three.
constexpr std::pair<uint32_t, uint32_t> kDivisions[] = {
    {7, 2}, {0xfffffff9u, 2}, {7, 0xfffffffeu}, {0x80000000u, 0xffffffffu}, {5, 0}, {0, 5}, {0xffffffffu, 3},
};

// div, divu, rem and remu, plain and flagged, each in a block of its own after a cmp (as
// EachAfterCompare), on a core of `family` with the divider. The results' registers start
// non-zero, so that a failed division is seen to clear them (Heron) or keep them.
Case DivisionsOn(const std::string& name, uint32_t family) {
    using enc::x5::kDiv;
    using enc::x5::kDivu;
    using enc::x5::kRem;
    using enc::x5::kRemu;
    Case c{name, {}, {}, {}};
    uint32_t destination = 8;
    for (const bool flagged : {false, true}) {
        for (const enc::Op32 op : {kDiv, kDivu, kRem, kRemu}) {
            c.blocks.emplace_back(kCode + 4 * static_cast<uint32_t>(c.code.size()), 12);
            c.code.insert(c.code.end(),
                          {enc::Rrr(kCmp, 0, 6, 7), enc::Rrr(op, destination++, 2, 3, flagged), enc::B(4)});
        }
    }
    c.code.push_back(Halt());
    for (const auto& [a, b] : kDivisions) {
        for (const auto& [x, y] : {std::pair<uint32_t, uint32_t>{0x7fffffffu, 0xffffffffu}, {5, 5}}) {
            std::vector<std::pair<uint32_t, uint32_t>> start = {{2, a}, {3, b}, {6, x}, {7, y}};
            for (uint32_t r = 8; r < destination; ++r) {
                start.emplace_back(r, 0x5a5a0000u + r);
            }
            c.starts.push_back(start);
        }
    }
    c.isa = [family](arch::conf::IsaOptions& isa) {
        isa.family = family;
        isa.div_rem_option = 1;
    };
    c.direct = c.blocks.size() * 2;
    return c;
}

// The carry forms, the one-source forms and the bit forms.
std::vector<Case> OneSourceCases() {
    using enc::op::kAdc;
    using enc::op::kBmskn;
    using enc::op::kSbc;
    const enc::Op32 single = enc::x5::kSingle;
    const uint32_t fls = enc::x5sop::kFfs + 1;
    // neg_s r0, r2 and neg_s r1, r3 in one word.
    const uint32_t negations = enc::Gen16(enc::s16::kNeg, 0, 2) | (enc::Gen16(enc::s16::kNeg, 1, 3) >> 16);
    std::vector<Case> cases;
    Case plain{"one-source, bit and carry forms",
               {enc::Rrr(kCmp, 0, 6, 7), enc::Sop(single, enc::x5sop::kSwap, 8, 2),
                enc::Sop(single, enc::x5sop::kNorm, 9, 2), enc::Sop(single, enc::x5sop::kFfs, 10, 2),
                enc::Sop(single, fls, 11, 2), enc::Sop(enc::sop::kAbs, 12, 2),
                enc::Sop(enc::sop::kRor, 13, 2), enc::Sop(enc::sop::kRol, 14, 2),
                enc::Sop(enc::sop::kRrc, 15, 2), enc::Rrr(kBmskn, 16, 2, 3), enc::Rrr(kAdc, 17, 2, 3),
                enc::Rrr(kSbc, 18, 2, 3), negations, Halt()},
               {{kCode, 52}},
               {}};
    for (const auto& [a, b] : kWords) {
        for (const auto& [x, y] : {std::pair<uint32_t, uint32_t>{0x7fffffffu, 0xffffffffu}, {5, 5}}) {
            plain.starts.push_back({{2, a}, {3, b}, {6, x}, {7, y}});
        }
    }
    plain.isa = HeronWithMultipliers;
    plain.direct = 14;
    cases.push_back(plain);
    cases.push_back(EachAfterCompare(
        "flags of the carry, one-source and bit forms",
        {enc::Rrr(kAdc, 8, 2, 3, true), enc::Rrr(kSbc, 9, 2, 3, true),
         enc::Sop(enc::sop::kAbs, 10, 2, 0, true), enc::Sop(single, enc::x5sop::kSwap, 11, 2, 0, true),
         enc::Sop(single, enc::x5sop::kNorm, 12, 2, 0, true),
         enc::Sop(single, enc::x5sop::kFfs, 13, 2, 0, true), enc::Sop(single, fls, 14, 2, 0, true),
         enc::Rrr(enc::op::kBtst, 0, 2, 3, true), enc::Rrr(kBmskn, 15, 2, 3, true),
         enc::Sop(enc::sop::kRor, 16, 2, 0, true), enc::Sop(enc::sop::kRol, 17, 2, 0, true),
         enc::Sop(enc::sop::kRrc, 18, 2, 0, true), enc::Sop(enc::sop::kLsr, 19, 2, 0, true),
         enc::Sop(enc::sop::kAsr, 20, 2, 0, true), enc::Sop(enc::sop::kAsl, 21, 2, 0, true),
         enc::Rrr(enc::op::kRsub, 22, 2, 3, true)}));
    cases.push_back(EachAfterCompare(
        "Z and N of the logic forms",
        {enc::Rrr(enc::op::kBic, 8, 2, 3, true), enc::Rrr(enc::op::kBset, 9, 2, 3, true),
         enc::Rrr(enc::op::kBclr, 10, 2, 3, true), enc::Rrr(enc::op::kBxor, 11, 2, 3, true),
         enc::Rrr(enc::op::kBmsk, 12, 2, 3, true), enc::Sop(enc::sop::kNot, 13, 2, 0, true),
         enc::Sop(enc::sop::kSexb, 14, 2, 0, true), enc::Sop(enc::sop::kSexw, 15, 2, 0, true),
         enc::Sop(enc::sop::kExtb, 16, 2, 0, true), enc::Sop(enc::sop::kExtb + 1, 17, 2, 0, true)}));
    // Destination 62: the result goes nowhere, only the flags are written.
    cases.push_back(EachAfterCompare(
        "set-flags forms without a destination",
        {enc::Rrr(enc::op::kAdd, 62, 2, 3, true), enc::Rrr(enc::op::kSub, 62, 2, 3, true),
         enc::Rrr(enc::op::kAnd, 62, 2, 3, true), enc::Rrr(enc::op::kOr, 62, 2, 3, true),
         enc::Rrr(enc::op::kXor, 62, 2, 3, true), enc::Rrr(enc::op::kBxor, 62, 2, 3, true),
         enc::Rrr(enc::op::kBset, 62, 2, 3, true), enc::Sop(enc::sop::kExtb, 62, 2, 0, true)}));
    cases.push_back(DivisionsOn("divisions on Heron", arch::conf::IsaOptions::kFamilyHeron));
    cases.push_back(DivisionsOn("divisions on Wren", arch::conf::IsaOptions::kFamilyWren));
    // A zero divisor raises the exception: native code leaves before the division.
    Case raising =
        DivisionsOn("divisions with the divide-by-zero exception", arch::conf::IsaOptions::kFamilyHeron);
    raising.divide_by_zero = true;
    cases.push_back(raising);
    return cases;
}

// The memory cases' words, the same on both sides.
constexpr uint32_t kDataWords = 0x30;
// The bytes of the exception vectors: the code of each, 8 bytes, from the vector base on.
constexpr uint32_t kVectorBytes = 0x800;

// Who makes the unit's native code: the in-process compiler from the unit's IR, or the
// simulator's own emitter; or the in-process compiler's full code from the unit's C text.
enum class Tier { kCompiler, kEmitted, kFull };

std::string TierName(Tier tier) {
    return tier == Tier::kEmitted ? "emitted" : tier == Tier::kFull ? "full" : "compiled";
}

void PrintTo(Tier tier, std::ostream* out) {
    *out << TierName(tier);
}

class DirectTierFixture : public testing::DifferentialFixture {
public:
    // One compiler for the suite: loading it and checking its State layout is most of a case's
    // time otherwise.
    static void SetUpTestSuite() {
        static arch::conf::SimOptions compiled, emitted;
        for (arch::conf::SimOptions* options : {&compiled, &emitted}) {
            options->fast = true;
            options->default_jit = true;
        }
        compiled.fast_direct_native = false;
        backends_[0] = test::CheckedInProcessBackend(compiled, nullptr);
        backends_[1] = test::CheckedInProcessBackend(emitted, nullptr);
    }
    static void TearDownTestSuite() {
        for (std::unique_ptr<CompilerBackend>& backend : backends_) {
            backend.reset();
        }
    }

protected:
    // The unit's native entry from the direct tier, with at least `expected` operations taken
    // directly; null with the test failed. The emitting tier must take every unit whose forms it
    // has: its code is then the code that runs.
    void* Compile(const TranslationWorkUnit& unit, uint32_t expected) {
        const arch::conf::SimOptions& options = Core(1).translation()->GetSimOptions();
        DirectUnit direct;
        std::vector<const BasicBlock*> left_out;
        if (!DescribeDirectUnit(unit, options, &direct, &left_out)) {
            ADD_FAILURE() << "the unit was not described";
            return nullptr;
        }
        uint32_t operations = 0;
        for (const DirectBlock& block : direct.blocks) {
            operations += static_cast<uint32_t>(block.operations.size());
        }
        EXPECT_GE(operations, expected) << "fewer instructions than expected have a direct form";
        loop_ends_ =
            static_cast<uint32_t>(std::count_if(direct.blocks.begin(), direct.blocks.end(),
                                                [](const DirectBlock& block) { return block.loop_end; }));
        backend_ = backends_[tier_ == Tier::kEmitted ? 1 : 0].get();
        if (backend_ == nullptr) {
            ADD_FAILURE() << "no in-process compiler";
            return nullptr;
        }
        module_ = std::make_unique<TranslationModule>(0, options, kCode);
        if (!module_->Init() || !backend_->CompileDirect(*module_, direct)) {
            ADD_FAILURE() << "the direct tier did not compile the unit";
            return nullptr;
        }
        void* entry = backend_->Load(*module_, direct.entry.c_str());
        // Installed as a worker installs it, so that the module answers for each block's entry.
        module_->set_entry_point(reinterpret_cast<NativeFunction>(entry));
        if (tier_ == Tier::kEmitted && entry != nullptr) {
            // A unit with an operation the emitter has no form for is refused and compiled; the
            // row then checks the compiled code through the fallback.
            bool forms = true;
            for (const DirectBlock& block : direct.blocks) {
                for (const DirectOperation& operation : block.operations) {
                    forms = forms && native::HasNativeForm(operation);
                }
            }
            std::vector<uint8_t> bytes;
            std::vector<native::UnitEntry> entries;
            std::string error;
            EXPECT_EQ(native::AssembleNativeUnit(direct, &bytes, &error, &entries), forms) << error;
            if (forms) {
                EXPECT_TRUE(!bytes.empty() && memcmp(entry, bytes.data(), bytes.size()) == 0)
                    << "the emitted code is not what runs";
            }
        }
        return entry;
    }

    // The unit's fully optimised code from its C text, whose return goes on to the next code.
    void* CompileFull(const TranslationWorkUnit& unit) {
        const arch::conf::SimOptions& options = Core(1).translation()->GetSimOptions();
        const testing::EmittedModule emitted = testing::EmitModule(unit, options, 1 << 20);
        TextOnward onward;
        EXPECT_TRUE(emitted.translated);
        EXPECT_TRUE(DescribeTextOnward(unit, options, &onward)) << "nothing is switched on";
        backend_ = backends_[0].get();
        module_ = std::make_unique<TranslationModule>(0, options, kCode);
        if (backend_ == nullptr || !module_->Init()) {
            ADD_FAILURE() << "no in-process compiler";
            return nullptr;
        }
        module_->set_quick(false);
        util::CodeBuffer text(static_cast<uint32_t>(emitted.text.size()) + 1);
        text.Add("%s", emitted.text.c_str());
        if (!backend_->Compile(*module_, text, &onward)) {
            ADD_FAILURE() << "the unit's text did not compile";
            return nullptr;
        }
        return backend_->Load(*module_, emitted.entry.c_str());
    }

    // The words at `start` on both sides, each as two parcels, high one first.
    void Write(const std::vector<uint32_t>& words, uint32_t start = kCode) {
        for (uint32_t side = 0; side < 2; ++side) {
            uint32_t at = start;
            for (uint32_t word : words) {
                const uint8_t bytes[4] = {static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24),
                                          static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)};
                ASSERT_TRUE(Memory(side).WriteBlock(at, 4, bytes));
                at += 4;
            }
        }
    }

    // Each exception vector halts, so that a row whose access raises ends there.
    void HaltAtEveryVector() {
        for (uint32_t side = 0; side < 2; ++side) {
            const uint32_t vectors = S(side).auxs[sys::cpu::aux::INT_VECTOR_BASE];
            for (uint32_t at = vectors; at < vectors + kVectorBytes; at += 4) {
                const uint32_t halt = Halt();
                const uint8_t bytes[4] = {static_cast<uint8_t>(halt >> 16), static_cast<uint8_t>(halt >> 24),
                                          static_cast<uint8_t>(halt), static_cast<uint8_t>(halt >> 8)};
                ASSERT_TRUE(Memory(side).WriteBlock(at, 4, bytes));
            }
        }
    }

    static inline std::unique_ptr<CompilerBackend> backends_[2];
    Tier tier_ = Tier::kCompiler;
    CompilerBackend* backend_ = nullptr;
    std::unique_ptr<TranslationModule> module_;
    // The last compiled unit's blocks that end a zero-overhead loop with its loop-back exit.
    uint32_t loop_ends_ = 0;
};

class DirectTierDifferentialTest : public ::testing::TestWithParam<std::tuple<Case, Tier>>,
                                   public DirectTierFixture {
public:
    using DirectTierFixture::SetUpTestSuite;
    using DirectTierFixture::TearDownTestSuite;
};

TEST_P(DirectTierDifferentialTest, AgreesWithTheInterpreter) {
    const Case& c = std::get<0>(GetParam());
    tier_ = std::get<1>(GetParam());
    Build(
        [&](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
            if (c.page_log2 != 0) {
                sim.mem_block_log2 = c.page_log2;
            }
        },
        [&](arch::Configuration& config) {
            config.isa_options->ll64_option = c.pairs;
            if (c.code_density) {
                config.isa_options->code_density_option = 2;
            }
            if (c.isa) {
                c.isa(*config.isa_options);
            }
        });
    Write(c.code);
    ASSERT_NO_FATAL_FAILURE(HaltAtEveryVector());
    for (uint32_t side = 0; side < 2; ++side) {
        for (uint32_t i = 0; i < kDataWords; ++i) {
            const uint32_t value = i * 0x01010101u;
            ASSERT_TRUE(Memory(side).WriteBlock(kData + 4 * i, 4, reinterpret_cast<const uint8_t*>(&value)));
        }
    }
    if (c.divide_by_zero) {
        // The second generation's divide-by-zero vector (11) holds the address of a halt.
        constexpr uint32_t kVector = 0x1000 + 4 * 11, kHandler = 0x3000;
        const uint32_t halt = Halt();
        const uint8_t entry[4] = {static_cast<uint8_t>(kHandler), static_cast<uint8_t>(kHandler >> 8), 0, 0};
        const uint8_t handler[4] = {static_cast<uint8_t>(halt >> 16), static_cast<uint8_t>(halt >> 24),
                                    static_cast<uint8_t>(halt), static_cast<uint8_t>(halt >> 8)};
        for (uint32_t side = 0; side < 2; ++side) {
            ASSERT_TRUE(Memory(side).WriteBlock(kVector, 4, entry));
            ASSERT_TRUE(Memory(side).WriteBlock(kHandler, 4, handler));
        }
    }
    for (const auto& [end, start] : c.loops) {
        Core(1).translation()->GetLoopRegistry().Add(end, start);
    }
    std::unique_ptr<TranslationWorkUnit> unit = Unit(c.blocks);
    if (!c.successors) {
        for (BasicBlock* block : unit->blocks()) {
            block->successors().clear();
        }
    }
    void* entry = Compile(*unit, c.direct);
    ASSERT_NE(entry, nullptr);
    EXPECT_GE(loop_ends_, c.loop_ends) << "a loop end was left out";
    auto function = reinterpret_cast<NativeFunction>(entry);
    // A run that raised leaves the cores in its exception's handler: the next run starts from the
    // state before, so that it meets the same access in the same mode.
    const std::vector<sys::cpu::State> initial = {S(0), S(1)};
    // Lockstep first: the mixed runs install the entries in the native core's jump cache.
    for (const bool mixed : {false, true}) {
        for (const auto& registers : c.starts) {
            SCOPED_TRACE(::testing::Message()
                         << (mixed ? "mixed mode" : "lockstep") << ", start r" << registers.front().first
                         << " = " << registers.front().second);
            if (S(0).AE != 0) {
                S(0) = initial[0];
                S(1) = initial[1];
            }
            for (const auto& [reg, value] : registers) {
                SetRegister(reg, value);
            }
            StartBoth(kCode);
            if (c.divide_by_zero) {
                // The halt ends the handler: the exception is taken as a new one at each start.
                S(0).DZ = S(1).DZ = 1;
                S(0).AE = S(1).AE = 0;
            }
            if (c.state) {
                c.state(S(0));
                c.state(S(1));
            }
            const uint64_t native_before = S(1).pct[1];
            if (mixed) {
                // Without a dispatcher that waits for its compiler, the core profiles at once and
                // so enters native code from the first block.
                // Each block's slot holds what the profile would install there: the block's own
                // entry where the code has one (lockstep enters through the unit's entry).
                Core(1).translation()->SetDispatcher(nullptr);
                for (const auto& [va, bytes] : c.blocks) {
                    Core(1).InstallNativeEntry(va, module_->EntryOf(va));
                }
                Core(0).RunInInterpreter(1000);
                Core(1).RunInMixedMode(1000);
                EXPECT_EQ(testing::CompareCores(Core(0), Memory(0), Core(1), Memory(1), {kData}), "");
            } else {
                testing::LockstepRunner runner(Core(0), Memory(0), Core(1), Memory(1));
                runner.SetBudget(c.budget);
                for (const auto& [va, bytes] : c.blocks) {
                    runner.AddEntry(va, function);
                }
                const testing::LockstepRunner::Outcome outcome = runner.Run(1000, 100);
                EXPECT_EQ(outcome.mismatches, 0u) << outcome.first_mismatch;
                EXPECT_TRUE(outcome.halted);
            }
            EXPECT_GT(S(1).pct[1], native_before) << "no instruction ran natively";
        }
    }
    backend_->Discard(*module_);
}

// A row's name and its tier as a test name.
std::string RowLabel(const std::string& row, Tier tier) {
    std::string name;
    for (const char at : row) {
        name += std::isalnum(static_cast<unsigned char>(at)) ? at : '_';
    }
    return name + "_" + TierName(tier);
}

std::string RowName(const ::testing::TestParamInfo<std::tuple<Case, Tier>>& info) {
    return RowLabel(std::get<0>(info.param).name, std::get<1>(info.param));
}

// Every row through both makers of native code.
template <class Row> auto InBothTiers(std::vector<Row> rows) {
    return ::testing::Combine(::testing::ValuesIn(std::move(rows)),
                              ::testing::Values(Tier::kCompiler, Tier::kEmitted));
}

INSTANTIATE_TEST_SUITE_P(Programs, DirectTierDifferentialTest, InBothTiers(Cases()), RowName);

// A register used once (left in State) compared with a constant, then a branch on the result:
// cmp with a u6 and with a long immediate before a bcc, and a compare-branch with a u6. Equal,
// below and above, signed and unsigned apart, and an overflow of the difference.
std::vector<Case> ConstantCompareCases() {
    std::vector<Case> cases;
    const uint32_t tail[] = {enc::Rru6(kMov, 0, 5, 2), Halt(), enc::Rru6(kMov, 0, 5, 1), Halt()};
    auto with_tail = [&](std::vector<uint32_t> code) {
        code.insert(code.end(), std::begin(tail), std::end(tail));
        return code;
    };
    std::vector<Case> forms;
    for (uint32_t cc : {1u, 5u, 6u, 9u, 11u, 12u}) {
        const std::string name = " and bcc condition " + std::to_string(cc);
        forms.push_back({"cmp with 9" + name,
                         with_tail({enc::Rru6(kCmp, 0, 2, 9), enc::Bcc(0x10, cc)}),
                         {{kCode, 8}, {kCode + 8, 8}, {kCode + 0x10, 8}},
                         {}});
        forms.push_back({"cmp with 0x7ffffff0" + name,
                         with_tail({enc::Rrr(kCmp, 0, 2, 62), 0x7ffffff0u, enc::Bcc(0x10, cc)}),
                         {{kCode, 12}, {kCode + 12, 8}, {kCode + 0x14, 8}},
                         {}});
    }
    for (uint32_t row : {enc::brcc::kEq, enc::brcc::kLt, enc::brcc::kGe, enc::brcc::kLo}) {
        forms.push_back({"brcc row " + std::to_string(row) + " with 9",
                         with_tail({enc::BrccU6(row, 2, 9, 12)}),
                         {{kCode, 4}, {kCode + 4, 8}, {kCode + 12, 8}},
                         {}});
    }
    for (Case& c : forms) {
        for (uint32_t a : {9u, 3u, 10u, 0xfffffff0u, 0x80000000u, 0x7ffffff0u, 0x7fffffffu}) {
            c.starts.push_back({{2, a}});
        }
        c.budget = 16;
        cases.push_back(c);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(ConstantCompares, DirectTierDifferentialTest, InBothTiers(ConstantCompareCases()),
                         RowName);

// ---- Branches, jumps, delay slots, predicated operations and set-on-condition.

// Operand pairs that tell each relation apart: equal, below and above signed and unsigned
// apart, a bit number above 31, and both ends of the range.
const std::pair<uint32_t, uint32_t> kRelations[] = {
    {5, 5}, {3, 9}, {9, 3}, {0xfffffff0u, 4}, {0x80000000u, 1}, {0x10, 36}, {0x7fffffffu, 0xffffffffu}};

// brcc (or bbit) by `row` at a block's start, behind the delay-slot guard: taken it goes to
// the block at 0x10, which writes 1 into r5; not taken the next block writes 2.
Case CompareBranch(const std::string& name, uint32_t branch) {
    Case c{"compare and branch " + name,
           {branch, enc::Rru6(kMov, 0, 5, 2), Halt(), 0, enc::Rru6(kMov, 0, 5, 1), Halt()},
           {{kCode, 4}, {kCode + 4, 4}, {kCode + 0x10, 4}},
           {},
           16};
    for (const auto& [a, b] : kRelations) {
        c.starts.push_back({{2, a}, {3, b}});
    }
    c.direct = 3;
    return c;
}

// cmp r2, r3 and a delayed bcc to 0x14, whose block writes 1 into r5, with `slot` in its delay
// slot; the way not taken writes 2. r1 points at the data page for a slot that loads.
Case DelaySlot(const std::string& name, uint32_t slot, uint32_t direct) {
    Case c{"delay slot holding " + name,
           {enc::Rrr(kCmp, 0, 2, 3), enc::Bcc(0x10, 1, true), slot, enc::Rru6(kMov, 0, 5, 2), Halt(),
            enc::Rru6(kMov, 0, 5, 1), Halt()},
           {{kCode, 12}, {kCode + 12, 4}, {kCode + 0x14, 4}},
           {{{2, 4}, {3, 4}, {1, kData + 8}}, {{2, 4}, {3, 5}, {1, kData + 8}}},
           16};
    c.direct = direct;
    return c;
}

// An unconditional delayed `transfer` at kCode (b.d to 0x10, or j.d / jl.d through r4 =
// kCode + 0x10) with `slot` in its delay slot: the target writes 1 into r5, the words after the
// slot (never run) 2, and r6 counts the passes: the target goes back to kCode once, so that a
// slot access misses and leaves the first time and hits the next. r1 points at the data page.
Case AlwaysDelaySlot(const std::string& transfer_name, uint32_t transfer, const std::string& slot_name,
                     uint32_t slot) {
    Case c{"unconditional " + transfer_name + " with a delay slot holding " + slot_name,
           {transfer, slot, enc::Rru6(kMov, 0, 5, 2), Halt(), enc::Rru6(kMov, 0, 5, 1),
            enc::Rru6(kAdd, 6, 6, 1), enc::BrccU6(enc::brcc::kLt, 6, 2, -0x18), Halt()},
           {{kCode, 8}, {kCode + 8, 4}, {kCode + 0x10, 12}},
           {{{1, kData + 8}, {2, 4}, {4, kCode + 0x10}, {6, 0}}},
           16};
    c.direct = 3;
    return c;
}

std::vector<Case> ControlFlowCases() {
    std::vector<Case> cases;
    const std::pair<const char*, uint8_t> rows[] = {
        {"eq", enc::brcc::kEq},       {"ne", enc::brcc::kNe},      {"lt", enc::brcc::kLt},
        {"ge", enc::brcc::kGe},       {"lo", enc::brcc::kLo},      {"hs", enc::brcc::kHs},
        {"bbit0", enc::brcc::kBbit0}, {"bbit1", enc::brcc::kBbit1}};
    for (const auto& [name, row] : rows) {
        cases.push_back(CompareBranch(name, enc::Brcc(row, 2, 3, 0x10)));
    }
    // With u6, the comparison is with 4 (r3 unused): 5 and 9 above it, 3 below, 4 itself.
    cases.push_back(CompareBranch("lt u6", enc::BrccU6(enc::brcc::kLt, 2, 4, 0x10)));
    cases.push_back(CompareBranch("hs u6", enc::BrccU6(enc::brcc::kHs, 2, 4, 0x10)));
    cases.push_back(CompareBranch("bbit1 u6", enc::BrccU6(enc::brcc::kBbit1, 2, 4, 0x10)));
    // The slot runs on both ways; a load in it that misses leaves with the slot's state kept, and
    // a slot without a form leaves before it, so that the interpreter finishes the branch.
    cases.push_back(DelaySlot("an addition", enc::Rru6(kAdd, 6, 2, 1), 5));
    cases.push_back(DelaySlot("a load", enc::Ld(enc::Access{}, 6, 1, 4), 5));
    cases.push_back(DelaySlot("an instruction without a form", enc::Rrr(enc::op::kAdc, 6, 6, 2), 4));
    // A slot that sets the flags the branch has already chosen on.
    cases.push_back(DelaySlot("a flag-setting addition", enc::Rru6(kAdd, 6, 2, 1, true), 5));
    // Where no successor was seen, each way leaves with its own next PC and the slot's state.
    Case unseen = DelaySlot("an addition, no successor known", enc::Rru6(kAdd, 6, 2, 1), 5);
    unseen.successors = false;
    cases.push_back(unseen);
    // An unconditional delayed transfer goes to its target whatever its slot did, but for a
    // slot that leaves, after which the interpreter finishes the transfer.
    const std::pair<const char*, uint32_t> always[] = {{"b.d", enc::B(0x10, true)},
                                                       {"bl.d", enc::Bl(0x10, true)},
                                                       {"j.d", enc::Rrr(enc::op::kJD, 0, 0, 4)},
                                                       {"jl.d", enc::Rrr(enc::op::kJlD, 0, 0, 4)}};
    // The linking transfers write blink before their slot runs: a slot that reads it sees the
    // link, one that writes it has the last word.
    const std::pair<const char*, uint32_t> slots[] = {
        {"an addition", enc::Rru6(kAdd, 7, 2, 1)},
        {"a move from blink", enc::Rrr(kMov, 0, 7, 31)},
        {"a move into blink", enc::Rru6(kMov, 0, 31, 5)},
        {"an addition to the jump's register", enc::Rru6(kAdd, 4, 4, 4)},
        {"a load", enc::Ld(enc::Access{}, 7, 1, 4)},
        {"a store", enc::St(enc::Access{}, 2, 1, 4)},
        {"an instruction without a form", enc::Rrr(enc::op::kAdc, 7, 7, 2)}};
    for (const auto& [transfer_name, transfer] : always) {
        for (const auto& [slot_name, slot] : slots) {
            cases.push_back(AlwaysDelaySlot(transfer_name, transfer, slot_name, slot));
        }
    }
    // bl to a block that adds and returns through j [blink], back into the unit; then a
    // delayed jl through r4 to the same block, whose return leaves the unit.
    cases.push_back(
        {"bl and j [blink] into and out of the unit",
         {enc::Bl(0x20), enc::Rru6(kAdd, 5, 5, 1), enc::Rrr(enc::op::kJlD, 0, 0, 4), enc::Rru6(kAdd, 7, 7, 1),
          enc::Rru6(kAdd, 5, 5, 4), Halt(), 0, 0, enc::Rru6(kAdd, 6, 6, 3), enc::Rrr(enc::op::kJ, 0, 0, 31)},
         {{kCode, 4}, {kCode + 4, 12}, {kCode + 0x20, 8}},
         // The PC mask clears bit 0 of a jump's register.
         {{{4, kCode + 0x20}, {5, 0}, {6, 0}}, {{4, kCode + 0x21}, {5, 0}, {6, 0}}},
         16,
         0,
         false,
         6});
    // j.eq [r4] after a cmp: taken to the block at 0x20, which writes 1 into r5, or on to the
    // next block, which writes 2.
    Case jump{"a conditional jump through a register",
              {enc::Rrr(kCmp, 0, 2, 3), enc::Cond(enc::op::kJ, 0, 4, 1), enc::Rru6(kMov, 0, 5, 2), Halt(), 0,
               0, 0, 0, enc::Rru6(kMov, 0, 5, 1), Halt()},
              {{kCode, 8}, {kCode + 8, 4}, {kCode + 0x20, 4}},
              {{{2, 7}, {3, 7}, {4, kCode + 0x20}}, {{2, 7}, {3, 8}, {4, kCode + 0x20}}},
              16};
    jump.direct = 4;
    cases.push_back(jump);
    // A delayed jump through a register whose block knows no successor: it leaves, and the run
    // loop finds the target.
    Case unknown{"a delayed jump through a register to no known successor",
                 {enc::Rrr(enc::op::kJlD, 0, 0, 4), enc::Rru6(kAdd, 7, 7, 1), Halt(), 0, 0, 0, 0, 0,
                  enc::Rru6(kAdd, 6, 6, 3), Halt()},
                 {{kCode, 8}, {kCode + 0x20, 4}},
                 {{{4, kCode + 0x20}}},
                 16};
    unknown.direct = 3;
    unknown.successors = false;
    cases.push_back(unknown);
    // A delayed unconditional branch at a block's start, behind the guard, and a loop whose
    // back edge is a delayed brcc with the counter's step in its slot.
    cases.push_back(
        {"a delayed branch at a block start and a delayed brcc loop",
         {enc::B(8, true), enc::Rru6(kAdd, 6, 6, 5), enc::Rru6(kAdd, 6, 6, 7), enc::Rrr(kAdd, 2, 2, 1),
          enc::Brcc(enc::brcc::kLt, 1, 3, -4, true), enc::Rru6(kAdd, 1, 1, 1), Halt()},
         {{kCode, 8}, {kCode + 12, 12}},
         {{{1, 0}, {3, 9}}, {{1, 9}, {3, 9}}},
         64,
         0,
         false,
         5});
    // The same loop with a slot that leaves the compared registers alone.
    cases.push_back(
        {"a delayed brcc loop whose slot leaves the compared registers alone",
         {enc::B(8, true), enc::Rru6(kAdd, 6, 6, 5), enc::Rru6(kAdd, 6, 6, 7), enc::Rru6(kAdd, 1, 1, 1),
          enc::Brcc(enc::brcc::kLt, 1, 3, -4, true), enc::Rrr(kAdd, 2, 2, 1), Halt()},
         {{kCode, 8}, {kCode + 12, 12}},
         {{{1, 0}, {3, 9}}, {{1, 9}, {3, 9}}},
         64,
         0,
         false,
         5});
    // Each base condition on a predicated move after one cmp, and predicated flag-setting
    // additions, which leave the flags alone where they do not run.
    Case predicated{
        "predicated moves and additions with each base condition", {enc::Rrr(kCmp, 0, 2, 3)}, {}, {}};
    for (uint32_t cc = 1; cc <= 15; ++cc) {
        predicated.code.push_back(enc::CondU6(kMov, 4 + cc, 40 + cc, cc));
    }
    predicated.code.push_back(enc::CondU6(kAdd, 20, 1, 2, true));
    predicated.code.push_back(enc::CondU6(kAdd, 21, 63, 1, true));
    predicated.code.push_back(enc::CondU6(kSub, 22, 1, 4, true));
    predicated.code.push_back(Halt());
    predicated.blocks = {{kCode, 4 * 19}};
    for (const auto& [a, b] : kRelations) {
        predicated.starts.push_back({{2, a}, {3, b}, {20, 0xffffffffu}, {21, 0x7fffffffu}, {22, 0}});
    }
    predicated.direct = 19;
    cases.push_back(predicated);
    // Each base condition right after its own cmp, whose flags it may take from the host; then a
    // condition after a predicated cmp, which must read the flags as they are where it did not run.
    Case adjacent{"each base condition right after a cmp, and after a predicated cmp", {}, {}, {}};
    for (uint32_t cc = 1; cc <= 15; ++cc) {
        adjacent.code.push_back(enc::Rrr(kCmp, 0, 2, 3));
        adjacent.code.push_back(enc::CondU6(kMov, 4 + cc, 40 + cc, cc));
    }
    adjacent.code.push_back(enc::Rrr(kCmp, 0, 3, 2));
    // Not a cmp: the predicate below reads the flags from State.
    adjacent.code.push_back(enc::Rru6(kAdd, 21, 21, 1));
    adjacent.code.push_back(enc::Cond(kCmp, 2, 3, 2));
    adjacent.code.push_back(enc::CondU6(kMov, 20, 7, 9));
    adjacent.code.push_back(Halt());
    adjacent.blocks = {{kCode, 4 * 34}};
    for (const auto& [a, b] : kRelations) {
        adjacent.starts.push_back({{2, a}, {3, b}, {20, 0}});
    }
    adjacent.direct = 34;
    cases.push_back(adjacent);
    // The eight set-on-condition forms, each into its own register, then their set-flags forms
    // with the destination also a source, and one predicated form.
    Case set{"set on condition", {}, {}, {}};
    for (uint8_t sub = 0x38; sub <= 0x3F; ++sub) {
        set.code.push_back(enc::Rrr(enc::Op32{4, sub}, 4 + sub - 0x38, 2, 3));
    }
    set.code.push_back(enc::Rrr(enc::Op32{4, 0x3F}, 2, 2, 3, true));
    set.code.push_back(enc::Rrr(enc::Op32{4, 0x3C}, 13, 2, 3, true));
    set.code.push_back(enc::Cond(enc::Op32{4, 0x38}, 14, 3, 5));
    set.code.push_back(Halt());
    set.blocks = {{kCode, 4 * 11}};
    for (const auto& [a, b] : kRelations) {
        set.starts.push_back({{2, a}, {3, b}, {14, 0x55}});
    }
    set.direct = 11;
    set.code_density = true;
    cases.push_back(set);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(ControlFlow, DirectTierDifferentialTest, InBothTiers(ControlFlowCases()), RowName);

} // namespace
} // namespace kestro::translate::direct_tier_differential_test

namespace kestro::translate::direct_tier_differential_test {
namespace {

class DirectTierGuardTest : public ::testing::TestWithParam<Tier>, public DirectTierFixture {
public:
    using DirectTierFixture::SetUpTestSuite;
    using DirectTierFixture::TearDownTestSuite;

protected:
    void RaisesInASlot(uint32_t transfer, uint32_t block_bytes = 4);
};

// The run loop enters native code only with no delay slot pending, but the code of a block that
// starts with a branch still raises the illegal sequence when it is entered in a slot, as the
// interpreter does for that branch.
TEST_P(DirectTierGuardTest, ABranchEnteredInADelaySlotRaisesTheIllegalSequence) {
    tier_ = GetParam();
    RaisesInASlot(enc::B(0x20));
}

// A delayed branch whose slot (mov r6, 1) is in its block raises before the slot runs.
TEST_P(DirectTierGuardTest, ADelayedBranchEnteredInADelaySlotRaisesBeforeItsSlotRuns) {
    tier_ = GetParam();
    RaisesInASlot(enc::B(0x20, true), 8);
}

// lp at a block's start likewise: neither the loop registers nor the PC change.
TEST_P(DirectTierGuardTest, ALoopSetUpEnteredInADelaySlotRaisesTheIllegalSequence) {
    tier_ = GetParam();
    RaisesInASlot(enc::Rs12(enc::op::kLpcc, 0, 4));
}

// The unit's second block is `transfer` (with the instruction after it where `block_bytes` is
// 8), entered with a delay slot pending.
void DirectTierGuardTest::RaisesInASlot(uint32_t transfer, uint32_t block_bytes) {
    Build();
    Write({enc::Rru6(kAdd, 5, 5, 1), transfer, enc::Rru6(kMov, 0, 6, 1), Halt()});
    Write(std::vector<uint32_t>(32, Halt()), kVectors);
    std::unique_ptr<TranslationWorkUnit> unit = Unit({{kCode, 4}, {kCode + 4, block_bytes}});
    void* entry = Compile(*unit, 2);
    ASSERT_NE(entry, nullptr);
    StartBoth(kCode + 4);
    for (uint32_t side = 0; side < 2; ++side) {
        S(side).D = 1;
        S(side).auxs[0x412] = kCode + 8;
        S(side).iterations = 16;
    }
    const uint64_t native_before = S(1).pct[1];
    EnterNative(reinterpret_cast<NativeFunction>(entry), &S(1));
    EXPECT_EQ(S(1).pct[1], native_before) << "the branch ran";
    EXPECT_EQ(S(1).pc & ~(kVectors | 0xffu), 0u) << "not at an exception vector: 0x" << std::hex << S(1).pc;
    Core(0).RunInInterpreter(1000);
    Core(1).RunInInterpreter(1000);
    EXPECT_EQ(testing::CompareCores(Core(0), Memory(0), Core(1), Memory(1), {kData}), "");
    backend_->Discard(*module_);
}

INSTANTIATE_TEST_SUITE_P(BothTiers, DirectTierGuardTest, ::testing::Values(Tier::kCompiler, Tier::kEmitted),
                         [](const ::testing::TestParamInfo<Tier>& info) { return TierName(info.param); });

// ---- An exit to another unit's code: the unit's code may go on to it itself, but only where the
// run loop would enter it from the jump cache at once. The unit is "add r4, r4, 1; b" to another
// page, whose code is a stand-in for "add r1, r1, 1; breq r1, r3 (to a halt); b" back. The
// stand-in notes what it finds when it is entered, and each row does something to the native
// core before one mixed-mode call that must keep the next code out of that call's chain.

// On another page, in a slot of its own.
constexpr uint32_t kOther = 0x6100;
constexpr uint32_t kPasses = 8;

// What the stand-in found at one entry.
struct OnwardEntry {
    int call;
    int32_t iterations;
    uint32_t pending;
    bool page_mapped;
    bool running;
    uint32_t r63;
};

struct OnwardShared {
    sys::cpu::Processor* core = nullptr;
    int call = 0;
    std::vector<OnwardEntry> entries;
    // Entries of the code of another PC whose slot is the next page's.
    int elsewhere = 0;
};
OnwardShared onward;

void Elsewhere(sys::cpu::State*) {
    ++onward.elsewhere;
}

void OtherPage(sys::cpu::State* s) {
    onward.entries.push_back({onward.call, s->iterations, s->pending_actions,
                              kestro::test::MapsPage(onward.core->page_cache(), kOther),
                              onward.core->IsRunning(), s->R[63]});
    s->R[1] += 1;
    const uint32_t count = s->R[1] == s->R[3] ? 2 : 3;
    s->pc = s->R[1] == s->R[3] ? kOther + 12 : kCode;
    s->pct[1] += count;
    s->iterations -= static_cast<int32_t>(count);
}

struct OnwardRow {
    std::string name;
    // The budget of each mixed-mode call: 5 is one pass of the loop.
    uint32_t budget;
    // Done to the native core before the call of that number (the first is 0).
    std::function<void(sys::cpu::Processor&, int)> before;
    // The stand-in's entries over the run; the first pass is interpreted, as neither page is
    // in the fetch table yet.
    size_t entries;
};

void PrintTo(const OnwardRow& row, std::ostream* out) {
    *out << row.name;
}

constexpr int kTheCall = 3;

std::vector<OnwardRow> OnwardRows() {
    using kestro::test::FetchDrop;
    using sys::cpu::Processor;
    const auto drop = [](FetchDrop how) {
        return [how](Processor& core, int call) {
            if (call == kTheCall) {
                kestro::test::DropFetchEntry(core.page_cache(), kOther, how);
            }
        };
    };
    return {
        {"nothing in the way", 1000, nullptr, kPasses - 1},
        // Each call ends at the unit's exit: the stand-in is entered only by the next call.
        {"the budget spent at the exit", 2, nullptr, kPasses - 1},
        // As a debugger steps: the budget of every call is spent in the first block.
        {"one instruction a call", 1, nullptr, kPasses - 1},
        // An interrupt line's action, served with none raised: the next call goes on.
        {"an interrupt posted", 5,
         [](Processor& core, int call) {
             if (call == kTheCall) {
                 core.PostPendingActions(sys::cpu::kPendingInterrupt);
             }
         },
         kPasses - 1},
        // The core drops its jump cache once it serves the action: the stand-in stands for code
        // that new code replaced, and the rest runs in the interpreter.
        {"new code posted for the next page", 5,
         [](Processor& core, int call) {
             if (call == kTheCall) {
                 core.PostPendingActions(sys::cpu::kPendingNativeEntriesReplaced);
             }
         },
         kTheCall - 1},
        // The core goes on in the next call.
        {"the core stopped", 5,
         [](Processor& core, int call) {
             if (call == kTheCall || call == kTheCall + 1) {
                 core.SetRunning(call != kTheCall);
             }
         },
         kPasses - 1},
        // The next page is fetched again by the interpreter, which then runs its pass.
        {"the next page purged from the fetch table", 5, drop(FetchDrop::kItsPage), kPasses - 2},
        {"the next page's fetch entry taken by another page", 5, drop(FetchDrop::kEntryTakenByAnotherPage),
         kPasses - 2},
        // Code of another PC in the next page's slot: the run loop takes the next page's back.
        {"the next page's slot taken by another PC", 5,
         [](Processor& core, int call) {
             if (call == kTheCall) {
                 const uint32_t slots = core.run_loop().jump_cache().slot_count();
                 core.InstallNativeEntry(kOther + 2 * slots, &Elsewhere);
             }
         },
         kPasses - 1},
        // The next page's code removed, as a removal of its page empties its slots.
        {"the next page's code removed", 5,
         [](Processor& core, int call) {
             if (call == kTheCall) {
                 core.run_loop().InvalidateJumpCache(kOther, 0x2000);
             }
         },
         kTheCall - 1},
    };
}

class OnwardFixture : public DirectTierFixture {
protected:
    // The other page's "add r1, r1, 1; breq r1, r3 (to a halt); b" back to `back`.
    void WriteOtherPage(uint32_t back = kCode) {
        Write({enc::Inc(1), enc::Brcc(enc::brcc::kEq, 1, 3, 8),
               enc::B(static_cast<int32_t>(back - (kOther + 8))), Halt()},
              kOther);
    }
    // The unit and the stand-in's page, built on both sides.
    std::unique_ptr<TranslationWorkUnit> BuildUnit() {
        Build();
        Write({enc::Inc(4), enc::B(static_cast<int32_t>(kOther - (kCode + 4)))});
        WriteOtherPage();
        return Unit({{kCode, 8}});
    }
    // Both cores started at `at`, the native one with `first` for `at` and `other` for kOther.
    sys::cpu::Processor& StartOnward(NativeFunction first, NativeFunction other, uint32_t at = kCode) {
        SetRegister(3, kPasses);
        StartBoth(at);
        sys::cpu::Processor& core = Core(1);
        onward = OnwardShared{};
        onward.core = &core;
        core.translation()->SetDispatcher(&waiting_);
        core.InstallNativeEntry(at, first);
        core.InstallNativeEntry(kOther, other);
        return core;
    }
    // Both sides at the unit, the unit's code at `entry` and the stand-in installed; the native core.
    sys::cpu::Processor& Start(void* entry) {
        return StartOnward(reinterpret_cast<NativeFunction>(entry), &OtherPage);
    }
    // The row's run with the unit's code at `entry`.
    void RunRow(const OnwardRow& row, void* entry);

    kestro::test::DroppingDispatcher waiting_;
};

class DirectTierOnwardTest : public ::testing::TestWithParam<std::tuple<OnwardRow, Tier>>,
                             public OnwardFixture {
public:
    using DirectTierFixture::SetUpTestSuite;
    using DirectTierFixture::TearDownTestSuite;

protected:
    // With `inner`, each page's code runs from a block after another one of its unit, which
    // never runs, and each slot holds the function that the profile installs for its PC.
    void GoesOnToRealCode(Tier other_tier, bool inner = false);
};

TEST_P(DirectTierOnwardTest, TheNextUnitIsEnteredOnlyWhereTheRunLoopWouldEnterIt) {
    tier_ = std::get<1>(GetParam());
    std::unique_ptr<TranslationWorkUnit> unit = BuildUnit();
    void* entry = Compile(*unit, 1);
    ASSERT_NE(entry, nullptr);
    RunRow(std::get<0>(GetParam()), entry);
}

void OnwardFixture::RunRow(const OnwardRow& row, void* entry) {
    sys::cpu::Processor& core = Start(entry);
    for (onward.call = 0; onward.call < 100 && S(1).H == 0; ++onward.call) {
        if (row.before) {
            row.before(core, onward.call);
        }
        core.RunInMixedMode(row.budget);
    }
    core.SetRunning(true);
    Core(0).RunInInterpreter(1000);
    ASSERT_NE(S(1).H, 0u) << "the program halts";
    EXPECT_EQ(testing::CompareCores(Core(0), Memory(0), core, Memory(1), {}), "");
    EXPECT_EQ(onward.entries.size(), row.entries);
    EXPECT_EQ(onward.elsewhere, 0) << "another PC's code entered";
    for (size_t i = 0; i < onward.entries.size(); ++i) {
        const OnwardEntry& e = onward.entries[i];
        SCOPED_TRACE(::testing::Message() << "entry " << i << ", call " << e.call);
        EXPECT_GT(e.iterations, 0) << "entered with the budget spent";
        EXPECT_EQ(e.pending, 0u) << "entered with an action pending";
        EXPECT_TRUE(e.page_mapped) << "entered while the fetch table did not map the page";
        EXPECT_TRUE(e.running) << "entered while the core stopped";
        EXPECT_EQ(e.r63, kOther) << "the PC's register view";
    }
    backend_->Discard(*module_);
}

// The same rows with the next page's own code compiled too, by the unit's tier or by the other,
// so that units go on to each other's code: the first unit writes six registers (enough to hold
// rbp), the other one, so that both ways between a frame holding rbp and one not are taken. The
// budgets are scaled to the longer pass. Each call must stop where its budget runs out (after no
// more than one more block), every instruction must be counted once however many units a call
// went through, and the run must end as the interpreter's.
void DirectTierOnwardTest::GoesOnToRealCode(Tier other_tier, bool inner) {
    const OnwardRow& row = std::get<0>(GetParam());
    tier_ = std::get<1>(GetParam());
    Build();
    // The block before each inner one: "add; b" to the other page's start, never run.
    const uint32_t at = inner ? kCode + 8 : kCode;
    if (inner) {
        Write({enc::Inc(11), enc::B(static_cast<int32_t>(kOther - (kCode + 4)))});
        Write({enc::Inc(12), enc::B(static_cast<int32_t>(at - (kOther - 4)))}, kOther - 8);
    }
    std::vector<uint32_t> first;
    for (uint32_t round = 0; round < 8; ++round) {
        for (uint32_t reg = 5; reg <= 10; ++reg) {
            first.push_back(enc::Inc(reg));
        }
    }
    first.push_back(enc::Inc(4));
    const auto first_length = static_cast<uint32_t>(first.size() + 1);
    first.push_back(enc::B(static_cast<int32_t>(kOther - (at + 4 * (first_length - 1)))));
    Write(first, at);
    WriteOtherPage(at);
    std::vector<std::pair<uint32_t, uint32_t>> first_blocks = {{at, 4 * first_length}};
    std::vector<std::pair<uint32_t, uint32_t>> other_blocks = {{kOther, 8}, {kOther + 8, 4}};
    if (inner) {
        first_blocks.insert(first_blocks.begin(), {kCode, 8});
        other_blocks.insert(other_blocks.begin(), {kOther - 8, 8});
    }
    std::unique_ptr<TranslationWorkUnit> unit = Unit(first_blocks);
    void* entry = Compile(*unit, first_length - 1);
    ASSERT_NE(entry, nullptr);
    std::unique_ptr<TranslationModule> first_module = std::move(module_);
    CompilerBackend* first_backend = backend_;
    tier_ = other_tier;
    std::unique_ptr<TranslationWorkUnit> other_unit = Unit(other_blocks);
    void* other = Compile(*other_unit, 2);
    ASSERT_NE(other, nullptr);
    // Emitted code has a function for each block: the one entered here, not the unit's.
    if (inner) {
        EXPECT_EQ(first_module->EntryOf(at) != entry, std::get<1>(GetParam()) == Tier::kEmitted);
        EXPECT_EQ(module_->EntryOf(kOther) != other, other_tier == Tier::kEmitted);
    }
    sys::cpu::Processor& core =
        inner ? StartOnward(first_module->EntryOf(at), module_->EntryOf(kOther), at)
              : StartOnward(reinterpret_cast<NativeFunction>(entry), reinterpret_cast<NativeFunction>(other));
    const uint32_t scale = (first_length + 3) / 5 + 1;
    const auto counted = [](sys::cpu::State& s) { return s.pct[0] + s.pct[1]; };
    for (onward.call = 0; onward.call < 100 && S(1).H == 0; ++onward.call) {
        if (row.before) {
            row.before(core, onward.call);
        }
        const uint64_t before = counted(S(1));
        core.RunInMixedMode(row.budget * scale);
        EXPECT_LE(counted(S(1)) - before, row.budget * scale + first_length - 1) << "call " << onward.call;
    }
    core.SetRunning(true);
    Core(0).RunInInterpreter(1000);
    ASSERT_NE(S(1).H, 0u) << "the program halts";
    EXPECT_EQ(testing::CompareCores(Core(0), Memory(0), core, Memory(1), {}), "");
    EXPECT_EQ(counted(S(1)), counted(S(0))) << "instructions counted";
    EXPECT_GT(S(1).pct[1], 0u) << "no native code ran";
    EXPECT_EQ(onward.elsewhere, 0) << "another PC's code entered";
    backend_->Discard(*module_);
    first_backend->Discard(*first_module);
}

TEST_P(DirectTierOnwardTest, UnitsOfOneTierGoOnToEachOtherAsTheRunLoopWould) {
    GoesOnToRealCode(std::get<1>(GetParam()));
}

TEST_P(DirectTierOnwardTest, UnitsOfBothTiersGoOnToEachOtherAsTheRunLoopWould) {
    GoesOnToRealCode(std::get<1>(GetParam()) == Tier::kEmitted ? Tier::kCompiler : Tier::kEmitted);
}

// Entered at a block that is not the unit's first, by the run loop and by the other unit's exit,
// through the functions the profile installs (the emitted code's own for each block).
TEST_P(DirectTierOnwardTest, UnitsGoOnIntoEachOthersInnerBlocksAsTheRunLoopWould) {
    GoesOnToRealCode(std::get<1>(GetParam()), true);
}

TEST_P(DirectTierOnwardTest, UnitsOfBothTiersGoOnIntoEachOthersInnerBlocksAsTheRunLoopWould) {
    GoesOnToRealCode(std::get<1>(GetParam()) == Tier::kEmitted ? Tier::kCompiler : Tier::kEmitted, true);
}

std::string OnwardRowName(const ::testing::TestParamInfo<std::tuple<OnwardRow, Tier>>& info) {
    return RowLabel(std::get<0>(info.param).name, std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(BothTiers, DirectTierOnwardTest, InBothTiers(OnwardRows()), OnwardRowName);

// A suite of rows of their own in both tiers, with a dispatcher that keeps every unit waiting.
template <class Row>
class DirectTierRowTest : public ::testing::TestWithParam<std::tuple<Row, Tier>>, public DirectTierFixture {
public:
    using DirectTierFixture::SetUpTestSuite;
    using DirectTierFixture::TearDownTestSuite;

protected:
    // Enters `entry` at each of `blocks` on the native core, runs it in mixed mode on `budget` a
    // call until it halts and the other core in the interpreter: both must halt and agree on
    // everything CompareCores sees and on the instructions counted.
    // `installed` runs once the entries are in, before the first call.
    void RunBothToTheHalt(void* entry, const std::vector<std::pair<uint32_t, uint32_t>>& blocks,
                          uint32_t budget, const std::function<void()>& installed = nullptr) {
        sys::cpu::Processor& core = Core(1);
        core.translation()->SetDispatcher(&waiting_);
        for (const auto& [at, bytes] : blocks) {
            core.InstallNativeEntry(at, reinterpret_cast<NativeFunction>(entry));
        }
        if (installed) {
            installed();
        }
        for (int call = 0; call < 2000 && S(1).H == 0; ++call) {
            core.RunInMixedMode(budget);
        }
        Core(0).RunInInterpreter(2000);
        ASSERT_NE(S(0).H, 0u) << "the program halts";
        ASSERT_NE(S(1).H, 0u) << "the program halts";
        EXPECT_EQ(testing::CompareCores(Core(0), Memory(0), core, Memory(1), {}), "");
        EXPECT_EQ(S(1).pct[0] + S(1).pct[1], S(0).pct[0] + S(0).pct[1]) << "instructions counted";
    }

    // The unit the profile dispatches of `blocks`, in the row's tier, run by RunBothToTheHalt;
    // some of it must run natively.
    void RunProfiledUnitToTheHalt(const std::vector<std::pair<uint32_t, uint32_t>>& blocks, uint32_t budget,
                                  const std::function<void()>& installed = nullptr) {
        std::unique_ptr<TranslationWorkUnit> unit = ProfiledUnit(blocks);
        ASSERT_NE(unit, nullptr);
        void* entry = tier_ == Tier::kFull ? CompileFull(*unit) : Compile(*unit, 2);
        ASSERT_NE(entry, nullptr);
        ASSERT_NO_FATAL_FAILURE(RunBothToTheHalt(entry, blocks, budget, installed));
        EXPECT_GT(S(1).pct[1], 0u) << "no native code ran";
        backend_->Discard(*module_);
    }

    kestro::test::DroppingDispatcher waiting_;
};

template <class Row> std::string TieredRowName(const ::testing::TestParamInfo<std::tuple<Row, Tier>>& info) {
    return RowLabel(std::get<0>(info.param).name, std::get<1>(info.param));
}

// ---- An instruction that crosses its page's end has no native code: between the unit's code
// before and after it, the run loop runs it as block stepping would, however the budget, the
// core's actions, its pages' code and fetch entries and the bytes of its second half change
// around it. The loop "add r4, r4, 1" (or a store into the next page) 8 bytes before a page
// end, "add r2, r2, limm" with its long immediate in the next page, "add r1, r1, 1; brne r1, r3"
// back and a halt; one unit holds the blocks on either side.

constexpr uint32_t kCrossingPasses = 12;
constexpr uint32_t kCrossingLimm = 0x00012345;

struct CrossingRow {
    std::string name;
    // The budget of each mixed-mode call: 4 is one pass of the loop.
    uint32_t budget;
    // Done to the native core before the call of that number (the first is 0), with the
    // crossing instruction's PC.
    std::function<void(sys::cpu::Processor&, int, uint32_t)> before = nullptr;
    // The loop's first instruction stores r1 into the crossing instruction's long immediate.
    bool store = false;
    // Before each call both cores are brought to the same instruction and given new bytes of
    // it, written from outside the program as a loader writes: a new long immediate in the next
    // page, or in its own page "add" and "sub" by turns.
    enum Reload { kNone, kNextPage, kFirstPart };
    Reload reload = kNone;
    // Nothing keeps the first tier or full code from running it itself: the interpreter runs fewer
    // instructions than the loop has passes.
    bool native = false;
};

void PrintTo(const CrossingRow& row, std::ostream* out) {
    *out << row.name;
}

std::vector<CrossingRow> CrossingRows() {
    using sys::cpu::Processor;
    const auto at_the_call = [](std::function<void(Processor&, uint32_t)> what) {
        return [what](Processor& core, int call, uint32_t pc) {
            if (call == kTheCall) {
                what(core, pc);
            }
        };
    };
    return {
        {"nothing in the way", 1000, nullptr, false, CrossingRow::kNone, true},
        // Budgets that end before it, at it and after it.
        {"one instruction a call", 1},
        {"the budget spent before it", 2},
        {"the budget spent at it", 3},
        {"the budget spent after it", 5},
        {"an interrupt posted", 4, at_the_call([](Processor& core, uint32_t) {
             core.PostPendingActions(sys::cpu::kPendingInterrupt);
         })},
        {"the core stopped", 4,
         [](Processor& core, int call, uint32_t) {
             if (call == kTheCall || call == kTheCall + 1) {
                 core.SetRunning(call != kTheCall);
             }
         }},
        // The run loop sees the crossing instruction again as block stepping runs it.
        {"the jump cache dropped", 6,
         at_the_call([](Processor& core, uint32_t) { core.run_loop().InvalidateJumpCache(); })},
        {"the next page's code removed", 6, at_the_call([](Processor& core, uint32_t pc) {
             core.run_loop().InvalidateJumpCache(pc + 4, 0x100);
         })},
        {"its page dropped from the fetch table", 6, at_the_call([](Processor& core, uint32_t pc) {
             kestro::test::DropFetchEntry(core.page_cache(), pc, kestro::test::FetchDrop::kItsPage);
         })},
        {"a store into its second half before each run", 1000, nullptr, true},
        {"a store into its second half, one instruction a call", 1, nullptr, true},
        // What the fetch of its second half finds in the next page.
        {"the next page dropped from the fetch table", 6, at_the_call([](Processor& core, uint32_t pc) {
             kestro::test::DropFetchEntry(core.page_cache(), pc + 4, kestro::test::FetchDrop::kItsPage);
         })},
        {"the next page's fetch entry taken by another page", 6,
         at_the_call([](Processor& core, uint32_t pc) {
             kestro::test::DropFetchEntry(core.page_cache(), pc + 4,
                                          kestro::test::FetchDrop::kEntryTakenByAnotherPage);
         })},
        {"the whole fetch table dropped, one instruction a call", 1,
         [](Processor& core, int, uint32_t pc) {
             kestro::test::DropFetchEntry(core.page_cache(), pc, kestro::test::FetchDrop::kWholeTable);
         }},
        {"the next page written from outside before each call", 4, nullptr, false, CrossingRow::kNextPage},
        {"the next page written from outside, two passes a call", 8, nullptr, false, CrossingRow::kNextPage},
        {"its own page written from outside, two passes a call", 8, nullptr, false, CrossingRow::kFirstPart},
        {"its own page written from outside, three passes a call", 12, nullptr, false,
         CrossingRow::kFirstPart},
    };
}

using DirectTierCrossingTest = DirectTierRowTest<CrossingRow>;

TEST_P(DirectTierCrossingTest, ItRunsBetweenTheUnitsCodeAsBlockSteppingRunsIt) {
    const CrossingRow& row = std::get<0>(GetParam());
    tier_ = std::get<1>(GetParam());
    Build();
    const uint32_t page = Core(1).page_cache().GetPageOffsetMask() + 1;
    const uint32_t end = kCode + page;
    const uint32_t before = end - 8, crossing = end - 4, after = end + 4;
    Write({row.store ? enc::St(enc::Access{}, 1, 6, 0) : enc::Inc(4), enc::Rrr(kAdd, 2, 2, 62), kCrossingLimm,
           enc::Inc(1), enc::Brcc(enc::brcc::kNe, 1, 3, static_cast<int32_t>(before - (after + 4))), Halt()},
          before);
    std::unique_ptr<TranslationWorkUnit> unit = Unit({{before, 4}, {after, 8}});
    void* entry = tier_ == Tier::kFull ? CompileFull(*unit) : Compile(*unit, 2);
    ASSERT_NE(entry, nullptr);
    SetRegister(3, kCrossingPasses);
    SetRegister(6, end);
    StartBoth(before);
    sys::cpu::Processor& core = Core(1);
    core.translation()->SetDispatcher(&waiting_);
    core.InstallNativeEntry(before, reinterpret_cast<NativeFunction>(entry));
    core.InstallNativeEntry(after, reinterpret_cast<NativeFunction>(entry));
    const auto counted = [](const sys::cpu::State& s) { return s.pct[0] + s.pct[1]; };
    uint32_t reloads = 0;
    for (int call = 0; call < 1000 && S(1).H == 0; ++call) {
        if (row.before) {
            row.before(core, call, crossing);
        }
        if (row.reload != CrossingRow::kNone) {
            // The interpreting core catches up, so that both see the write at one instruction.
            ASSERT_GE(counted(S(1)), counted(S(0)));
            if (const uint64_t behind = counted(S(1)) - counted(S(0)); behind != 0) {
                Core(0).RunInInterpreter(static_cast<uint32_t>(behind));
            }
            ASSERT_EQ(counted(S(0)), counted(S(1))) << "call " << call;
            ASSERT_EQ(S(0).pc, S(1).pc) << "call " << call;
            const bool own = row.reload == CrossingRow::kFirstPart;
            const uint32_t word = own ? enc::Rrr(call % 2 == 0 ? kSub : kAdd, 2, 2, 62)
                                      : kCrossingLimm + 0x10001 * static_cast<uint32_t>(call);
            const uint8_t bytes[4] = {static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24),
                                      static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)};
            for (uint32_t side = 0; side < 2; ++side) {
                ASSERT_TRUE(Core(side).WriteBlock(own ? crossing : crossing + 4, 4, bytes));
            }
            ++reloads;
        }
        // A call stops where its budget runs out, however its code goes on from the crossing
        // instruction: past it only by the rest of a block entered with budget left, here the
        // second instruction of the block after it, which goes back to the loop's start or on.
        const uint64_t ran = counted(S(1));
        core.RunInMixedMode(row.budget);
        const bool past_the_block = S(1).pc == before || S(1).pc == after + 8;
        EXPECT_LE(counted(S(1)) - ran, row.budget + (past_the_block ? 1u : 0u)) << "call " << call;
    }
    core.SetRunning(true);
    Core(0).RunInInterpreter(1000);
    ASSERT_NE(S(1).H, 0u) << "the program halts";
    EXPECT_EQ(testing::CompareCores(Core(0), Memory(0), core, Memory(1), {}), "");
    EXPECT_EQ(counted(S(1)), counted(S(0))) << "instructions counted";
    if (row.native && tier_ != Tier::kCompiler) {
        EXPECT_LT(S(1).pct[0], kCrossingPasses) << "instructions interpreted";
    }
    if (row.reload != CrossingRow::kNone) {
        // Each pass added (or took away) the long immediate written last before it ran.
        EXPECT_GT(reloads, 2u);
        EXPECT_NE(S(1).R[2], kCrossingPasses * kCrossingLimm);
    } else if (row.store) {
        // Each run adds the word its pass has just stored, read as a long immediate.
        uint32_t expected = 0;
        for (uint32_t i = 0; i < kCrossingPasses; ++i) {
            expected += i << 16 | i >> 16;
        }
        EXPECT_EQ(S(1).R[2], expected);
    } else {
        EXPECT_EQ(S(1).R[2], kCrossingPasses * kCrossingLimm);
    }
    // Never profiled, whichever way it ran.
    const profile::PageProfile* profiled = core.translation()->profile().FindPage(crossing);
    if (profiled != nullptr) {
        EXPECT_EQ(profiled->Find(crossing), nullptr);
    }
    backend_->Discard(*module_);
}

INSTANTIATE_TEST_SUITE_P(BothTiers, DirectTierCrossingTest, InBothTiers(CrossingRows()),
                         TieredRowName<CrossingRow>);
// Full code's return runs it as the first tier's exit does.
INSTANTIATE_TEST_SUITE_P(FullCode, DirectTierCrossingTest,
                         ::testing::Combine(::testing::ValuesIn(CrossingRows()),
                                            ::testing::Values(Tier::kFull)),
                         TieredRowName<CrossingRow>);

// ---- The same instruction where the way to it, or the way on from it, is not plain fall
// through: a zero-overhead loop that ends after it or at it, a branch or a delayed branch whose
// way not taken goes on to it, a branch to it where an armed loop ends, and the delay slot of a
// branch before it. Each row's code is written from 16 bytes before the page's end, with
// "add r2, r2, limm" 4 bytes before the end (in the slot, which takes no long immediate,
// "add r2, r2, r8" 2 bytes before it); r2 ends as the crossings times the long immediate. r3
// counts the passes of the outer loops, r7 is where the branches past it stop being taken.

constexpr uint32_t kOnePathPasses = 12;
constexpr uint32_t kTakenUntil = 5;

struct CrossingPathRow {
    std::string name;
    // From 16 bytes before the page's end.
    std::vector<uint32_t> words;
    // The unit's blocks (offset from the page's end, bytes), each an entry of its code.
    std::vector<std::pair<int32_t, uint32_t>> blocks;
    // Where both cores start, from the page's end.
    int32_t start = -16;
    // lp_count at the start.
    uint32_t lp_count = 0;
    // Loops (end, start, from the page's end) the registry knows before the unit is described.
    std::vector<std::pair<int32_t, int32_t>> known_loops = {};
    // A loop (end, start, from the page's end) armed in both cores before the start.
    std::optional<std::pair<int32_t, int32_t>> armed = std::nullopt;
    // The budget of each mixed-mode call.
    uint32_t budget = 1000;
    // How many times the crossing instruction runs.
    uint32_t crossings = kOnePathPasses;
    // Native code runs it on some passes: the interpreter runs fewer instructions than that.
    bool native = false;
    // An access of the row raises: every exception vector halts.
    bool raises = false;
};

void PrintTo(const CrossingPathRow& row, std::ostream* out) {
    *out << row.name;
}

std::vector<CrossingPathRow> CrossingPathRows() {
    const uint32_t add = enc::Rrr(kAdd, 2, 2, 62);
    // brne r1, r3 at 4 after the end, back to the first word.
    const uint32_t back = enc::Brcc(enc::brcc::kNe, 1, 3, -20);
    // lp at -12 with the loop from -8 to its end: LP_END 16 bytes on, after the crossing one.
    const std::vector<uint32_t> after{
        enc::Inc(5), enc::Rs12(enc::op::kLpcc, 0, 8), enc::Inc(4), add, kCrossingLimm, enc::Inc(1), Halt()};
    const std::vector<std::pair<int32_t, uint32_t>> loop_body{{-8, 4}, {4, 4}};
    // mov lp_count, 3; lp to the crossing instruction: its PC is LP_END, the block before it the
    // loop's end, and the outer loop sets the count again on each pass (brne r1, r3 at 8 after
    // the end).
    const std::vector<uint32_t> at{enc::Rru6(kMov, 0, 60, 3),
                                   enc::Rs12(enc::op::kLpcc, 0, 4),
                                   enc::Inc(4),
                                   add,
                                   kCrossingLimm,
                                   enc::Inc(1),
                                   enc::Brcc(enc::brcc::kNe, 1, 3, -24),
                                   Halt()};
    const std::vector<std::pair<int32_t, uint32_t>> loop_end{{-16, 4}, {-8, 4}, {4, 8}};
    // brlo r4, r7 past it (r4 stepped before), or brlo.d with the step in its slot: taken while
    // r4 is below r7, then not, on to it.
    const std::vector<uint32_t> branch{
        enc::Inc(1), enc::Inc(4), enc::Brcc(enc::brcc::kLo, 4, 7, 12), add, kCrossingLimm, back, Halt()};
    const std::vector<uint32_t> delayed{
        enc::Inc(1), enc::Brcc(enc::brcc::kLo, 4, 7, 16, true), enc::Inc(4), add, kCrossingLimm, back,
        Halt()};
    // cmp r4, r7 and j.lo [r9] past it (r9 the word after it): the exit of a jump through a
    // register, whose side not taken goes on to it.
    const std::vector<uint32_t> jump_past{enc::Inc(4),
                                          enc::Rrr(kCmp, 0, 4, 7),
                                          enc::Cond(enc::op::kJ, 0, 9, 5),
                                          add,
                                          kCrossingLimm,
                                          enc::Inc(1),
                                          enc::Brcc(enc::brcc::kNe, 1, 3, -24),
                                          Halt()};
    // "b" to it, a loop armed to end at it (brne r1, r3 at 8 after the end): the branch, not the
    // instruction before it, reaches LP_END, and the loop does not go back. The unit's code
    // leaves at the branch's target, not the instruction right after its block.
    const std::vector<uint32_t> jump{enc::Inc(4),
                                     enc::B(8),
                                     enc::Inc(5),
                                     add,
                                     kCrossingLimm,
                                     enc::Inc(1),
                                     enc::Brcc(enc::brcc::kNe, 1, 3, -24),
                                     Halt()};
    // nop_s at -8, brne.d r1, r3 at -6 back to the first word, "add r2, r2, r8" in its slot
    // across the end, nop_s and a halt: the next PC after the slot is the branch's target while
    // it is taken, the fall-through once. The branch's block is none of the unit's: a block
    // carries its delay slot, which here is not in its page.
    const uint32_t nop = enc::Zop16(enc::s16::kNop);
    const uint32_t slot_branch = enc::Brcc(enc::brcc::kNe, 1, 3, -8, true);
    const uint32_t slot_add = enc::Rrr(kAdd, 2, 2, 8);
    const std::vector<uint32_t> slot{enc::Inc(1),
                                     enc::Inc(4),
                                     nop | slot_branch >> 16,
                                     slot_branch << 16 | slot_add >> 16,
                                     slot_add << 16 | nop >> 16,
                                     Halt()};
    const std::vector<std::pair<int32_t, uint32_t>> slot_blocks{{-16, 10}};
    // After it, brne r1, r3 past an access at r9 + 1 (misaligned), brne r1, r3 back: the block
    // after it goes on, chained, past the access until the last pass, whose access raises.
    const auto raising = [&](uint32_t access) {
        return std::vector<uint32_t>{enc::Inc(1),   enc::Inc(4),
                                     enc::Inc(5),   add,
                                     kCrossingLimm, enc::Brcc(enc::brcc::kNe, 1, 3, 8),
                                     access,        enc::Brcc(enc::brcc::kNe, 1, 3, -28),
                                     Halt()};
    };
    const std::vector<uint32_t> load_raises = raising(enc::Ld({}, 10, 9, 1));
    const std::vector<uint32_t> store_raises = raising(enc::St({}, 1, 9, 1));
    const std::vector<std::pair<int32_t, uint32_t>> raising_blocks{{-16, 12}, {4, 4}, {8, 4}, {12, 4}};
    // After it, r10 adds up PCL (r63) as the block after it reads it, then brne r1, r3 back.
    const std::vector<uint32_t> pcl{enc::Inc(1),
                                    enc::Inc(4),
                                    enc::Inc(5),
                                    add,
                                    kCrossingLimm,
                                    enc::Rrr(kAdd, 10, 10, 63),
                                    enc::Rrr(kAdd, 10, 10, 63),
                                    enc::Brcc(enc::brcc::kNe, 1, 3, -28),
                                    Halt()};
    // brlo's r4 runs from 1 up, brlo.d's from 0.
    const uint32_t not_taken = kOnePathPasses - kTakenUntil + 1;
    return {
        {.name = "a loop ending after it",
         .words = after,
         .blocks = loop_body,
         .start = -12,
         .lp_count = kOnePathPasses},
        {.name = "a loop ending after it, one instruction a call",
         .words = after,
         .blocks = loop_body,
         .start = -12,
         .lp_count = kOnePathPasses,
         .budget = 1},
        {.name = "a loop ending after it, the budget spent at it",
         .words = after,
         .blocks = loop_body,
         .start = -12,
         .lp_count = kOnePathPasses,
         .budget = 3},
        {.name = "a loop ending after it that the registry knows",
         .words = after,
         .blocks = loop_body,
         .start = -12,
         .lp_count = kOnePathPasses,
         .known_loops = {{4, -8}}},
        {.name = "a loop ending at it", .words = at, .blocks = loop_end, .known_loops = {{-4, -8}}},
        {.name = "a loop ending at it, two instructions a call",
         .words = at,
         .blocks = loop_end,
         .known_loops = {{-4, -8}},
         .budget = 2},
        {.name = "a branch not taken",
         .words = branch,
         .blocks = {{-16, 12}, {4, 4}},
         .crossings = not_taken,
         .native = true},
        {.name = "a branch not taken, one instruction a call",
         .words = branch,
         .blocks = {{-16, 12}, {4, 4}},
         .budget = 1,
         .crossings = not_taken},
        {.name = "a branch not taken, the budget spent at it",
         .words = branch,
         .blocks = {{-16, 12}, {4, 4}},
         .budget = 4,
         .crossings = not_taken},
        {.name = "a delayed branch not taken",
         .words = delayed,
         .blocks = {{-16, 12}, {4, 4}},
         .crossings = not_taken - 1,
         .native = true},
        {.name = "a delayed branch not taken, the budget spent in the slot",
         .words = delayed,
         .blocks = {{-16, 12}, {4, 4}},
         .budget = 3,
         .crossings = not_taken - 1},
        // Each side leaves the unit's code: only the side not taken may go on to it.
        {.name = "a branch not taken, its target no code of the unit",
         .words = branch,
         .blocks = {{-16, 12}},
         .crossings = not_taken},
        {.name = "a delayed branch not taken, its target no code of the unit",
         .words = delayed,
         .blocks = {{-16, 12}},
         .crossings = not_taken - 1},
        {.name = "a jump through a register not taken",
         .words = jump_past,
         .blocks = {{-16, 12}},
         .crossings = not_taken},
        {.name = "a branch's target where an armed loop ends",
         .words = jump,
         .blocks = {{-16, 8}, {4, 8}},
         .lp_count = 3,
         .armed = {{-4, -8}}},
        {.name = "a delay slot", .words = slot, .blocks = slot_blocks},
        {.name = "a delay slot, one instruction a call", .words = slot, .blocks = slot_blocks, .budget = 1},
        // An exception raised in a block that the code after it goes on to: the passes before
        // it run natively, and the exception's state is the interpreter's.
        {.name = "a misaligned load after it",
         .words = load_raises,
         .blocks = raising_blocks,
         .native = true,
         .raises = true},
        {.name = "a misaligned load after it, one instruction a call",
         .words = load_raises,
         .blocks = raising_blocks,
         .budget = 1,
         .raises = true},
        {.name = "a misaligned load after it, the budget spent at it",
         .words = load_raises,
         .blocks = raising_blocks,
         .budget = 6,
         .raises = true},
        {.name = "a misaligned store after it",
         .words = store_raises,
         .blocks = raising_blocks,
         .native = true,
         .raises = true},
        {.name = "a misaligned store after it, two instructions a call",
         .words = store_raises,
         .blocks = raising_blocks,
         .budget = 2,
         .raises = true},
        // PCL read right after the way out at it: the word-aligned PC of the reading instruction.
        {.name = "PCL read after it", .words = pcl, .blocks = {{-16, 12}, {4, 12}}, .native = true},
        {.name = "PCL read after it, one instruction a call",
         .words = pcl,
         .blocks = {{-16, 12}, {4, 12}},
         .budget = 1},
        {.name = "PCL read after it, the budget spent at it",
         .words = pcl,
         .blocks = {{-16, 12}, {4, 12}},
         .budget = 4},
    };
}

using DirectTierCrossingPathTest = DirectTierRowTest<CrossingPathRow>;

TEST_P(DirectTierCrossingPathTest, ItRunsAsTheInterpreterRunsIt) {
    const CrossingPathRow& row = std::get<0>(GetParam());
    tier_ = std::get<1>(GetParam());
    Build();
    const uint32_t end = kCode + Core(1).page_cache().GetPageOffsetMask() + 1;
    Write(row.words, end - 16);
    for (const auto& [loop_end, loop_start] : row.known_loops) {
        Core(1).translation()->GetLoopRegistry().Add(end + loop_end, end + loop_start);
    }
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    for (const auto& [offset, bytes] : row.blocks) {
        blocks.emplace_back(end + offset, bytes);
    }
    std::unique_ptr<TranslationWorkUnit> unit = Unit(blocks);
    void* entry = tier_ == Tier::kFull ? CompileFull(*unit) : Compile(*unit, 2);
    ASSERT_NE(entry, nullptr);
    SetRegister(3, kOnePathPasses);
    SetRegister(7, kTakenUntil);
    SetRegister(8, kCrossingLimm);
    SetRegister(9, end + 4);
    SetRegister(60, row.lp_count);
    if (row.raises) {
        ASSERT_NO_FATAL_FAILURE(HaltAtEveryVector());
    }
    StartBoth(end + row.start);
    if (row.armed) {
        for (uint32_t side = 0; side < 2; ++side) {
            S(side).lp_end = S(side).auxs[sys::cpu::aux::LP_END] = end + row.armed->first;
            S(side).lp_start = S(side).auxs[sys::cpu::aux::LP_START] = end + row.armed->second;
            S(side).L = 0;
        }
    }
    ASSERT_NO_FATAL_FAILURE(RunBothToTheHalt(entry, blocks, row.budget));
    EXPECT_EQ(S(1).R[2], row.crossings * kCrossingLimm) << "runs of the crossing instruction";
    EXPECT_EQ(S(1).pc, S(0).pc);
    EXPECT_EQ(S(1).R[60], S(0).R[60]) << "lp_count";
    if (row.native && tier_ != Tier::kCompiler) {
        EXPECT_LT(S(1).pct[0], row.crossings) << "instructions interpreted";
    }
    if (row.raises) {
        // ECR, EFA and ERET are among the registers the cores were compared on.
        EXPECT_NE(S(1).AE, 0u) << "the access raised";
        EXPECT_EQ(S(1).auxs[sys::cpu::aux::EFA], end + 5) << "the access's address";
    }
    backend_->Discard(*module_);
}

INSTANTIATE_TEST_SUITE_P(BothTiers, DirectTierCrossingPathTest, InBothTiers(CrossingPathRows()),
                         TieredRowName<CrossingPathRow>);
INSTANTIATE_TEST_SUITE_P(FullCode, DirectTierCrossingPathTest,
                         ::testing::Combine(::testing::ValuesIn(CrossingPathRows()),
                                            ::testing::Values(Tier::kFull)),
                         TieredRowName<CrossingPathRow>);

// ---- A block whose own runtime call removes the translations of code it goes on to: the removal
// waits for native code to return, so the block's exit must not go on to the old code of a block
// of its unit, even forwards, where no loop of chained blocks can close.
// - A program that writes its own code ahead of itself: a store that starts a block (whose miss
//   calls the runtime, as it may not leave there) writes the instruction of the block that the
//   store's block goes on to. Each pass writes the other of two increments there ("add r2, r2, 5"
//   and "add r2, r2, 1" by turns, r7 their difference as the core fetches them), so that old
//   code shows in r2. The first pass runs before the unit is made, so that its code holds the
//   first write. Or the store writes the rest of its own block, whose code must not run on
//   after it; a store with write-back (st.ab r5, [r6, 4], then r6 back by 4) keeps its new base.
// - A loop set up for the first time by native code: its end lies inside a block of the unit,
//   made before the core knew the loop, whose code runs past the end without going back.

constexpr uint32_t kWritingPasses = 12;

// The register value whose store writes `word` as the core fetches it: the parcel of bits 31..16
// at the lower address.
uint32_t FetchedAs(uint32_t word) {
    return word << 16 | word >> 16;
}

struct RemovedCodeRow {
    std::string name;
    // From kCode.
    std::vector<uint32_t> words;
    // The unit's blocks (offset from kCode, bytes), each an entry of its code.
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    // The instructions both cores interpret before the unit is made.
    uint32_t before;
    // r2 at the end.
    uint32_t r2;
    // The budget of each mixed-mode call.
    uint32_t budget = 1000;
    // Full code runs it natively too: full code leaves a store that misses to the interpreter,
    // which removes the translations at once.
    bool full = false;
};

void PrintTo(const RemovedCodeRow& row, std::ostream* out) {
    *out << row.name;
}

std::vector<RemovedCodeRow> RemovedCodeRows() {
    const uint32_t store = enc::St(enc::Access{}, 5, 6, 0);
    const uint32_t toggle = enc::Rrr(kXor, 5, 5, 7);
    const uint32_t old = enc::Rru6(kAdd, 2, 2, 1);
    // The pass's end: count the pass and go back to the store (-20 from 20).
    const std::vector<uint32_t> tail{enc::Inc(1), toggle, enc::Brcc(enc::brcc::kNe, 1, 3, -20), Halt()};
    auto program = [&](std::vector<uint32_t> head) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    constexpr uint32_t kPass = 6, kWritten = kWritingPasses / 2 * 6;
    const std::vector<std::pair<uint32_t, uint32_t>> written{{0, 8}, {8, 16}};
    // inc r5 (interpreted); lp to 16 with the body "inc r4; inc r2" and a halt after it, which
    // the body's block runs on to.
    const std::vector<uint32_t> loop{enc::Inc(5), enc::Rs12(enc::op::kLpcc, 0, 6), enc::Inc(4), enc::Inc(2),
                                     Halt()};
    const uint32_t stepping = enc::St({enc::mem::kWord, enc::mem::kPostUpdate}, 5, 6, 4);
    const uint32_t step_back = enc::Rru6(kSub, 6, 6, 4);
    const std::vector<std::pair<uint32_t, uint32_t>> whole{{0, 24}};
    return {
        {"a store writes the block its branch goes on to", program({store, enc::B(4), old}), written, kPass,
         kWritten},
        {"a store at its block's start writes the rest of the block", program({store, enc::Inc(4), old}),
         whole, kPass, kWritten},
        {"a store at its block's start writes the rest of the block, five instructions a call",
         program({store, enc::Inc(4), old}), whole, kPass, kWritten, 5},
        {"a store with write-back at its block's start writes the rest of the block",
         program({stepping, step_back, old}), whole, kPass, kWritten},
        {"a store inside its block writes the instruction after it", program({enc::Inc(4), store, old}),
         whole, kPass, kWritten},
        {"a store writes the block its branch goes on to, five instructions a call",
         program({store, enc::B(4), old}), written, kPass, kWritten, 5},
        {"a store writes the block its taken compare-branch goes on to",
         program({store, enc::Brcc(enc::brcc::kNe, 4, 8, 4), old}), written, kPass, kWritten},
        {"an lp sets up a loop whose end lies in the block it goes on to",
         loop,
         {{4, 4}, {8, 12}},
         1,
         3,
         1000,
         true},
    };
}

std::vector<RemovedCodeRow> FullCodeRemovedCodeRows() {
    std::vector<RemovedCodeRow> rows = RemovedCodeRows();
    std::erase_if(rows, [](const RemovedCodeRow& row) { return !row.full; });
    return rows;
}

using DirectTierRemovedCodeTest = DirectTierRowTest<RemovedCodeRow>;

TEST_P(DirectTierRemovedCodeTest, TheCodeRunsAsInTheInterpreter) {
    const RemovedCodeRow& row = std::get<0>(GetParam());
    tier_ = std::get<1>(GetParam());
    Build();
    Write(row.words);
    const uint32_t one = enc::Rru6(kAdd, 2, 2, 1), five = enc::Rru6(kAdd, 2, 2, 5);
    SetRegister(3, kWritingPasses);
    SetRegister(5, FetchedAs(five));
    SetRegister(6, kCode + 8);
    SetRegister(7, FetchedAs(one) ^ FetchedAs(five));
    SetRegister(8, 1);
    SetRegister(60, 3);
    StartBoth(kCode);
    // Interpreted on both sides, so that the page's code is in the fetch table.
    for (uint32_t side = 0; side < 2; ++side) {
        Core(side).RunInInterpreter(row.before);
    }
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    for (const auto& [offset, bytes] : row.blocks) {
        blocks.emplace_back(kCode + offset, bytes);
    }
    ASSERT_EQ(S(1).pc, blocks.front().first);
    // Dispatched by the profile, whose removal of the page's translations then empties the slots
    // of the unit's blocks, as for a worker's module.
    ASSERT_NO_FATAL_FAILURE(RunProfiledUnitToTheHalt(blocks, row.budget));
    EXPECT_EQ(S(1).R[2], row.r2);
}

INSTANTIATE_TEST_SUITE_P(BothTiers, DirectTierRemovedCodeTest, InBothTiers(RemovedCodeRows()),
                         TieredRowName<RemovedCodeRow>);
INSTANTIATE_TEST_SUITE_P(FullCode, DirectTierRemovedCodeTest,
                         ::testing::Combine(::testing::ValuesIn(FullCodeRemovedCodeRows()),
                                            ::testing::Values(Tier::kFull)),
                         TieredRowName<RemovedCodeRow>);

// ---- Stores into a page whose code is translated, from outside the page: the page's first store
// finds no code at its address, and the stores after it must still find the code they write.
// - A program in the next page writes a data word of the code's page, then the increment of a
//   block of the unit that it goes back to ("add r2, r2, 1" becomes "add r2, r2, 5"), on each of
//   its passes; by a plain store or an exchange. The unit is made before the run, or after the
//   interpreter ran the page's first block.
// - The host writes the code's page after the unit's first pass: the data word, then the
//   increment; or in one transfer a word that no block holds and the increment after it. It
//   writes through the core, or past every core into the system's memory (directly, or as a
//   plug-in does).

struct OtherPageWriterRow {
    std::string name;
    // The writer's store into the page's data word (r9 to [r10]), then into the increment (r5
    // to [r6]).
    uint32_t data_store;
    uint32_t code_store;
    // r2 at the end: one pass of the old increment, then those the stores leave.
    uint32_t r2;
    uint32_t budget = 1000;
    // The interpreter runs the page's first block before the unit is made.
    bool interpreted_first = false;
};

void PrintTo(const OtherPageWriterRow& row, std::ostream* out) {
    *out << row.name;
}

std::vector<OtherPageWriterRow> OtherPageWriterRows() {
    const uint32_t data = enc::St(enc::Access{}, 9, 10, 0), code = enc::St(enc::Access{}, 5, 6, 0);
    // The exchange of the increment writes back the old one on the next pass: 1, 5, 1.
    const uint32_t swap_data = enc::Sop(enc::sop::kEx, 9, 10), swap_code = enc::Sop(enc::sop::kEx, 5, 6);
    return {
        {"a writer in another page", data, code, 11},
        {"a writer in another page, one instruction a call", data, code, 11, 1},
        {"a writer in another page after the page was interpreted", data, code, 11, 1000, true},
        {"a writer in another page exchanges the data word", swap_data, code, 11},
        {"a writer in another page exchanges the increment", data, swap_code, 7},
        {"a writer in another page exchanges both, one instruction a call", swap_data, swap_code, 7, 1},
    };
}

using DirectTierOtherPageWriterTest = DirectTierRowTest<OtherPageWriterRow>;

TEST_P(DirectTierOtherPageWriterTest, TheWrittenBlockRunsItsNewCode) {
    const OtherPageWriterRow& row = std::get<0>(GetParam());
    tier_ = std::get<1>(GetParam());
    Build();
    const uint32_t writer = kCode + Core(1).page_cache().GetPageOffsetMask() + 1;
    const uint32_t one = enc::Rru6(kAdd, 2, 2, 1), five = enc::Rru6(kAdd, 2, 2, 5);
    // inc r4 ; b on ; add r2, r2, 1 ; breq r1, r3 to the halt ; b writer ; halt
    Write({enc::Inc(4), enc::B(4), one, enc::Brcc(enc::brcc::kEq, 1, 3, 8),
           enc::B(static_cast<int32_t>(writer - (kCode + 16))), Halt()});
    // inc r1 ; the store of the data word ; the store of the increment ; b back
    Write({enc::Inc(1), row.data_store, row.code_store, enc::B(static_cast<int32_t>(kCode - (writer + 12)))},
          writer);
    SetRegister(3, 2);
    SetRegister(5, FetchedAs(five));
    SetRegister(6, kCode + 8);
    SetRegister(9, 0x5a5a5a5a);
    SetRegister(10, kCode + 0x100);
    StartBoth(kCode);
    if (row.interpreted_first) {
        for (uint32_t side = 0; side < 2; ++side) {
            Core(side).RunInInterpreter(2);
        }
    }
    ASSERT_NO_FATAL_FAILURE(
        RunProfiledUnitToTheHalt({{kCode, 8}, {kCode + 8, 8}, {kCode + 16, 4}}, row.budget));
    EXPECT_EQ(S(1).R[2], row.r2);
}

INSTANTIATE_TEST_SUITE_P(BothTiers, DirectTierOtherPageWriterTest, InBothTiers(OtherPageWriterRows()),
                         TieredRowName<OtherPageWriterRow>);
INSTANTIATE_TEST_SUITE_P(FullCode, DirectTierOtherPageWriterTest,
                         ::testing::Combine(::testing::ValuesIn(OtherPageWriterRows()),
                                            ::testing::Values(Tier::kFull)),
                         TieredRowName<OtherPageWriterRow>);

struct HostWriterRow {
    std::string name;
    // Each a transfer into the code's page: its offset from kCode and its words.
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> writes;
    // Through the core, or past it into the system's memory, directly or as a plug-in does.
    enum Path { kCore, kSystemMemory, kPlugin } path = kCore;
};

void PrintTo(const HostWriterRow& row, std::ostream* out) {
    *out << row.name;
}

std::vector<HostWriterRow> HostWriterRows() {
    const uint32_t five = enc::Rru6(kAdd, 2, 2, 5);
    const std::vector<std::pair<uint32_t, std::vector<uint32_t>>> data_then_code = {{0x100, {0x5a5a5a5a}},
                                                                                    {12, {five}}};
    const std::vector<std::pair<uint32_t, std::vector<uint32_t>>> across = {{8, {enc::Inc(7), five}}};
    return {
        {"the host writes the page's data, then the increment", data_then_code},
        {"one host write covers a word no block holds and the increment", across},
        {"the host writes the system's memory: the page's data, then the increment", data_then_code,
         HostWriterRow::kSystemMemory},
        {"the host writes the system's memory: a word no block holds and the increment", across,
         HostWriterRow::kSystemMemory},
        {"a plug-in writes the system's memory: the page's data, then the increment", data_then_code,
         HostWriterRow::kPlugin},
        {"a plug-in writes the system's memory: the increment", {{12, {five}}}, HostWriterRow::kPlugin},
    };
}

using DirectTierHostWriterTest = DirectTierRowTest<HostWriterRow>;

TEST_P(DirectTierHostWriterTest, TheWrittenBlockRunsItsNewCode) {
    const HostWriterRow& row = std::get<0>(GetParam());
    tier_ = std::get<1>(GetParam());
    Build();
    // inc r1 ; b over the next word ; inc r7 (never run) ; add r2, r2, 1 ; brne r1, r3 back ; halt
    Write({enc::Inc(1), enc::B(8), enc::Inc(7), enc::Rru6(kAdd, 2, 2, 1),
           enc::Brcc(enc::brcc::kNe, 1, 3, -16), Halt()});
    SetRegister(3, 3);
    StartBoth(kCode);
    // After a first pass, natively on one side and in the interpreter on the other.
    const auto write = [&] {
        Core(1).RunInMixedMode(4);
        Core(0).RunInInterpreter(S(1).pct[0] + S(1).pct[1]);
        ASSERT_EQ(S(0).pc, S(1).pc);
        ASSERT_GT(S(1).pct[1], 0u) << "the first pass ran natively";
        for (const auto& [offset, words] : row.writes) {
            std::vector<uint8_t> bytes;
            for (const uint32_t word : words) {
                bytes.insert(bytes.end(), {static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24),
                                           static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)});
            }
            const auto size = static_cast<uint32_t>(bytes.size());
            for (uint32_t side = 0; side < 2; ++side) {
                switch (row.path) {
                case HostWriterRow::kCore:
                    ASSERT_TRUE(Core(side).WriteBlock(kCode + offset, size, bytes.data()));
                    break;
                case HostWriterRow::kSystemMemory:
                    ASSERT_TRUE(Memory(side).WriteBlock(kCode + offset, size, bytes.data()));
                    break;
                case HostWriterRow::kPlugin:
                    ASSERT_EQ(simWriteBlock(System(side).handle(), kCode + offset, size, bytes.data()), 1);
                    break;
                }
            }
        }
    };
    ASSERT_NO_FATAL_FAILURE(RunProfiledUnitToTheHalt({{kCode, 8}, {kCode + 12, 8}}, 1000, write));
    // Every pass after the first runs the new increment.
    EXPECT_EQ(S(1).R[2], 11u);
}

INSTANTIATE_TEST_SUITE_P(BothTiers, DirectTierHostWriterTest, InBothTiers(HostWriterRows()),
                         TieredRowName<HostWriterRow>);
INSTANTIATE_TEST_SUITE_P(FullCode, DirectTierHostWriterTest,
                         ::testing::Combine(::testing::ValuesIn(HostWriterRows()),
                                            ::testing::Values(Tier::kFull)),
                         TieredRowName<HostWriterRow>);

// The same rows with the unit's fully optimised code from its C text, whose return goes on to the
// next code as the first tier's exit does.
class FullCodeOnwardTest : public ::testing::TestWithParam<OnwardRow>, public OnwardFixture {
public:
    using DirectTierFixture::SetUpTestSuite;
    using DirectTierFixture::TearDownTestSuite;
};

TEST_P(FullCodeOnwardTest, TheNextUnitIsEnteredOnlyWhereTheRunLoopWouldEnterIt) {
    std::unique_ptr<TranslationWorkUnit> unit = BuildUnit();
    void* entry = CompileFull(*unit);
    ASSERT_NE(entry, nullptr);
    RunRow(GetParam(), entry);
}

INSTANTIATE_TEST_SUITE_P(FullCode, FullCodeOnwardTest, ::testing::ValuesIn(OnwardRows()),
                         [](const ::testing::TestParamInfo<OnwardRow>& info) {
                             return RowLabel(info.param.name, Tier::kCompiler);
                         });

class FullCodeOnwardItselfTest : public ::testing::Test, public OnwardFixture {
public:
    using DirectTierFixture::SetUpTestSuite;
    using DirectTierFixture::TearDownTestSuite;
};

// The run loop enters the next code the same way when the unit's code returns, so the rows above
// pass whether or not the code goes on by itself. Called outside the run loop, once the loop has
// bound its record and both pages are in the fetch table, the unit's code enters the stand-in
// before it returns.
TEST_F(FullCodeOnwardItselfTest, TheUnitsCodeEntersTheNextCodeBeforeItReturns) {
    std::unique_ptr<TranslationWorkUnit> unit = BuildUnit();
    void* entry = CompileFull(*unit);
    ASSERT_NE(entry, nullptr);
    sys::cpu::Processor& core = Start(entry);
    for (int call = 0; call < 10 && onward.entries.size() < 2; ++call) {
        core.RunInMixedMode(5);
    }
    ASSERT_EQ(onward.entries.size(), 2u) << "the stand-in was not entered in mixed mode";
    S(1).pc = kCode;
    S(1).R[63] = kCode;
    S(1).iterations = 100;
    EnterNative(reinterpret_cast<NativeFunction>(entry), &S(1));
    EXPECT_EQ(onward.entries.size(), 3u);
    EXPECT_EQ(S(1).R[63], kOther) << "the PC's register view";
    backend_->Discard(*module_);
}

// The byte, half and pair loads and stores, each with its own alignment rule, extension and
// register order.
std::vector<Case> MemoryCases() {
    using enc::mem::kByte;
    using enc::mem::kDouble;
    using enc::mem::kHalf;
    using enc::mem::kPostUpdate;
    using enc::mem::kPreUpdate;
    using enc::mem::kScaled;
    const enc::Access byte{kByte}, byte_x{kByte, 0, true}, half{kHalf}, half_x{kHalf, 0, true};
    const enc::Access pair{kDouble};
    std::vector<Case> cases;
    // Three passes: the first pass's pair store starts the block and its miss calls the runtime;
    // the loads behind it miss and leave; later passes hit. The loads read back what the stores
    // wrote, so the extensions and the pair's order show in the registers; the stores of
    // immediates show in memory.
    Case loop{"byte, half and pair stores read back, with write-back and cache bypass",
              {enc::Rrr(kMov, 0, 1, 62),
               kData,
               enc::Rrr(kMov, 0, 14, 62),
               kData + 0x100,
               enc::St(pair, 2, 1, 16),
               enc::St(byte, 2, 1, 5),
               enc::St(half, 3, 1, 10),
               enc::Ld(byte, 4, 1, 16),
               enc::Ld(byte_x, 5, 1, 19),
               enc::Ld(half, 6, 1, 18),
               enc::Ld(half_x, 7, 1, 22),
               enc::Ld(pair, 8, 1, 16),
               enc::Ld({kByte, 0, true, true}, 10, 1, 5),
               enc::Ld(half_x, 11, 1, 10),
               enc::St({kByte, kPostUpdate}, 2, 14, 1),
               enc::Ld({kHalf, kPreUpdate}, 15, 14, 3),
               enc::St({kHalf, 0, false, true}, 3, 1, 12),
               enc::StImm(byte, -3, 1, 6),
               enc::StImm(half, -17, 1, 14),
               enc::Rru6(kAdd, 1, 1, 32),
               enc::Rrr(kCmp, 0, 1, 62),
               kData + 0x60,
               enc::Bcc(-0x48, 2),
               Halt()},
              {{kCode + 0x10, 0x4c}},
              {{{2, 0x80ff7f01u}, {3, 0x12348765u}}, {{2, 0x7f0080feu}, {3, 0xfedcba98u}}},
              64};
    loop.pairs = true;
    cases.push_back(loop);
    // At the end of the data page: the immediate pair stores, whose high word is the sign, one
    // at the block start (the runtime's miss); pairs in the page's last eight bytes, which the
    // probe leaves to the accessor, and across into the next page; a scaled index that reaches
    // either.
    Case end{"pairs at the end of a page, stored from immediates and through a scaled index",
             {enc::Rrr(kMov, 0, 1, 62), kData + 0x1ff0, enc::Rru6(kMov, 0, 11, 2), enc::StImm(pair, -5, 1, 0),
              enc::StImm(pair, 7, 1, -8), enc::St(pair, 2, 1, 8), enc::St(pair, 12, 1, 12),
              enc::Ld(pair, 4, 1, 12), enc::Ld(pair, 6, 1, 8), enc::Ld(pair, 8, 1, 0),
              enc::Ld(pair, 16, 1, -8), enc::LdRr({kDouble, kScaled}, 18, 1, 10), enc::Rru6(kSub, 11, 11, 1),
              enc::Rru6(kCmp, 0, 11, 0), enc::Bcc(-0x2c, 2), Halt()},
             {{kCode + 0xc, 0x30}},
             {{{2, 0x01020304u}, {3, 0x05060708u}, {12, 0x11223344u}, {13, 0x55667788u}, {10, 1}},
              {{2, 0xa1a2a3a4u}, {3, 0xb1b2b3b4u}, {12, 0xc1c2c3c4u}, {13, 0xd1d2d3d4u}, {10, 3}}},
             64};
    end.pairs = true;
    cases.push_back(end);
    // The loaded register is also the base (for a pair, either of its registers): the loaded
    // value stays, since such a load writes no address back.
    cases.push_back({"write-back into the loaded register",
                     {enc::Rrr(kMov, 0, 1, 62), kData, enc::Rrr(kMov, 0, 2, 62), kData + 0x10,
                      enc::Rrr(kMov, 0, 4, 62), kData + 0x20, enc::Rrr(kMov, 0, 7, 62), kData + 0x30,
                      enc::Ld({enc::mem::kWord, kPreUpdate}, 1, 1, 4), enc::Ld({kByte, kPostUpdate}, 2, 2, 1),
                      enc::Ld({kDouble, kPreUpdate}, 4, 4, 8), enc::Ld({kDouble, kPostUpdate}, 6, 7, 8),
                      enc::Rru6(kSub, 11, 11, 1), enc::Rru6(kCmp, 0, 11, 0), enc::Bcc(-0x38, 2), Halt()},
                     {{kCode, 0x3c}},
                     {{{11, 2}}},
                     64,
                     0,
                     true});
    // Scaled immediate offsets, forward and back: the offset is the immediate times the width.
    cases.push_back({"loads at scaled immediate offsets",
                     {enc::Rrr(kMov, 0, 1, 62), kData + 0x40, enc::Ld({enc::mem::kWord, kScaled}, 2, 1, 3),
                      enc::Ld({kHalf, kScaled}, 3, 1, -5), enc::Ld({enc::mem::kWord, kScaled}, 4, 1, -2),
                      enc::Rru6(kSub, 11, 11, 1), enc::Rru6(kCmp, 0, 11, 0), enc::Bcc(-0x1c, 2), Halt()},
                     {{kCode, 0x20}},
                     {{{11, 2}}},
                     64,
                     0,
                     false,
                     6});
    // Loads on several bases, again and again in one chain: the stack pointer's and another
    // base's in one page, then a third base's in the next page between them, and the base that
    // steps up from the first page's end into the next page. Each load's value is summed, so
    // that a page taken for another's shows in the registers.
    cases.push_back({"loads on several bases between two pages, the stack pointer's among them",
                     {enc::Rrr(kMov, 0, 1, 62),
                      kData + 0x1ff0,
                      enc::Rrr(kMov, 0, 14, 62),
                      kData + 0x2000,
                      enc::Rrr(kMov, 0, 28, 62),
                      kData + 0x100,
                      enc::St({}, 2, 14, 0),
                      enc::St({}, 3, 14, 4),
                      enc::St({}, 3, 1, 12),
                      enc::St({}, 2, 28, 4),
                      enc::Ld({}, 4, 1, 0),
                      enc::Ld({}, 5, 28, 0),
                      enc::Ld({}, 6, 14, 4),
                      enc::Ld({}, 7, 1, 12),
                      enc::Ld({}, 8, 28, 4),
                      enc::Rrr(kAdd, 9, 9, 4),
                      enc::Rrr(kAdd, 10, 10, 7),
                      enc::Rrr(kAdd, 12, 12, 8),
                      enc::Rru6(kAdd, 1, 1, 4),
                      enc::Rru6(kSub, 11, 11, 1),
                      enc::Rru6(kCmp, 0, 11, 0),
                      enc::Bcc(-0x2c, 2),
                      Halt()},
                     {{kCode + 0x28, 0x30}},
                     {{{2, 0x11112222u}, {3, 0x33334444u}, {11, 7}}, {{2, 5}, {3, 0x80000000u}, {11, 2}}},
                     64});
    // Misaligned for their width: the probe never serves them, and the interpreter's exception
    // is the result. The branch ends the interpreter's block, so that native code is entered at
    // the unit, whose first two accesses put the page in both caches.
    const std::pair<const char*, uint32_t> misaligned[] = {
        {"half load", enc::Ld(half_x, 3, 1, 1)},
        {"half store", enc::St(half, 3, 1, 3)},
        {"pair load", enc::Ld(pair, 4, 1, 2)},
        {"pair store", enc::St(pair, 2, 1, 6)},
    };
    for (const auto& [name, access] : misaligned) {
        cases.push_back({std::string("misaligned ") + name,
                         {enc::Rrr(kMov, 0, 1, 62), kData, enc::B(4), enc::Ld({}, 9, 1, 0),
                          enc::St({}, 9, 1, 0x20), access, enc::Rru6(kAdd, 5, 5, 1), Halt()},
                         {{kCode + 12, 16}},
                         {{{2, 0x89abcdefu}, {3, 0x01234567u}}},
                         1,
                         0,
                         true});
    }
    // A load on another base register into the page the first load kept: the kept page's test
    // serves the aligned one and must send the misaligned ones on to the interpreter's exception.
    const std::tuple<const char*, enc::Access, uint32_t> kept_page[] = {
        {"word load one byte off", {}, 1}, {"word load two bytes off", {}, 2},
        {"word load aligned", {}, 8},      {"half load one byte off", half_x, 1},
        {"half load aligned", half_x, 6},  {"byte load one byte off", byte_x, 1},
    };
    for (const auto& [name, width, offset] : kept_page) {
        cases.push_back(
            {std::string(name) + " on another base in the kept page",
             {enc::Rrr(kMov, 0, 1, 62), kData, enc::B(4), enc::Ld({}, 9, 1, 0), enc::Rru6(kAdd, 6, 1, offset),
              enc::Ld(width, 3, 6, 0), enc::Rru6(kAdd, 5, 5, 1), Halt()},
             {{kCode + 12, 16}},
             {{{3, 0x01234567u}, {6, 0}}}});
    }
    // The same for stores, whose page is kept where no other core drops the write table's
    // entries (a core of its own here).
    const std::tuple<const char*, enc::Access, uint32_t> kept_write_page[] = {
        {"word store one byte off", {}, 1}, {"word store two bytes off", {}, 2},
        {"word store aligned", {}, 8},      {"half store one byte off", half, 1},
        {"half store aligned", half, 6},    {"byte store one byte off", byte, 1},
    };
    for (const auto& [name, width, offset] : kept_write_page) {
        cases.push_back(
            {std::string(name) + " on another base in the kept page",
             {enc::Rrr(kMov, 0, 1, 62), kData, enc::B(4), enc::St({}, 9, 1, 0), enc::Rru6(kAdd, 6, 1, offset),
              enc::St(width, 3, 6, 0), enc::Rru6(kAdd, 5, 5, 1), Halt()},
             {{kCode + 12, 16}},
             {{{3, 0x01234567u}, {6, 0}, {9, 0x89abcdefu}}}});
    }
    // Stores on two bases that take turns between two pages, read back: each store's page is
    // the other one's, so a kept page must never serve the next store.
    cases.push_back({"stores taking turns between two pages, read back",
                     {enc::Rrr(kMov, 0, 1, 62), kData, enc::Rrr(kMov, 0, 2, 62), kData + 0x2000, enc::B(4),
                      enc::St({}, 3, 1, 0), enc::St({}, 4, 2, 4), enc::St({}, 5, 1, 8), enc::St({}, 3, 2, 12),
                      enc::Ld({}, 10, 1, 0), enc::Ld({}, 11, 2, 4), enc::Ld({}, 12, 1, 8),
                      enc::Ld({}, 13, 2, 12), enc::Ld({}, 14, 2, 0), Halt()},
                     {{kCode + 20, 40}},
                     {{{3, 0x11111111u}, {4, 0x22222222u}, {5, 0x33333333u}}}});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(MemoryForms, DirectTierDifferentialTest, InBothTiers(MemoryCases()), RowName);

// Runs of accesses on one base register: a later one may take its page from the one before,
// which it must not where it lies in another page, is misaligned or past a pair's bound, where
// the one before was of the other table, moved the base or loaded into it, or missed.
std::vector<Case> OneBaseCases() {
    using enc::mem::kDouble;
    using enc::mem::kHalf;
    using enc::mem::kPostUpdate;
    using enc::mem::kPreUpdate;
    const enc::Access half_x{kHalf, 0, true}, pair{kDouble};
    std::vector<Case> cases;
    // r1 eight bytes before the data page's end, r14 at the next page's start (written there
    // first, through another base): the loads step forward across the end and back, stores
    // follow loads of the same page.
    cases.push_back({"accesses on one base across a page's end and back",
                     {enc::Rrr(kMov, 0, 1, 62), kData + 0x1ff8, enc::Rrr(kMov, 0, 14, 62), kData + 0x2000,
                      enc::St({}, 2, 14, 0), enc::St({}, 3, 14, 4), enc::Ld({}, 4, 1, 0),
                      enc::Ld({}, 5, 1, 4), enc::Ld({}, 6, 1, 8), enc::Ld({}, 7, 1, 12), enc::Ld({}, 8, 1, 4),
                      enc::St({}, 8, 1, 8), enc::St({}, 7, 1, 0), enc::Ld(half_x, 9, 1, 10),
                      enc::Rru6(kSub, 11, 11, 1), enc::Rru6(kCmp, 0, 11, 0), enc::Bcc(-0x30, 2), Halt()},
                     {{kCode + 0x10, 0x34}},
                     {{{2, 0x11112222u}, {3, 0x33334444u}, {11, 3}}, {{2, 0x80000001u}, {3, 7}, {11, 2}}},
                     64});
    // Pairs stepping up to the page's last eight bytes, which the probe leaves to the accessor,
    // and across; stores after them, the last one at the end again.
    Case pairs{"pairs on one base up to a page's end",
               {enc::Rrr(kMov, 0, 1, 62), kData + 0x1ff8, enc::Ld(pair, 16, 1, -8), enc::Ld(pair, 18, 1, -4),
                enc::Ld(pair, 20, 1, 0), enc::Ld(pair, 12, 1, 4), enc::St(pair, 2, 1, -16),
                enc::St(pair, 2, 1, -12), enc::St(pair, 2, 1, 0), enc::Rru6(kSub, 11, 11, 1),
                enc::Rru6(kCmp, 0, 11, 0), enc::Bcc(-0x24, 2), Halt()},
               {{kCode + 8, 0x28}},
               {{{2, 0x01020304u}, {3, 0x05060708u}, {11, 3}}},
               64};
    pairs.pairs = true;
    cases.push_back(pairs);
    // Pre- and post-updates move the base under the accesses after them, a load replaces it
    // (with the address of the data's word 0x10, stored just before).
    cases.push_back({"accesses on one base that moves and is loaded",
                     {enc::Rrr(kMov, 0, 9, 62), kData + 0x40, enc::Rrr(kMov, 0, 1, 62), kData,
                      enc::Ld({enc::mem::kWord, kPreUpdate}, 2, 1, 4), enc::Ld({}, 3, 1, 4),
                      enc::Ld({enc::mem::kWord, kPostUpdate}, 4, 1, 8), enc::Ld({}, 5, 1, 0),
                      enc::St({enc::mem::kWord, kPreUpdate}, 5, 1, 4), enc::St({}, 2, 1, 4),
                      enc::St({}, 9, 1, 8), enc::Ld({}, 1, 1, 8), enc::Ld({}, 6, 1, 4),
                      enc::Ld({enc::mem::kWord, kPostUpdate}, 7, 1, -4), enc::Ld({}, 8, 1, 0),
                      enc::Rru6(kSub, 11, 11, 1), enc::Rru6(kCmp, 0, 11, 0), enc::Bcc(-0x3c, 2), Halt()},
                     {{kCode + 8, 0x40}},
                     {{{11, 3}}},
                     64});
    // A high product between two accesses on one base takes rdx for its own.
    Case products{"accesses on one base around high products",
                  {enc::Rrr(kMov, 0, 1, 62), kData, enc::Ld({}, 2, 1, 0), enc::Rrr(enc::op::kMpyh, 5, 3, 4),
                   enc::Ld({}, 6, 1, 4), enc::St({}, 5, 1, 8), enc::Rrr(enc::op::kMpyhu, 7, 6, 3),
                   enc::St({}, 7, 1, 12), enc::Rru6(kSub, 11, 11, 1), enc::Rru6(kCmp, 0, 11, 0),
                   enc::Bcc(-0x20, 2), Halt()},
                  {{kCode + 8, 0x24}},
                  {{{3, 0x12345678u}, {4, 0x9abcdef1u}, {11, 3}}},
                  64};
    products.isa = HeronWithMultipliers;
    cases.push_back(products);
    // Between loads on one base, operations that make their result in edx whatever is held: a
    // max, and forms whose registers are used once (never held), so that the add, the move, the
    // compare and the reverse subtraction go through edx too.
    cases.push_back(
        {"loads on one base between operations that make their result in edx",
         {enc::Rrr(kMov, 0, 1, 62), kData, enc::Ld({}, 2, 1, 0), enc::Rrr(kMax, 5, 3, 4),
          enc::Ld({}, 6, 1, 4), enc::Rru6(kAdd, 20, 3, 5), enc::Ld({}, 7, 1, 8), enc::Rrr(kMov, 0, 21, 22),
          enc::Ld({}, 8, 1, 12), enc::Rrr(kCmp, 0, 23, 24), enc::Ld({}, 9, 1, 16),
          enc::Rrr(enc::op::kRsub, 25, 3, 4), enc::Ld({}, 10, 1, 20), enc::Rrr(kAdd, 3, 3, 6),
          enc::Rru6(kSub, 11, 11, 1), enc::Rru6(kCmp, 0, 11, 0), enc::Bcc(-0x38, 2), Halt()},
         {{kCode + 8, 0x3c}},
         {{{3, 0x12345678u}, {4, 0x9abcdef1u}, {22, 0x5555u}, {23, 1}, {24, 2}, {11, 3}},
          {{3, 0x80000000u}, {4, 0x7fffffffu}, {22, 1}, {23, 5}, {24, 5}, {11, 2}}},
         64});
    // The base stepped between loads by constants, across the data page's end and back; r9 at
    // the next page, whose first words are stored each pass.
    cases.push_back({"loads on one base that steps across a page's end and back",
                     {enc::Rrr(kMov, 0, 9, 62),   kData + 0x2000,
                      enc::Rrr(kMov, 0, 1, 62),   kData + 0x1ff0,
                      enc::St({}, 3, 1, 8),       enc::St({}, 2, 1, 12),
                      enc::St({}, 2, 9, 0),       enc::St({}, 3, 9, 4),
                      enc::Ld({}, 4, 1, 8),       enc::Rru6(kAdd, 1, 1, 8),
                      enc::Ld({}, 5, 1, 4),       enc::Rru6(kAdd, 1, 1, 8),
                      enc::Ld({}, 6, 1, -8),      enc::Ld({}, 7, 1, 4),
                      enc::Rru6(kSub, 1, 1, 12),  enc::Ld({}, 8, 1, 8),
                      enc::Rru6(kSub, 11, 11, 1), enc::Rru6(kCmp, 0, 11, 0),
                      enc::Bcc(-0x40, 2),         Halt()},
                     {{kCode + 8, 0x44}},
                     {{{2, 0x11112222u}, {3, 0x33334444u}, {11, 3}}, {{2, 0x80000001u}, {3, 7}, {11, 2}}},
                     64});
    // The base moved between loads to another page by a move, then by a step taken every other
    // pass (r10 toggled and compared between, which keep the page).
    cases.push_back({"loads on one base that moves and is stepped under a condition",
                     {enc::Rrr(kMov, 0, 9, 62), kData + 0x2000, enc::Rrr(kMov, 0, 1, 62), kData + 0x1ff8,
                      enc::St({}, 2, 9, 0), enc::St({}, 3, 9, 4), enc::Ld({}, 4, 1, 4),
                      enc::Rrr(kMov, 0, 1, 9), enc::Ld({}, 12, 1, 0), enc::Rru6(kXor, 10, 10, 1),
                      enc::Rru6(kCmp, 0, 10, 0), enc::CondU6(kAdd, 1, 4, 1), enc::Ld({}, 13, 1, 0),
                      enc::Rru6(kSub, 11, 11, 1), enc::Rru6(kCmp, 0, 11, 0), enc::Bcc(-0x34, 2), Halt()},
                     {{kCode + 8, 0x38}},
                     {{{2, 0x11112222u}, {3, 0x33334444u}, {11, 3}}, {{2, 0x80000001u}, {3, 7}, {11, 4}}},
                     64});
    // Misaligned only by their step from an aligned access of the same table on their base: the
    // interpreter's exception is the result, as for the misaligned rows above.
    const std::tuple<const char*, uint32_t, uint32_t> steps[] = {
        {"half load a byte past a word load", enc::Ld({}, 8, 1, 4), enc::Ld(half_x, 3, 1, 5)},
        {"word store a half past a half store", enc::St({kHalf}, 3, 1, 2), enc::St({}, 5, 1, 6)},
        {"pair load a half past a pair load", enc::Ld(pair, 4, 1, 8), enc::Ld(pair, 6, 1, 10)},
    };
    for (const auto& [name, aligned, misaligned] : steps) {
        cases.push_back({std::string("misaligned ") + name,
                         {enc::Rrr(kMov, 0, 1, 62), kData, enc::B(4), enc::Ld({}, 9, 1, 0),
                          enc::St({}, 9, 1, 0x20), aligned, misaligned, enc::Rru6(kAdd, 5, 5, 1), Halt()},
                         {{kCode + 12, 20}},
                         {{{2, 0x89abcdefu}, {3, 0x01234567u}}},
                         1,
                         0,
                         true});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(MemoryFormsOnOneBase, DirectTierDifferentialTest, InBothTiers(OneBaseCases()),
                         RowName);

// Registers a block uses again and again, written and then left behind by what reads them from
// State: an access that faults, a division that raises, the block's cut, its exits to another
// block, a miss whose accessor writes the loaded register, a predicated write that is skipped.
// Each row's r5 and r6 are used several times before the event and read after it.
std::vector<Case> KeptRegisterCases() {
    using enc::mem::kByte;
    using enc::mem::kHalf;
    using enc::mem::kPostUpdate;
    // r5 += 1, r5 += r5, r6 += r5: both written, r5 twice.
    const std::vector<uint32_t> writes = {enc::Rru6(kAdd, 5, 5, 1), enc::Rrr(kAdd, 5, 5, 5),
                                          enc::Rrr(kAdd, 6, 6, 5)};
    auto with_writes = [&](std::vector<uint32_t> before, std::vector<uint32_t> after) {
        before.insert(before.end(), writes.begin(), writes.end());
        before.insert(before.end(), after.begin(), after.end());
        return before;
    };
    const std::vector<std::vector<std::pair<uint32_t, uint32_t>>> starts = {
        {{2, 7}, {3, 0}, {5, 3}, {6, 0x100}}, {{2, 7}, {3, 2}, {5, 0xfffffffeu}, {6, 9}}};
    std::vector<Case> cases;
    // The fault is the interpreter's, after native code left before the access: the page is in
    // both caches (the block's first two accesses), so only the alignment sends it there.
    const std::pair<const char*, uint32_t> faults[] = {
        {"a misaligned half load", enc::Ld({kHalf, 0, true}, 3, 1, 1)},
        {"a misaligned word store of a written register", enc::St({}, 5, 1, 2)},
    };
    for (const auto& [name, access] : faults) {
        Case c{std::string("kept registers written before ") + name,
               with_writes({enc::Rrr(kMov, 0, 1, 62), kData, enc::B(4), enc::Ld({}, 9, 1, 0),
                            enc::St({}, 9, 1, 0x20)},
                           {access, enc::Rrr(kAdd, 6, 6, 5), Halt()}),
               {{kCode + 12, 28}},
               starts,
               1,
               0,
               true};
        cases.push_back(c);
    }
    // A zero divisor with the exception enabled: native code leaves before the division.
    Case division{"kept registers written before a division that raises",
                  with_writes({}, {enc::Rrr(enc::x5::kDiv, 8, 2, 3), enc::Rrr(kAdd, 6, 6, 5), Halt()}),
                  {{kCode, 20}},
                  starts};
    division.isa = [](arch::conf::IsaOptions& isa) { isa.div_rem_option = 1; };
    division.divide_by_zero = true;
    division.direct = 4;
    cases.push_back(division);
    // The halt has no direct form: the block is cut before it.
    cases.push_back({"kept registers written before the block's cut",
                     with_writes({}, {enc::Rrr(kSub, 5, 6, 5), Halt()}),
                     {{kCode, 20}},
                     starts});
    // Each side of the branch is a block of the unit that reads both registers from State, and
    // the loop goes back to the writes: the exits chain within the unit.
    cases.push_back({"kept registers written before exits to other blocks",
                     with_writes({enc::Rru6(kMov, 0, 11, 4)},
                                 {enc::Rrr(kCmp, 0, 5, 6), enc::Bcc(0xc, 11), enc::Rrr(kXor, 6, 6, 5),
                                  enc::B(8), enc::Rrr(kSub, 6, 6, 5), enc::Rru6(kSub, 11, 11, 1),
                                  enc::Rru6(kCmp, 0, 11, 0), enc::Bcc(-0x28, 2), Halt()}),
                     {{kCode + 4, 20}, {kCode + 0x18, 8}, {kCode + 0x20, 4}, {kCode + 0x24, 12}},
                     starts,
                     64});
    // Each pass's first load starts the block, where a miss calls the accessor, which writes
    // the loaded register in State; the register is used again after it. The store behind
    // leaves on its miss, with its data and base registers written just before.
    cases.push_back(
        {"a register loaded through the accessor and used again, and a store that leaves",
         {enc::Rrr(kMov, 0, 1, 62), kData, enc::Rrr(kMov, 0, 4, 62), kData + 0x100, enc::Ld({}, 3, 1, 0),
          enc::Rrr(kAdd, 3, 3, 3), enc::Rrr(kAdd, 5, 3, 5), enc::Rrr(kAdd, 5, 5, 3), enc::Rru6(kAdd, 4, 4, 4),
          enc::St({kByte, kPostUpdate}, 5, 4, 1), enc::St({}, 3, 1, 4), enc::Rru6(kAdd, 1, 1, 8),
          enc::Rrr(kCmp, 0, 1, 62), kData + 0x40, enc::Bcc(-0x28, 2), Halt()},
         {{kCode + 16, 0x2c}},
         starts,
         64});
    // A write under a condition, skipped or not, of a register read before (r5) and of one
    // only written here (r7), both read again after it.
    for (const uint32_t q : {1u, 2u}) {
        Case c{"predicated writes of kept registers, condition " + std::to_string(q),
               with_writes({enc::Rrr(kCmp, 0, 2, 3)},
                           {enc::Cond(kAdd, 5, 5, q), enc::Cond(kMov, 7, 6, q), enc::Rrr(kAdd, 7, 7, 5),
                            enc::Rrr(kAdd, 6, 7, 7), Halt()}),
               {{kCode, 36}},
               {}};
        for (const uint32_t b : {7u, 2u}) {
            c.starts.push_back({{2, 7}, {3, b}, {5, 3}, {6, 0x100}, {7, 0x77}});
        }
        cases.push_back(c);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(KeptRegisters, DirectTierDifferentialTest, InBothTiers(KeptRegisterCases()),
                         RowName);

// Branches and predicated instructions that decide on flags an instruction just set, which
// native code may take from the host's own flags where they are the flags the condition reads:
// an addition's carry and overflow, which differ from a subtraction's; a tst, which leaves C
// and V as a cmp before it set them; a predicated flag-setting form, after which the flags
// depend on whether it ran; a delay slot that sets the flags after the branch decided; and the
// flags read again behind an exit, an access and a faulting access.
std::vector<Case> HostFlagCases() {
    using enc::mem::kHalf;
    std::vector<Case> cases;
    // Zero with a carry out, both overflows (the second zero with a carry too), a negative sum,
    // and a small one.
    const std::pair<uint32_t, uint32_t> sums[] = {
        {1, 0xffffffffu}, {0x7fffffffu, 1}, {0x80000000u, 0x80000000u}, {3, 0xfffffff0u}, {5, 9}};
    // The cmp's C and V both set (r6 - r7 borrows and overflows) or both clear, under a tst
    // whose result is zero, negative or neither.
    const std::pair<uint32_t, uint32_t> compares[] = {{0x7fffffffu, 0xffffffffu}, {5, 3}};
    const std::pair<uint32_t, uint32_t> tests[] = {{0xf0u, 0x0fu}, {0x80000000u, 0x80000001u}, {3, 1}};
    for (uint32_t cc = 1; cc <= 15; ++cc) {
        // add.f and b<cc> to 0x14; the way not taken writes 2 into r5, the taken one 1.
        Case sum{"bcc condition " + std::to_string(cc) + " after add.f",
                 {enc::Rrr(kAdd, 4, 2, 3, true), enc::Bcc(0x10, cc), enc::Rru6(kMov, 0, 5, 2), Halt(), Halt(),
                  enc::Rru6(kMov, 0, 5, 1), Halt()},
                 {{kCode, 8}, {kCode + 8, 8}, {kCode + 0x14, 8}},
                 {}};
        for (const auto& [a, b] : sums) {
            sum.starts.push_back({{2, a}, {3, b}});
        }
        cases.push_back(sum);
        Case test{"bcc condition " + std::to_string(cc) + " after tst, C and V of a cmp before",
                  {enc::Rrr(kCmp, 0, 6, 7), enc::Rrr(kTst, 0, 2, 3, true), enc::Bcc(0x10, cc),
                   enc::Rru6(kMov, 0, 5, 2), Halt(), Halt(), enc::Rru6(kMov, 0, 5, 1), Halt()},
                  {{kCode, 12}, {kCode + 12, 8}, {kCode + 0x18, 8}},
                  {}};
        for (const auto& [x, y] : compares) {
            for (const auto& [a, b] : tests) {
                test.starts.push_back({{6, x}, {7, y}, {2, a}, {3, b}});
            }
        }
        cases.push_back(test);
    }
    // add.f under `ran` after the tst; then a mov and the branch under `after`, which read the
    // add's flags where it ran and the tst's and cmp's where it did not.
    const std::pair<uint32_t, uint32_t> predicates[] = {{5, 1}, {5, 6}, {1, 1}, {1, 5}, {6, 11}, {2, 4}};
    for (const auto& [ran, after] : predicates) {
        Case c{"a predicated add.f under " + std::to_string(ran) + ", read under " + std::to_string(after),
               {enc::Rrr(kCmp, 0, 6, 7), enc::Rrr(kTst, 0, 2, 3, true), enc::Cond(kAdd, 5, 3, ran, true),
                enc::Cond(kMov, 8, 3, after), enc::Bcc(0x0c, after), enc::Rru6(kMov, 0, 9, 2), Halt(),
                enc::Rru6(kMov, 0, 9, 1), Halt()},
               {{kCode, 20}, {kCode + 0x14, 8}, {kCode + 0x1c, 8}},
               {}};
        for (const auto& [x, y] : compares) {
            for (const auto& [a, b] : tests) {
                // r5 + r3: zero, a carry out, or negative, by the tst's operands.
                c.starts.push_back({{6, x}, {7, y}, {2, a}, {3, b}, {5, 0u - b}});
                c.starts.push_back({{6, x}, {7, y}, {2, a}, {3, b}, {5, 0x7fffffffu}});
            }
        }
        cases.push_back(c);
    }
    for (const uint32_t cc : {1u, 5u, 7u, 9u, 11u, 13u}) {
        const std::string code = std::to_string(cc);
        // The slot's add.f changes the flags after the branch decided on the first one's.
        Case slot{"delayed bcc condition " + code + " after add.f, the slot setting flags",
                  {enc::Rrr(kAdd, 4, 2, 3, true), enc::Bcc(0x10, cc, true), enc::Rrr(kAdd, 6, 3, 2, true),
                   enc::Rru6(kMov, 0, 5, 2), Halt(), enc::Rru6(kMov, 0, 5, 1), Halt()},
                  {{kCode, 12}, {kCode + 12, 8}, {kCode + 0x14, 8}},
                  {},
                  16};
        // The branch in a block of its own behind a jump: the flags read where the exit chained.
        Case exit{"bcc condition " + code + " after add.f and an exit",
                  {enc::Rrr(kAdd, 4, 2, 3, true), enc::B(8), Halt(), enc::Bcc(0x10, cc),
                   enc::Rru6(kMov, 0, 5, 2), Halt(), Halt(), enc::Rru6(kMov, 0, 5, 1), Halt()},
                  {{kCode, 8}, {kCode + 12, 4}, {kCode + 0x10, 8}, {kCode + 0x1c, 8}},
                  {},
                  16};
        // A load between, whose miss calls the accessor.
        Case load{"bcc condition " + code + " after add.f and a load",
                  {enc::Rrr(kMov, 0, 1, 62), kData, enc::Rrr(kAdd, 4, 2, 3, true), enc::Ld({}, 6, 1, 4),
                   enc::Bcc(0x10, cc), enc::Rru6(kMov, 0, 5, 2), Halt(), Halt(), enc::Rru6(kMov, 0, 5, 1),
                   Halt()},
                  {{kCode + 8, 12}, {kCode + 0x14, 8}, {kCode + 0x20, 8}},
                  {},
                  16};
        for (Case* c : {&slot, &exit, &load}) {
            for (const auto& [a, b] : sums) {
                c->starts.push_back({{2, a}, {3, b}});
            }
            cases.push_back(*c);
        }
    }
    // The flags of an add.f as the exception of the misaligned load behind it finds them; the
    // jump makes the unit's block an entry of the mixed run.
    Case fault{"flags of add.f at an access that faults",
               {enc::Rrr(kMov, 0, 1, 62), kData, enc::B(4), enc::Ld({}, 9, 1, 0),
                enc::Rrr(kAdd, 4, 2, 3, true), enc::Ld({kHalf, 0, true}, 6, 1, 1), enc::Bcc(0x08, 9), Halt(),
                Halt()},
               {{kCode + 12, 16}},
               {}};
    for (const auto& [a, b] : sums) {
        fault.starts.push_back({{2, a}, {3, b}});
    }
    cases.push_back(fault);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(HostFlags, DirectTierDifferentialTest, InBothTiers(HostFlagCases()), RowName);

INSTANTIATE_TEST_SUITE_P(OneSource, DirectTierDifferentialTest, InBothTiers(OneSourceCases()), RowName);

INSTANTIATE_TEST_SUITE_P(Arithmetic, DirectTierDifferentialTest, InBothTiers(ArithmeticCases()), RowName);

// ---- Zero-overhead loops: the loop-back exit at a block that ends the loop.

// ld.a r9, [reg, 4]: an instruction of the body whose effect counts its runs.
uint32_t Step(uint32_t reg) {
    return enc::Ld({enc::mem::kWord, enc::mem::kPreUpdate}, 9, reg, 4);
}

// Each start sets lp_count (60) to `counts`, and r5 and r6 to the data page for Step.
std::vector<std::vector<std::pair<uint32_t, uint32_t>>> LoopStarts(std::initializer_list<uint32_t> counts) {
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> starts;
    for (uint32_t count : counts) {
        starts.push_back({{60, count}, {5, kData}, {6, kData}, {1, kData}});
    }
    return starts;
}

std::vector<Case> LoopCases() {
    std::vector<Case> cases;
    // lp at kCode (run by the interpreter), a body of two steps, the end at kCode + 12.
    Case two{"a loop of 1, 2 and many passes",
             {enc::Rs12(enc::op::kLpcc, 0, 6), Step(5), Step(6), Halt()},
             {{kCode + 4, 8}},
             LoopStarts({1, 2, 7})};
    two.loops = {{kCode + 12, kCode + 4}};
    two.loop_ends = 1;
    two.budget = 64;
    cases.push_back(two);
    Case one{"a loop whose body is one instruction",
             {enc::Rs12(enc::op::kLpcc, 0, 4), Step(5), Halt()},
             {{kCode + 4, 4}},
             LoopStarts({1, 3, 9})};
    one.loops = {{kCode + 8, kCode + 4}};
    one.loop_ends = 1;
    one.budget = 64;
    cases.push_back(one);
    // The body's first block branches over a step to the block that ends the loop.
    Case branch{"a loop end reached by a branch",
                {enc::Rs12(enc::op::kLpcc, 0, 10), Step(5), enc::Bcc(8, 0), Step(6), Step(6), Halt()},
                {{kCode + 4, 8}, {kCode + 16, 4}},
                LoopStarts({1, 4})};
    branch.loops = {{kCode + 20, kCode + 4}};
    branch.loop_ends = 1;
    branch.budget = 64;
    cases.push_back(branch);
    // The load after the first step misses while the page caches are cold: the block leaves
    // before it, and the interpreter runs the rest and the loop end.
    Case miss{"a loop-end block that misses on a load",
              {enc::Rs12(enc::op::kLpcc, 0, 8), Step(5), enc::Ld({}, 3, 1, 0), Step(6), Halt()},
              {{kCode + 4, 12}},
              LoopStarts({1, 5})};
    miss.loops = {{kCode + 16, kCode + 4}};
    miss.loop_ends = 1;
    miss.budget = 64;
    cases.push_back(miss);
    // The registry knows an end at kCode + 12, but the loop the program arms ends at kCode + 16:
    // the block at kCode + 4 falls through without counting.
    Case other{"a block at another loop's end falls through",
               {enc::Rs12(enc::op::kLpcc, 0, 8), Step(5), Step(6), Step(6), Halt()},
               {{kCode + 4, 8}, {kCode + 12, 4}},
               LoopStarts({3})};
    other.loops = {{kCode + 12, kCode + 4}, {kCode + 16, kCode + 4}};
    other.loop_ends = 2;
    other.budget = 64;
    cases.push_back(other);
    // A loop armed at kCode + 12 but switched off (L set, as after an exception's entry): the
    // body runs once and the PC goes on past the end.
    Case off{"a switched-off loop does not loop back",
             {enc::Rrr(kMov, 0, 7, 7), Step(5), Step(6), Halt()},
             {{kCode, 4}, {kCode + 4, 8}},
             LoopStarts({3})};
    off.loops = {{kCode + 12, kCode + 4}};
    off.loop_ends = 1;
    off.budget = 64;
    off.state = [](sys::cpu::State& state) {
        state.lp_start = kCode + 4;
        state.lp_end = kCode + 12;
        state.L = 1;
    };
    cases.push_back(off);
    // LP_START moved since the registry learnt the loop (written by sr, say): each pass goes
    // back to the step LP_START names, not to the start the translated block knows.
    Case moved{"a loop going back to a start other than the one known",
               {enc::Rrr(kMov, 0, 7, 7), Step(5), Step(6), Halt()},
               {{kCode, 4}, {kCode + 4, 8}},
               LoopStarts({2, 3})};
    moved.loops = {{kCode + 12, kCode + 4}};
    moved.loop_ends = 1;
    moved.budget = 64;
    moved.state = [](sys::cpu::State& state) {
        state.lp_start = state.auxs[sys::cpu::aux::LP_START] = kCode + 8;
        state.lp_end = state.auxs[sys::cpu::aux::LP_END] = kCode + 12;
        state.L = 0;
    };
    cases.push_back(moved);
    // The first generation's Finch tests the counter before the decrement too: a count of zero
    // runs the body once and leaves.
    Case finch{"a Finch loop entered with lp_count 0, 1 and 3",
               {enc::Rs12(enc::op::kLpcc, 0, 6), Step(5), Step(6), Halt()},
               {{kCode + 4, 8}},
               LoopStarts({0, 1, 3})};
    finch.loops = {{kCode + 12, kCode + 4}};
    finch.loop_ends = 1;
    finch.budget = 64;
    finch.isa = [](arch::conf::IsaOptions& isa) { isa.family = arch::conf::IsaOptions::kFamilyFinch; };
    cases.push_back(finch);
    // The body's last instruction writes lp_count: the loop end tests the count as it was, and
    // the written value stays. mov lp_count, r2 (1) leaves after the next pass; sub.f lp_count,
    // lp_count, 2 counts twice a pass and sets Z and N from what it leaves.
    struct Write {
        const char* name;
        uint32_t word;
        std::initializer_list<uint32_t> counts;
        uint32_t direct;
        uint32_t family;
    };
    const uint32_t heron = arch::conf::IsaOptions::kFamilyHeron;
    const Write writes[] = {
        {"mov", enc::Rrr(kMov, 0, 60, 2), {1, 2, 7}, 2, heron},
        {"mov.f", enc::Rrr(kMov, 0, 60, 2, true), {1, 2, 7}, 2, heron},
        {"Finch mov", enc::Rrr(kMov, 0, 60, 2), {0, 1, 7}, 2, arch::conf::IsaOptions::kFamilyFinch},
        {"sub.f", enc::Rru6(kSub, 60, 60, 2, true), {1, 3, 7}, 0, heron},
    };
    for (const Write& write : writes) {
        Case c{std::string("a loop that ends with ") + write.name + " of lp_count",
               {enc::Rs12(enc::op::kLpcc, 0, 6), Step(5), write.word, Halt()},
               {{kCode + 4, 8}},
               LoopStarts(write.counts)};
        for (auto& registers : c.starts) {
            registers.push_back({2, 1});
        }
        c.loops = {{kCode + 12, kCode + 4}};
        c.direct = write.direct;
        c.loop_ends = write.direct != 0 ? 1 : 0;
        c.budget = 64;
        const uint32_t family = write.family;
        c.isa = [family](arch::conf::IsaOptions& isa) { isa.family = family; };
        cases.push_back(c);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(ZeroOverheadLoops, DirectTierDifferentialTest, InBothTiers(LoopCases()), RowName);

// ---- The first generation's forms: the no-operations, on Plover cores.

void OnFamily(Case* c, uint32_t family) {
    c->isa = [family](arch::conf::IsaOptions& isa) { isa.family = family; };
}

std::vector<Case> FirstGenerationCases() {
    // Two nop_s in one word, and the 32-bit no-operation word.
    const uint32_t nops = enc::Zop16(enc::s16::kNop) | (enc::Zop16(enc::s16::kNop) >> 16);
    constexpr uint32_t kNop32 = 0x264A7000u;
    std::vector<Case> cases;
    // The load after three no-operations misses on the first run and leaves before itself with
    // the block's earlier instructions counted, the no-operations among them.
    for (const uint32_t family :
         {arch::conf::IsaOptions::kFamilyPlover, arch::conf::IsaOptions::kFamilyHeron}) {
        Case counted{std::string("no-operations before a load that leaves on its miss, ") +
                         (family == arch::conf::IsaOptions::kFamilyPlover ? "plover" : "heron"),
                     {nops, enc::Rrr(kAdd, 4, 4, 2), kNop32, enc::Ld(enc::Access{}, 3, 1, 4),
                      enc::Rrr(kAdd, 5, 3, 4), nops, Halt()},
                     {{kCode, 24}},
                     {{{1, kData}, {2, 5}}, {{1, kData + 8}, {2, 0xffffffffu}}}};
        counted.direct = 8;
        OnFamily(&counted, family);
        cases.push_back(counted);
    }
    // A block that ends in no-operations falls through to the next, which loops back to it:
    // the exit's next PC is the address after them.
    Case ends{"a block that ends in no-operations, chained to the next",
              {enc::Rrr(kAdd, 2, 2, 3), nops, enc::Rru6(kSub, 6, 6, 1), enc::Rru6(kCmp, 0, 6, 0),
               enc::Bcc(-16, 2), Halt()},
              {{kCode, 8}, {kCode + 8, 12}},
              {{{2, 1}, {3, 7}, {6, 5}}},
              64};
    ends.direct = 5;
    OnFamily(&ends, arch::conf::IsaOptions::kFamilyPlover);
    cases.push_back(ends);
    Case slot = DelaySlot("a no-operation", kNop32, 5);
    OnFamily(&slot, arch::conf::IsaOptions::kFamilyPlover);
    cases.push_back(slot);
    // Rows of the products and of the flag rules, on Plover cores with the same options: the
    // first generation's multiply options and set-flags forms must come out as its interpreter
    // computes them. (Its divider, field extraction and most one-source forms have no direct
    // form there: the description refuses them.)
    std::vector<Case> rows = ArithmeticCases();
    const std::vector<Case> one_source = OneSourceCases();
    rows.insert(rows.end(), one_source.begin(), one_source.end());
    const std::vector<std::string> kept = {"the products",
                                           "flags of mpy",
                                           "flags of mpyhu",
                                           "flags of mpyw",
                                           "Z and N of the logic forms",
                                           "set-flags forms without a destination"};
    for (Case row : rows) {
        if (std::find(kept.begin(), kept.end(), row.name) == kept.end()) {
            continue;
        }
        const std::function<void(arch::conf::IsaOptions&)> options = row.isa;
        row.isa = [options](arch::conf::IsaOptions& isa) {
            if (options) {
                options(isa);
            }
            isa.family = arch::conf::IsaOptions::kFamilyPlover;
        };
        row.name += ", plover";
        cases.push_back(row);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(FirstGeneration, DirectTierDifferentialTest, InBothTiers(FirstGenerationCases()),
                         RowName);

// ---- Set-flags shifts by a register or an immediate, which first-generation compilers use
// for their shifts by one (lsr.f r1,r1,1).

std::vector<Case> FlaggedShiftCases() {
    using enc::x5::kAslm;
    using enc::x5::kAsrm;
    using enc::x5::kLsrm;
    const enc::Op32 kRorm{5, 3};
    const std::pair<const char*, uint32_t> families[] = {{"finch", arch::conf::IsaOptions::kFamilyFinch},
                                                         {"plover", arch::conf::IsaOptions::kFamilyPlover},
                                                         {"heron", arch::conf::IsaOptions::kFamilyHeron}};
    std::vector<Case> cases;
    for (const auto& [name, family] : families) {
        // By r3 (kWords: a zero amount, 31, 33 as 1, a negative number's low bits), by
        // immediates of 1, 31 and 0, without a destination (62: only the flags), the rotation
        // plain and flagged, and with the destination also the shifted source, whose carry comes
        // from the value before the shift. The cmp before each leaves C and V set for half of
        // the starts: a zero amount must clear C and every form must keep V.
        Case c = EachAfterCompare(std::string("set-flags shifts and the rotation, ") + name,
                                  {enc::Rrr(kAslm, 8, 2, 3, true), enc::Rrr(kLsrm, 9, 2, 3, true),
                                   enc::Rrr(kAsrm, 10, 2, 3, true), enc::Rru6(kAslm, 11, 2, 1, true),
                                   enc::Rru6(kLsrm, 12, 2, 1, true), enc::Rru6(kAsrm, 13, 2, 31, true),
                                   enc::Rru6(kAslm, 14, 2, 31, true), enc::Rru6(kLsrm, 15, 2, 0, true),
                                   enc::Rru6(kLsrm, 62, 2, 30, true), enc::Rrr(kAslm, 62, 2, 3, true),
                                   enc::Rrr(kRorm, 16, 2, 3), enc::Rru6(kRorm, 17, 2, 3),
                                   enc::Rrr(kRorm, 18, 2, 3, true), enc::Rru6(kRorm, 19, 2, 31, true),
                                   enc::Rrr(kLsrm, 2, 2, 3, true)});
        OnFamily(&c, family);
        cases.push_back(c);
    }
    // Under four conditions after one cmp: where the condition fails, neither the
    // register nor a flag changes.
    Case predicated{"predicated shifts and rotation",
                    {enc::Rrr(kCmp, 0, 2, 3), enc::CondU6(kLsrm, 4, 1, 1, true),
                     enc::CondU6(kAslm, 5, 3, 2, true), enc::Cond(kAsrm, 6, 3, 11, true),
                     enc::CondU6(kRorm, 7, 4, 10), Halt()},
                    {{kCode, 20}},
                    {}};
    for (const auto& [a, b] : kRelations) {
        predicated.starts.push_back(
            {{2, a}, {3, b}, {4, 0x80000003u}, {5, 0xc0000001u}, {6, 0x8000000fu}, {7, 0x12345678u}});
    }
    predicated.direct = 5;
    OnFamily(&predicated, arch::conf::IsaOptions::kFamilyFinch);
    cases.push_back(predicated);
    return cases;
}

// Each product under a condition of its own after one cmp, one of them flagged, on a Heron and
// on a Plover core with the multipliers: where the condition fails, the destination keeps its
// value and the flags stay the cmp's.
std::vector<Case> PredicatedProductCases() {
    using enc::op::kMpy;
    using enc::op::kMpyw;
    const enc::Op32 mpyh = enc::op::kMpyh, mpyhu = enc::op::kMpyhu, mpyu = enc::op::kMpyu,
                    mpyuw = enc::op::kMpyuw;
    std::vector<Case> cases;
    for (const uint32_t family :
         {arch::conf::IsaOptions::kFamilyHeron, arch::conf::IsaOptions::kFamilyPlover}) {
        Case c{std::string("predicated products, ") +
                   (family == arch::conf::IsaOptions::kFamilyHeron ? "heron" : "plover"),
               {enc::Rrr(kCmp, 0, 2, 3), enc::Cond(kMpy, 4, 3, 2), enc::Cond(mpyu, 5, 3, 1),
                enc::Cond(mpyh, 6, 3, 11), enc::Cond(mpyhu, 7, 3, 6), enc::Cond(kMpyw, 8, 3, 9),
                enc::CondU6(mpyuw, 9, 7, 5), enc::Cond(kMpy, 10, 3, 12, true), Halt()},
               {{kCode, 32}},
               {}};
        for (const auto& [a, b] : kRelations) {
            c.starts.push_back({{2, a},
                                {3, b},
                                {4, 3},
                                {5, 0xffffffffu},
                                {6, 0x80000001u},
                                {7, 7},
                                {8, 0x12348000u},
                                {9, 9},
                                {10, 0x40000000u}});
        }
        c.direct = 8;
        c.isa = [family](arch::conf::IsaOptions& isa) {
            HeronWithMultipliers(isa);
            isa.family = family;
        };
        cases.push_back(c);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(PredicatedProducts, DirectTierDifferentialTest,
                         InBothTiers(PredicatedProductCases()), RowName);

INSTANTIATE_TEST_SUITE_P(FlaggedShifts, DirectTierDifferentialTest, InBothTiers(FlaggedShiftCases()),
                         RowName);

// ---- Zero-overhead loops set up in native code: writes of LP_COUNT and lp/lpcc in the unit.

// mov lp_count, r2 (mov's register form with LP_COUNT, 60, as its destination).
uint32_t WriteCounter(uint32_t source, bool flags = false) {
    return enc::Rrr(kMov, 0, 60, source, flags);
}

// Each start sets r2 (the count the unit writes into LP_COUNT) and r3, with r5 and r6 at the data
// page for Step; LP_COUNT itself starts at 0x55, which no row's loop may keep.
std::vector<std::vector<std::pair<uint32_t, uint32_t>>>
SetupStarts(std::initializer_list<std::pair<uint32_t, uint32_t>> values) {
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> starts;
    for (const auto& [r2, r3] : values) {
        starts.push_back({{2, r2}, {3, r3}, {60, 0x55}, {5, kData}, {6, kData}});
    }
    return starts;
}

std::vector<Case> LoopSetupCases() {
    std::vector<Case> cases;
    // mov lp_count, r2 and lp, then a body of two steps that ends the loop at kCode + 16.
    const std::vector<uint32_t> counted = {WriteCounter(2), enc::Rs12(enc::op::kLpcc, 0, 6), Step(5), Step(6),
                                           Halt()};
    Case passes{"lp_count from a register and lp, then 1, 2 and many passes",
                counted,
                {{kCode, 8}, {kCode + 8, 8}},
                SetupStarts({{1, 0}, {2, 0}, {7, 0}})};
    passes.loops = {{kCode + 16, kCode + 8}};
    passes.loop_ends = 1;
    passes.budget = 64;
    passes.direct = 4;
    cases.push_back(passes);
    // Loops off (L set, as after an exception's entry) when lp runs: lp switches them on.
    Case off = passes;
    off.name = "lp switches loops on";
    off.starts = SetupStarts({{3, 0}});
    off.state = [](sys::cpu::State& state) { state.L = 1; };
    cases.push_back(off);
    // An 8-bit counter: a count of zero loops back until the counter wraps at its width, 256
    // passes; 0x103 is kept as 3.
    Case narrow = passes;
    narrow.name = "an 8-bit lp_count written with 0 and with 0x103";
    narrow.code = {WriteCounter(2), enc::Rs12(enc::op::kLpcc, 0, 4), Step(5), Halt()};
    narrow.blocks = {{kCode, 8}, {kCode + 8, 4}};
    narrow.loops = {{kCode + 12, kCode + 8}};
    narrow.starts = SetupStarts({{0, 0}, {0x103, 0}});
    narrow.direct = 3;
    narrow.isa = [](arch::conf::IsaOptions& isa) {
        isa.family = arch::conf::IsaOptions::kFamilyHeron;
        isa.lpc_size = 8;
    };
    cases.push_back(narrow);
    // What an 8-bit counter keeps of a write; the set-flags form's flags are of the value.
    Case kept{"an 8-bit lp_count keeps the low bits of a write",
              {WriteCounter(2, true), Halt()},
              {{kCode, 4}},
              {{{2, 0x12345}}, {{2, 0x100}}, {{2, 0x800000ffu}}}};
    kept.isa = narrow.isa;
    kept.direct = 1;
    cases.push_back(kept);
    // lpne after cmp r3, 0: with r3 zero the loop is skipped and the PC goes to its end.
    Case skipped{"lpcc entered and skipped",
                 {WriteCounter(2), enc::Rru6(kCmp, 0, 3, 0), enc::CondU6(enc::op::kLpcc, 0, 6, 2), Step(5),
                  Step(6), Halt()},
                 {{kCode, 12}, {kCode + 12, 8}},
                 SetupStarts({{3, 0}, {3, 1}})};
    skipped.loops = {{kCode + 20, kCode + 12}};
    skipped.loop_ends = 1;
    skipped.budget = 64;
    skipped.direct = 5;
    cases.push_back(skipped);
    // The last instruction of the body writes LP_COUNT: the loop end tests the count as it was,
    // and the written value stays. From 3 with r3 = 1 the body runs twice; from 1 once, and
    // LP_COUNT keeps r3 = 5.
    Case last{"a write of lp_count that ends the loop",
              {WriteCounter(2), enc::Rs12(enc::op::kLpcc, 0, 6), Step(5), WriteCounter(3), Halt()},
              {{kCode, 8}, {kCode + 8, 8}},
              SetupStarts({{3, 1}, {1, 5}})};
    last.loops = {{kCode + 16, kCode + 8}};
    last.loop_ends = 1;
    last.budget = 64;
    last.direct = 4;
    cases.push_back(last);
    // mov.f lp_count writes Z and N of the value (C and V as the cmp left them), and mov.eq
    // lp_count, 9 runs only where that value was zero.
    cases.push_back({"flags of a write of lp_count and a predicated one",
                     {enc::Rrr(kCmp, 0, 6, 7), WriteCounter(2, true), enc::CondU6(kMov, 60, 9, 1), Halt()},
                     {{kCode, 12}},
                     {{{2, 0}, {6, 0x7fffffffu}, {7, 0xffffffffu}},
                      {{2, 0x80000000u}, {6, 0x7fffffffu}, {7, 0xffffffffu}},
                      {{2, 5}, {6, 1}, {7, 1}}},
                     1,
                     0,
                     false,
                     3});
    // On a Plover core the body's last instruction branches out of the loop when the step loads
    // r3's word (the k-th pass loads k * 0x01010101): beq after a cmp, decided at the block's
    // exit, and breq, which decides itself. Taken, LP_COUNT stays as it is; not taken, the loop
    // goes back as at any loop end. From 5 with the third pass's word: taken on the third pass;
    // from 2: never taken; from 1 with the first pass's word: taken on the last pass.
    const std::pair<const char*, std::vector<uint32_t>> exits[] = {
        {"beq",
         {WriteCounter(2), enc::Rs12(enc::op::kLpcc, 0, 8), Step(5), enc::Rrr(kCmp, 0, 9, 3), enc::Bcc(8, 1),
          Halt(), Halt()}},
        {"breq",
         {WriteCounter(2), enc::Rs12(enc::op::kLpcc, 0, 6), Step(5), enc::Brcc(enc::brcc::kEq, 9, 3, 12),
          Halt(), Halt(), Halt()}},
    };
    for (const auto& [name, code] : exits) {
        const uint32_t body = name == std::string("beq") ? 12 : 8;
        Case taken{std::string("a loop end reached by ") + name + " taken and not",
                   code,
                   {{kCode, 8}, {kCode + 8, body}},
                   SetupStarts({{5, 0x03030303u}, {2, 0x03030303u}, {1, 0x01010101u}})};
        taken.loops = {{kCode + 8 + body, kCode + 8}};
        taken.loop_ends = 1;
        taken.budget = 64;
        taken.direct = 4;
        taken.isa = [](arch::conf::IsaOptions& isa) { isa.family = arch::conf::IsaOptions::kFamilyPlover; };
        cases.push_back(taken);
    }
    // The same on Finch and Wren with beq_s, which has no delay slot: taken, the pass counts.
    // The loop ends after beq_s, at the nop_s of the same word.
    const std::vector<uint32_t> short_exit = {WriteCounter(2),
                                              enc::Rs12(enc::op::kLpcc, 0, 7),
                                              Step(5),
                                              enc::Rrr(kCmp, 0, 9, 3),
                                              enc::Bcc16(1, 4) | (enc::Zop16(enc::s16::kNop) >> 16),
                                              Halt(),
                                              Halt()};
    for (const uint32_t family :
         {arch::conf::IsaOptions::kFamilyFinch, arch::conf::IsaOptions::kFamilyWren}) {
        Case counted{std::string("a loop end reached by beq_s taken and not, ") +
                         (family == arch::conf::IsaOptions::kFamilyFinch ? "finch" : "wren"),
                     short_exit,
                     {{kCode, 8}, {kCode + 8, 10}},
                     SetupStarts({{5, 0x03030303u}, {2, 0x03030303u}, {1, 0x01010101u}})};
        counted.loops = {{kCode + 18, kCode + 8}};
        counted.loop_ends = 1;
        counted.budget = 64;
        counted.direct = 4;
        counted.isa = [family](arch::conf::IsaOptions& isa) { isa.family = family; };
        cases.push_back(counted);
    }
    // The taken side's count keeps the counter's width: from 0 on an 8-bit counter it wraps to
    // 0xff (0x101 is written as 1 and counts down to 0); taken on the first pass.
    Case wraps{"an 8-bit lp_count counted by a taken beq_s, finch",
               short_exit,
               {{kCode, 8}, {kCode + 8, 10}},
               SetupStarts({{0, 0x01010101u}, {0x101, 0x01010101u}})};
    wraps.loops = {{kCode + 18, kCode + 8}};
    wraps.loop_ends = 1;
    wraps.budget = 64;
    wraps.direct = 4;
    wraps.isa = [](arch::conf::IsaOptions& isa) {
        isa.family = arch::conf::IsaOptions::kFamilyFinch;
        isa.lpc_size = 8;
    };
    cases.push_back(wraps);
    // With loops switched off (L set, lp not run) the taken beq_s counts nothing, and the side
    // not taken goes on past the end.
    Case unarmed{"a taken beq_s at a switched-off loop's end does not count",
                 short_exit,
                 {{kCode, 8}, {kCode + 8, 10}},
                 SetupStarts({{5, 0x01010101u}, {5, 0}})};
    unarmed.code[1] = enc::Rrr(kMov, 0, 7, 7);
    unarmed.loops = {{kCode + 18, kCode + 8}};
    unarmed.loop_ends = 1;
    unarmed.budget = 64;
    unarmed.direct = 5;
    unarmed.isa = [](arch::conf::IsaOptions& isa) { isa.family = arch::conf::IsaOptions::kFamilyWren; };
    unarmed.state = [](sys::cpu::State& state) {
        state.lp_start = kCode + 8;
        state.lp_end = kCode + 18;
        state.L = 1;
    };
    cases.push_back(unarmed);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(LoopSetup, DirectTierDifferentialTest, InBothTiers(LoopSetupCases()), RowName);

// Registers used often enough across a unit that native code keeps them in host registers,
// written and then seen from State: by the accessor a miss calls (on a new page each pass), by
// the runtime an lp calls, by an operation that takes their host registers as scratch (a
// set-flags rsub with six registers held, a rotation through the carry), behind a delay slot
// that writes one, at a zero-overhead loop's end, and where the unit leaves on its budget.
std::vector<Case> HeldRegisterCases() {
    using enc::sop::kRrc;
    std::vector<Case> cases;
    // r5 to r10 each doubled twice: six registers of equal weight.
    std::vector<uint32_t> six;
    for (uint32_t reg = 5; reg <= 10; ++reg) {
        six.push_back(enc::Rrr(kAdd, reg, reg, reg));
        six.push_back(enc::Rrr(kAdd, reg, reg, reg));
    }
    const std::vector<std::pair<uint32_t, uint32_t>> six_starts = {{5, 1}, {6, 2}, {7, 3},
                                                                   {8, 4}, {9, 5}, {10, 0x80000006u}};
    auto with_six = [&](std::vector<uint32_t> after) {
        std::vector<uint32_t> code = six;
        code.insert(code.end(), after.begin(), after.end());
        return code;
    };
    const uint32_t six_bytes = 4 * static_cast<uint32_t>(six.size());
    cases.push_back({"six held registers, a set-flags rsub of two of them, both used again",
                     with_six({enc::Rrr(enc::op::kRsub, 11, 9, 10, true), enc::Rrr(kAdd, 9, 9, 10),
                               enc::Rrr(kAdd, 10, 10, 11), Halt()}),
                     {{kCode, six_bytes + 12}},
                     {six_starts, {{5, 1}, {6, 2}, {7, 3}, {8, 4}, {9, 0x7fffffffu}, {10, 0xffffffffu}}}});
    cases.push_back({"six held registers, a rotation through the carry of one, both used again",
                     with_six({enc::Rrr(kAdd, 5, 5, 10, true), enc::Sop(kRrc, 11, 10, 0, true),
                               enc::Rrr(kAdd, 9, 9, 10), enc::Rrr(kAdd, 10, 10, 11), Halt()}),
                     {{kCode, six_bytes + 16}},
                     {six_starts}});
    // A mask whose width is a register's, whose code takes scratch beyond eax, ecx and edx, into
    // r11, with and without the flags, then all six used again: none may be lost to that scratch.
    const std::vector<std::pair<const char*, uint32_t>> scratch_forms = {
        {"a bmsk by register", enc::Rrr(enc::op::kBmsk, 11, 9, 10)},
        {"a set-flags bmsk by register", enc::Rrr(enc::op::kBmsk, 11, 9, 10, true)},
    };
    for (const auto& [form, insn] : scratch_forms) {
        std::vector<uint32_t> after = {enc::Rrr(kAdd, 5, 5, 10, true), insn};
        for (uint32_t reg = 5; reg <= 10; ++reg) {
            after.push_back(enc::Rrr(kAdd, reg, reg, 11));
        }
        after.push_back(Halt());
        cases.push_back(
            {std::string("six held registers, ") + form + " of two of them, all six used again",
             with_six(after),
             {{kCode, six_bytes + 32}},
             {six_starts, {{5, 1}, {6, 2}, {7, 3}, {8, 4}, {9, 0x7fffffffu}, {10, 0xffffffffu}}}});
    }
    // A pair store of r10 and r11 (only r10 held, the least used, in a host register a pair's
    // high word would otherwise go through), then the other five used again.
    std::vector<uint32_t> stored = {enc::Rrr(kMov, 0, 1, 62), kData, enc::St({enc::mem::kDouble}, 10, 1, 8)};
    for (uint32_t reg = 5; reg <= 9; ++reg) {
        stored.push_back(enc::Rrr(kAdd, reg, reg, 10));
    }
    stored.push_back(Halt());
    Case pair{"six held registers, a pair store of the least used, the others used again",
              with_six(stored),
              {{kCode, six_bytes + 32}},
              {six_starts}};
    pair.pairs = true;
    cases.push_back(pair);
    // A store of an unheld register (which gives up r8d around it) as the unit's last access,
    // then another block that reads all six: each block's entry loads every held register,
    // whatever the code emitted before it held.
    std::vector<uint32_t> unheld = {enc::Rrr(kMov, 0, 1, 62), kData, enc::St({}, 11, 1, 0), enc::B(4)};
    const uint32_t unheld_first = six_bytes + 4 * static_cast<uint32_t>(unheld.size());
    for (uint32_t reg = 5; reg <= 9; reg += 2) {
        unheld.push_back(enc::Rrr(kAdd, reg, reg, reg + 1));
    }
    unheld.push_back(Halt());
    cases.push_back({"six held registers, a store of an unheld one last, then a block reading all six",
                     with_six(unheld),
                     {{kCode, unheld_first}, {kCode + unheld_first, 12}},
                     {six_starts},
                     4});
    // A block whose rotation through the carry takes the host registers of three of the six as
    // scratch, between a block that writes all six and branches past it and the block both
    // reach, which reads them: whichever way that block is entered, the six are where its code
    // looks for them.
    std::vector<uint32_t> around =
        with_six({enc::Rrr(kCmp, 0, 2, 3), enc::Bcc(8, 2), enc::Sop(kRrc, 11, 10, 0, true)});
    for (uint32_t reg = 5; reg <= 10; ++reg) {
        around.push_back(enc::Rrr(kAdd, reg, reg, reg == 10 ? 5 : reg + 1));
    }
    around.push_back(Halt());
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> around_starts;
    for (uint32_t third : {4u, 5u}) {
        around_starts.push_back(six_starts);
        around_starts.back().push_back({2, 4});
        around_starts.back().push_back({3, third});
    }
    cases.push_back({"six held registers, three given up in a block branched past, then read",
                     around,
                     {{kCode, six_bytes + 8}, {kCode + six_bytes + 8, 4}, {kCode + six_bytes + 12, 24}},
                     around_starts,
                     64});
    // Each of four passes starts with a load from the next page, whose miss calls the accessor
    // (a miss at a block's start does not leave), after the pass before wrote r5.
    Case pages{"a register written before each pass's miss on a new page",
               {enc::Rrr(kMov, 0, 12, 62), 0x1000, enc::Rru6(kMov, 0, 11, 4), enc::Ld({}, 3, 1, 0),
                enc::Rrr(kAdd, 5, 5, 5), enc::Rru6(kAdd, 5, 5, 1), enc::Rrr(kAdd, 5, 5, 3),
                enc::Rrr(kAdd, 1, 1, 12), enc::Rru6(kSub, 11, 11, 1), enc::Rru6(kCmp, 0, 11, 0),
                enc::Bcc(-0x1c, 2), Halt()},
               {{kCode + 12, 32}},
               {{{1, kData}, {5, 3}}, {{1, kData + 4}, {5, 0xfffffff0u}}},
               64,
               12};
    cases.push_back(pages);
    // r7 and r8 written before lp, whose runtime calls may change State; the body uses r7.
    Case lp{"registers written before an lp that calls the runtime",
            {enc::Rrr(kAdd, 7, 7, 7), enc::Rru6(kAdd, 7, 7, 1), enc::Rrr(kAdd, 8, 8, 7),
             enc::Rrr(kAdd, 8, 8, 8), WriteCounter(2), enc::Rs12(enc::op::kLpcc, 0, 6), Step(5),
             enc::Rrr(kAdd, 7, 7, 8), Halt()},
            {{kCode, 24}, {kCode + 24, 8}},
            SetupStarts({{1, 0}, {3, 0}})};
    for (auto& start : lp.starts) {
        start.push_back({7, 5});
        start.push_back({8, 0x100});
    }
    lp.loops = {{kCode + 32, kCode + 24}};
    lp.loop_ends = 1;
    lp.budget = 64;
    cases.push_back(lp);
    // A bit-test branch on two of the six, on to the block both sides reach, which reads all
    // six: the test takes no host register that may hold one. Bit 6 of r9 clear, then set
    // (r10's bit number 0x80000006 counts by its low five bits).
    for (const auto& [name, row] : {std::pair<const char*, uint32_t>{"bbit0", enc::brcc::kBbit0},
                                    std::pair<const char*, uint32_t>{"bbit1", enc::brcc::kBbit1}}) {
        std::vector<uint32_t> tested = {enc::Brcc(row, 9, 10, 8), enc::Rrr(kAdd, 5, 5, 10)};
        for (uint32_t reg = 5; reg <= 10; ++reg) {
            tested.push_back(enc::Rrr(kAdd, reg, reg, reg == 10 ? 5 : reg + 1));
        }
        tested.push_back(Halt());
        std::vector<std::pair<uint32_t, uint32_t>> set = six_starts;
        set[4].second = 0x41;
        cases.push_back({std::string("six held registers, a ") + name + " on two of them, then read",
                         with_six(tested),
                         {{kCode, six_bytes + 4}, {kCode + six_bytes + 4, 4}, {kCode + six_bytes + 8, 24}},
                         {six_starts, set},
                         64});
    }
    // Six registers doubled on each pass of a zero-overhead loop whose last instruction writes
    // lp_count (the loop end counts from the count before it), with and without the flags.
    for (const bool flags : {false, true}) {
        std::vector<uint32_t> body = {enc::Rs12(enc::op::kLpcc, 0, 28)};
        body.insert(body.end(), six.begin(), six.end());
        body.push_back(WriteCounter(2, flags));
        body.push_back(Halt());
        Case counted{std::string("six held registers doubled in a loop that ends with ") +
                         (flags ? "mov.f" : "mov") + " of lp_count",
                     body,
                     {{kCode + 4, six_bytes + 4}},
                     {}};
        for (uint32_t count : {1u, 2u, 7u}) {
            counted.starts.push_back(six_starts);
            counted.starts.back().push_back({60, count});
            counted.starts.back().push_back({2, 1});
        }
        counted.loops = {{kCode + 8 + six_bytes, kCode + 4}};
        counted.loop_ends = 1;
        counted.budget = 64;
        counted.direct = 13;
        cases.push_back(counted);
    }
    // The six written before an lp that calls the runtime, the body reading them.
    Case six_lp{"six held registers written before an lp that calls the runtime",
                with_six({WriteCounter(2), enc::Rs12(enc::op::kLpcc, 0, 6), enc::Rrr(kAdd, 5, 5, 10),
                          enc::Rrr(kAdd, 9, 9, 8), Halt()}),
                {{kCode, six_bytes + 8}, {kCode + six_bytes + 8, 8}},
                {}};
    for (uint32_t count : {1u, 3u}) {
        six_lp.starts.push_back(six_starts);
        six_lp.starts.back().push_back({2, count});
        six_lp.starts.back().push_back({60, 0x55});
    }
    six_lp.loops = {{kCode + six_bytes + 16, kCode + six_bytes + 8}};
    six_lp.loop_ends = 1;
    six_lp.budget = 64;
    cases.push_back(six_lp);
    // Two loops that are blocks by themselves, one after the other, then a block reading what
    // both wrote: the first doubles the six (held through the unit), the second works on r1 to
    // r4 and its own counter (held in that block alone), with or without a load from r13 first
    // in its pass or after its first operation (a miss calls the accessor at the block's start,
    // leaves before the load elsewhere). Budgets end the run in either loop or after both.
    for (const auto& [form, load] :
         {std::pair<const char*, uint32_t>{"", 0}, std::pair<const char*, uint32_t>{", loading first", 1},
          std::pair<const char*, uint32_t>{", loading second", 2}}) {
        std::vector<uint32_t> own = six;
        own.insert(own.end(), {enc::Rru6(kSub, 11, 11, 1), enc::Rru6(kCmp, 0, 11, 0),
                               enc::Bcc(-4 * static_cast<int32_t>(six.size() + 2), 2)});
        std::vector<uint32_t> pass = {enc::Rrr(kAdd, 1, 1, 2), enc::Rrr(kAdd, 3, 3, 1),
                                      enc::Rrr(kAdd, 4, 4, 3), enc::Rrr(kAdd, 2, 2, 4),
                                      enc::Rru6(kSub, 12, 12, 1)};
        if (load != 0) {
            pass.insert(pass.begin() + (load - 1), enc::Ld({}, 14, 13, 0));
            pass.push_back(enc::Rrr(kAdd, 1, 1, 14));
        }
        pass.insert(pass.end(),
                    {enc::Rru6(kCmp, 0, 12, 0), enc::Bcc(-4 * static_cast<int32_t>(pass.size() + 1), 2)});
        own.insert(own.end(), pass.begin(), pass.end());
        for (uint32_t reg = 5; reg <= 8; ++reg) {
            own.push_back(enc::Rrr(kAdd, reg, reg, reg - 4));
        }
        own.push_back(Halt());
        const uint32_t first = 4 * static_cast<uint32_t>(six.size() + 3);
        const uint32_t second = 4 * static_cast<uint32_t>(pass.size());
        for (const int32_t budget : {20, 40, 200}) {
            Case loops{
                std::string("a loop by itself holding registers of its own after one holding the six") +
                    form + ", budget " + std::to_string(budget),
                own,
                {{kCode, first}, {kCode + first, second}, {kCode + first + second, 16}},
                {},
                budget};
            for (const auto& [passes, own_passes] : {std::pair<uint32_t, uint32_t>{2, 3}, {1, 1}, {3, 9}}) {
                loops.starts.push_back(six_starts);
                loops.starts.back().insert(loops.starts.back().end(), {{1, 3},
                                                                       {2, 0x10},
                                                                       {3, 0x7ffffff0u},
                                                                       {4, 5},
                                                                       {11, passes},
                                                                       {12, own_passes},
                                                                       {13, kData + 4 * passes}});
            }
            cases.push_back(loops);
        }
    }
    // A delayed branch whose slot doubles r5, which the target block and the way not taken both
    // read and write again.
    cases.push_back(
        {"a held register written in a delay slot",
         {enc::Rrr(kAdd, 5, 5, 5), enc::Rrr(kCmp, 0, 2, 3), enc::Bcc(0x10, 1, true), enc::Rrr(kAdd, 5, 5, 5),
          enc::Rrr(kAdd, 5, 5, 2), Halt(), enc::Rrr(kAdd, 5, 5, 3), Halt()},
         {{kCode, 16}, {kCode + 16, 4}, {kCode + 0x18, 4}},
         {{{2, 4}, {3, 4}, {5, 3}}, {{2, 4}, {3, 5}, {5, 3}}},
         16});
    // A zero-overhead loop whose body doubles and increments r5 on every pass.
    Case loop{
        "a held register written on each pass of a zero-overhead loop",
        {enc::Rs12(enc::op::kLpcc, 0, 8), enc::Rrr(kAdd, 5, 5, 5), enc::Rru6(kAdd, 5, 5, 1), Step(6), Halt()},
        {{kCode + 4, 12}},
        LoopStarts({1, 3, 9})};
    loop.loops = {{kCode + 16, kCode + 4}};
    loop.loop_ends = 1;
    loop.budget = 64;
    cases.push_back(loop);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(HeldRegisters, DirectTierDifferentialTest, InBothTiers(HeldRegisterCases()),
                         RowName);

// The forms without flags made in the register their result goes to, where that register is a
// source too (either one), a source is held or in State or an immediate; and the accesses at
// addresses known where they are emitted.
std::vector<Case> OneRegisterCases() {
    using enc::op::kAdd1;
    using enc::op::kAdd2;
    using enc::op::kBic;
    using enc::op::kMpy;
    using enc::op::kMpyu;
    using enc::op::kRsub;
    using enc::op::kSub1;
    using enc::op::kSub3;
    const uint32_t sexb = enc::sop::kSexb, sexw = enc::sop::kSexw, extb = enc::sop::kExtb, extw = extb + 1;
    // neg_s r0, r2 and neg_s r1, r3 in one word.
    const uint32_t negations = enc::Gen16(enc::s16::kNeg, 0, 2) | (enc::Gen16(enc::s16::kNeg, 1, 3) >> 16);
    std::vector<Case> cases;
    // Three passes of a loop that uses r5, r6 and r7 most (held), r12 to r16 once each.
    const std::vector<uint32_t> forms = {enc::Rrr(kAdd1, 5, 5, 6),
                                         enc::Rrr(kAdd2, 6, 7, 6),
                                         enc::Rru6(kSub3, 7, 7, 3),
                                         enc::Rrr(kSub1, 12, 13, 5),
                                         enc::Rrr(kRsub, 5, 5, 6),
                                         enc::Rrr(kRsub, 6, 7, 6),
                                         enc::Rrr(kBic, 7, 7, 5),
                                         enc::Rru6(kBic, 14, 5, 9),
                                         enc::Rrr(kMpy, 5, 5, 6),
                                         enc::Rrr(kMpy, 6, 7, 6),
                                         enc::Rrr(kMpyu, 7, 7, 62),
                                         0x9e3779b9u,
                                         enc::Rrr(kMpy, 15, 16, 5),
                                         enc::Sop(extb, 5, 6),
                                         enc::Sop(sexw, 6, 5),
                                         enc::Sop(extw, 7, 16),
                                         enc::Sop(sexb, 16, 7),
                                         enc::Sop(enc::sop::kNot, 7, 7),
                                         negations,
                                         enc::Rrr(kAdd, 5, 5, 7),
                                         enc::Rrr(kAdd, 6, 6, 5),
                                         enc::Rru6(kSub, 11, 11, 1),
                                         enc::Rru6(kCmp, 0, 11, 0)};
    std::vector<uint32_t> loop = forms;
    const auto back = -static_cast<int32_t>(4 * loop.size());
    loop.push_back(enc::Bcc(back, 2));
    loop.push_back(Halt());
    Case held{"flag-less forms on held registers, each source also the result",
              loop,
              {{kCode, 4 * static_cast<uint32_t>(loop.size() - 1)}},
              {{{5, 0x12345678u},
                {6, 0x9abcdef0u},
                {7, 0x0f0f8081u},
                {13, 0x80000000u},
                {16, 0xff80u},
                {2, 7},
                {3, 0x80000000u},
                {11, 3}},
               {{5, 0xffffffffu},
                {6, 0x80000001u},
                {7, 0x7fffffffu},
                {13, 5},
                {16, 0x8000ff7fu},
                {2, 0},
                {3, 0xffffffffu},
                {11, 3}}},
              64};
    held.isa = HeronWithMultipliers;
    held.direct = 20;
    cases.push_back(held);
    // Each form once, on registers of its own: operands and results in State.
    Case state{"flag-less forms on registers in State",
               {enc::Rrr(kAdd1, 12, 13, 14), enc::Rru6(kAdd2, 15, 16, 5), enc::Rrr(kRsub, 17, 18, 19),
                enc::Rrr(kBic, 20, 21, 22), enc::Rrr(kMpy, 23, 24, 25), enc::Rru6(kMpyu, 8, 9, 61),
                enc::Sop(extb, 10, 13), enc::Sop(sexw, 4, 14), enc::Sop(sexb, 1, 18), enc::Sop(extw, 0, 21),
                enc::Sop(enc::sop::kNot, 2, 24), enc::Rrr(kSub3, 3, 25, 22), Halt()},
               {{kCode, 48}},
               {}};
    for (const auto& [a, b] : kWords) {
        state.starts.push_back(
            {{13, a}, {14, b}, {16, a}, {18, b}, {19, a}, {21, ~a}, {22, b}, {24, a}, {25, b}, {9, b}});
    }
    state.isa = HeronWithMultipliers;
    state.direct = 12;
    cases.push_back(state);
    // Stores and loads at limm addresses, in a loop whose first pass misses (at the block's
    // start the accessor, later the interpreter) and whose later passes hit; the pairs in the
    // page's last eight bytes and across its end are the accessor's on every pass. kData +
    // 0x800000 has the cache
    // entry of kData with another tag: the loads read each back after the other filled it.
    const enc::Access word{}, byte{enc::mem::kByte}, byte_x{enc::mem::kByte, 0, true}, half{enc::mem::kHalf},
        half_x{enc::mem::kHalf, 0, true}, pair{enc::mem::kDouble};
    constexpr uint32_t kAlias = kData + 0x800000;
    const std::vector<uint32_t> known = {enc::St(word, 2, 62, 0),   kData,
                                         enc::St(byte, 3, 62, 5),   kData,
                                         enc::St(half, 3, 62, 10),  kData,
                                         enc::St(pair, 2, 62, 16),  kData,
                                         enc::St(word, 3, 62, 0),   kAlias,
                                         enc::St(pair, 2, 62, 0),   kData + 0x1ff8,
                                         enc::Ld(word, 4, 62, 0),   kData,
                                         enc::Ld(word, 5, 62, 0),   kAlias,
                                         enc::Ld(byte_x, 6, 62, 5), kData,
                                         enc::Ld(half, 7, 62, 10),  kData,
                                         enc::Ld(half_x, 8, 62, 8), kData + 2,
                                         enc::Ld(pair, 12, 62, 16), kData,
                                         enc::Ld(byte, 14, 62, 0),  kAlias + 1,
                                         enc::Ld(pair, 16, 62, 0),  kData + 0x1ff8,
                                         enc::St(pair, 3, 62, 0),   kData + 0x1ffc,
                                         enc::Ld(pair, 18, 62, 0),  kData + 0x1ffc,
                                         enc::Rrr(kAdd, 2, 2, 3),   enc::Rru6(kSub, 11, 11, 1),
                                         enc::Rru6(kCmp, 0, 11, 0)};
    std::vector<uint32_t> accesses = known;
    accesses.push_back(enc::Bcc(-static_cast<int32_t>(4 * known.size()), 2));
    accesses.push_back(Halt());
    Case at{"loads and stores at known addresses, one of another tag in the same entry",
            accesses,
            {{kCode, 4 * static_cast<uint32_t>(accesses.size() - 1)}},
            {{{2, 0x80ff7f01u}, {3, 0x12348765u}, {11, 3}}, {{2, 0x7f0080feu}, {3, 0xfedcba98u}, {11, 3}}},
            64};
    at.pairs = true;
    cases.push_back(at);
    // Misaligned known addresses: the probe never serves them, the interpreter's exception is
    // the result.
    const std::pair<const char*, std::vector<uint32_t>> misaligned[] = {
        {"half load", {enc::Ld(half_x, 3, 62, 0), kData + 1}},
        {"word store", {enc::St(word, 3, 62, 0), kData + 2}},
    };
    for (const auto& [name, access] : misaligned) {
        std::vector<uint32_t> code = {enc::B(4), enc::Ld(word, 9, 62, 0), kData, enc::St(word, 9, 62, 0),
                                      kData + 0x20};
        code.insert(code.end(), access.begin(), access.end());
        code.push_back(enc::Rru6(kAdd, 5, 5, 1));
        code.push_back(Halt());
        cases.push_back(
            {std::string("misaligned known ") + name, code, {{kCode + 4, 28}}, {{{3, 0x01234567u}}}});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(OneRegister, DirectTierDifferentialTest, InBothTiers(OneRegisterCases()), RowName);

// The bit, mask and field forms by immediates, the carry forms on the host's carry and the high
// words of products, on registers held and in State.
std::vector<Case> OnConstantCases() {
    using enc::op::kAdc;
    using enc::op::kBclr;
    using enc::op::kBmsk;
    using enc::op::kBmskn;
    using enc::op::kBset;
    using enc::op::kBtst;
    using enc::op::kBxor;
    using enc::op::kSbc;
    using enc::op::kXbfu;
    const enc::Op32 mpyh = enc::op::kMpyh, mpyhu = enc::op::kMpyhu;
    std::vector<Case> cases;
    // Bit numbers 0, 1, 31 and two above 31 (taken modulo 32); with flags and without.
    std::vector<std::vector<uint32_t>> bits;
    uint32_t destination = 8;
    for (const bool flagged : {false, true}) {
        for (const enc::Op32 op : {kBset, kBclr, kBxor, kBmsk, kBmskn}) {
            for (const uint32_t u6 : {0u, 1u, 31u, 33u, 63u}) {
                bits.push_back({enc::Rru6(op, destination, 2, u6, flagged)});
                destination = destination == 25 ? 8 : destination + 1;
            }
        }
    }
    for (const uint32_t u6 : {0u, 5u, 31u, 32u, 63u}) {
        bits.push_back({enc::Rru6(kBtst, 0, 2, u6, true)});
    }
    // A limm bit number far above 31, and a limm mask of 30 bits.
    bits.push_back({enc::Rrr(kBset, 9, 2, 62, true), 0xffffffe3u});
    bits.push_back({enc::Rrr(kBmskn, 10, 2, 62), 0x7fffffdeu});
    cases.push_back(EachAfterCompare("bit and mask forms by immediates", bits));
    // The kFields words as limms, and fields of one bit at bit 0 and at bit 31.
    std::vector<std::vector<uint32_t>> fields;
    for (const bool flagged : {false, true}) {
        for (const auto& [a, field] : kFields) {
            (void)a;
            fields.push_back({enc::Rrr(kXbfu, destination, 2, 62, flagged), field});
            destination = destination == 25 ? 8 : destination + 1;
        }
        fields.push_back({enc::Rru6(kXbfu, 11, 2, 0, flagged)});
        fields.push_back({enc::Rrr(kXbfu, 12, 2, 62, flagged), 31});
    }
    cases.push_back(EachAfterCompare("xbfu by immediate fields", fields));
    // The carry forms after the compare's C, into a register of their own, into one of their
    // sources, with a limm and without a result; the products' high words by a register, by a
    // limm and into the second's register.
    std::vector<std::vector<uint32_t>> carries;
    for (const bool flagged : {false, true}) {
        for (const enc::Op32 op : {kAdc, kSbc}) {
            carries.push_back({enc::Rrr(op, 8, 2, 3, flagged)});
            carries.push_back({enc::Rrr(op, 3, 2, 3, flagged)});
            carries.push_back({enc::Rrr(op, 2, 2, 3, flagged)});
            carries.push_back({enc::Rrr(op, 9, 2, 62, flagged), 0x80000000u});
            carries.push_back({enc::Rrr(op, 62, 2, 3, true)});
        }
    }
    for (const enc::Op32 op : {mpyh, mpyhu}) {
        carries.push_back({enc::Rrr(op, 10, 2, 3)});
        carries.push_back({enc::Rrr(op, 3, 2, 3)});
        carries.push_back({enc::Rrr(op, 11, 2, 62), 0x9e3779b9u});
        carries.push_back({enc::Rrr(op, 62, 2, 3)});
    }
    Case carry = EachAfterCompare("carry forms and high words of products", carries);
    // The six without a result count as no direct operation.
    carry.direct -= 6;
    cases.push_back(carry);
    // Three passes of a 64-bit add and subtract and of the products' high words on registers
    // that the loop uses most (held), r12 to r16 in State.
    const std::vector<uint32_t> forms = {enc::Rrr(enc::op::kAdd, 5, 5, 7, true),
                                         enc::Rrr(kAdc, 6, 6, 8),
                                         enc::Rrr(kSub, 9, 9, 7, true),
                                         enc::Rrr(kSbc, 10, 10, 6, true),
                                         enc::Rrr(kAdc, 8, 5, 8, true),
                                         enc::Rrr(kSbc, 12, 13, 62),
                                         0x12345678u,
                                         enc::Rrr(mpyh, 5, 5, 6),
                                         enc::Rrr(mpyhu, 6, 7, 6),
                                         enc::Rrr(mpyhu, 7, 7, 62),
                                         0x9e3779b9u,
                                         enc::Rrr(mpyh, 14, 15, 16),
                                         enc::Rru6(kBset, 5, 5, 3),
                                         enc::Rru6(kBclr, 6, 6, 31),
                                         enc::Rru6(kBmskn, 7, 7, 7, true),
                                         enc::Rrr(kXbfu, 9, 5, 62),
                                         4 | (23 << 5),
                                         enc::Rru6(kBxor, 16, 9, 1),
                                         enc::Rrr(kAdd, 5, 5, 9),
                                         enc::Rrr(kAdd, 6, 6, 10),
                                         enc::Rrr(kAdd, 7, 7, 5),
                                         enc::Rru6(kSub, 11, 11, 1),
                                         enc::Rru6(kCmp, 0, 11, 0)};
    std::vector<uint32_t> loop = forms;
    loop.push_back(enc::Bcc(-static_cast<int32_t>(4 * forms.size()), 2));
    loop.push_back(Halt());
    Case held{"carry chains, high words and immediate bit forms on held registers",
              loop,
              {{kCode, 4 * static_cast<uint32_t>(loop.size() - 1)}},
              {{{5, 0xfffffff0u},
                {6, 0x7fffffffu},
                {7, 0x00000011u},
                {8, 0xffffffffu},
                {9, 0x00000001u},
                {10, 0x80000000u},
                {13, 0x12345677u},
                {15, 0x80000001u},
                {16, 0xfffffffdu},
                {11, 3}},
               {{5, 0x12345678u},
                {6, 0x9abcdef0u},
                {7, 0x0f0f8081u},
                {8, 0},
                {9, 0xfffffffeu},
                {10, 5},
                {13, 0},
                {15, 0x7fffffffu},
                {16, 0x7fffffffu},
                {11, 3}}},
              64};
    held.isa = HeronWithMultipliers;
    held.direct = 20;
    cases.push_back(held);
    // adc.f and sbc.f whose flags the block's own branch reads: C, V, and Z with N and V.
    for (const auto& [name, cc] : {std::pair<const char*, uint32_t>{"carry set", 5},
                                   {"overflow set", 7},
                                   {"greater", 9},
                                   {"zero", 1}}) {
        for (const enc::Op32 op : {kAdc, kSbc}) {
            Case c{std::string(op.sub_op == kAdc.sub_op ? "adc.f" : "sbc.f") + " then a branch on " + name,
                   {enc::Rrr(kCmp, 0, 6, 7), enc::Rrr(op, 8, 2, 3, true), enc::Bcc(12, cc),
                    enc::Rru6(kMov, 0, 5, 2), Halt(), enc::Rru6(kMov, 0, 5, 1), Halt()},
                   {{kCode, 12}, {kCode + 12, 8}, {kCode + 20, 8}},
                   {}};
            for (const auto& [a, b] : kWords) {
                for (const auto& [x, y] : {std::pair<uint32_t, uint32_t>{0x7fffffffu, 0xffffffffu}, {5, 5}}) {
                    c.starts.push_back({{2, a}, {3, b}, {6, x}, {7, y}});
                }
            }
            c.starts.push_back({{2, 0xffffffffu}, {3, 0}, {6, 0}, {7, 1}});
            c.starts.push_back({{2, 0}, {3, 0xffffffffu}, {6, 0}, {7, 1}});
            c.budget = 64;
            cases.push_back(c);
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(OnConstants, DirectTierDifferentialTest, InBothTiers(OnConstantCases()), RowName);

// add.f r4, r2, r3, whose flags a later instruction of the block writes again, with something
// between that reads some of them, leaves the block, or writes only some.
std::vector<Case> OverwrittenFlagCases() {
    using enc::op::kAdc;
    using enc::op::kSbc;
    const uint32_t add_f = enc::Rrr(kAdd, 4, 2, 3, true), sub_f = enc::Rrr(kSub, 5, 2, 3, true);
    const std::pair<const char*, std::vector<uint32_t>> rows[] = {
        {"nothing between", {add_f, enc::Rrr(kAdd, 8, 2, 3), sub_f}},
        {"an adc between", {add_f, enc::Rrr(kAdc, 8, 2, 3), sub_f}},
        {"an adc.f between", {add_f, enc::Rrr(kAdc, 8, 2, 3, true), enc::Rrr(kSbc, 9, 2, 3, true)}},
        {"an rrc between", {add_f, enc::Sop(enc::sop::kRrc, 8, 2), sub_f}},
        {"a predicated move between", {add_f, enc::Cond(kMov, 8, 3, 1), sub_f}},
        // The add without flags leaves the host's flags no longer the add.f's: the condition
        // reads Z from State.
        {"a predicated move after an add between",
         {add_f, enc::Rrr(kAdd, 9, 2, 2), enc::Cond(kMov, 8, 3, 1), sub_f}},
        {"a predicated add.f after", {add_f, enc::Cond(kAdd, 8, 3, 2, true)}},
        {"an and.f after, which writes Z and N alone", {add_f, enc::Rrr(kAnd, 8, 2, 3, true)}},
        {"a tst after", {add_f, enc::Rrr(kTst, 0, 2, 3, true)}},
        {"a load between that misses", {add_f, enc::Ld(enc::Access{}, 9, 13, 0), sub_f}},
        {"a misaligned load between", {add_f, enc::Ld(enc::Access{}, 9, 13, 1), sub_f}},
        {"a compare after a move.f", {enc::Rrr(kMov, 8, 0, 2, true), enc::Rrr(kCmp, 0, 3, 2)}},
    };
    std::vector<Case> cases;
    for (const auto& [name, forms] : rows) {
        Case c{std::string("flags written again, ") + name, forms, {}, {}};
        c.code.push_back(Halt());
        c.blocks = {{kCode, 4 * static_cast<uint32_t>(forms.size())}};
        for (const auto& [a, b] : kWords) {
            c.starts.push_back({{2, a}, {3, b}, {13, kData}});
        }
        cases.push_back(c);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(OverwrittenFlags, DirectTierDifferentialTest, InBothTiers(OverwrittenFlagCases()),
                         RowName);

} // namespace
} // namespace kestro::translate::direct_tier_differential_test
