// The C text with which generated code times its accesses: a fast path through the core's latency
// cache, else a call back into this map through the runtime.
#include "arch/Components.h"
#include "isa/zorn/Dcode.h"
#include "isa/zorn/OpCode.h"
#include "sys/cpu/uarch/MemoryMapModel.h"
#include "sys/cpu/uarch/memory/LatencyCache.h"
#include "util/CodeBuffer.h"

namespace kestro::uarch::mem {

namespace {

using isa::zorn::Dcode;
using isa::zorn::OpCode;

// The line-size log2 of the core's cache of `kind`, or -1 without one.
int LineLog2(const arch::CoreArch& core, arch::CacheArch::CacheKind kind) {
    // A log2 of 0 would be a valid line size, so absence is -1 and the emitters test for `>= 0`. A
    // null entry counts as no cache.
    const auto found = core.caches.find(kind);
    return found != core.caches.end() && found->second != nullptr
               ? static_cast<int>(found->second->block_offset)
               : -1;
}

// The latency-cache probe of a read or a single fetch: on a hit the function returns at once.
void EmitProbe(util::CodeBuffer& b, int line_log2, const char* tags, const char* kind) {
    // Masking off the tag's top bit lets reads and fetches hit whether or not it is set, while the
    // emitted write compares with the bit set. With 32-byte lines, address 0x1234 is block 0x91:
    // tags 0x91 and 0x80000091 both satisfy a read, only the second satisfies a write. `blk` is
    // declared in the emitted text, so a function can hold one such probe.
    b.Add("uint32 blk = addr >> %d;\n", line_log2);
    b.Add("if (blk == (s->%s[blk & 0x%08x] & 0x7FFFFFFF)) {\n", tags, LatencyCache::kIndexMask);
    b.Add("\t++s->lat_cache_%s_hit;\n", kind);
    b.Add("\treturn s->lat_cache_%s_val;\n", kind);
    b.Add("}\n");
}

} // namespace

// Emits the four inline helpers that the calls from EmitMemoryModelAccess and EmitMemoryModelFetch
// use, so this text has to come before theirs. A side without a cache gets no probe, and its
// helpers go straight to the runtime. The result is the state of the buffer after all the
// additions.
bool MemoryMapModel::EmitCompilationModuleBegin(util::CodeBuffer& b, const arch::CoreArch& core) const {
    const int data = LineLog2(core, arch::CacheArch::kDataCache);
    const int instruction = LineLog2(core, arch::CacheArch::kInstructionCache);
    const uint32_t index_mask = LatencyCache::kIndexMask;

    b.Add("\nstatic inline uint16 write(State * const s, uint32 addr, uint32 size) {");
    if (data >= 0) {
        b.Add("uint32 blk = addr >> %d;\n", data);
        b.Add("uint32 idx = blk & 0x%08x;\n", index_mask);
        // The index comes from the bare block number; the top bit belongs to the stored tag alone
        // and must not take part in the lookup.
        b.Add("if ((blk | 0x80000000) == s->lat_cache_d_tag[idx]) {\n");
        b.Add("\t++s->lat_cache_write_hit;\n");
        b.Add("\treturn s->lat_cache_write_val;\n");
        b.Add("}\n");
    }
    b.Add("return cpuWriteCycles(s->ctx, addr, size);\n}\n");

    b.Add("\nstatic inline uint16 read(State * const s, uint32 addr, uint32 size) {");
    if (data >= 0) {
        EmitProbe(b, data, "lat_cache_d_tag", "read");
    }
    b.Add("return cpuReadCycles(s->ctx, addr, size);\n}\n");

    b.Add("\nstatic inline uint16 fetch_1(State * const s, uint32 addr) {\n");
    // ibuff_addr remembers the word fetched last, also when the probe below returns early. fetch_2
    // compares its first address with it.
    b.Add("s->ibuff_addr = addr >> 2;\n");
    if (instruction >= 0) {
        EmitProbe(b, instruction, "lat_cache_i_tag", "fetch");
    }
    b.Add("return cpuFetchCycles(s->ctx, addr);\n}\n");

    b.Add("\nstatic inline uint32 fetch_2(State * const s, uint32 addr1, uint32 addr2) {\n");
    if (instruction >= 0) {
        b.Add("uint32 lat = 0;\n");
        b.Add("uint32 blk = addr1 >> %d;\n", instruction);
        // A first word that was just fetched costs nothing: after fetch_1 of 0x1000, fetch_2 of
        // 0x1000 and 0x1004 finds word 0x400 in ibuff_addr, times 0x1004 only and leaves 0x401
        // behind.
        b.Add("if ((addr1 >> 2) != s->ibuff_addr) {\n");
        b.Add("if (blk == (s->lat_cache_i_tag[blk & 0x%08x] & 0x7FFFFFFF)) {\n", index_mask);
        b.Add("++s->lat_cache_fetch_hit;\n");
        b.Add("lat = s->lat_cache_fetch_val;\n");
        b.Add("} else {\n");
        b.Add("lat = cpuFetchCycles(s->ctx, addr1); }\n");
        b.Add("} \n");
        b.Add("blk = addr2 >> %d;\n", instruction);
        b.Add("if (blk == (s->lat_cache_i_tag[blk & 0x%08x] & 0x7FFFFFFF)) {\n", index_mask);
        b.Add("++s->lat_cache_fetch_hit;\n");
        b.Add("lat += s->lat_cache_fetch_val;\n");
        b.Add("} else {\n");
        b.Add("lat += cpuFetchCycles(s->ctx, addr2); }\n");
        b.Add("s->ibuff_addr = addr2 >> 2;\n");
        b.Add("return lat;\n}\n");
    } else {
        // The same word reuse as in the variant with a cache, each remaining word timed by a
        // runtime call.
        b.Add("uint32 lat = 0;\n");
        b.Add("if (addr1 >> 2 != s->ibuff_addr) {\n");
        b.Add("lat  = cpuFetchCycles(s->ctx, addr1); }\n");
        b.Add("lat += cpuFetchCycles(s->ctx, addr2);\n");
        b.Add("s->ibuff_addr = addr2 >> 2\n;");
        b.Add("return lat;\n}\n");
    }
    return b.ok();
}

// Writes the access as an expression ending in a semicolon and nothing for other kinds. The size
// argument is 3 for the dword opcodes and 2 for other loads and stores.
void MemoryMapModel::EmitMemoryModelAccess(util::CodeBuffer& b, const Dcode& d, const char* address) const {
    switch (d.kind & Dcode::kKindMemoryMask) {
    case Dcode::kKindLoad:
        b.Add("\tread(s,%s, %d);\n", address, d.opcode == OpCode::ld_dword ? 3 : 2);
        break;
    case Dcode::kKindStore:
        b.Add("\twrite(s,%s, %d);\n", address, d.opcode == OpCode::st_dword ? 3 : 2);
        break;
    case Dcode::kKindExchange:
        // The address text appears twice, so it must be free of side effects. The parentheses keep
        // the two latencies together as one operand.
        b.Add("\t(read(s,%s, %d) + write(s,%s, %d));\n", address, 2, address, 2);
        break;
    default:
        break;
    }
}

void MemoryMapModel::EmitMemoryModelFetch(util::CodeBuffer& b, const Dcode& d, uint32_t pc) const {
    if (heron_) {
        // Eight-byte fetch blocks.
        const uint32_t last = pc + d.size - 1;
        if ((pc >> 3) != (last >> 3)) {
            b.Add("\tfetch_2(s,0x%08x,0x%08x);\n", pc, last & ~7u);
        } else {
            b.Add("\tfetch_1(s,0x%08x);\n", pc);
        }
        return;
    }
    // Counts the 4-byte words touched. A 32-bit instruction off a word boundary straddles two, and
    // a long immediate adds one: at 0x1002 with an immediate it covers 0x1002 to 0x1009, the words
    // at 0x1000, 0x1004 and 0x1008.
    uint32_t words = (pc & 3) == 0 || (d.flags & Dcode::kFlag16Bit) != 0 ? 1 : 2;
    if ((d.imm_flags & Dcode::kImmLimm) != 0) {
        ++words;
    }
    const uint32_t base = pc & ~3u;
    if (words == 2) {
        b.Add("\tfetch_2(s,0x%08x,0x%08x);\n", base, base + 4);
    } else if (words == 3) {
        b.Add("\t(fetch_2(s,0x%08x,0x%08x) + fetch_1(s,0x%08x));\n", base, base + 4, base + 8);
    } else {
        b.Add("\tfetch_1(s,0x%08x);\n", base);
    }
}

} // namespace kestro::uarch::mem
