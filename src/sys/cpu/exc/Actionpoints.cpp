/*
 * Decides when the core's actionpoints, its hardware breakpoints and watchpoints, fire. Their
 * registers are turned into counts, groups and ready-made compare values, which the matchers use
 * to test instructions, loads, stores, auxiliary accesses and external parameters. A group fires
 * once all its members have matched, and the first to fire decides the action and the recorded PC.
 * An instruction match is returned to the caller, while a match on a later event also posts a
 * pending action. BeginInstruction() starts a fresh set of matches, and for loads and auxiliary
 * reads the address matcher has to run before the data matcher.
 */
#include "sys/cpu/exc/Actionpoints.h"

#include <bit>
#include <cstring>

#include "arch/conf/IsaOptions.h"
#include "cosim/delta/RawMemoryBuffer.h"
#include "log/Logger.h"
#include "sys/cpu/PageCache.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/RunLoop.h"
#include "sys/cpu/State.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "util/Number.h"

namespace kestro::sys::cpu {

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;
// DEBUG bits 3 to 10 are the status bits of APs 0 to 7.
constexpr uint32_t kDebugStatusShift = 3;
constexpr uint32_t kDebugStatusAps = 8;

// The patterns of AP_CTRL that each matcher accepts: AP_CTRL AND mask equals the equal pattern
// or the inverted one (the equal pattern with bit 6).
struct Pattern {
    uint32_t mask;
    uint32_t equal;
    // Bits outside the mask do not matter, so one AP can serve several matchers. AP_CTRL 0x72
    // gives 0x62 under the load mask and 0x52 under the store mask, the inverted forms of 0x22 and
    // 0x12, and so watches load and store addresses alike.
    bool Matches(uint32_t ctrl) const { return (ctrl & mask) == equal || (ctrl & mask) == (equal | 0x40); }
};
// The mask leaves out bit 6, so the equal and inverted forms both reduce to 0x20, and
// MatchInstruction() reads the invert bit itself.
constexpr Pattern kPcPattern{0x2F, 0x20};
constexpr Pattern kIrPattern{0x2F, 0x21};
constexpr Pattern kLoadAddrPattern{0x6F, 0x22};
constexpr Pattern kLoadDataPattern{0x6F, 0x23};
constexpr Pattern kStoreAddrPattern{0x5F, 0x12};
constexpr Pattern kStoreDataPattern{0x5F, 0x13};
constexpr Pattern kLrAddrPattern{0x6F, 0x24};
constexpr Pattern kLrDataPattern{0x6F, 0x25};
constexpr Pattern kSrAddrPattern{0x5F, 0x14};
constexpr Pattern kSrDataPattern{0x5F, 0x15};

// Also works without a processor and for a processor that has no logger: both cases fall back to
// the global one.
log::Logger* LoggerOf(const Processor* core) {
    return core != nullptr && core->logger() != nullptr ? core->logger() : log::Logger::GetInstance();
}

#define APS_LOG(level, ...) KLOG_TO(LoggerOf(processor_), (level), __VA_ARGS__)
#define APS_DEBUG(...) APS_LOG(log::kLevelDebug4, __VA_ARGS__)

// The 32-bit words a datum is compared in: a double word high word first.
struct Words {
    uint32_t word[2];
    uint32_t count;
};
// The double word 0x1122334455667788 is tested as 0x11223344 and then 0x55667788. If both words
// match one AP, the later one is kept as its match value. Sizes other than 8 use only the low 32
// bits.
Words WordsOf(uint64_t value, uint32_t size) {
    if (size == 8) {
        return Words{{static_cast<uint32_t>(value >> 32), static_cast<uint32_t>(value)}, 2};
    }
    return Words{{static_cast<uint32_t>(value), 0}, 1};
}

} // namespace

exc::ActionpointsInterface* exc::ActionpointsInterface::Create(Processor*) {
    return new Actionpoints();
}

// Configuration and classification.

void Actionpoints::configure(Processor* processor, uint32_t count, bool full_features) {
    processor_ = processor;
    uint32_t n = count;
    if (n > kMaxActionpoints) {
        // The register file and every per-AP table hold 32.
        APS_LOG(log::kLevelError, "[APS] %u actionpoints requested, only %u exist: using %u", count,
                kMaxActionpoints, kMaxActionpoints);
        n = kMaxActionpoints;
    }
    num_aps_ = static_cast<uint8_t>(n);
    // A shift by 32 is undefined, so the full set is a case of its own. Eight APs give 0xFF.
    num_mask_ = n == kMaxActionpoints ? kAllOnes : (1u << n) - 1;
    full_features_ = full_features;
    // Without a processor the mask is 0, and the page test in the matchers turns into a test of
    // the masked address alone.
    page_mask_ = processor_ != nullptr ? processor_->page_cache().GetPageOffsetMask() : 0;

    param_value_[0] = param_value_[1] = 0;
    param_tt_[0] = param_tt_[1] = kTTNone;
    if (processor_ != nullptr) {
        const arch::conf::IsaOptions& o = processor_->isa_options();
        if (o.aps_ext_param0_set) {
            param_value_[0] = o.aps_ext_param0;
            param_tt_[0] = kTTWrite | kTTRead;
            APS_DEBUG("[APS] Init ext param0 = 0x%08x, param0.TT = 0x%01x", param_value_[0], param_tt_[0]);
        }
        if (o.aps_ext_param1_set) {
            param_value_[1] = o.aps_ext_param1;
            param_tt_[1] = kTTWrite | kTTRead;
            APS_DEBUG("[APS] Init ext param1 = 0x%08x, param1.TT = 0x%01x", param_value_[1], param_tt_[1]);
        }
    }
    APS_LOG(log::kLevelDebug1, "number of Actionpoints = %d, Feature level = %d", static_cast<int>(count),
            full_features ? 1 : 0);

    memset(registers_, 0, sizeof(registers_));
    for (uint32_t i = 0; i < kMaxActionpoints; ++i) {
        mvalues_[i] = 0;
        pvalue_[i] = 0;
        match_values_[i] = 0;
        groups_[i] = kAllOnes;
        primary_index_[i] = i;
    }
    // Must come last, as it reads the registers, the page mask and the parameter types set above.
    ClassifyActionpoints();
}

