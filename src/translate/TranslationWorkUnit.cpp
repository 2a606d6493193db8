#include "translate/TranslationWorkUnit.h"

#include "isa/zorn/Dcode.h"
#include "translate/TranslationModule.h"
#include "translate/profile/PhysicalProfile.h"

namespace kestro::translate {

Instruction::Instruction() : dcode_(new isa::zorn::Dcode()) {}

Instruction::~Instruction() {
    delete dcode_;
}

BasicBlock::BasicBlock(const profile::BlockEntry& entry)
    : virtual_address_(entry.virtual_address), physical_address_(entry.physical_address),
      flags_(entry.flags) {}

BasicBlock::~BasicBlock() {
    for (Instruction* instruction : instructions_) {
        delete instruction;
    }
}

Instruction* BasicBlock::Append() {
    instructions_.push_back(new Instruction());
    return instructions_.back();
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
    }
    for (BasicBlock* block : blocks_) {
        delete block;
    }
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
