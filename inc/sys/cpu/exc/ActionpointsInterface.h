#ifndef KESTRO_SYS_CPU_EXC_ACTIONPOINTSINTERFACE_H
#define KESTRO_SYS_CPU_EXC_ACTIONPOINTSINTERFACE_H

#include <cstdint>

#include "sys/cpu/exc/InstructionActionpointsInterface.h"
#include "sys/cpu/memory/InstOperationKind.h"

namespace kestro::sys::cpu {
class Processor;
}
namespace kestro::cosim::delta {
struct RawMemoryBuffer;
}

namespace kestro::sys::cpu::exc {

// How many armed actionpoints watch each kind of event, one byte each. The access paths test
// the byte of their kind before they call a matcher, so an unwatched kind costs one compare.
struct ActionpointCounts {
    uint8_t n_inst_aps;
    uint8_t n_pc_aps;
    uint8_t n_ir_aps;
    uint8_t n_mem_aps;
    uint8_t n_mem_addr_aps;
    uint8_t n_mem_data_aps;
    uint8_t n_ld_addr_aps;
    uint8_t n_st_addr_aps;
    uint8_t n_ld_data_aps;
    uint8_t n_st_data_aps;
    uint8_t n_st_aps;
    uint8_t n_ld_aps;
    uint8_t n_aux_aps;
    uint8_t n_aux_addr_aps;
    uint8_t n_aux_data_aps;
    uint8_t n_lr_addr_aps;
    uint8_t n_sr_addr_aps;
    uint8_t n_lr_data_aps;
    uint8_t n_sr_data_aps;
    uint8_t n_sr_aps;
    uint8_t n_lr_aps;
    uint8_t n_ext_aps;
};
static_assert(sizeof(ActionpointCounts) == 22, "one byte per count, in the table's order");

// The core's actionpoints: matching of instructions (the fetch unit's part), of loads, stores,
// LR and SR accesses and of the two external parameters, the actionpoint registers
// 0x220-0x27F, and the record of a watchpoint hit that the core acts on between instructions.
class ActionpointsInterface : public InstructionActionpointsInterface {
public:
    // Actions of a triggered watchpoint.
    enum Action : uint32_t {
        kActionHalt = 0,
        kActionException = 1,
        kNoAction = 0xFFFFFFFF,
    };

    // The core's actionpoints, built for its options (configure sets the count).
    static ActionpointsInterface* Create(Processor* core);

    virtual ~ActionpointsInterface() = default;
    virtual void configure(Processor* core, uint32_t count, bool full_features) = 0;
    // Not virtual: every write of a loop register asks whether an actionpoint watches writes.
    const ActionpointCounts& counts() const { return counts_; }
    bool IsLrAddressArmed() const { return counts().n_lr_addr_aps != 0; }
    bool IsLrDataArmed() const { return counts().n_lr_data_aps != 0; }
    bool IsSrArmed() const { return counts().n_sr_aps != 0; }

    // Each matcher answers whether a primary actionpoint triggered. The memory matchers set
    // `*no_caching` when the page may hold a watched address; they never clear it.
    virtual bool MatchLoadAddr(InstOperationKind kind, uint32_t address, bool* no_caching) = 0;
    // `value` is the loaded datum extended to 64 bits by its signedness; `size` its bytes.
    virtual bool MatchLoadData(InstOperationKind kind, uint64_t value, uint32_t size) = 0;
    virtual bool MatchStore(InstOperationKind kind, uint32_t address, bool* no_caching, uint64_t value,
                            uint32_t size) = 0;
    virtual bool MatchLrAddress(uint32_t aux) = 0;
    // `swap`: the read half of an AEX, which leaves read-and-write actionpoints to its write half.
    virtual bool MatchLrData(uint32_t value, bool swap) = 0;
    virtual bool MatchSr(uint32_t aux, uint32_t value) = 0;
    // An access whose address nobody matches starts without the trigger of the last one.
    virtual void ClearAccessTriggered() = 0;
    // Before each instruction: the matches of its fetch, no triggers yet.
    virtual void BeginInstruction(uint32_t inst_matches) = 0;
    // Sets external parameter `index` (0 or 1) and its transaction type (bit 0 write, bit 1
    // read); false when nothing changed or the index names no parameter.
    virtual bool SetExtParam(int index, uint32_t value, uint32_t transaction_type) = 0;

    virtual bool AuxRegRead(uint32_t aux, uint32_t* out) = 0;
    virtual bool AuxRegWrite(uint32_t aux, uint32_t value) = 0;

    // The watchpoint hit recorded by the last match.
    virtual uint32_t GetPendingWatchpointAction() const = 0;
    virtual uint32_t GetPrimaryHits() const = 0;
    virtual uint32_t GetWatchpointPc() const = 0;
    virtual void CopyMatchingValues() = 0;

    // A watchpoint left to a co-simulator. The snapshot holds the values AP_AMV would get from
    // CopyMatchingValues (as many words as the buffer holds) and answers the match set; the
    // restore puts such a snapshot and the hit back, so that the core can complete it later.
    virtual uint32_t GetCurrentMatchValuesSnapshot(cosim::delta::RawMemoryBuffer* buffer) const = 0;
    virtual void SetMatchValuesFromSnapshot(uint32_t match_set,
                                            const cosim::delta::RawMemoryBuffer* buffer) = 0;
    virtual void RestorePendingWatchpoint(uint32_t action, uint32_t hits, uint32_t pc) = 0;

protected:
    // Kept by the implementation as it classifies its actionpoints.
    ActionpointCounts counts_ = {};
};

} // namespace kestro::sys::cpu::exc

#endif
