#ifndef KESTRO_COSIM_API_COSIMRECORDS_H
#define KESTRO_COSIM_API_COSIMRECORDS_H

/* The records a co-simulator hands to the access calls of the co-simulation API, or gets back
 * from them: exceptions and watchpoints to deliver, its private branch predictor, the Heron
 * MMU's TLB entries, cache queries and coherency transactions. C as well as C++; every field
 * is in the host's byte order and the assertions at the end pin each offset. Flags are 0 or 1. */

#include <stddef.h>
#include <stdint.h>

#include "cosim/UpdateRecord.h"

/* An exception to enter: ECR holds the vector in bits 23..16, the cause in 15..8 and the
 * parameter in 7..0. Word 0 is not read. */
typedef struct ExceptionInfo {
    uint32_t reserved;
    uint32_t ecr;
    uint32_t efa;
    uint32_t eret;
} ExceptionInfo;

/* The watchpoint block of the update record: action (0 halt, 1 exception), primary hits,
 * matches, PC and the match values. */
typedef struct WatchpointInfo {
    uint32_t action;
    uint32_t primary_hits;
    uint32_t matches;
    uint32_t pc;
    uint32_t match_values[8];
} WatchpointInfo;

/* Bit 0 a write, bit 1 a read. */
typedef uint32_t kActionPointTransactionType;

/* 2 instructions, 3 sleep, 12 lr, 13 sr, 14 trap0, 15 swi, 16 lpcc, 17 counter 26, 25 llock,
 * 26 scond, 31 delay slots; any other id is not implemented and reads 0. */
typedef uint32_t ProfilingCounterKind;

/* What a branch-cache slot says of its branches: a second branch recorded, the halfword offsets
 * of both in their fetch block, a delay slot, successors in another block, and the low bytes of
 * the two words the slot carries. */
typedef struct BpuSlot {
    uint8_t has_secondary;
    uint8_t primary_offset;
    uint8_t secondary_offset;
    uint32_t delay_slot;
    uint8_t primary_other_block;
    uint8_t secondary_other_block;
    uint8_t carried[2];
} BpuSlot;

/* A prediction of the co-simulator's branch predictor; single_block goes in, the rest comes out
 * (from `tag` on only when a branch was predicted). */
typedef struct BpuPrediction {
    uint8_t single_block;
    uint32_t kind;
    uint32_t taken;
    uint32_t next_address;
    uint32_t history;
    uint32_t stack_index;
    uint32_t stack_top;
    uint32_t not_taken_count;
    uint32_t branch_address;
    uint32_t set;
    uint32_t way;
    uint32_t tag;
    uint32_t target;
    uint32_t branch_kind;
    BpuSlot slot;
} BpuPrediction;

/* The speculative state to roll back to; a flag says whether its word is given. */
typedef struct BpuState {
    uint8_t has_history;
    uint8_t has_stack_index;
    uint8_t has_stack_top;
    uint32_t history;
    uint32_t stack_index;
    uint32_t stack_top;
} BpuState;

/* One branch-cache slot. */
typedef struct BpuCacheEntry {
    uint32_t tag;
    uint32_t target;
    uint32_t kind;
    BpuSlot slot;
} BpuCacheEntry;

/* A resolved branch to train the predictor with. */
typedef struct BpuCommit {
    uint32_t kind;
    uint32_t address;
    uint32_t size;
    uint32_t next_address;
    uint32_t return_address;
    uint8_t update_pattern_table;
    uint8_t update_branch_cache;
    uint8_t update_speculative;
    uint8_t has_counter;
    uint8_t counter;
    uint8_t has_history;
    uint32_t history;
    uint8_t has_stack_index;
    uint8_t stack_index;
    uint8_t has_stack_top;
    uint32_t stack_top;
    uint32_t not_taken_count;
    uint8_t invalidate;
    uint8_t taken;
    uint8_t delay_slot;
    uint8_t direct;
} BpuCommit;

typedef struct BpuContext__ BpuContext__;

/* 0 instruction micro TLB, 1 data micro TLB, 2 joint TLB, 3 super-page TLB (4 none). */
typedef uint32_t MmuTlbKind;
/* 0 the instruction side (a fetch), 1 the data side. */
typedef uint32_t MmuLookupKind;

/* A TLB entry: the four descriptor words, and what a look-up hit adds. */
typedef struct MmuTlbEntry {
    uint32_t pd0;
    uint32_t pd0_ext;
    uint32_t pd1;
    uint32_t pd1_ext;
    uint32_t virtual_page;
    uint32_t physical_page;
    uint32_t physical_high;
    uint32_t physical_low;
    uint32_t physical_high_again;
    uint32_t attributes;
    uint8_t uncacheable;
    uint32_t tlb;
} MmuTlbEntry;