// Makes one AP a member of another's group: it stops being a primary, and its hits are looked up
// under the AP that took it in.
void Actionpoints::Absorb(uint32_t primary, uint32_t member) {
    primary_index_[member] = primary;
    primaries_ &= ~(1u << member);
    groups_[member] = kAllOnes;
    groups_[primary] |= 1u << member;
}

void Actionpoints::ComputePrimaries() {
    const uint32_t n = num_aps_;
    primaries_ = num_mask_;
    for (uint32_t i = 0; i < n; ++i) {
        primary_index_[i] = i;
        groups_[i] = kAllOnes;
    }
    // Members wrap: a pair bit on the last AP pairs it with AP 0.
    const uint32_t wrap = n - 1;
    for (uint32_t a = 0; a < n; ++a) {
        // This also runs for an AP that a lower one has already absorbed, which gets a single-bit
        // group again. A hit on it still goes through primary_index_ to the AP that absorbed it.
        groups_[a] = 1u << a;
        if ((ctrl(a) & kCtrlQuad) != 0) {
            APS_DEBUG("[APS] Defining quad AP%d, containing:", a);
            // A quad takes the next three APs. The AND with n - 1 works as a modulo only when n is
            // a power of two; with 8 APs, a quad on AP 6 takes 7, 0 and 1.
            for (uint32_t step = 1; step <= 3; ++step) {
                const uint32_t m = (a + step) & wrap;
                Absorb(a, m);
                APS_DEBUG("[APS] AP%d, primaries <= 0x%08x, groups[%d] <= 0x%08x, groups[%d] <= 0x%08x, "
                          "num_mask = 0x%08x",
                          m, primaries_, m, groups_[m], a, groups_[a], num_mask_);
            }
        } else if ((ctrl(a) & kCtrlPair) != 0) {
            Absorb(a, (a + 1) & wrap);
        }
    }
}

// Mask bits are set in the compare value too, so they cannot cause a difference. With AMV 0x1000,
// AMM 0xFF and a page mask of 0xFFF, the two values are 0x10FF and 0x1FFF; address 0x1234 ORed
// with both masks is also 0x1FFF, so it lies in the watched page.
void Actionpoints::ComputeValues(uint32_t ap) {
    mvalues_[ap] = registers_[ap][kAmv] | registers_[ap][kAmm];
    pvalue_[ap] = mvalues_[ap] | page_mask_;
}

