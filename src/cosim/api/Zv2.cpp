// The co-simulation API's calls that depend on the core's record layout and decoder: the update
// record of the last step, the record of an instruction fetched without executing it, the
// decoding of a given word, and the resets by power domain.
#include <cstring>
#include <memory>

#include "arch/Components.h"
#include "arch/conf/SimOptions.h"
#include "cosim/Delta.h"
#include "cosim/api/CosimRuntimeApi.h"
#include "isa/zorn/Dcode.h"
#include "isa/zorn/OpCode.h"
#include "sys/cpu/FetchUnit.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/Registers.h"
#include "sys/cpu/cache/Cache.h"
#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/ext/ExtensionManager.h"
#include "sys/cpu/map/MemoryMapInterface.h"
#include "sys/cpu/mmu/MemoryUnitInterface.h"
#include "sys/cpu/regs/Status32.h"
#include "sys/cpu/uarch/BranchPredictorInterface.h"

namespace kestro::cosim::CosimRuntimeApi {
namespace {

using isa::zorn::Dcode;
using sys::cpu::Processor;
using sys::cpu::exc::ExceptionCauseEnum;
using sys::cpu::exc::ExceptionVectorEnum;

// The kind of a fetch whose translation answered `ecr`.
FetchExceptionKind ClassifyFetchException(Processor& core, uint32_t ecr) {
    // The vector is in bits 16 to 23 of the cause word and the cause in bits 8 to 15, so
    // 0x00040100 gives vector 4 and cause 1. The low byte plays no part. The numbers to compare
    // with are asked of this core's exception object instead of being fixed here.
    const sys::cpu::exc::Exception& e = core.exception();
    const uint32_t vector = (ecr >> 16) & 0xFF;
    const uint32_t cause = (ecr >> 8) & 0xFF;
    auto is_cause = [&](ExceptionCauseEnum c) { return cause == e.GetCauseNumber(c); };
    if (vector == e.GetVectorNumber(ExceptionVectorEnum::MemoryError)) {
        return FetchExceptionKind::kMemoryError;
    }
    // A machine check is split further by cause, and a cause that fits neither group ends as
    // kOther.
    if (vector == e.GetVectorNumber(ExceptionVectorEnum::MachineCheck)) {
        if (is_cause(ExceptionCauseEnum::OverlappingTlbEntries) ||
            is_cause(ExceptionCauseEnum::FatalTlbError)) {
            return FetchExceptionKind::kMachineCheckTlb;
        }
        if (is_cause(ExceptionCauseEnum::FatalCacheError) || is_cause(ExceptionCauseEnum::FetchMemoryError)) {
            return FetchExceptionKind::kMachineCheckCacheOrFetch;
        }
        return FetchExceptionKind::kOther;
    }
    if (vector == e.GetVectorNumber(ExceptionVectorEnum::InstructionTlbMiss)) {
        return FetchExceptionKind::kInstructionTlbMiss;
    }
    if (vector == e.GetVectorNumber(ExceptionVectorEnum::PrivilegeViolation)) {
        // A core without a memory unit is treated as a direct map. The comparison below relies on
        // the order of the kind values: those before kExtensionMmu count as an MMU violation.
        const uint32_t kind = core.units().memory_unit != nullptr
                                  ? core.units().memory_unit->GetKind()
                                  : sys::cpu::mmu::MemoryUnitInterface::kDirectMap;
        return kind < sys::cpu::mmu::MemoryUnitInterface::kExtensionMmu
                   ? FetchExceptionKind::kPrivilegeViolationMmu
                   : FetchExceptionKind::kPrivilegeViolationOther;
    }
    return FetchExceptionKind::kOther;
}

// Branches, jumps and traps qualify by kind alone. An enter or leave instruction qualifies only if
// the decoder has also set kErrorControlTransfer, since not every form of it changes the flow.
bool IsControlTransfer(const Dcode& d) {
    constexpr uint32_t kTransfers = Dcode::kKindBranch | Dcode::kKindJump | Dcode::kKindTrap;
    return (d.kind & kTransfers) != 0 ||
           ((d.kind & Dcode::kKindEnterLeave) != 0 && (d.errors & Dcode::kErrorControlTransfer) != 0);
}

// The exception record stands for an instruction that cannot execute, unless the decoder only
// marked it as a privilege violation that depends on the mode it runs in.
bool IsUndecodable(const Dcode& d) {
    // Both conditions matter: a conditional exception record still describes a real instruction,
    // so its own size and operands are used.
    return d.IsException() && (d.flags & Dcode::kFlagConditionalException) == 0;
}

// The predictor's view of the instruction at `address`, without changing its committed state.
void RecordPrediction(Processor& core, uint32_t address, uint32_t sequential, const Dcode& d, Delta& delta) {
    const sys::cpu::uarch::BranchPredictorInterface* predictor = core.units().branch_predictor;
    // Without a predictor the record still gets a complete prediction: not taken, with the
    // sequential address as target.
    if (predictor == nullptr) {
        delta.SetPrediction(BranchOutcome::kNotTaken).SetPredBTA(sequential).SetPredType(0);
        delta.SetPredHasDelaySlot(false).SetPredIsStale(false);
        return;
    }
    sys::cpu::uarch::PredictAddressEntry entry;
    entry.fetch_address = address;
    entry.sequential_address = sequential;
    // Starts as the fall-through address, so a predictor that does not change it still leaves a
    // usable target for the record.
    entry.next_address = sequential;
    const int result = predictor->PredictNextAddr(entry);
    const uint32_t kind = entry.kind & 7;
    const sys::cpu::State& s = core.state();
    const bool loop_back =
        kind == sys::cpu::uarch::kBranchConditional && s.L == 0 && entry.next_address == s.lp_end;
    // The prediction is stale when the predictor names a branch kind for an instruction that is no
    // control transfer, as can happen when its entry was made for other code at that address. The
    // loop_back case is exempt.
    const bool stale = !(IsControlTransfer(d) || kind == sys::cpu::uarch::kBranchNone || loop_back);
    delta
        .SetPrediction(result == sys::cpu::uarch::kPredictedTaken ? BranchOutcome::kTaken
                                                                  : BranchOutcome::kNotTaken)
        .SetPredBTA(entry.next_address)
        .SetPredType(kind)
        .SetPredHasDelaySlot((entry.flags & 1) != 0)
        .SetPredIsStale(stale);
}

} // namespace

// Resets by domain: the core alone, the core with its caches, or the closely coupled memories
// without the core. A domain that is not listed changes nothing.
void Zv2::cpuReset(cpuContext__* cpu, PowerDomain domain) {
    Processor* core = Handles::Core(cpu, "cpuReset");
    if (core == nullptr) {
        return;
    }
    switch (domain) {
    case kPowerDomainCore:
        core->Reset();
        return;
    case kPowerDomainCoreAndCaches:
        core->Reset();
        // Without the cache model this domain does the same as a plain core reset. Either side may
        // be absent, hence the null test in the loop.
        if (core->sim_options().cache_model) {
            for (uint32_t side = 0; side < 2; ++side) {
                if (sys::cpu::Cache* cache = core->cache(side)) {
                    cache->Invalidate(false);
                }
            }
        }
        return;
    case kPowerDomainCcms:
        // The memories are recreated through the memory map, so all three must be present: a core
        // architecture, at least one CCM in it and the map itself.
        if (core->core_arch() != nullptr && !core->core_arch()->ccms.empty() &&
            core->units().memory_map != nullptr) {
            using Map = sys::cpu::map::MemoryMapInterface;
            core->units().memory_map->DoAction(Map::Action{Map::kActionRecreateDccm, 0, 0});
            core->units().memory_map->DoAction(Map::Action{Map::kActionRecreateIccm, 0, 0});
        }
        return;
    default:
        return;
    }
}

void Zv2::cpuGetCosimUpdateInfo(cpuContext__* cpu, UpdateInfo* info) {
    // The record belongs to the core and is filled elsewhere; this call copies it out, so later
    // steps do not change the caller's copy.
    Delta* delta = Handles::Record(cpu, "cpuGetCosimUpdateInfo");
    if (delta != nullptr && Handles::Buffer(info, "cpuGetCosimUpdateInfo")) {
        delta->Clone(info);
    }
}

// Translates the address, fetches and decodes the word, then adds the destinations and the
// prediction. Nothing is executed, and a fault ends up as a fetch kind in the record instead of
// being raised on the core.
int Zv2::cpuFetchDecode(cpuContext__* cpu, uint32_t address, UpdateInfo* info) {
    Processor* core = Handles::Core(cpu, "cpuFetchDecode");
    if (core == nullptr || !Handles::Buffer(info, "cpuFetchDecode")) {
        return 0;
    }
    // The record is built in the caller's buffer and stays there.
    const std::unique_ptr<delta::Wrapper> wrapper(delta::Wrapper::Create(core->isa_options(), info));
    // The delta works through the wrapper without owning it. It is declared second and so
    // destroyed first, and that order has to stay.
    Delta delta(wrapper.get());
    delta.SetPc(address);

    sys::cpu::Translation t;
    t.virtual_address = address;
    t.kind = sys::cpu::Translation::kFetch;
    t.mode = core->state().U != 0 ? sys::cpu::Translation::kModeUser : 0;
    // A result of 0 means the translation held; anything else is an exception cause word for
    // ClassifyFetchException. Without a memory unit the fetch uses the virtual address as the
    // physical one.
    const uint32_t ecr = core->units().memory_unit != nullptr ? core->units().memory_unit->Lookup(&t) : 0;
    if (core->units().memory_unit == nullptr) {
        t.physical_address = address;
    }
    Dcode d;
    FetchExceptionKind fetch = FetchExceptionKind::kNone;
    // After a failed translation nothing is fetched, so d keeps its initial state while the common
    // code below still completes the record.
    if (ecr != 0) {
        fetch = ClassifyFetchException(*core, ecr);
    } else if (core->fetch_unit() == nullptr ||
               core->fetch_unit()->FetchAndDecode(address, t.physical_address, &d) != 0) {
        // The translation held but nothing answered the read.
        d.Reset();
        fetch = FetchExceptionKind::kMemoryError;
    } else {
        // The immediate slot can also hold a short immediate, so it is recorded only when the flag
        // says that it came from a long immediate word.
        const bool limm = (d.imm_flags & Dcode::kImmLimm) != 0;
        delta.SetInstWord(d.inst)
            .SetLimm(limm ? d.imm1 : 0)
            .SetHasLimm(limm)
            .SetIs16Bit((d.flags & Dcode::kFlag16Bit) != 0);
    }
    delta.SetStatus32(core->status32().GetValue()).SetFchExcpn(fetch);
    // Both destinations share entry 0, the first in slot 0 and the second in slot 1, each one word
    // long.
    if ((d.dst_flags & Dcode::kDst1) != 0) {
        delta.wrapper().SetRegUop(0, {d.dst1_reg, 0, 1});
    }
    if ((d.dst_flags & Dcode::kDst2) != 0) {
        delta.wrapper().SetRegUop(0, {d.dst2_reg, 1, 1});
    }
    // A word that cannot be decoded has no size to rely on, so four bytes are assumed. At 0x1000
    // an instruction of size 2 gives 0x1002, an undecodable one 0x1004.
    const uint32_t sequential = address + (IsUndecodable(d) ? 4u : d.size);
    RecordPrediction(*core, address, sequential, d, delta);
    // Returns 1 even when the fetch failed; callers have to look at the fetch exception in the
    // record. 0 means a bad core or buffer.
    return 1;
}

// Decodes the word that the caller supplies, without fetching it. The inputs are inst, pc,
// has_limm and limm, and the results go into the same structure.
void Zv2::cpuDecodeInstruction(cpuContext__* cpu, DecodedInst* inst) {
    Processor* core = Handles::Core(cpu, "cpuDecodeInstruction");
    if (core == nullptr || !Handles::Buffer(inst, "cpuDecodeInstruction")) {
        return;
    }
    Dcode d;
    d.inst = inst->inst;
    // The long immediate has to be in place before Decode, in the same slot and under the same
    // flag that cpuFetchDecode reads after a fetch.
    if (inst->has_limm != 0) {
        d.imm1 = inst->limm;
        d.imm_flags |= Dcode::kImmLimm;
    }
    const uint32_t* read = core->registers().read_mask();
    const uint32_t* write = core->registers().write_mask();
    // Each mask joins two 32-bit words, with the first as the low half. The cast comes before the
    // shift so that bit 0 of the second word lands in bit 32.
    const Dcode::RegisterSets regs{read[0] | static_cast<uint64_t>(read[1]) << 32,
                                   write[0] | static_cast<uint64_t>(write[1]) << 32};
    Dcode::Context context(&d, inst->pc, 4, core->state(), core->isa_options(), regs, core->exception(),
                           core->units().extensions);
    d.Decode(context);
    // Decoding uses the core's current state, so the same word can be valid at one time and not at
    // another. An invalid word returns here with the other results unwritten.
    inst->valid = IsUndecodable(d) ? 0 : 1;
    if (inst->valid == 0) {
        return;
    }
    // The major opcode is the top five bits of the word, so 0x20000000 gives 4.
    inst->major_opcode = inst->inst >> 27;
    inst->is_16bit = (d.flags & Dcode::kFlag16Bit) != 0 ? 1 : 0;
    // An operand is an immediate when it points at one of the record's own immediate slots.
    auto is_imm = [&](const uint32_t* operand) {
        return operand == &d.imm1 || operand == &d.imm2 || operand == &d.target;
    };
    // Fills the results for one source operand. Absent operands write nothing, not even a zero, so
    // the caller should clear the structure before the call. The value is what the operand pointer
    // refers to now, not at some later execution.
    auto source = [&](bool present, const uint32_t* operand, uint32_t reg, uint8_t* out_present,
                      uint32_t* value, uint8_t* out_imm, uint32_t* out_reg) {
        if (!present || operand == nullptr) {
            return;
        }
        *out_present = 1;
        *value = *operand;
        *out_imm = is_imm(operand) ? 1 : 0;
        // An immediate has no register number, so that field is written only for a register
        // operand.
        if (*out_imm == 0) {
            *out_reg = reg;
        }
    };
    source((d.src_flags & Dcode::kSrc1) != 0, d.src1, d.src1_reg, &inst->src1_present, &inst->src1_value,
           &inst->src1_is_imm, &inst->src1_reg);
    source((d.src_flags & Dcode::kSrc2) != 0, d.src2, d.src2_reg, &inst->src2_present, &inst->src2_value,
           &inst->src2_is_imm, &inst->src2_reg);
    if ((d.dst_flags & Dcode::kDst1) != 0) {
        inst->dst1_present = 1;
        inst->dst1_reg = d.dst1_reg;
    }
    if ((d.dst_flags & Dcode::kDst2) != 0) {
        inst->dst2_present = 1;
        inst->dst2_reg = d.dst2_reg;
    }
}

} // namespace kestro::cosim::CosimRuntimeApi
