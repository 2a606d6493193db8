#ifndef KESTRO_COSIM_UPDATERECORD_H
#define KESTRO_COSIM_UPDATERECORD_H

/* The per-instruction update records exchanged with a co-simulator byte for byte, and the
 * decoded-instruction record of cpuDecodeInstruction. This header is C as well as C++: the
 * co-simulator compiles it. Every field is a 32-bit word in the host's byte order unless its
 * type says otherwise; the assertions at the end pin each offset. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define KESTRO_RECORD_ASSERT(condition, text) static_assert(condition, text)
#else
#define KESTRO_RECORD_ASSERT(condition, text) _Static_assert(condition, text)
#endif

#define KESTRO_UOP_ENTRIES 66

/* The header both records share; the vector-DSP record holds it 4 bytes further on. */
typedef struct CosimRecordHeader {
    uint32_t pc;
    uint32_t inst;
    uint32_t limm;
    uint32_t has_limm;
    uint32_t is_16bit;
    uint32_t is_loop_end;
    uint32_t status32;
    uint32_t fetch_exception; /* FetchExceptionKind */
    uint32_t pred_outcome;    /* BranchOutcome */
    uint32_t pred_kind;       /* PredictionKind */
    uint32_t pred_target;
    uint32_t pred_has_delay_slot;
    uint32_t pred_is_stale;
    uint32_t uop_count; /* entries appended after the front entry 0 */
    uint32_t exc_phase; /* 0 none, 1 prologue, 2 epilogue, 4 imprecise */
    uint32_t ecr;
    uint32_t efa;
    uint32_t eret;
    uint32_t exc_return_target;
    uint32_t erstatus;
    uint32_t exc_sp;
    uint32_t exc_user_sp;
    uint32_t irq_phase; /* 0 none, 1 prologue, 2 epilogue */
    uint32_t irq_cause;
    uint32_t irq_link;
    uint32_t irq_status;
    uint32_t irq_sp;
    uint32_t irq_user_sp;
    uint32_t wp_action; /* 0 halt, 1 exception, 2 none */
    uint32_t wp_primary_hits;
    uint32_t wp_matches;
    uint32_t wp_pc;
    uint32_t match_values[8];
} CosimRecordHeader;

/* A register operand slot of a Zv2 micro-operation entry; words is 0 for an empty slot. */
typedef struct Zv2RegOperand {
    uint32_t words;
    uint32_t reg;
    uint32_t data[2];
} Zv2RegOperand;

/* The memory part's kind is a UopKind (0 when empty); its address is the auxiliary-register
 * number for the auxiliary-register kinds. */
typedef struct Zv2UopEntry {
    Zv2RegOperand reg[2];
    uint32_t mem_kind;
    uint32_t mem_address;
    uint32_t mem_data[2];
    uint32_t mem_size;
} Zv2UopEntry;

typedef struct Zv2UpdateInfo {
    CosimRecordHeader header;
    Zv2UopEntry uops[KESTRO_UOP_ENTRIES];
} Zv2UpdateInfo;

/* type: 0 core register, 1 vector register, 2 predicate register. */
typedef struct VdspRegOperand {
    uint32_t type;
    uint32_t words;
    uint32_t reg;
    uint32_t data[2];
} VdspRegOperand;

typedef struct VdspUopEntry {
    VdspRegOperand reg[2];
    uint32_t mem_kind;
    uint32_t reserved; /* always 0 */
    uint32_t mem_address;
    uint32_t mem_data[2];
    uint32_t mem_size;
} VdspUopEntry;

typedef struct VdspUpdateInfo {
    uint32_t is_vector_inst;
    CosimRecordHeader header;
    VdspUopEntry uops[KESTRO_UOP_ENTRIES];
} VdspUpdateInfo;

/* The co-simulator's buffer: large enough for the record of either layout. */
typedef union UpdateInfo {
    Zv2UpdateInfo zv2;
    VdspUpdateInfo vdsp;
} UpdateInfo;

/* The record of cpuDecodeInstruction: pc, inst (a 16-bit instruction in bits 31..16), limm and
 * has_limm go in, the rest comes out. */
typedef struct DecodedInst {
    uint32_t pc;
    uint32_t inst;
    uint32_t limm;
    uint8_t has_limm;
    uint8_t valid;
    uint32_t major_opcode;
    uint32_t reserved;
    uint8_t is_16bit;
    uint8_t src1_present;
    uint32_t src1_value;
    uint8_t src1_is_imm;
    uint32_t src1_reg;
    uint8_t src2_present;
    uint32_t src2_value;
    uint8_t src2_is_imm;
    uint32_t src2_reg;
    uint8_t dst1_present;
    uint32_t dst1_reg;
    uint8_t dst2_present;
    uint32_t dst2_reg;
} DecodedInst;