// Rebuilds what is derived from the AP registers and parameter types, and must run after a change
// to AP_CTRL or to a type. The counts let a matcher skip its loop when no AP could match. An AP
// with mode 0 is not counted, and instruction words, data and parameters count only with the full
// feature set.
void Actionpoints::ClassifyActionpoints() {
    ComputePrimaries();
    exc::ActionpointCounts& c = counts_;
    // Saved before the counts are cleared, so that translations are removed only when the first
    // instruction AP appears and not on every later register write.
    const bool watched_instructions = c.n_inst_aps != 0;
    c = {};
    for (uint32_t i = 0; i < num_aps_; ++i) {
        ComputeValues(i);
        APS_DEBUG("[APS] CLASSIFY: AP[%d], ctrl[%d] = 0x%08x, value[%d] = 0x%08x, mask[%d] = 0x%08x, "
                  "mvalue[%d] = 0x%08x",
                  i, 3 * i + 2, ctrl(i), i, registers_[i][kAmv], i, amm(i), i, mvalues_[i]);
        const uint32_t control = ctrl(i);
        const uint32_t mode = (control & kCtrlMode) >> 4;
        const bool read = (control & kCtrlRead) != 0;
        const bool write = (control & kCtrlWrite) != 0;
        if (mode == 0) {
            continue;
        }
        switch (control & kCtrlTarget) {
        case kTargetPc:
            ++c.n_pc_aps;
            break;
        case kTargetInstruction:
            c.n_ir_aps += full_features_ ? 1 : 0;
            break;
        case kTargetMemoryAddress:
            c.n_ld_addr_aps += read ? 1 : 0;
            c.n_st_addr_aps += write ? 1 : 0;
            break;
        case kTargetMemoryData:
            c.n_ld_data_aps += full_features_ && read ? 1 : 0;
            c.n_st_data_aps += full_features_ && write ? 1 : 0;
            break;
        case kTargetAuxAddress:
            c.n_lr_addr_aps += read ? 1 : 0;
            c.n_sr_addr_aps += write ? 1 : 0;
            break;
        case kTargetAuxData:
            c.n_lr_data_aps += full_features_ && read ? 1 : 0;
            c.n_sr_data_aps += full_features_ && write ? 1 : 0;
            break;
        case kTargetParam0:
        case kTargetParam1:
            // The transaction type uses the same two bits as the mode, so a parameter AP counts
            // only while the current type overlaps its mode. This is why SetExtParam() has to
            // classify again.
            c.n_ext_aps += full_features_ && (mode & param_tt_[(control & kCtrlTarget) - kTargetParam0]) != 0;
            break;
        default: // 8 to 15 select nothing
            break;
        }
    }
    c.n_inst_aps = static_cast<uint8_t>(c.n_pc_aps + c.n_ir_aps);
    c.n_mem_addr_aps = static_cast<uint8_t>(c.n_ld_addr_aps + c.n_st_addr_aps);
    c.n_mem_data_aps = static_cast<uint8_t>(c.n_ld_data_aps + c.n_st_data_aps);
    c.n_mem_aps = static_cast<uint8_t>(c.n_mem_addr_aps + c.n_mem_data_aps);
    c.n_st_aps = static_cast<uint8_t>(c.n_st_addr_aps + c.n_st_data_aps);
    c.n_ld_aps = static_cast<uint8_t>(c.n_ld_addr_aps + c.n_ld_data_aps);
    c.n_aux_addr_aps = static_cast<uint8_t>(c.n_lr_addr_aps + c.n_sr_addr_aps);
    c.n_aux_data_aps = static_cast<uint8_t>(c.n_lr_data_aps + c.n_sr_data_aps);
    c.n_aux_aps = static_cast<uint8_t>(c.n_aux_addr_aps + c.n_aux_data_aps);
    c.n_sr_aps = static_cast<uint8_t>(c.n_sr_addr_aps + c.n_sr_data_aps);
    c.n_lr_aps = static_cast<uint8_t>(c.n_lr_addr_aps + c.n_lr_data_aps);
    // Translated code may skip an lp's writes of the loop registers only while none watches.
    if (processor_ != nullptr) {
        processor_->RefreshLoopRegisterWrites();
        // Only the fetch unit matches instructions, and translated code fetches none: while an
        // instruction actionpoint is armed the core interprets, and what was translated before
        // goes.
        if (c.n_inst_aps != 0 && !watched_instructions) {
            processor_->RemoveTranslations();
        }
    }

    if (log::Logger::level_ >= log::kLevelDebug4) {
        APS_DEBUG("[APS] n_pc_aps      = %d", c.n_pc_aps);
        APS_DEBUG("[APS] n_ir_aps      = %d", c.n_ir_aps);
        APS_DEBUG("[APS] n_ld_addr_aps = %d", c.n_ld_addr_aps);
        APS_DEBUG("[APS] n_st_addr_aps = %d", c.n_st_addr_aps);
        APS_DEBUG("[APS] n_lr_addr_aps = %d", c.n_lr_addr_aps);
        APS_DEBUG("[APS] n_sr_addr_aps = %d", c.n_sr_addr_aps);
        APS_DEBUG("[APS] n_ld_data_aps = %d", c.n_ld_data_aps);
        APS_DEBUG("[APS] n_st_data_aps = %d", c.n_st_data_aps);
        APS_DEBUG("[APS] n_lr_data_aps = %d", c.n_lr_data_aps);
        APS_DEBUG("[APS] n_sr_data_aps = %d", c.n_sr_data_aps);
        APS_DEBUG("[APS] n_sr_aps      = %d", c.n_sr_aps);
        APS_DEBUG("[APS] n_inst_aps    = %d", c.n_inst_aps);
        APS_DEBUG("[APS] n_mem_aps     = %d", c.n_mem_aps);
        APS_DEBUG("[APS] n_aux_aps     = %d", c.n_aux_aps);
        APS_DEBUG("[APS] primaries     = 0x%08x", primaries_);
        for (uint32_t i = 0; i < num_aps_; ++i) {
            APS_DEBUG("[APS] groups[%d]  = 0x%08x", i, groups_[i]);
        }
    }
}

// Registers and external parameters.

bool Actionpoints::AuxRegRead(uint32_t aux, uint32_t* out) {
    if (aux < kFirstRegister || aux > kLastRegister) {
        return false;
    }
    // Registers come in threes, one triple for each AP: index 7 is register 1 of AP 2.
    const uint32_t index = aux - kFirstRegister;
    *out = registers_[index / 3][index % 3];
    return true;
}