/* 1 the data cache, any other value the instruction cache. */
typedef uint32_t CacheKind;
typedef uint32_t CacheCoherencyResponse;

/* kind 0 a response, 1 a snoop of the source core's data cache; command 0..5 NS, RS, RU, CS,
 * CU, MU; the response comes out. The core handle takes a host pointer's width. */
typedef struct CacheCoherencyTransaction {
    uint32_t kind;
    struct cpuContext__* source;
    uint32_t address_low;
    uint32_t address_high;
    uint32_t command;
    uint32_t response;
} CacheCoherencyTransaction;

/* kind 2 asks the instruction cache, any other value the data cache; a kind other than 0 lets a
 * hit on a shared or owned line send CU. */
typedef struct CacheQuery {
    uint32_t kind;
    uint32_t address_low;
    uint32_t address_high;
} CacheQuery;

/* status 2 a miss (0 and 1 hits); result 7 when no coherency transaction was made. */
typedef struct CacheQueryOutcome {
    uint32_t status;
    uint32_t set;
    uint32_t way;
    uint32_t tag_low;
    uint32_t tag_high;
    uint32_t result;
} CacheQueryOutcome;

KESTRO_RECORD_ASSERT(sizeof(ExceptionInfo) == 16, "exception info");
KESTRO_RECORD_ASSERT(sizeof(WatchpointInfo) == 48, "watchpoint info");
KESTRO_RECORD_ASSERT(offsetof(BpuSlot, secondary_offset) == 2 && offsetof(BpuSlot, delay_slot) == 4 &&
                         offsetof(BpuSlot, primary_other_block) == 8 && offsetof(BpuSlot, carried) == 10 &&
                         sizeof(BpuSlot) == 12,
                     "branch-cache slot");
KESTRO_RECORD_ASSERT(offsetof(BpuPrediction, kind) == 4 && offsetof(BpuPrediction, set) == 36 &&
                         offsetof(BpuPrediction, tag) == 44 && offsetof(BpuPrediction, slot) == 56 &&
                         sizeof(BpuPrediction) == 68,
                     "prediction");
KESTRO_RECORD_ASSERT(offsetof(BpuState, has_stack_top) == 2 && offsetof(BpuState, history) == 4 &&
                         offsetof(BpuState, stack_top) == 12 && sizeof(BpuState) == 16,
                     "predictor state");
KESTRO_RECORD_ASSERT(offsetof(BpuCacheEntry, slot) == 12 && sizeof(BpuCacheEntry) == 24,
                     "branch-cache entry");
KESTRO_RECORD_ASSERT(offsetof(BpuCommit, update_pattern_table) == 20 && offsetof(BpuCommit, counter) == 24 &&
                         offsetof(BpuCommit, has_history) == 25 && offsetof(BpuCommit, history) == 28 &&
                         offsetof(BpuCommit, has_stack_index) == 32 &&
                         offsetof(BpuCommit, has_stack_top) == 34 && offsetof(BpuCommit, stack_top) == 36 &&
                         offsetof(BpuCommit, not_taken_count) == 40 &&
                         offsetof(BpuCommit, invalidate) == 44 && offsetof(BpuCommit, direct) == 47 &&
                         sizeof(BpuCommit) == 48,
                     "branch commit");
KESTRO_RECORD_ASSERT(offsetof(MmuTlbEntry, virtual_page) == 16 && offsetof(MmuTlbEntry, attributes) == 36 &&
                         offsetof(MmuTlbEntry, uncacheable) == 40 && offsetof(MmuTlbEntry, tlb) == 44 &&
                         sizeof(MmuTlbEntry) == 48,
                     "TLB entry");
KESTRO_RECORD_ASSERT(offsetof(CacheCoherencyTransaction, source) == sizeof(void*) &&
                         offsetof(CacheCoherencyTransaction, address_low) == 2 * sizeof(void*) &&
                         offsetof(CacheCoherencyTransaction, command) == 2 * sizeof(void*) + 8 &&
                         offsetof(CacheCoherencyTransaction, response) == 2 * sizeof(void*) + 12,
                     "coherency transaction");
KESTRO_RECORD_ASSERT(offsetof(CacheQuery, address_low) == 4 && sizeof(CacheQuery) == 12, "cache query");
KESTRO_RECORD_ASSERT(sizeof(CacheQueryOutcome) == 24, "cache query outcome");

#endif
