#ifndef KESTRO_SYS_CPU_EXC_ACTIONPOINTS_H
#define KESTRO_SYS_CPU_EXC_ACTIONPOINTS_H

#include <cstdint>

#include "sys/cpu/exc/ActionpointsInterface.h"

namespace kestro::cosim::delta {
struct RawMemoryBuffer;
}

namespace kestro::sys::cpu {

// The actionpoints of one core. Each actionpoint (AP) compares one kind of event with its match
// value under its mask; two or four consecutive APs chained into a pair or a quad trigger only
// when all of them matched during one instruction. An instruction AP is decided at fetch and
// becomes a breakpoint; every other AP posts a delayed watchpoint that the core completes after
// the instruction.
//
// Everything derived from the registers (comparison values, page comparison values, groups,
// counts) is recomputed by each register or parameter change, so a matcher is one OR and one
// compare per AP, and a path whose count is 0 never calls it.
class Actionpoints final : public exc::ActionpointsInterface {
public:
    static constexpr uint32_t kMaxActionpoints = 32;
    static constexpr uint32_t kFirstRegister = 0x220;
    static constexpr uint32_t kLastRegister = 0x27F;

    // AP_CTRL.
    enum Control : uint32_t {
        kCtrlTarget = 0xF,
        kCtrlWrite = 0x10,
        kCtrlRead = 0x20,
        kCtrlMode = 0x30,
        kCtrlInvert = 0x40,
        kCtrlPair = 0x80,
        kCtrlRaise = 0x100,
        kCtrlQuad = 0x200,
    };
    enum Target : uint32_t {
        kTargetPc = 0,
        kTargetInstruction = 1,
        kTargetMemoryAddress = 2,
        kTargetMemoryData = 3,
        kTargetAuxAddress = 4,
        kTargetAuxData = 5,
        kTargetParam0 = 6,
        kTargetParam1 = 7,
    };
    // The transaction type of an external parameter.
    enum ApsTT : uint32_t {
        kTTNone = 0,
        kTTWrite = 1,
        kTTRead = 2,
    };

    Actionpoints() = default;

    void configure(Processor* processor, uint32_t count, bool full_features) override;

    bool MatchInstruction(uint32_t pc, uint32_t ir, uint32_t* match_set, uint32_t* action) override;
    bool MatchLoadAddr(InstOperationKind kind, uint32_t address, bool* no_caching) override;
    bool MatchLoadData(InstOperationKind kind, uint64_t value, uint32_t size) override;
    bool MatchStore(InstOperationKind kind, uint32_t address, bool* no_caching, uint64_t value,
                    uint32_t size) override;
    bool MatchLrAddress(uint32_t aux) override;
    bool MatchLrData(uint32_t value, bool swap) override;
    bool MatchSr(uint32_t aux, uint32_t value) override;
    bool MatchExtParam(uint32_t param0, uint32_t param1);
    void ClearAccessTriggered() override { access_triggered_ = false; }
    void BeginInstruction(uint32_t inst_matches) override;
    bool SetExtParam(int index, uint32_t value, uint32_t transaction_type) override;

    bool AuxRegRead(uint32_t aux, uint32_t* out) override;
    bool AuxRegWrite(uint32_t aux, uint32_t value) override;

    void TakeBreakpoint(uint32_t match_set, uint32_t pc, uint32_t ir) override;
    void CopyMatchingValues() override;
    uint32_t GetExceptionParameterValueForHit(uint32_t match_set) const override;
    bool AnyTriggeredPrimaryHasHaltAction() const override;
    uint32_t GetActionPointStatusRegisterField(bool halt_only) const override;
    uint32_t GetTriggeredCount() const override;
    uint32_t GetPendingWatchpointAction() const override { return aps_action_; }
    uint32_t GetPrimaryHits() const override { return aps_hits_; }
    uint32_t GetWatchpointPc() const override { return aux_wp_pc_; }

    // The match values of a deferred watchpoint: word i is what AP_AMV i would hold after
    // CopyMatchingValues. Only as many words as the buffer holds are written or read.
    uint32_t GetCurrentMatchValuesSnapshot(cosim::delta::RawMemoryBuffer* buffer) const override;
    void SetMatchValuesFromSnapshot(uint32_t match_set, const cosim::delta::RawMemoryBuffer* buffer) override;
    void RestorePendingWatchpoint(uint32_t action, uint32_t hits, uint32_t pc) override {
        aps_action_ = action;
        aps_hits_ = hits;
        aux_wp_pc_ = pc;
    }

    // Read-only views for the core and for tests.
    uint32_t num_aps() const { return num_aps_; }
    uint32_t num_mask() const { return num_mask_; }
    uint32_t primaries() const { return primaries_; }
    uint32_t group(uint32_t ap) const { return groups_[ap]; }
    uint32_t primary_index(uint32_t ap) const { return primary_index_[ap]; }
    uint32_t match_value(uint32_t ap) const { return match_values_[ap]; }
    uint32_t aps_matches() const { return aps_matches_; }
    uint32_t exception_hits() const { return exception_hits_; }
    bool access_triggered() const { return access_triggered_; }

private:
    // The three registers of one AP, in register order.
    enum Register : uint32_t { kAmv = 0, kAmm = 1, kCtrl = 2 };

    uint32_t ctrl(uint32_t ap) const { return registers_[ap][kCtrl]; }
    uint32_t amm(uint32_t ap) const { return registers_[ap][kAmm]; }
    // The core is handling an exception and this armed AP would raise one: it is ignored.
    bool IsSkipped(uint32_t ap) const;
    // v matches AP `ap` under its mask; inverted APs match the other values.
    bool Compares(uint32_t ap, uint32_t value, bool inverted) const {
        return ((value | amm(ap)) == mvalues_[ap]) != inverted;
    }
    bool IsDelayedWatchpointPending() const;
    // The group of primary `primary` mixes fetch-time and access-time members, or chains more
    // than one pair or quad: it never triggers.
    bool IsOverridden(uint32_t group) const;
    // Adds `primary` to the triggered primaries; answers its action.
    uint32_t RecordTrigger(uint32_t primary);
    // Records a match of `ap` with `value`; `triggered` is the trigger flag of the call.
    void HandleApsHit(bool& triggered, uint32_t ap, uint32_t value);
    bool FinishMatch();
    void ComputePrimaries();
    void ClassifyActionpoints();
    void ComputeValues(uint32_t ap);
    void Absorb(uint32_t primary, uint32_t member);

    // Per instruction and per access.
    uint32_t aps_hits_ = 0;
    uint32_t aps_matches_ = 0;
    uint32_t aps_action_ = exc::kActionpointHalt;
    uint32_t exception_hits_ = 0;
    // Per AP: AP_AMV, AP_AMM, AP_CTRL.
    uint32_t registers_[kMaxActionpoints][3] = {};
    uint32_t mvalues_[kMaxActionpoints] = {};
    uint32_t match_values_[kMaxActionpoints] = {};
    uint32_t pvalue_[kMaxActionpoints] = {};
    uint32_t groups_[kMaxActionpoints] = {};
    uint32_t primary_index_[kMaxActionpoints] = {};
    uint32_t primaries_ = 0;
    uint32_t param_value_[2] = {};
    uint32_t param_tt_[2] = {};
    Processor* processor_ = nullptr;
    uint8_t num_aps_ = 0;
    uint32_t num_mask_ = 0;
    bool full_features_ = false;
    uint32_t aux_wp_pc_ = 0;
    bool access_triggered_ = false;
    uint32_t page_mask_ = 0;
};

} // namespace kestro::sys::cpu

#endif