bool Actionpoints::AuxRegWrite(uint32_t aux, uint32_t value) {
    if (aux < kFirstRegister || aux > kLastRegister) {
        return false;
    }
    const uint32_t index = aux - kFirstRegister;
    const uint32_t ap = index / 3;
    registers_[ap][index % 3] = value;
    if (processor_ != nullptr) {
        State& s = processor_->state();
        // Only APs 0 to 7 have a status bit; a higher AP must not clear DEBUG's other bits.
        if (ap < kDebugStatusAps) {
            const uint32_t bit = kDebugStatusShift + ap;
            s.auxs[aux::DEBUG] &= ~(1u << bit);
            APS_DEBUG("[APS] SR to AP #%d clears bit %d in the DEBUG aux register, now 0x%08x", ap, bit,
                      s.auxs[aux::DEBUG]);
        }
        ClassifyActionpoints();
        // Pages and decoded instructions cached under the old configuration go.
        PostPendingAction(&s, kPendingPurgeAll);
    } else {
        ClassifyActionpoints();
    }
    // The new setup may already fit the current parameter values, so they are tested at once
    // instead of at the next matched event.
    if (counts_.n_ext_aps != 0) {
        MatchExtParam(param_value_[0], param_value_[1]);
    }
    return true;
}

// The result says whether anything changed. Setting the same value and type again returns false,
// which spares the purge of cached pages and instructions; a bad index returns false as well.
bool Actionpoints::SetExtParam(int index, uint32_t value, uint32_t transaction_type) {
    if (index != 0 && index != 1) {
        APS_LOG(log::kLevelError, "[APS] There is no external parameter %d", index);
        return false;
    }
    if (param_value_[index] == value && param_tt_[index] == transaction_type) {
        return false;
    }
    param_value_[index] = value;
    param_tt_[index] = transaction_type;
    APS_DEBUG("[APS] Setting ext param%d = 0x%08x, param%d.TT = 0x%01x", index, value, index,
              transaction_type);
    ClassifyActionpoints();
    if (processor_ != nullptr) {
        PostPendingAction(&processor_->state(), kPendingPurgeAll);
    }
    if (counts_.n_ext_aps != 0) {
        MatchExtParam(param_value_[0], param_value_[1]);
    }
    return true;
}

// Matching.

bool Actionpoints::IsSkipped(uint32_t ap) const {
    // An AP that raises an exception is ignored while AE is set, as it could otherwise raise
    // another inside the handler. APs that halt keep matching.
    const uint32_t control = ctrl(ap);
    return processor_ != nullptr && processor_->state().AE != 0 && (control & kCtrlMode) != 0 &&
           (control & kCtrlRaise) != 0;
}

bool Actionpoints::IsDelayedWatchpointPending() const {
    return processor_ != nullptr &&
           (LoadPendingActions(&processor_->state()) & kPendingDelayedWatchpoint) != 0;
}

// A complete group is still refused in two cases: it mixes PC or instruction targets with other
// targets, which are tested after commit, or more than one member carries a pair or quad bit. A PC
// target on AP 0 paired with a load address target on AP 1 therefore never fires. A single AP is
// never refused.
bool Actionpoints::IsOverridden(uint32_t group) const {
    if (std::popcount(group) <= 1) {
        return false;
    }
    bool pre_commit = false;
    bool post_commit = false;
    uint32_t chained = 0;
    for (uint32_t ap = 0; ap < 8 && ap < num_aps_; ++ap) {
        if ((group & (1u << ap)) == 0) {
            continue;
        }
        const uint32_t target = ctrl(ap) & kCtrlTarget;
        if (target == kTargetPc || target == kTargetInstruction) {
            pre_commit = true;
        } else {
            post_commit = true;
        }
        chained += (ctrl(ap) & (kCtrlPair | kCtrlQuad)) != 0 ? 1 : 0;
    }
    return (pre_commit && post_commit) || chained > 1;
}

// Only the primary's raise bit chooses between exception and halt; the bits of the other members
// do not count. exception_hits_ later lets the status field be limited to halting hits.
uint32_t Actionpoints::RecordTrigger(uint32_t primary) {
    const uint32_t bit = 1u << primary;
    aps_hits_ |= bit;
    if ((ctrl(primary) & kCtrlRaise) != 0) {
        exception_hits_ |= bit;
        return exc::kActionpointException;
    }
    exception_hits_ &= ~bit;
    return exc::kActionpointHalt;
}

// Collects matches until a group is complete. Members may match at different events: for group
// 0x3, a load address hit on AP 0 leaves 0x2 open and returns, and a data hit on AP 1 then closes
// the group and fires it. Further groups are still recorded, but once triggered is true they no
// longer change the action, the PC or the pending work.
void Actionpoints::HandleApsHit(bool& triggered, uint32_t ap, uint32_t value) {
    const uint32_t primary = primary_index_[ap];
    const uint32_t match = 1u << ap;
    APS_DEBUG("[APS] HandleApsHit ap = %d, primary = %d, match = 0x%08x, value = 0x%08x", ap, primary, match,
              value);
    aps_matches_ |= match;
    match_values_[ap] = value;
    const uint32_t group = groups_[primary];
    if ((group & ~aps_matches_) != 0) {
        return;
    }
    if (IsOverridden(group)) {
        APS_DEBUG("[APS] APS trigger override for aps_matches: '0x%08x' due to combination of pre- and "
                  "post-commit APs",
                  aps_matches_);
        access_triggered_ = false;
        return;
    }
    const uint32_t action = RecordTrigger(primary);
    APS_DEBUG("[APS] triggered primary %d, group-set = 0x%08x, action = %d, aps_matches = 0x%08x", primary,
              group, action, aps_matches_);
    if (triggered) {
        return;
    }
    aps_action_ = action;
    triggered = true;
    if (processor_ == nullptr) {
        return;
    }
    State& s = processor_->state();
    aux_wp_pc_ = s.pc;
    APS_DEBUG("[APS] initial trigger is AP%d, group-set = 0x%08x, action = %d, AUX_WP_PC <= 0x%08x", primary,
              group, action, aux_wp_pc_);
    RunLoop& loop = processor_->run_loop();
    // ORed in, so reasons already set for ending the block are kept. The pending action posted
    // next is what IsDelayedWatchpointPending() tests during later accesses.
    loop.set_block_end_flags(static_cast<uint8_t>(loop.block_end_flags() | RunLoop::kBlockEndActionpoint));
    PostPendingAction(&s, kPendingDelayedWatchpoint);
}

