#ifndef KESTRO_ISA_ZORN_OPCODE_H
#define KESTRO_ISA_ZORN_OPCODE_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace kestro::isa::zorn {

// The opcode set of the decoded-instruction record and its sub-operation sets. Each list is
// the one table of its .inc file: the enumerations, the name texts and the default latencies
// are all expanded from it, so they cannot drift apart.
struct OpCode {
    // The opcode of a decoded instruction (`Dcode::opcode`).
    enum Op : uint8_t {
#define KESTRO_OPCODE(id, text, latency, dispatch, lsu) id,
#include "isa/zorn/OpCodes.inc"
#undef KESTRO_OPCODE
    };

    // The first-generation extension operations: the `sub_op` of `zornext_inst`.
    enum class ExtOp : uint8_t {
#define KESTRO_EXT_OPCODE(id, text, latency) id,
#include "isa/zorn/ExtOpCodes.inc"
#undef KESTRO_EXT_OPCODE
    };

    // The DSP operations: the `sub_op` of `zornext_dsp_inst`.
    enum class ExtDspOp : uint8_t {
#define KESTRO_EXT_DSP_OPCODE(id, text) id,
#include "isa/zorn/ExtDspOpCodes.inc"
#undef KESTRO_EXT_DSP_OPCODE
    };

    // The vector operations: the `sub_op` of `vec_inst`. 0 names none.
    enum class VectorOp : uint8_t {
        none = 0,
#define KESTRO_VECTOR_OPCODE(id, text) id,
#include "isa/zorn/VectorOpCodes.inc"
#undef KESTRO_VECTOR_OPCODE
    };

    static constexpr size_t kNumOps = static_cast<size_t>(exception) + 1;

    // How the interpreter dispatches an opcode (the dispatch column of OpCodes.inc).
    enum class Class : uint8_t {
        kData,       // data processing with the common condition frame
        kDataAlways, // data processing that never tests a condition
        kControl,    // branches, jumps, loops
        kOther,      // semantics of another unit
        kNop,
        kException,
        kExtension, // the extension groups, the stateless engines, the XY and bit-stream units
    };
    // Indexed by any 8-bit opcode value; values past the set are exceptions.
    static constexpr std::array<Class, 256> kClasses = [] {
        std::array<Class, 256> table{};
        table.fill(Class::kException);
        size_t op = 0;
#define KESTRO_OPCODE(id, text, latency, dispatch, lsu) table[op++] = Class::k##dispatch;
#include "isa/zorn/OpCodes.inc"
#undef KESTRO_OPCODE
        return table;
    }();
    // The opcodes that the load/store unit executes (the last column of OpCodes.inc).
    static constexpr std::array<bool, 256> kLoadStore = [] {
        std::array<bool, 256> table{};
        size_t op = 0;
#define KESTRO_OPCODE(id, text, latency, dispatch, lsu) table[op++] = lsu != 0;
#include "isa/zorn/OpCodes.inc"
#undef KESTRO_OPCODE
        return table;
    }();
    static constexpr size_t kNumExtOps = static_cast<size_t>(ExtOp::rtsc) + 1;
    static constexpr size_t kNumExtDspOps = static_cast<size_t>(ExtDspOp::modif) + 1;
    static constexpr size_t kNumVectorOps = static_cast<size_t>(VectorOp::vvpxor);

    // The name texts, one per value. Values outside a set read as "" rather than past the end.
    static const char* ToString(Op op);
    static const char* ToString(ExtOp op);
    static const char* ToString(ExtDspOp op);
    static const char* ToString(VectorOp op);

    // The default (Metron timing mode) execution latencies in cycles; 1 outside the sets.
    static uint8_t GetDefaultLatency(Op op);
    static uint8_t GetDefaultLatency(ExtOp op);
};

static_assert(OpCode::kNumOps == 180);
static_assert(OpCode::kNumExtOps == 33);
static_assert(OpCode::kNumExtDspOps == 166);
static_assert(OpCode::kNumVectorOps == 68);

} // namespace kestro::isa::zorn

#endif