KESTRO_RECORD_ASSERT(sizeof(CosimRecordHeader) == 160, "record header");
KESTRO_RECORD_ASSERT(offsetof(CosimRecordHeader, status32) == 24, "STATUS32");
KESTRO_RECORD_ASSERT(offsetof(CosimRecordHeader, uop_count) == 52, "micro-operation count");
KESTRO_RECORD_ASSERT(offsetof(CosimRecordHeader, exc_phase) == 56, "exception phase");
KESTRO_RECORD_ASSERT(offsetof(CosimRecordHeader, irq_phase) == 88, "interrupt phase");
KESTRO_RECORD_ASSERT(offsetof(CosimRecordHeader, wp_action) == 112, "watchpoint action");
KESTRO_RECORD_ASSERT(offsetof(CosimRecordHeader, match_values) == 128, "match values");
KESTRO_RECORD_ASSERT(sizeof(Zv2UopEntry) == 52, "Zv2 entry");
KESTRO_RECORD_ASSERT(offsetof(Zv2UopEntry, reg[1].words) == 16, "Zv2 slot 1");
KESTRO_RECORD_ASSERT(offsetof(Zv2UopEntry, mem_kind) == 32, "Zv2 memory kind");
KESTRO_RECORD_ASSERT(offsetof(Zv2UopEntry, mem_data) == 40, "Zv2 memory data");
KESTRO_RECORD_ASSERT(offsetof(Zv2UopEntry, mem_size) == 48, "Zv2 memory size");
KESTRO_RECORD_ASSERT(offsetof(Zv2UpdateInfo, uops) == 160, "Zv2 entries");
KESTRO_RECORD_ASSERT(sizeof(Zv2UpdateInfo) == 3592, "Zv2 record");
KESTRO_RECORD_ASSERT(sizeof(VdspUopEntry) == 64, "vector-DSP entry");
KESTRO_RECORD_ASSERT(offsetof(VdspUopEntry, reg[1].type) == 20, "vector-DSP slot 1");
KESTRO_RECORD_ASSERT(offsetof(VdspUopEntry, mem_kind) == 40, "vector-DSP memory kind");
KESTRO_RECORD_ASSERT(offsetof(VdspUopEntry, mem_address) == 48, "vector-DSP memory address");
KESTRO_RECORD_ASSERT(offsetof(VdspUopEntry, mem_size) == 60, "vector-DSP memory size");
KESTRO_RECORD_ASSERT(offsetof(VdspUpdateInfo, header) == 4, "vector-DSP header");
KESTRO_RECORD_ASSERT(offsetof(VdspUpdateInfo, uops) == 164, "vector-DSP entries");
KESTRO_RECORD_ASSERT(sizeof(VdspUpdateInfo) == 4388, "vector-DSP record");
KESTRO_RECORD_ASSERT(sizeof(UpdateInfo) == 4388, "update buffer");
KESTRO_RECORD_ASSERT(offsetof(DecodedInst, has_limm) == 12 && offsetof(DecodedInst, valid) == 13, "flags");
KESTRO_RECORD_ASSERT(offsetof(DecodedInst, major_opcode) == 16, "major opcode");
KESTRO_RECORD_ASSERT(offsetof(DecodedInst, is_16bit) == 24 && offsetof(DecodedInst, src1_present) == 25,
                     "16-bit and first source");
KESTRO_RECORD_ASSERT(offsetof(DecodedInst, src1_value) == 28 && offsetof(DecodedInst, src1_is_imm) == 32 &&
                         offsetof(DecodedInst, src1_reg) == 36,
                     "first source");
KESTRO_RECORD_ASSERT(offsetof(DecodedInst, src2_present) == 40 && offsetof(DecodedInst, src2_value) == 44 &&
                         offsetof(DecodedInst, src2_is_imm) == 48 && offsetof(DecodedInst, src2_reg) == 52,
                     "second source");
KESTRO_RECORD_ASSERT(offsetof(DecodedInst, dst1_present) == 56 && offsetof(DecodedInst, dst1_reg) == 60 &&
                         offsetof(DecodedInst, dst2_present) == 64 && offsetof(DecodedInst, dst2_reg) == 68,
                     "destinations");

#endif