// The end of every matcher: the parameter APs match whatever the event was.
bool Actionpoints::FinishMatch() {
    if (counts_.n_ext_aps != 0) {
        MatchExtParam(param_value_[0], param_value_[1]);
    }
    // Only the load and auxiliary read matchers pass this on. Stores, auxiliary writes and
    // instructions return a local flag, as access_triggered_ may still hold the result of an
    // earlier read.
    return access_triggered_;
}

// Gathers its matches in a local set instead of aps_matches_ and hands the result back without
// posting a pending action. *match_set receives the primaries that fired, or the partial matches
// when none did; *action is written only when the result is true.
bool Actionpoints::MatchInstruction(uint32_t pc, uint32_t ir, uint32_t* match_set, uint32_t* action) {
    aps_hits_ = 0;
    if (counts_.n_inst_aps == 0) {
        *match_set = 0;
        FinishMatch();
        return false;
    }
    APS_DEBUG("[APS] MatchInstruction, PC = 0x%08x, IR = 0x%08x", pc, ir);
    uint32_t inst_matches = 0;
    bool triggered = false;
    for (uint32_t k = 0; k < num_aps_; ++k) {
        const uint32_t control = ctrl(k);
        APS_DEBUG("[APS] checking AP %d, ctrl=0x%08x, amv=0x%08x, amm=0x%08x, match_type=0x%08x", k, control,
                  mvalues_[k], amm(k), control & 0x3F);
        if (IsSkipped(k)) {
            continue;
        }
        const bool inverted = (control & kCtrlInvert) != 0;
        const uint32_t m = inverted ? 1 : 0;
        uint32_t value;
        if (kPcPattern.Matches(control)) {
            if (!Compares(k, pc, inverted)) {
                continue;
            }
            value = pc;
            APS_DEBUG("[APS] matched PC address: M = %d, a_pattern = 0x%08x", m, pc | amm(k));
        } else if (full_features_ && kIrPattern.Matches(control)) {
            if (!Compares(k, ir, inverted)) {
                continue;
            }
            value = ir;
            APS_DEBUG("[APS] matched IR value: M = %d, d_pattern = 0x%08x", m, ir | amm(k));
        } else {
            continue;
        }
        const uint32_t primary = primary_index_[k];
        const uint32_t match = 1u << k;
        APS_DEBUG("[APS] HandleBreakHit ap = %d, primary = %d inst_matches = 0x%08x, match = 0x%08x, "
                  "value = 0x%08x",
                  k, primary, match, match, value);
        inst_matches |= match;
        match_values_[k] = value;
        const uint32_t group = groups_[primary];
        if ((group & ~inst_matches) != 0) {
            continue;
        }
        if (IsOverridden(group)) {
            APS_DEBUG("[APS] APS trigger override for inst_matches: '0x%08x' due to combination of pre- and "
                      "post-commit APs",
                      inst_matches);
            access_triggered_ = false;
            continue;
        }
        const uint32_t primary_action = RecordTrigger(primary);
        APS_DEBUG("[APS] triggered primary %d, group-set = 0x%08x, action = %d, aps_matches = 0x%08x",
                  primary, group, primary_action, inst_matches);
        if (!triggered) {
            triggered = true;
            *action = primary_action;
            aux_wp_pc_ = processor_ != nullptr ? processor_->state().pc : pc;
            APS_DEBUG(
                "[APS] Triggered Actionpoint %d, group-set = 0x%08x, action = %d, inst_matches = 0x%08x",
                primary, group, primary_action, inst_matches);
        }
    }
    APS_DEBUG("[APS] inst_matches <= 0x%08x", inst_matches);
    *match_set = triggered ? aps_hits_ : inst_matches;
    // The parameter APs come after *match_set has been filled, so their hits do not appear in it.
    FinishMatch();
    return triggered;
}

