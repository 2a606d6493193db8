/*
 * Gives the text and the default latency of operation codes. Each table comes from including an
 * .inc list again with its row macro defined to pick out one column, so the rows stand in list
 * order and an operation's numeric value serves as its index. The public functions go through
 * Lookup, which turns a value beyond the table into a fallback.
 */
#include "isa/zorn/OpCode.h"

#include <iterator>

namespace kestro::isa::zorn {

namespace {

constexpr const char* opcode_string[] = {
#define KESTRO_OPCODE(id, text, latency, dispatch, lsu) text,
#include "isa/zorn/OpCodes.inc"
#undef KESTRO_OPCODE
};

constexpr uint8_t default_exec_latency[] = {
#define KESTRO_OPCODE(id, text, latency, dispatch, lsu) latency,
#include "isa/zorn/OpCodes.inc"
#undef KESTRO_OPCODE
};

constexpr const char* ext_opcode_string[] = {
#define KESTRO_EXT_OPCODE(id, text, latency) text,
#include "isa/zorn/ExtOpCodes.inc"
#undef KESTRO_EXT_OPCODE
};

constexpr uint8_t default_ext_exec_latency[] = {
#define KESTRO_EXT_OPCODE(id, text, latency) latency,
#include "isa/zorn/ExtOpCodes.inc"
#undef KESTRO_EXT_OPCODE
};

constexpr const char* ext_dsp_opcode_string[] = {
#define KESTRO_EXT_DSP_OPCODE(id, text) text,
#include "isa/zorn/ExtDspOpCodes.inc"
#undef KESTRO_EXT_DSP_OPCODE
};

// Entry 0 stands for VectorOp::none.
constexpr const char* vector_opcode_string[] = {
    "",
#define KESTRO_VECTOR_OPCODE(id, text) text,
#include "isa/zorn/VectorOpCodes.inc"
#undef KESTRO_VECTOR_OPCODE
};

// Table and enum must stay the same length. These checks catch a missing or extra row, but not two
// rows in swapped order.
static_assert(std::size(opcode_string) == OpCode::kNumOps);
// One more than the count, for the empty entry ahead of the list.
static_assert(std::size(vector_opcode_string) == OpCode::kNumVectorOps + 1);
static_assert(std::size(default_exec_latency) == OpCode::kNumOps);
static_assert(std::size(ext_opcode_string) == OpCode::kNumExtOps);
static_assert(std::size(default_ext_exec_latency) == OpCode::kNumExtOps);
static_assert(std::size(ext_dsp_opcode_string) == OpCode::kNumExtDspOps);

// N is deduced from the table itself: with 3 entries, index 2 reads the last one and index 3 gives
// the fallback.
template <typename T, size_t N> constexpr T Lookup(const T (&table)[N], size_t index, T fallback) {
    return index < N ? table[index] : fallback;
}

} // namespace

const char* OpCode::ToString(Op op) {
    return Lookup<const char*>(opcode_string, op, "");
}
const char* OpCode::ToString(ExtOp op) {
    return Lookup<const char*>(ext_opcode_string, static_cast<size_t>(op), "");
}
const char* OpCode::ToString(ExtDspOp op) {
    return Lookup<const char*>(ext_dsp_opcode_string, static_cast<size_t>(op), "");
}

const char* OpCode::ToString(VectorOp op) {
    return Lookup<const char*>(vector_opcode_string, static_cast<size_t>(op), "");
}

// A code outside the table counts as latency 1, not 0.
uint8_t OpCode::GetDefaultLatency(Op op) {
    return Lookup<uint8_t>(default_exec_latency, op, 1);
}
uint8_t OpCode::GetDefaultLatency(ExtOp op) {
    return Lookup<uint8_t>(default_ext_exec_latency, static_cast<size_t>(op), 1);
}

} // namespace kestro::isa::zorn
