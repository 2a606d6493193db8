#include "translate/TranslationWorkUnit.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "arch/Components.h"
#include "isa/zorn/Disasm.h"
#include "log/Logger.h"
#include "translate/TranslationCoreInterface.h"
#include "translate/TranslationModule.h"
#include "translate/profile/PhysicalProfile.h"

namespace kestro::translate {

namespace {

constexpr uint32_t kMostReservedBytes = 0x4000;

} // namespace

BasicBlock::BasicBlock(const profile::BlockEntry& entry, util::Zone* zone)
    : virtual_address_(entry.virtual_address), physical_address_(entry.physical_address), flags_(entry.flags),
      count_(entry.count), zone_(zone != nullptr ? zone : &own_zone_) {
    // Room for the most instructions the block can hold, the shortest being two bytes, and a
    // delay slot that the block may carry beyond its size: one allocation. A size beyond any
    // page's is not trusted that far.
    instructions_.reserve(std::min<uint32_t>(entry.size, kMostReservedBytes) / 2 + 1);
}

// Releasing the zone frees the instructions.
static_assert(std::is_trivially_destructible_v<Instruction>);

BasicBlock::~BasicBlock() = default;

Instruction* BasicBlock::Append() {
    instructions_.push_back(new (zone_->New(sizeof(Instruction))) Instruction());
    return instructions_.back();
}

void BasicBlock::FindCrossing(const TranslationCoreInterface& core) {
    crossing_ = Crossing{};
    uint32_t size = 0;
    for (const Instruction* instruction : instructions_) {
        size += instruction->dcode()->size;
    }
    const uint32_t offset_mask = core.GetPageArch().offset_mask;
    const uint32_t pc = virtual_address_ + size;
    // No instruction is longer than this: one that starts further from the page's end stays in it.
    constexpr uint32_t kLongest = 16;
    if (instructions_.empty() || (pc & ~offset_mask) != (virtual_address_ & ~offset_mask) ||
        (pc & offset_mask) + kLongest <= offset_mask) {
        return;
    }
    auto* instruction = new (zone_->New(sizeof(Instruction))) Instruction();
    const isa::zorn::Dcode& d = *instruction->dcode();
    const uint64_t paddr = physical_address_ + size;
    if (core.FetchAndDecode(pc, paddr, instruction->dcode()) != 0 || d.size == 0 ||
        (d.flags & isa::zorn::Dcode::kFlagDelaySlot) != 0) {
        return;
    }
    const uint32_t next_page = (pc | offset_mask) + 1;
    const uint32_t before = next_page - pc, beyond = pc + d.size - next_page;
    // On the address space's last page the instruction would wrap: left to the interpreter.
    if (next_page == 0 || pc + d.size <= next_page || before > sizeof(uint64_t) ||
        beyond > sizeof(uint64_t) || before % 2 != 0 || beyond % 2 != 0) {
        return;
    }
    uint8_t first[sizeof(uint64_t)] = {}, second[sizeof(uint64_t)] = {};
    if (core.ReadCode(pc, paddr, before, first) != 0 ||
        core.ReadCode(next_page, paddr + before, beyond, second) != 0) {
        return;
    }
    uint64_t first_bytes = 0, second_bytes = 0;
    memcpy(&first_bytes, first, sizeof first_bytes);
    memcpy(&second_bytes, second, sizeof second_bytes);
    crossing_ = {instruction, pc, next_page, before, first_bytes, beyond, second_bytes};
}

uint32_t BasicBlock::Dump(const TranslationCoreInterface& core) const {
    uint32_t offset = 0;
    for (const Instruction* instruction : instructions_) {
        const isa::zorn::Dcode& d = *instruction->dcode();
        if (log::Logger::IsEnabled(log::kLevelDebug0)) {
            const uint32_t limm = (d.imm_flags & isa::zorn::Dcode::kImmLimm) != 0 ? d.imm1 : 0;
            isa::zorn::Disasm disasm(core.GetIsaOptions(), core.GetExtensionLookup(), d.inst, limm);
            KLOG_DEBUG(0, "[VA:0x%08x][PA:0x%016llx][ID:0x%08x] %s", virtual_address_ + offset,
                       static_cast<unsigned long long>(physical_address_ + offset), d.inst,
                       disasm.Disassemble());
        }
        offset += d.size;
    }
    return static_cast<uint32_t>(instructions_.size());
}

TranslationWorkUnit::TranslationWorkUnit(TranslationCoreInterface* core, uint32_t interval)
    : core_(core), interval_(interval) {}

TranslationWorkUnit::~TranslationWorkUnit() {
    // An unloaded unit whose module the profile dropped is the module's last owner; any other
    // module stays with its page profile, which then deletes it when it drops it.
    if (loaded_ == 0 && module_ != nullptr) {
        bool dirty;
        {
            concurrent::ScopedLock lock(module_->mutex());
            dirty = (module_->flags() & TranslationModule::kDirty) != 0;
            if (!dirty) {
                module_->SetFlags(TranslationModule::kReleased);
            }
        }
        if (dirty) {
            delete module_;
        }
    } else if (loaded_ != 0 && upgrade_ && module_ != nullptr) {
        // The full compile will not come: a module the profile dropped meanwhile has no other
        // owner, any other goes back to the profile alone.
        bool dirty;
        {
            concurrent::ScopedLock lock(module_->mutex());
            dirty = (module_->flags() & TranslationModule::kDirty) != 0;
            if (!dirty) {
                module_->ClearFlags(TranslationModule::kUpgrading);
            }
        }
        if (dirty) {
            delete module_;
        }
    }
    for (BasicBlock* block : blocks_) {
        delete block;
    }
    // zone_ goes after the blocks: their instructions are in it.
}

bool TranslationWorkUnit::Add(BasicBlock* block) {
    if (!blocks_.insert(block).second) {
        delete block;
        return false;
    }
    return true;
}

bool TranslationWorkUnit::Contains(const BasicBlock* block) const {
    return blocks_.count(const_cast<BasicBlock*>(block)) != 0;
}

} // namespace kestro::translate