// Starts the match of a load by clearing access_triggered_, which MatchLoadData() then continues
// from. *no_caching is only ever set to true, so the caller must give it a starting value. While a
// watchpoint is pending, internal operations are not matched.
bool Actionpoints::MatchLoadAddr(InstOperationKind kind, uint32_t address, bool* no_caching) {
    if (IsDelayedWatchpointPending()) {
        *no_caching = true;
        if (kind == kInternalOperation) {
            return false;
        }
    }
    access_triggered_ = false;
    if (counts_.n_ld_addr_aps != 0) {
        APS_DEBUG("[APS] MatchLoadAddr, addr = 0x%08x", address);
        for (uint32_t k = 0; k < num_aps_; ++k) {
            const uint32_t control = ctrl(k);
            APS_DEBUG(
                "[APS] checking AP%d, pattern = 0x%08x: page_chk = 0x%08x, pvalue = 0x%08x, amm = 0x%08x, "
                "mvalue = 0x%08x",
                k, address | amm(k), address | amm(k) | page_mask_, pvalue_[k], amm(k), mvalues_[k]);
            if (!kLoadAddrPattern.Matches(control)) {
                continue;
            }
            const bool inverted = (control & kCtrlInvert) != 0;
            // An equal AP watches one page only; an inverted one may match on any page.
            if (!inverted && (address | amm(k) | page_mask_) != pvalue_[k]) {
                continue;
            }
            *no_caching = true;
            // The page is kept out of the cache even when this AP is skipped or the address
            // differs, because another access to the page may still match.
            if (!IsSkipped(k) && Compares(k, address, inverted)) {
                HandleApsHit(access_triggered_, k, address);
            }
        }
    }
    return FinishMatch();
}

// Leaves access_triggered_ as MatchLoadAddr() set it, so a hit on the address still shows in this
// result. Without that call first, the flag could be left over from an earlier access.
bool Actionpoints::MatchLoadData(InstOperationKind kind, uint64_t value, uint32_t size) {
    if (kind == kInternalOperation && IsDelayedWatchpointPending()) {
        return false;
    }
    if (counts_.n_ld_data_aps != 0) {
        const Words words = WordsOf(value, size);
        for (uint32_t w = 0; w < words.count; ++w) {
            const uint32_t word = words.word[w];
            APS_DEBUG("[APS] MatchLoadData, data = 0x%08x", word);
            for (uint32_t k = 0; k < num_aps_; ++k) {
                const uint32_t control = ctrl(k);
                APS_DEBUG(
                    "[APS] checking AP%d, ctrl = 0x%08x, amv = 0x%08x, amm = 0x%08x, match_type = 0x%08x", k,
                    control, mvalues_[k], amm(k), control & 0x3F);
                if (IsSkipped(k) || !kLoadDataPattern.Matches(control)) {
                    continue;
                }
                if (Compares(k, word, (control & kCtrlInvert) != 0)) {
                    HandleApsHit(access_triggered_, k, word);
                }
            }
        }
    }
    return FinishMatch();
}

// Tests address and data in a single call, so a store address AP paired with a store data AP can
// complete its group here. An equal address AP is compared only within its own page, whereas an
// inverted one keeps every page out of the cache.
bool Actionpoints::MatchStore(InstOperationKind kind, uint32_t address, bool* no_caching, uint64_t value,
                              uint32_t size) {
    if (IsDelayedWatchpointPending()) {
        *no_caching = true;
        if (kind == kInternalOperation) {
            return false;
        }
    }
    bool triggered = false;
    if (counts_.n_st_aps != 0) {
        APS_DEBUG("[APS] MatchStore, addr = 0x%08x", address);
        const Words words = WordsOf(value, size);
        for (uint32_t k = 0; k < num_aps_; ++k) {
            const uint32_t control = ctrl(k);
            const bool inverted = (control & kCtrlInvert) != 0;
            APS_DEBUG(
                "[APS] checking AP%d, a_pattern = 0x%08x page_chk = 0x%08x, pvalue = 0x%08x, amm = 0x%08x, "
                "mvalue = 0x%08x",
                k, address | amm(k), address | amm(k) | page_mask_, pvalue_[k], amm(k), mvalues_[k]);
            if (kStoreAddrPattern.Matches(control)) {
                if (!inverted && (address | amm(k) | page_mask_) == pvalue_[k]) {
                    APS_DEBUG("[APS] addr is in page and M = %d, set no_caching = 1", 0);
                    *no_caching = true;
                    if (!IsSkipped(k) && Compares(k, address, false)) {
                        HandleApsHit(triggered, k, address);
                    }
                } else if (inverted) {
                    *no_caching = true;
                    APS_DEBUG("[APS] AP matches write-address and M = %d, always set no_caching = 1", 1);
                    if (!IsSkipped(k) && Compares(k, address, true)) {
                        HandleApsHit(triggered, k, address);
                    }
                }
            }
            // Data APs match whether or not an exception is being handled.
            if (counts_.n_st_data_aps != 0 && kStoreDataPattern.Matches(control)) {
                for (uint32_t w = 0; w < words.count; ++w) {
                    APS_DEBUG("[APS] MatchStoreData, data = 0x%08x", words.word[w]);
                    if (Compares(k, words.word[w], inverted)) {
                        HandleApsHit(triggered, k, words.word[w]);
                    }
                }
            }
        }
    }
    FinishMatch();
    return triggered;
}

