#ifndef KESTRO_SYS_CPU_REGISTERS_H
#define KESTRO_SYS_CPU_REGISTERS_H

#include <cstdint>

#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/regs/AuxRegisterInterface.h"

namespace kestro::arch::conf {
class IsaOptions;
class SimOptions;
} // namespace kestro::arch::conf

namespace kestro::sys::cpu {

struct State;
class ExtensionManager;

// The core's view of the register file that lives in State: the 64 core registers, the vector
// and predicate files of the vector extension, and the masks that tell the decoder which core
// registers may be read or written. It serves the auxiliary registers of the vector file.
class Registers : public aux::AuxRegisterInterface {
public:
    // Auxiliary registers served here.
    static constexpr uint32_t kVectorBuild = aux::AUX_0DA;
    static constexpr uint32_t kVectorFirstInfo = aux::AUX_540;
    static constexpr uint32_t kVectorLastInfo = aux::AUX_543;
    static constexpr uint32_t kVectorAccessIndex = aux::AUX_54A;
    static constexpr uint32_t kVectorAccessData = aux::AUX_54B;

    // Bits 31..30 of the access index choose the file.
    static constexpr uint32_t kIndexKindMask = 0xC0000000;
    static constexpr uint32_t kIndexKindShift = 30;
    static constexpr uint32_t kIndexVectorFile = 0;
    static constexpr uint32_t kIndexPredicateFile = 2;
    static constexpr uint32_t kPredicateCount = 8;

    Registers(const arch::conf::SimOptions* sim_options, const arch::conf::IsaOptions* isa_options,
              State* state);
    ~Registers() override;
    Registers(const Registers&) = delete;
    Registers& operator=(const Registers&) = delete;

    // r0-r63 and every vector word := value; every predicate byte := 1; no result pending.
    void Init(uint32_t value);
    // Adds the extension core registers the extension manager declares to the validity masks.
    void Configure(const ExtensionManager* extensions);

    bool AuxRead(aux::Register* reg) override;
    bool AuxWrite(const aux::Register& reg) override;

    uint32_t read(uint32_t reg) const { return r_[reg & 63]; }
    void write(uint32_t reg, uint32_t value) { r_[reg & 63] = value; }
    uint32_t* core_registers() const { return r_; }
    // A 64-bit result for register `reg`: the even register of its pair and the next one, the
    // high word first when `high_word_first`. On a Wren core with XY memory, r32..r55 are the XY
    // operand registers: `reg` takes the low word and the XY high-word latch the high word.
    void WritePair(uint32_t reg, uint64_t value, bool high_word_first);

    bool IsReadable(uint32_t reg) const { return (read_mask_[(reg >> 5) & 1] >> (reg & 31) & 1) != 0; }
    bool IsWritable(uint32_t reg) const { return (write_mask_[(reg >> 5) & 1] >> (reg & 31) & 1) != 0; }
    const uint32_t* read_mask() const { return read_mask_; }
    const uint32_t* write_mask() const { return write_mask_; }

    // Which of r58 and r59 the accumulator registers 0x580 (first) and 0x582 address.
    uint32_t AccumulatorRegister(bool first) const { return (first == accumulator_order_) ? 59 : 58; }
    // The order follows the memory byte order (big-endian: 0x580 addresses r59).
    void SetAccumulatorOrder(bool big_endian) { accumulator_order_ = big_endian; }

    bool has_vector_file() const { return vector_file_; }
    uint32_t vector_width() const { return vector_width_; }
    uint32_t vector_count() const { return vector_count_; }
    uint8_t* vector_storage() const { return vector_start_; }
    uint8_t* predicate_storage() const { return predicate_start_; }
    uint32_t vector_read_mask() const { return vector_read_mask_; }
    uint32_t vector_write_mask() const { return vector_write_mask_; }

private:
    // The word that an access index addresses; null for the kinds that name no file.
    uint32_t* AccessWord(uint32_t index) const;

    State* state_;
    uint32_t* r_;
    uint64_t* rpair_;
    uint64_t* r_avail_;
    uint32_t* xy_msw_;
    bool agu_;
    bool accumulator_order_;
    uint32_t read_mask_[2];
    uint32_t write_mask_[2];
    bool vector_file_ = false;
    uint32_t vector_width_ = 0;
    uint32_t vector_count_ = 0;
    uint32_t vector_words_per_register_ = 0;
    uint32_t vector_word_index_mask_ = 0;
    uint32_t predicate_word_index_mask_ = 0;
    uint8_t* vector_start_ = nullptr;
    uint8_t* vector_end_ = nullptr;
    uint8_t* predicate_start_ = nullptr;
    uint8_t* predicate_end_ = nullptr;
    uint32_t vector_read_mask_ = 0;
    uint32_t vector_write_mask_ = 0;
};

} // namespace kestro::sys::cpu

#endif
