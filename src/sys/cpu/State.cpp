/*
 * Fixes the byte layout of the core's state record and gives it its starting values. Generated
 * code reaches the record through a C declaration that is built here as text from the field table,
 * while compile-time checks pin the host's own layout to fixed offsets. Init binds the record to
 * its processor and starts a fresh timeline; Reset then derives the address masks from the options
 * and clears flags and accumulators. Reset writes through a pointer that Init stores, so Init has
 * to run first. The type is trivial, so no constructor fills in a field that neither of them sets.
 */
#include "sys/cpu/State.h"

#include <cstring>
#include <string>
#include <type_traits>

#include "arch/conf/IsaOptions.h"
#include "log/Logger.h"

namespace kestro::sys::cpu {

// Generated code and the host must agree on every byte of the record.
static_assert(std::is_standard_layout_v<State> && std::is_trivial_v<State>);
// PTCEntry is 4 bytes of tag, 4 of padding, 8 of frame and 8 of pointer. An operand is 8 + 4 and 4
// of padding, and the operand set is five operands (80 bytes) plus four 32-bit words (16).
static_assert(sizeof(PTCEntry) == 24 && sizeof(EiaOperand_) == 16 && sizeof(EiaOperands_) == 96);
// The C text declares this type as a plain enum, so the host's enum must have the size of an int
// for the operand records to match.
static_assert(sizeof(OperandDescription) == sizeof(int));

// The x86_64 System V layout: pointers take 8 bytes and 64-bit members are 8-aligned, so the
// record has holes before `pct`, `timer_expiry`, `xmac24_a`, `eia_opds`, the 64-bit timing
// fields and at the end. A change here is a change of the contract with generated code.
// clang-format off
static_assert(offsetof(State, ctx) == 0);
static_assert(offsetof(State, pc) == 8);
static_assert(offsetof(State, next_pc) == 12);
static_assert(offsetof(State, pc_mask) == 16);
static_assert(offsetof(State, addr_mask) == 20);
static_assert(offsetof(State, lp_start) == 24);
static_assert(offsetof(State, lp_end) == 28);
static_assert(offsetof(State, lpc_next) == 32);
static_assert(offsetof(State, lpc_mask) == 36);
static_assert(offsetof(State, pending_actions) == 40);
static_assert(offsetof(State, iterations) == 44);
static_assert(offsetof(State, m_addr) == 48);
static_assert(offsetof(State, m_data) == 52);
static_assert(offsetof(State, m_reg) == 60);
static_assert(offsetof(State, pct) == 64);
// R starts at a multiple of 8 (9 * 8), which the 64-bit view through RPAIR needs. It takes 256
// bytes, up to 328.
static_assert(offsetof(State, R) == 72);
static_assert(offsetof(State, RPAIR) == 328);
static_assert(offsetof(State, LPA) == 336);
static_assert(offsetof(State, VR) == 344);
static_assert(offsetof(State, PR) == 352);
static_assert(offsetof(State, ibuff_addr) == 360);
static_assert(offsetof(State, timer_expiry) == 368);
static_assert(offsetof(State, raise_exception) == 376);
static_assert(offsetof(State, irq_in_prologue) == 377);
static_assert(offsetof(State, irq_arch_U) == 378);
// Reset clears the bytes from here to X0 (406) in one go. A field placed between the two is
// cleared with them, and a flag moved out of the range no longer is.
static_assert(offsetof(State, AD_override) == 379);
static_assert(offsetof(State, AD) == 380);
static_assert(offsetof(State, VAD) == 381);
static_assert(offsetof(State, VSC) == 382);
static_assert(offsetof(State, US) == 383);
static_assert(offsetof(State, ES) == 384);
static_assert(offsetof(State, SC) == 385);
static_assert(offsetof(State, DZ) == 386);
static_assert(offsetof(State, L) == 387);
static_assert(offsetof(State, Z) == 388);
static_assert(offsetof(State, N) == 389);
static_assert(offsetof(State, C) == 390);
static_assert(offsetof(State, V) == 391);
static_assert(offsetof(State, U) == 392);
static_assert(offsetof(State, D) == 393);
static_assert(offsetof(State, AE) == 394);
static_assert(offsetof(State, A2) == 395);
static_assert(offsetof(State, A1) == 396);
static_assert(offsetof(State, E2) == 397);
static_assert(offsetof(State, E1) == 398);
static_assert(offsetof(State, E) == 399);
static_assert(offsetof(State, H) == 400);
static_assert(offsetof(State, RB) == 401);
static_assert(offsetof(State, IE) == 402);
static_assert(offsetof(State, X3) == 403);
static_assert(offsetof(State, X2) == 404);
static_assert(offsetof(State, X1) == 405);
static_assert(offsetof(State, X0) == 406);
static_assert(offsetof(State, xmac24_a) == 408);
static_assert(offsetof(State, xmac_a1) == 416);
static_assert(offsetof(State, xmac_a2) == 424);
static_assert(offsetof(State, xmac_a1h) == 432);
static_assert(offsetof(State, xmac_a2h) == 436);
static_assert(offsetof(State, xmac_aa) == 440);
static_assert(offsetof(State, stack_top) == 448);
static_assert(offsetof(State, stack_base) == 452);
static_assert(offsetof(State, sstack_top) == 456);
static_assert(offsetof(State, sstack_base) == 460);
static_assert(offsetof(State, xy_msw) == 464);
static_assert(offsetof(State, t_data) == 472);
static_assert(offsetof(State, t_bitset) == 480);
static_assert(offsetof(State, t_kind) == 484);
static_assert(offsetof(State, t_addr) == 488);
static_assert(offsetof(State, eia_opds) == 496);
static_assert(offsetof(State, auxs) == 592);
static_assert(offsetof(State, ptc_R) == 10024);
static_assert(offsetof(State, ptc_W) == 10032);
// Each tag table is 4096 words of 4 bytes, 16384 in all: 10040 + 16384 = 26424 for the next one,
// and 26424 + 16384 = 42808 for the first value field.
static_assert(offsetof(State, lat_cache_i_tag) == 10040);
static_assert(offsetof(State, lat_cache_d_tag) == 26424);
static_assert(offsetof(State, lat_cache_fetch_val) == 42808);
static_assert(offsetof(State, lat_cache_read_val) == 42810);
static_assert(offsetof(State, lat_cache_write_val) == 42812);
static_assert(offsetof(State, lat_cache_fetch_hit) == 42816);
static_assert(offsetof(State, lat_cache_read_hit) == 42824);
static_assert(offsetof(State, lat_cache_write_hit) == 42832);
static_assert(offsetof(State, predicted_target) == 42840);
static_assert(offsetof(State, delayed_call) == 42844);
static_assert(offsetof(State, delayed_return) == 42845);
static_assert(offsetof(State, delayed_taken) == 42846);
static_assert(offsetof(State, delayed_br_inst_size) == 42847);
static_assert(offsetof(State, delayed_pred_type) == 42848);
static_assert(offsetof(State, delayed_resolve_stage) == 42849);
// In the padding before `pl`: no other field moves.
static_assert(offsetof(State, loop_writes_plain) == 42850);
static_assert(offsetof(State, loop_set_up) == 42851);
// The byte fields end at 42851, so 42852 to 42855 are padding that keeps this array on an 8-byte
// boundary.
static_assert(offsetof(State, pl) == 42856);
static_assert(offsetof(State, R_avail) == 42952);
static_assert(offsetof(State, flag_avail) == 43464);
static_assert(offsetof(State, ignore) == 43472);
static_assert(offsetof(State, t0) == 43480);
static_assert(offsetof(State, cyc_fet) == 43488);
static_assert(offsetof(State, cyc_mem) == 43492);
static_assert(offsetof(State, addr_avail) == 43496);
static_assert(offsetof(State, load_avail) == 44008);
static_assert(offsetof(State, store_avail) == 44024);
static_assert(offsetof(State, ibank_free) == 44040);
static_assert(offsetof(State, ibank_addr) == 44056);
static_assert(offsetof(State, dbank_free) == 44064);
static_assert(offsetof(State, dbank_addr) == 44080);
static_assert(offsetof(State, dbank_is_load) == 44088);
static_assert(offsetof(State, issue_count) == 44096);
static_assert(offsetof(State, laq_dispatch_count) == 44100);
static_assert(offsetof(State, dmq_dispatch_count) == 44104);
static_assert(offsetof(State, prev_laq_dispatch) == 44112);
static_assert(offsetof(State, prev_dmq_dispatch) == 44120);
static_assert(offsetof(State, prev_imq_dispatch) == 44128);
static_assert(offsetof(State, prev_fpq_dispatch) == 44136);
static_assert(offsetof(State, prev_commit) == 44144);
static_assert(offsetof(State, prev_br_commit) == 44152);
static_assert(offsetof(State, commit_count) == 44160);
static_assert(offsetof(State, br_commit_count) == 44164);
// The offsets alone would not notice a field appended after the last one; the total size does.
static_assert(sizeof(State) == 44168);
// clang-format on

namespace {

// The prelude, one declaration per line. The integer types are narrowed ints, as the code
// generator's compiler expects; uint64 is the 64-bit `unsigned long long` on every host.
constexpr const char* kPreludeHead[] = {
    "typedef enum OperandDescription { kOperandDescription_NONE, kOperandDescription_CORE_REG, "
    "kOperandDescription_IMM } OperandDescription;",
    "typedef signed int sint8 __attribute__((__mode__(__QI__))); "
    "typedef unsigned int uint8 __attribute__((__mode__(__QI__))); "
    "typedef signed int sint16 __attribute__((__mode__(__HI__))); "
    "typedef unsigned int uint16 __attribute__((__mode__(__HI__))); "
    "typedef signed int sint32 __attribute__((__mode__(__SI__))); "
    "typedef unsigned int uint32 __attribute__((__mode__(__SI__))); "
    "typedef signed long long sint64; typedef unsigned long long uint64; "
    "typedef uint64 paddr_t; typedef uint32 vaddr_t;",
    "typedef struct PTCEntry { uint32 tag_; paddr_t frame_; uint8* blk_; } PTCEntry;",
    "typedef uint32 LatencyCacheTag[4096];",
    "typedef uint16 LatencyCacheVal;",
    "typedef struct EiaOperand_ { uint64 operand; OperandDescription description; } EiaOperand_;",
    "typedef struct EiaOperands_ { EiaOperand_ dests[2]; EiaOperand_ sources[3]; uint32 num_dests; "
    "uint32 num_sources; uint32 set_flags; uint32 instruction_word; } EiaOperands_;",
    "struct cpuContext__ { int unused; }; typedef struct cpuContext__* cpuContext;",
};

// Joins the prelude and one struct member per row of the field table. The rows are emitted in
// table order, and that order decides the offsets the C compiler gives the members, so it must be
// the order of the host's record.
std::string BuildDeclarationText() {
    std::string text;
    // The prelude comes first because the struct's members use the types it declares.
    for (const char* line : kPreludeHead) {
        text += line;
        text += '\n';
    }
    text += "typedef struct State {";
    for (const StateFieldInfo& field : kStateFields) {
        text += ' ';
        text += field.c_type;
        text += ' ';
        text += field.name;
        // An extent of "0" marks a field that is not an array. A row with type uint32, name pc and
        // extent "0" gives " uint32 pc;", while any other extent is put in brackets after the
        // name.
        if (std::strcmp(field.extent, "0") != 0) {
            text += '[';
            text += field.extent;
            text += ']';
        }
        text += ';';
    }
    text += " } State;\n";
    return text;
}

// The mask of a width of 1 to 32 bits. The options are sanitised before cores exist; a width
// outside that range would make the shift undefined, so it is reported and taken as 32.
uint32_t WidthMask(const char* what, uint32_t width) {
    // Width 0 would shift by 32, and width 33 would wrap 32 - 33 round to 4294967295; both reach
    // past the 31 places a 32-bit value can be shifted.
    if (width == 0 || width > 32) {
        KLOG_ERROR("[OPTIONS] Illegal %s %u (must be from 1 to 32), using 32.", what, width);
        width = 32;
    }
    // Width 24 shifts by 8 and gives 0x00FFFFFF; width 32 shifts by 0 and keeps all the bits.
    return 0xFFFFFFFFu >> (32 - width);
}

} // namespace

// The text is built on the first call and kept until the program ends, so the pointer stays valid
// between calls and the caller must not free it. Initialisation of a local static is thread-safe,
// so concurrent first calls build it once.
const char* GetStateDeclarationText() {
    static const std::string text = BuildDeclarationText();
    return text.c_str();
}

// Sets the pointers and the timing fields but not the masks, the flags or the contents of R. The
// pointers from the binding are stored as they are, so what they point to must outlive their use
// through the record.
void State::Init(const StateBinding& binding) {
    ctx = binding.processor;
    // RPAIR has no storage of its own: it views R as 64-bit pairs, so a write through one shows in
    // the other. It points into this very object, so a bytewise copy of the record would still
    // point at the registers of the source.
    RPAIR = reinterpret_cast<uint64*>(R);
    LPA = binding.reservation;

    pc = 0;
    next_pc = 0;
    // The run loop's budget: block linking stops once it is down to zero or less, so a positive
    // value has to be set before blocks can be linked.
    iterations = 0;
    pct = binding.performance_counters;

    ibuff_addr = 0x80000000;
    timer_expiry = 0xFFFFFFFFFFFFFFFFull;

    t_kind = 0;
    t_data = 0;
    t_bitset = 0;
    t_addr = 0;

    std::memset(pl, 0, sizeof(pl));
    // Has to follow the clearing of the array, which would otherwise wipe the parameter.
    pl[0] = binding.pipeline_parameter;

    // A new run starts a new timeline: no register is waited for, nothing is in flight.
    std::memset(R_avail, 0, sizeof(R_avail));
    issue_count = laq_dispatch_count = dmq_dispatch_count = 0;
    prev_laq_dispatch = prev_dmq_dispatch = prev_imq_dispatch = prev_fpq_dispatch = 0;
    prev_commit = prev_br_commit = 0;
    commit_count = br_commit_count = 0;
    flag_avail = 0;
    ignore = 0;
    t0 = 0;
    // These two start at one, unlike the zeroed fields around them, so the whole timing group
    // can't be replaced by a single memset.
    cyc_fet = 1;
    cyc_mem = 1;
    std::memset(addr_avail, 0, sizeof(addr_avail));
    std::memset(load_avail, 0, sizeof(load_avail));
    std::memset(store_avail, 0, sizeof(store_avail));
    std::memset(ibank_free, 0, sizeof(ibank_free));
    std::memset(ibank_addr, 0, sizeof(ibank_addr));
    std::memset(dbank_free, 0, sizeof(dbank_free));
    std::memset(dbank_addr, 0, sizeof(dbank_addr));
    std::memset(dbank_is_load, 0, sizeof(dbank_is_load));

    predicted_target = 0;
    delayed_br_inst_size = 0;
    delayed_pred_type = 0;
    delayed_resolve_stage = 0;
    loop_writes_plain = 0;
    loop_set_up = 0;
    delayed_call = 0;
    delayed_return = 0;
}

// Leaves pc, R and the timing fields alone. It can be repeated on a bound record, since it changes
// none of the pointers Init stored.
void State::Reset(const arch::conf::IsaOptions& options) {
    // A legal width always leaves bit 0 set, so the exclusive or clears it and a masked PC is
    // even: pc_size 24 gives 0x00FFFFFE, and 32 gives 0xFFFFFFFE. The other two masks keep bit 0.
    pc_mask = WidthMask("pc_size", options.pc_size) ^ 1u;
    lpc_mask = WidthMask("lpc_size", options.lpc_size);
    addr_mask = WidthMask("addr_size", options.addr_size);

    next_pc = 0;
    lp_start = 0;
    lp_end = 0;
    // The reservation word belongs to whoever supplied the binding and may be absent; if present,
    // it is zeroed in place and the pointer is kept.
    if (LPA != nullptr) {
        *LPA = 0;
    }

    // The flag bytes from AD_override to X0 are contiguous in the record.
    char* const first_flag = &AD_override;
    // The difference leaves out X0 itself, hence the added one: 406 - 379 + 1 = 28 bytes.
    std::memset(first_flag, 0, static_cast<size_t>(&X0 - first_flag) + 1);
    // H and AD lie inside the range just cleared, so their option values must be written after the
    // memset.
    H = options.halt_on_reset ? 1 : 0;
    AD = options.disable_mem_align_check ? 1 : 0;

    // This byte and the next two sit just before AD_override, out of the memset's reach, and need
    // their own assignments.
    raise_exception = 0;
    irq_in_prologue = 0;
    // Copies U after the flags were cleared, so it becomes 0. Moved above the memset, it would
    // keep the U from before the reset.
    irq_arch_U = U;
    VAD = 0;
    VSC = 0;

    // The accumulators lie beyond X0, so the flag clearing does not reach them, nor the stack
    // bounds below.
    xmac24_a = 0;
    xmac_a1 = 0;
    xmac_a2 = 0;
    xmac_a1h = 0;
    xmac_a2h = 0;
    xmac_aa = 0;
    xy_msw = 0;
    stack_top = 0;
    stack_base = 0;
    sstack_top = 0;
    sstack_base = 0;
}

} // namespace kestro::sys::cpu