// Clears access_triggered_ for this auxiliary read. MatchLrData() continues from the same flag and
// so has to come after it.
bool Actionpoints::MatchLrAddress(uint32_t aux) {
    access_triggered_ = false;
    if (counts_.n_lr_addr_aps != 0) {
        APS_DEBUG("[APS] MatchLrAddr, addr = 0x%08x", aux);
        for (uint32_t k = 0; k < num_aps_; ++k) {
            const uint32_t control = ctrl(k);
            const bool inverted = (control & kCtrlInvert) != 0;
            APS_DEBUG(
                "[APS] checking AP%d, a_pattern = 0x%08x, mvalue = 0x%08x, M = 0x%08x, test = (%d == %d)", k,
                aux | amm(k), mvalues_[k], inverted ? 1 : 0, control & 0x6F, 36);
            if (IsSkipped(k) || !kLrAddrPattern.Matches(control)) {
                continue;
            }
            if (Compares(k, aux, inverted)) {
                APS_DEBUG("[APS] matched LR address: M = %d", inverted ? 1 : 0);
                HandleApsHit(access_triggered_, k, aux);
            }
        }
    }
    return FinishMatch();
}

bool Actionpoints::MatchLrData(uint32_t value, bool swap) {
    if (counts_.n_lr_data_aps != 0) {
        APS_DEBUG("[APS] MatchLrData, data = 0x%08x", value);
        for (uint32_t k = 0; k < num_aps_; ++k) {
            const uint32_t control = ctrl(k);
            // For a swap, an AP whose mode has both bits set is left out here, while one with only
            // the read bit can still match.
            if (IsSkipped(k) || (swap && (control & kCtrlMode) == kCtrlMode) ||
                !kLrDataPattern.Matches(control)) {
                continue;
            }
            if (Compares(k, value, (control & kCtrlInvert) != 0)) {
                HandleApsHit(access_triggered_, k, value);
            }
        }
    }
    return FinishMatch();
}

// Address and data come together, as in MatchStore(), but here raising APs are skipped for data as
// well while AE is set.
bool Actionpoints::MatchSr(uint32_t aux, uint32_t value) {
    bool triggered = false;
    if (counts_.n_sr_aps != 0) {
        APS_DEBUG("[APS] MatchSr, addr = 0x%08x, data = 0x%08x", aux, value);
        for (uint32_t k = 0; k < num_aps_; ++k) {
            const uint32_t control = ctrl(k);
            const bool inverted = (control & kCtrlInvert) != 0;
            APS_DEBUG("[APS] comparing AP%d, AP_CTRL = 0x%08x, mvalues[%d] = 0x%08x, mask = 0x%08x", k,
                      control, k, mvalues_[k], amm(k));
            if (IsSkipped(k)) {
                continue;
            }
            if (kSrAddrPattern.Matches(control) && Compares(k, aux, inverted)) {
                HandleApsHit(triggered, k, aux);
            }
            if (counts_.n_sr_data_aps != 0) {
                APS_DEBUG("[APS] comparing AP%d, AP_CTRL = %d, IN_RANGE_SR_DATA = %d, mvalues[%d] = 0x%08x, "
                          "mask = 0x%08x",
                          k, control & 0x7F, 21, k, mvalues_[k], amm(k));
                if (kSrDataPattern.Matches(control) && Compares(k, value, inverted)) {
                    HandleApsHit(triggered, k, value);
                }
            }
        }
    }
    FinishMatch();
    return triggered;
}

// Tests both parameters against each AP; the target number in AP_CTRL decides which of them can
// match. The flag is local, so a hit here does not turn the calling matcher's result to true.
bool Actionpoints::MatchExtParam(uint32_t param0, uint32_t param1) {
    if (counts_.n_ext_aps == 0) {
        return false;
    }
    bool triggered = false;
    const uint32_t values[2] = {param0, param1};
    for (uint32_t k = 0; k < num_aps_; ++k) {
        if (IsSkipped(k)) {
            continue;
        }
        for (uint32_t p = 0; p < 2; ++p) {
            const uint32_t tt = param_tt_[p];
            if (tt == kTTNone) {
                continue;
            }
            // The target, the invert bit and the mode bits that the transaction type allows.
            const uint32_t t = ctrl(k) & ((tt << 4) | 0x4F) & 0x7F;
            const uint32_t target = kTargetParam0 + p;
            // The type has removed mode bits by now: with type 1, an AP of mode 3 is left with
            // 0x10 and can match, while an AP of mode 2 has no mode bit left and cannot.
            const bool equal = t == (0x10 | target) || t == (0x20 | target) || t == (0x30 | target);
            const bool inverted = t == (0x50 | target) || t == (0x60 | target) || t == (0x70 | target);
            if ((equal || inverted) && Compares(k, values[p], inverted)) {
                HandleApsHit(triggered, k, values[p]);
                APS_DEBUG("[APS] matched ext param%d = 0x%08x, param%d.TT = 0x%01x, aps_hits = 0x%08x", p,
                          values[p], p, tt, aps_hits_);
            }
        }
    }
    return triggered;
}

// Seeds the match set with the instruction matches and drops earlier hits. Without this, matches
// from an earlier instruction would stay in aps_matches_ and could complete a group.
void Actionpoints::BeginInstruction(uint32_t inst_matches) {
    aps_matches_ = inst_matches;
    aps_hits_ = 0;
    exception_hits_ = 0;
}

// Hits, match values and snapshots.

