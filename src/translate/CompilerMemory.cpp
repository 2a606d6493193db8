#include "translate/Compiler.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "arch/Components.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "isa/zorn/OpCode.h"
#include "translate/TranslationContext.h"
#include "util/Assertion.h"
#include "util/CodeBuffer.h"

namespace kestro::translate {

namespace {

using isa::zorn::OpCode;

constexpr const char* kCtx = "s->ctx";

// One accessor of generated code: its C signature, the runtime function of its miss path and
// the access it makes. Indexed by MemoryAccessKind.
struct AccessorRow {
    const char* name;
    const char* parameters;
    const char* result;
    const char* data_type;
    const char* runtime;
    uint32_t alignment_mask;
    uint32_t size;
};

// clang-format off
constexpr AccessorRow jit_accessor_name_tab[] = {
    {"WU8_",            "State* s,uint32 pc,uint32 addr,uint8  d",    "int",  "uint8",  "cpuWrite8U",    0, 1},
    {"WU16_",           "State* s,uint32 pc,uint32 addr,uint16 d",    "int",  "uint16", "cpuWrite16U",   1, 2},
    {"WU32_",           "State* s,uint32 pc,uint32 addr,uint32 d",    "int",  "uint32", "cpuWrite32U",   3, 4},
    {"WU64_",           "State* s,uint32 pc,uint32 addr,uint64 d",    "int",  "uint64", "cpuWrite64U",   3, 8},
    {"WU8DI_",          "State* s,uint32 pc,uint32 addr,uint8  d",    "int",  "uint8",  "cpuWrite8UDI",  0, 1},
    {"WU16DI_",         "State* s,uint32 pc,uint32 addr,uint16 d",    "int",  "uint16", "cpuWrite16UDI", 1, 2},
    {"WU32DI_",         "State* s,uint32 pc,uint32 addr,uint32 d",    "int",  "uint32", "cpuWrite32UDI", 3, 4},
    {"WU64DI_",         "State* s,uint32 pc,uint32 addr,uint64 d",    "int",  "uint64", "cpuWrite64UDI", 3, 8},
    {"RU8_",            "State* s,uint32 pc,uint32 addr,uint8 r",     "int",  "uint8",  "cpuRead8U",     0, 1},
    {"RS8_",            "State* s,uint32 pc,uint32 addr,uint8 r",     "int",  "uint8",  "cpuRead8S",     0, 1},
    {"RU16_",           "State* s,uint32 pc,uint32 addr,uint8 r",     "int",  "uint16", "cpuRead16U",    1, 2},
    {"RS16_",           "State* s,uint32 pc,uint32 addr,uint8 r",     "int",  "uint16", "cpuRead16S",    1, 2},
    {"RU32_",           "State* s,uint32 pc,uint32 addr,uint8 r",     "int",  "uint32", "cpuRead32U",    3, 4},
    {"RU64_",           "State* s,uint32 pc,uint32 addr,uint8 r",     "int",  "uint64", "cpuRead64U",    3, 8},
    {"RU8DI_",          "State* s,uint32 pc,uint32 addr,uint8 r",     "int",  "uint8",  "cpuRead8UDI",   0, 1},
    {"RS8DI_",          "State* s,uint32 pc,uint32 addr,uint8 r",     "int",  "uint8",  "cpuRead8SDI",   0, 1},
    {"RU16DI_",         "State* s,uint32 pc,uint32 addr,uint8 r",     "int",  "uint16", "cpuRead16UDI",  1, 2},
    {"RS16DI_",         "State* s,uint32 pc,uint32 addr,uint8 r",     "int",  "uint16", "cpuRead16SDI",  1, 2},
    {"RU32DI_",         "State* s,uint32 pc,uint32 addr,uint8 r",     "int",  "uint32", "cpuRead32UDI",  3, 4},
    {"RU64DI_",         "State* s,uint32 pc,uint32 addr,uint8 r",     "int",  "uint64", "cpuRead64UDI",  3, 8},
    {"XyComDstWinReg",  "State* s,uint32 pc,uint32 wreg,uint32 data", "int",  "uint32", nullptr,         3, 4},
    {"XySyncSrcWinReg", "State* s,uint32 pc,uint32 wreg",             "int",  "uint32", nullptr,         3, 4},
};
static_assert(sizeof(jit_accessor_name_tab) / sizeof(jit_accessor_name_tab[0]) == kAccessXySyncSrcWinReg + 1);

// The host access after a page-cache hit, per byte order; "%08x" is the page-offset mask.
struct ReadWriteTemplate {
    const char* little_endian;
    const char* big_endian;
};

constexpr ReadWriteTemplate jit_read_write_template_tab[] = {
    {"\t*(p->blk_ + (addr & 0x%08x)) = d;\n",
     "\t*(p->blk_ + (addr & 0x%08x)) = d;\n"},
    {"\t*((uint16*)(p->blk_ + (addr & 0x%08x))) = d;\n",
     "\t*((uint16*)(p->blk_ + (addr & 0x%08x))) = (d>>8)|(d<<8);\n"},
    {"\t*((uint32*)(p->blk_ + (addr & 0x%08x))) = d;\n",
     "\t*((uint32*)(p->blk_ + (addr & 0x%08x))) = (d<<24)|((d & 0x0000FF00U)<<8)|((d & 0x00FF0000U)>>8)|(d>>24);\n"},
    {"\t*((uint64*)(p->blk_ + (addr & 0x%08x))) = d;\n",
     "\t*((uint64*)(p->blk_ + (addr & 0x%08x))) = (d<<56)|((d & 0x000000000000FF00ULL)<<40)|((d & 0x0000000000FF0000ULL)<<24)|((d & 0x00000000FF000000ULL)<<8)|((d & 0x000000FF00000000ULL)>>8)|((d & 0x0000FF0000000000ULL)>>24)|((d & 0x00FF000000000000ULL)>>40)|(d>>56);\n"},
    {"\ts->R[r] = *(p->blk_ + (addr & 0x%08x));\n",
     "\ts->R[r] = *(p->blk_ + (addr & 0x%08x));\n"},
    {"\ts->R[r] = *((sint8*)(p->blk_ + (addr & 0x%08x)));\n",
     "\ts->R[r] = *((sint8*)(p->blk_ + (addr & 0x%08x)));\n"},
    {"\ts->R[r] = *((uint16*)(p->blk_ + (addr & 0x%08x)));\n",
     "\tuint16 t = *((uint16*)(p->blk_ + (addr & 0x%08x)));\n\ts->R[r] = (uint16)((t>>8)|(t<<8));\n"},
    {"\ts->R[r] = *((sint16*)(p->blk_ + (addr & 0x%08x)));\n",
     "\tuint16 t = *((uint16*)(p->blk_ + (addr & 0x%08x)));\n\ts->R[r] = (sint16)((t>>8)|(t<<8));\n"},
    {"\ts->R[r] = *((uint32*)(p->blk_ + (addr & 0x%08x)));\n",
     "\tuint32 t = *((uint32*)(p->blk_ + (addr & 0x%08x)));\n\ts->R[r] = (t<<24) | ((t & 0x0000FF00U)<<8)| ((t & 0x00FF0000U)>>8) | (t>>24);\n"},
    {"\ts->RPAIR[r>>1] = *((uint64*)(p->blk_ + (addr & 0x%08x)));\n",
     "\tuint64 t = *((uint64*)(p->blk_ + (addr & 0x%08x)));\n\tt = (t<<56)| ((t & 0x000000000000FF00ULL)<<40)| ((t & 0x0000000000FF0000ULL)<<24)| ((t & 0x00000000FF000000ULL)<<8)| ((t & 0x000000FF00000000ULL)>>8)| ((t & 0x0000FF0000000000ULL)>>24)| ((t & 0x00FF000000000000ULL)>>40)| (t>>56);\n\ts->RPAIR[r>>1] = (t<<32)|(t>>32);\n"},
};

constexpr uint32_t map_memory_access_kind_to_template_index_[] = {
    0, 1, 2, 3, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 4, 5, 6, 7, 8, 9,
};
static_assert(sizeof(map_memory_access_kind_to_template_index_) / sizeof(uint32_t) == kAccessRU64DI + 1);

// Load and store opcodes: their accessor with the data cache, without it, and the trace
// callback of their side effect.
struct MemoryOpcodeRow {
    uint8_t opcode;
    MemoryAccessKind normal;
    MemoryAccessKind uncached;
    int trace_callback;
};

constexpr MemoryOpcodeRow kMemoryOpcodes[] = {
    {OpCode::ld_dword,  kAccessRU64,  kAccessRU64DI,  6},
    {OpCode::ld_word,   kAccessRU32,  kAccessRU32DI,  5},
    {OpCode::ld_half_s, kAccessRS16,  kAccessRS16DI,  4},
    {OpCode::ld_byte_s, kAccessRS8,   kAccessRS8DI,   3},
    {OpCode::ld_half_u, kAccessRU16,  kAccessRU16DI,  4},
    {OpCode::ld_byte_u, kAccessRU8,   kAccessRU8DI,   3},
    {OpCode::st_dword,  kAccessWU64,  kAccessWU64DI,  10},
    {OpCode::st_word,   kAccessWU32,  kAccessWU32DI,  9},
    {OpCode::st_half,   kAccessWU16,  kAccessWU16DI,  8},
    {OpCode::st_byte,   kAccessWU8,   kAccessWU8DI,   7},
    {OpCode::prefetch,  kAccessRU32,  kAccessRU32,    5},
};
// clang-format on

// The cache mode of uncached accesses.
constexpr uint32_t kCacheModeUncached = 1;
// The tag bit of a page that belongs to a memory device.
constexpr uint32_t kDevicePageTag = 0x80000000;
// The XY base registers: pointers up to 131 use the first.
constexpr uint32_t kXyLastLowPointer = 131;
constexpr uint32_t kXyLowBase = 157;
constexpr uint32_t kXyHighBase = 158;
constexpr uint32_t kXyModifier16Bit = 0x20000000;
constexpr uint32_t kXyModifierDuplicate = 0x8000;

const MemoryOpcodeRow& MemoryOpcode(uint16_t opcode) {
    for (const MemoryOpcodeRow& row : kMemoryOpcodes) {
        if (row.opcode == opcode) {
            return row;
        }
    }
    KESTRO_UNREACHABLE();
}

bool IsStore(MemoryAccessKind kind) {
    return kind <= kAccessWU64DI;
}

bool IsSignedLoad(MemoryAccessKind kind) {
    return kind == kAccessRS8 || kind == kAccessRS16 || kind == kAccessRS8DI || kind == kAccessRS16DI;
}

uint32_t Log2(uint32_t value) {
    uint32_t n = 0;
    while ((value >> n) > 1) {
        ++n;
    }
    return n;
}

void ReplaceFirst(std::string& text, std::string_view what, std::string_view with) {
    const size_t at = text.find(what);
    if (at != std::string::npos) {
        text.replace(at, what.size(), with);
    }
}

// A load's hit writes its register, or through `out` in the page-cache probe alone. Through the
// probe's page memo (`remembered`), the host address is the memo's host page plus the offset `o`.
void EmitAssignAfterPTCHit(TranslationContext& ctx, MemoryAccessKind kind, bool probe_only,
                           bool remembered = false) {
    const ReadWriteTemplate& row =
        jit_read_write_template_tab[map_memory_access_kind_to_template_index_[kind]];
    const arch::PageArch geometry(ctx.GetPageArch().page_size_log2);
    std::string assignment = ctx.core().IsBigEndian() ? row.big_endian : row.little_endian;
    if (probe_only) {
        // The probe hands the value back: a register's word, or a pair's two words as one.
        for (std::string_view destination : {"s->R[r]", "s->RPAIR[r>>1]"}) {
            ReplaceFirst(assignment, destination, "*out");
        }
    }
    if (remembered) {
        ReplaceFirst(assignment, "p->blk_ + (addr & 0x%08x)", "*host + o");
    }
    ctx.code_buffer()->Add(assignment.c_str(), geometry.page_size - 1);
}

void EmitDeviceTest(TranslationContext& ctx, MemoryAccessKind kind, uint32_t size, bool aligned,
                    uint32_t tag_shift, uint32_t page_size) {
    util::CodeBuffer* out = ctx.code_buffer();
    if (aligned) {
        out->Add("\tif (p->tag_ == ((addr >> %d) | 0x%08x))", tag_shift, kDevicePageTag);
    } else {
        out->Add("\tif ((p->tag_ == ((addr >> %d) | 0x%08x)) && ((addr & 0x%08x) < %d))", tag_shift,
                 kDevicePageTag, page_size - 1, page_size - size - 1);
    }
    out->Add("\t{\n");
    if (IsStore(kind)) {
        out->Add("\treturn cpuIoWrite(%s,p->blk_,addr,&d,%d);\n", kCtx, size);
    } else {
        out->Add("\treturn %s(%s,p->blk_,addr,r,%d);\n", IsSignedLoad(kind) ? "cpuIoReadS" : "cpuIoRead",
                 kCtx, size);
    }
    out->Add("\t}\n");
}

// Whether the page-cache probe alone (an accessor with the suffix "try_") works on the address
// rotated right by the tag shift: its low bits are the tag, the alignment bits come just above
// it and the table index is its top bits. No stored tag has the alignment bits set (a valid host
// tag is narrower, a device or invalid tag has its top bits set), so one comparison answers both
// the tag and the alignment test, and one shift gives the index: a test, a branch and a mask
// fewer on every hit than the accessor's own probe (a byte access has no alignment bits).
bool ProbeRotatesAddress(TranslationContext& ctx, uint32_t alignment_mask) {
    const arch::PageArch geometry(ctx.GetPageArch().page_size_log2);
    const uint32_t tag_shift = geometry.page_size_log2 + Log2(geometry.level2_entries);
    return geometry.level2_entries > 1 && tag_shift < 32 && 32 - tag_shift + Log2(alignment_mask + 1) <= 30;
}

// The probe of the page translation cache and the host access on a hit.
void EmitMemoryAccessPTCFastPath(TranslationContext& ctx, MemoryAccessKind kind, uint32_t size,
                                 uint32_t alignment_mask, bool probe_only) {
    util::CodeBuffer* out = ctx.code_buffer();
    // The cache is sized from the page alone, as the core sizes it.
    const arch::PageArch geometry(ctx.GetPageArch().page_size_log2);
    const uint32_t page_shift = geometry.page_size_log2;
    const uint32_t entries = geometry.level2_entries;
    const uint32_t page_size = geometry.page_size;
    const uint32_t tag_shift = page_shift + Log2(entries);
    const char* table = IsStore(kind) ? "ptc_W" : "ptc_R";
    const bool aligned = size != 0 && alignment_mask == size - 1;
    // A device page never matches a plain tag, so the probe alone leaves devices to the accessor.
    const bool devices = ctx.IsAnyMemoryModelledExternally() && !probe_only;
    const bool devices_first = devices && ctx.IsExternalMemoryAccessorOptimisationEnabled();
    const bool rotates = probe_only && ProbeRotatesAddress(ctx, alignment_mask);
    // The page memo serves the accesses that a page holds whole once aligned: the page of the
    // probe's last hit and its host page, kept by the caller in locals that forget the page (bit
    // 32, which no address has) wherever the page cache may have changed. An address's offset in
    // that page is its difference from the page, so one test of the difference answers the page
    // and the alignment, and the host address is the host page plus it.
    const bool memo = rotates && aligned && !IsStore(kind);
    if (memo) {
        out->Add("\tuint64 o = addr ^ *page;\n");
        out->Add("\tif (__builtin_expect(!!(o & 0x%016llxULL), 0))\n",
                 static_cast<unsigned long long>(~static_cast<uint64_t>(page_size - 1) | alignment_mask));
        out->Add("\t{\n");
    }
    if (rotates) {
        const uint32_t tag_bits = 32 - tag_shift;
        const uint32_t tag_and_alignment = (1U << (tag_bits + Log2(alignment_mask + 1))) - 1;
        out->Add("\tuint32 key = (addr >> %d) | (addr << %d);\n", tag_shift, tag_bits);
        // The entry as a count of 8-byte words (its size is a multiple of its 8-byte alignment):
        // the index times three then scales by 8 in the host's addressing, so the tag and the
        // host pointer load from the table with no entry address of their own.
        out->Add("\tPTCEntry* p = (PTCEntry*)((uint64*)t + (sizeof(PTCEntry) / 8) * (key >> %d));\n",
                 32 - Log2(entries));
        // A hit is by far the likelier. Told so, the optimiser lays the hit path out straight
        // and tests the probe's answer once (CoreMark: 1.5 % fewer host instructions in
        // generated code).
        if (memo) {
            // The probe's miss; its hit becomes the memo, which then makes the one access.
            out->Add("\tif (__builtin_expect(p->tag_ != (key & 0x%08x), 0))\n\treturn 0;\n",
                     tag_and_alignment);
            out->Add("\t*page = addr & 0x%08xU; *host = p->blk_; o = addr & 0x%08x;\n\t}\n", ~(page_size - 1),
                     page_size - 1);
            EmitAssignAfterPTCHit(ctx, kind, probe_only, true);
            out->Add("\treturn 1;\n");
            return;
        }
        if (aligned) {
            out->Add("\tif (__builtin_expect(p->tag_ == (key & 0x%08x), 1))", tag_and_alignment);
        } else {
            out->Add("\tif (__builtin_expect((p->tag_ == (key & 0x%08x)) && ((addr & 0x%08x) < %d), 1))",
                     tag_and_alignment, page_size - 1, page_size - size - 1);
        }
    } else {
        // The probe alone is handed the table: the caller keeps it in a local.
        out->Add("\tPTCEntry* p = %s%s + ((addr >> %d) & 0x%08x);\n", probe_only ? "" : "s->",
                 probe_only ? "t" : table, page_shift, entries - 1);
        if (devices_first) {
            EmitDeviceTest(ctx, kind, size, aligned, tag_shift, page_size);
        }
        if (aligned) {
            out->Add("\tif (p->tag_ == (addr >> %d))", tag_shift);
        } else {
            out->Add("\tif ((p->tag_ == (addr >> %d)) && ((addr & 0x%08x) < %d))", tag_shift, page_size - 1,
                     page_size - size - 1);
        }
    }
    out->Add("\t{\n");
    EmitAssignAfterPTCHit(ctx, kind, probe_only);
    out->Add("\treturn 1;\n");
    out->Add("\t}\n");
    if (devices && !devices_first) {
        EmitDeviceTest(ctx, kind, size, aligned, tag_shift, page_size);
    }
}

// The opening of an accessor's body: the alignment test and the page-cache fast path.
void EmitAlignedFastPath(TranslationContext& ctx, MemoryAccessKind kind, bool probe_only) {
    const AccessorRow& row = jit_accessor_name_tab[kind];
    util::CodeBuffer* out = ctx.code_buffer();
    out->Add("\t{\n");
    if (row.alignment_mask != 0 && !(probe_only && ProbeRotatesAddress(ctx, row.alignment_mask))) {
        out->Add("\tif (!(addr & %d))\n", row.alignment_mask);
    }
    out->Add("\t{\n");
    EmitMemoryAccessPTCFastPath(ctx, kind, row.size, row.alignment_mask, probe_only);
    out->Add("\t}\n");
}

void EmitAccessor(TranslationContext& ctx, MemoryAccessKind kind) {
    const AccessorRow& row = jit_accessor_name_tab[kind];
    util::CodeBuffer* out = ctx.code_buffer();
    out->Add("\nstatic inline %s %s(%s)\n", row.result, row.name, row.parameters);
    EmitAlignedFastPath(ctx, kind, false);
    if (!IsStore(kind)) {
        out->Add("\ts->pc = pc; s->m_addr = addr; s->m_reg = r;\n\treturn %s(%s);\n", row.runtime, kCtx);
    } else if (row.size == 8) {
        out->Add("\ts->pc = pc; s->m_addr = addr; *((uint64*)(s->m_data)) = d;\n\treturn %s(%s);\n",
                 row.runtime, kCtx);
    } else {
        out->Add("\ts->pc = pc; s->m_addr = addr; s->m_data[0] = d;\n\treturn %s(%s);\n", row.runtime, kCtx);
    }
    out->Add("\t}\n");
}

// The accessor's page-cache probe alone, named with the suffix "try_": 1 when it made the access
// (a load through `out`), 0 when the whole accessor must; and the whole accessor out of line,
// with the suffix "miss_". Code that keeps registers in locals makes the access with the probe
// and writes them back only for the miss. A 64-bit load hands back the pair's value as State's
// pair view holds it (the even register in the low word); its probe serves only accesses whose
// miss leaves native code, so it has no "miss_" form. The probe takes the page cache itself,
// not State: the caller keeps the table's address in a local, which a guest store (to memory
// the compiler cannot tell from State) does not make it read again.
// A load's probe also takes the caller's page memo (`page`, `host`), which it reads and sets.
void EmitProbeAccessor(TranslationContext& ctx, MemoryAccessKind kind) {
    const AccessorRow& row = jit_accessor_name_tab[kind];
    const bool pair = !IsStore(kind) && row.size == 8;
    util::CodeBuffer* out = ctx.code_buffer();
    char parameters[80];
    if (IsStore(kind)) {
        snprintf(parameters, sizeof(parameters), "PTCEntry* t,uint32 addr,%s d", row.data_type);
    } else {
        snprintf(parameters, sizeof(parameters), "PTCEntry* t,uint64* page,uint8** host,uint32 addr,%s* out",
                 pair ? "uint64" : "uint32");
    }
    // Inlined at every call without the inliner weighing each call's cost first (a walk over the
    // probe's body per access): on CoreMark the same machine code for about 2 % less compile work.
    out->Add("\nstatic inline int %stry_(%s) __attribute__((always_inline));\n", row.name, parameters);
    out->Add("static inline int %stry_(%s)\n", row.name, parameters);
    EmitAlignedFastPath(ctx, kind, true);
    out->Add("\treturn 0;\n");
    out->Add("\t}\n");
    if (pair) {
        return;
    }
    // The whole accessor for the miss, called rather than copied into every access.
    out->Add("\nstatic %s %smiss_(%s) __attribute__((noinline));\n", row.result, row.name, row.parameters);
    out->Add("static %s %smiss_(%s)\n\t{\n\treturn %s(s,pc,addr,%s);\n\t}\n", row.result, row.name,
             row.parameters, row.name, IsStore(kind) ? "d" : "r");
}

void EmitXyHead(util::CodeBuffer* buffer, MemoryAccessKind kind) {
    const AccessorRow& row = jit_accessor_name_tab[kind];
    buffer->Add("\nstatic inline %s %s(%s)\n", row.result, row.name, row.parameters);
    buffer->Add("\t{\n");
}

void EmitXyTrace(util::CodeBuffer* buffer, bool tracing, int kind, const char* address, const char* data) {
    if (tracing) {
        buffer->Add("\ts->t_kind = %d; s->t_addr = %s;\n", kind, address);
        buffer->Add("\ts->t_data = %s; s->t_bitset = 0;\n", data);
        buffer->Add("\tcpuTraceMemSideEffect(%s);\n", kCtx);
    }
}

// The trace of a 32-bit XY access, whose address wraps within XY memory.
void EmitXyWordTrace(util::CodeBuffer* buffer, bool tracing, int kind, uint32_t mask, const char* data) {
    char address[64];
    snprintf(address, sizeof(address), "b+((s->auxs[ptr]<<2)&%d)", static_cast<int>(mask));
    EmitXyTrace(buffer, tracing, kind, address, data);
}

bool IsTracing(const arch::conf::SimOptions& options) {
    return (options.trace_flags & arch::conf::SimOptions::kTraceInstructions) != 0;
}

} // namespace

void Compiler::EmitWriteAccessors(TranslationContext& ctx) {
    for (uint32_t kind = kAccessWU8; kind <= kAccessWU64DI; ++kind) {
        EmitAccessor(ctx, static_cast<MemoryAccessKind>(kind));
        EmitProbeAccessor(ctx, static_cast<MemoryAccessKind>(kind));
    }
}

void Compiler::EmitReadAccessors(TranslationContext& ctx) {
    for (uint32_t kind = kAccessRU8; kind <= kAccessRU64DI; ++kind) {
        EmitAccessor(ctx, static_cast<MemoryAccessKind>(kind));
        EmitProbeAccessor(ctx, static_cast<MemoryAccessKind>(kind));
    }
}

MemoryAccessKind Compiler::GetMemoryAccessKindForOpCode(uint16_t opcode, uint32_t cache_mode) {
    const MemoryOpcodeRow& row = MemoryOpcode(opcode);
    return cache_mode == kCacheModeUncached ? row.uncached : row.normal;
}

int Compiler::GetMemoryAccessTraceCallbackIndex(uint16_t opcode) {
    return MemoryOpcode(opcode).trace_callback;
}

const char* Compiler::GetMemoryAccessorName(MemoryAccessKind kind) {
    return jit_accessor_name_tab[kind].name;
}

const char* Compiler::GetMemoryAccessorDataType(MemoryAccessKind kind) {
    return jit_accessor_name_tab[kind].data_type;
}

void Compiler::EmitXyCommitDst(const arch::conf::IsaOptions& isa, const arch::conf::SimOptions& options,
                               util::CodeBuffer* buffer) {
    const bool tracing = IsTracing(options);
    const uint32_t mask = isa.xy_size - 1;
    EmitXyHead(buffer, kAccessXyComDstWinReg);
    buffer->Add("\tuint8 ptr = (wreg >> 16) & 0xFF;\n");
    buffer->Add("\tuint8 mod = (wreg >> 8)  & 0xFF;\n");
    buffer->Add("\tuint32 b = (ptr <= %d) ? s->auxs[%d] : s->auxs[%d];\n", kXyLastLowPointer, kXyLowBase,
                kXyHighBase);
    // The store is traced whether or not it raised, as the interpreter traces it; the caller
    // leaves the instruction on a zero answer.
    buffer->Add("\tint done;\n");
    buffer->Add("\tif (s->auxs[mod] & 0x%08x) ", kXyModifier16Bit);
    buffer->Add("\t{\n");
    buffer->Add("\tdone = %s(s,pc,b+(s->auxs[ptr]<<1),data>>16);\n", GetMemoryAccessorName(kAccessWU16));
    EmitXyTrace(buffer, tracing, 8, "b+(s->auxs[ptr]<<1)", "data>>16");
    buffer->Add("\treturn done;\n");
    buffer->Add("\t}\n");
    buffer->Add("\tdone = %s(s,pc,b+((s->auxs[ptr]<<2)&%d),data);\n", GetMemoryAccessorName(kAccessWU32),
                mask);
    EmitXyWordTrace(buffer, tracing, 9, mask, "data");
    buffer->Add("\treturn done;\n");
    buffer->Add("\t}\n");
}

void Compiler::EmitXySyncSrc(const arch::conf::IsaOptions& isa, const arch::conf::SimOptions& options,
                             util::CodeBuffer* buffer) {
    const bool tracing = IsTracing(options);
    const uint32_t mask = isa.xy_size - 1;
    EmitXyHead(buffer, kAccessXySyncSrcWinReg);
    buffer->Add("uint8 ptr = (wreg >> 16) & 0xFF;\n");
    buffer->Add("uint8 mod = (wreg >> 8)  & 0xFF;\n");
    buffer->Add("uint8 reg = wreg  & 0xFF;\n");
    buffer->Add("uint32 b = (ptr <= %d) ? s->auxs[%d] : s->auxs[%d];\n", kXyLastLowPointer, kXyLowBase,
                kXyHighBase);
    // A load that raised wrote no register: the caller leaves the instruction on a zero answer.
    buffer->Add("int done;\n");
    buffer->Add("if (s->auxs[mod] & 0x%08x)\n", kXyModifier16Bit);
    buffer->Add("\t{\n");
    buffer->Add("\tdone = %s(s,pc,b+(s->auxs[ptr]<<1),reg);\n", GetMemoryAccessorName(kAccessRU16));
    EmitXyTrace(buffer, tracing, 4, "b+(s->auxs[ptr]<<1)", "s->R[reg]");
    buffer->Add("\tif (!done) return 0;\n");
    buffer->Add("\tif (s->auxs[mod] & 0x%08x)\n", kXyModifierDuplicate);
    buffer->Add("\t{\n");
    buffer->Add("\t\ts->R[reg]+= s->R[reg]<<16;\n");
    buffer->Add("\t}\n");
    buffer->Add("\telse\n");
    buffer->Add("\t{\n");
    buffer->Add("\t\ts->R[reg]<<= 16;\n");
    buffer->Add("\t}\n");
    if (tracing) {
        buffer->Add("\tcpuTraceXYWriteBack(%s,reg,s->R[reg]);\n", kCtx);
    }
    buffer->Add("\treturn 1;\n");
    buffer->Add("\t}\n");
    buffer->Add("\tdone = %s(s,pc,b+((s->auxs[ptr]<<2) & %d),reg);\n", GetMemoryAccessorName(kAccessRU32),
                mask);
    EmitXyWordTrace(buffer, tracing, 5, mask, "s->R[reg]");
    buffer->Add("\treturn done;\n");
    buffer->Add("\t}\n");
}

} // namespace kestro::translate