void Actionpoints::TakeBreakpoint(uint32_t match_set, uint32_t pc, uint32_t ir) {
    APS_DEBUG("[APS] taking breakpoint set 0x%08x, PC=0x%08x, IR=0x%08x", match_set, pc, ir);
    for (uint32_t i = 0; i < num_aps_; ++i) {
        // Every AP gets a value here, matched or not; CopyMatchingValues() uses only those in the
        // groups that fired.
        match_values_[i] = (ctrl(i) & kCtrlTarget) == kTargetPc ? pc : ir;
    }
    // Member bits are removed, since hits are kept by primary and are used next to look up
    // groups_.
    aps_hits_ = match_set & primaries_;
    CopyMatchingValues();
}

// Expands each fired primary to its whole group and replaces the AMV register of every member with
// the value that matched, where AuxRegRead() then finds it. The compare values are built from AMV
// and have to be recomputed.
void Actionpoints::CopyMatchingValues() {
    uint32_t set = 0;
    for (uint32_t p = 0; p < num_aps_; ++p) {
        if ((aps_hits_ & (1u << p)) != 0) {
            set |= groups_[p];
        }
    }
    APS_DEBUG("[APS] Copy matching values for AP set: 0x%08x", set);
    for (uint32_t i = 0; i < num_aps_; ++i) {
        if ((set & (1u << i)) == 0) {
            continue;
        }
        registers_[i][kAmv] = match_values_[i];
        ComputeValues(i);
        APS_DEBUG("[APS] AP_AMV%d <= 0x%08x", i, registers_[i][kAmv]);
    }
    aps_matches_ = set;
}

// Only APs 0 to 7 fit in the parameter. For a match set of 0x0C, the cores tested for here get the
// index 2 and the others the mask 0x0C.
uint32_t Actionpoints::GetExceptionParameterValueForHit(uint32_t match_set) const {
    const uint32_t m = match_set & 0xFF;
    if (processor_ == nullptr) {
        return m;
    }
    const arch::conf::IsaOptions& o = processor_->isa_options();
    const bool reports_index = o.IsHeron() || (o.IsWren() && o.version > 1);
    return reports_index ? util::IndexOfLowestSetBit(m) : m;
}

bool Actionpoints::AnyTriggeredPrimaryHasHaltAction() const {
    for (uint32_t i = 0; i < num_aps_; ++i) {
        if ((aps_hits_ & (1u << i)) != 0 && (ctrl(i) & kCtrlRaise) == 0) {
            return true;
        }
    }
    return false;
}

// With halt_only, hits that raise an exception are taken out: hits 0x5 with exception hits 0x4
// give 0x1.
uint32_t Actionpoints::GetActionPointStatusRegisterField(bool halt_only) const {
    const uint32_t hits = halt_only ? aps_hits_ & ~exception_hits_ : aps_hits_;
    return hits & num_mask_;
}

uint32_t Actionpoints::GetTriggeredCount() const {
    return static_cast<uint32_t>(std::popcount(aps_hits_));
}

// Saves one 32-bit word for each AP: the matched value for those in aps_matches_, the present AMV
// for the others. A missing buffer counts as no room. The returned set is the one to pass to
// SetMatchValuesFromSnapshot(), and it is not reduced when the buffer is too short.
uint32_t Actionpoints::GetCurrentMatchValuesSnapshot(cosim::delta::RawMemoryBuffer* buffer) const {
    APS_DEBUG("[APS] DELAYED STORE of matching values for AP set 0x%08x", aps_matches_);
    const uint32_t room = buffer != nullptr && buffer->data != nullptr ? buffer->length / 4 : 0;
    if (room < num_aps_) {
        APS_LOG(log::kLevelError, "[APS] The match-value snapshot holds %u of %u actionpoints", room,
                static_cast<uint32_t>(num_aps_));
    }
    for (uint32_t i = 0; i < num_aps_ && i < room; ++i) {
        const uint32_t word = (aps_matches_ & (1u << i)) != 0 ? match_values_[i] : registers_[i][kAmv];
        memcpy(buffer->data + 4 * i, &word, sizeof(word));
        APS_DEBUG("[APS] DELAYED STORE: AP_AMV%d => 0x%08x", i, word);
    }
    return aps_matches_;
}

// Takes back only the APs in match_set, so the AMV of the others is left alone even though the
// buffer may hold a word for them. An AP past the end of the buffer is logged and keeps its value.
void Actionpoints::SetMatchValuesFromSnapshot(uint32_t match_set,
                                              const cosim::delta::RawMemoryBuffer* buffer) {
    APS_DEBUG("[APS] DELAYED RESTORE of matching values for AP set 0x%08x", match_set);
    const uint32_t room = buffer != nullptr && buffer->data != nullptr ? buffer->length / 4 : 0;
    for (uint32_t i = 0; i < num_aps_; ++i) {
        if ((match_set & (1u << i)) == 0) {
            continue;
        }
        if (i >= room) {
            APS_LOG(log::kLevelError, "[APS] The match-value snapshot holds no value of AP%u", i);
            continue;
        }
        uint32_t word;
        memcpy(&word, buffer->data + 4 * i, sizeof(word));
        match_values_[i] = word;
        registers_[i][kAmv] = word;
        APS_DEBUG("[APS] DELAYED RESTORE: AP_AMV%d <= 0x%08x", i, word);
    }
    aps_matches_ = match_set;
}

} // namespace kestro::sys::cpu
