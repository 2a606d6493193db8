#ifndef KESTRO_TRANSLATE_TRANSLATIONWORKUNIT_H
#define KESTRO_TRANSLATE_TRANSLATIONWORKUNIT_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "isa/zorn/Dcode.h"
#include "util/Zone.h"

namespace kestro::profile {
class BlockEntry;
}

namespace kestro::translate {

class TranslationCoreInterface;
class TranslationModule;

// One instruction of a block, decoded afresh for translation. It never moves: the decoded
// operands may point into the record itself.
class Instruction {
public:
    Instruction() = default;
    Instruction(const Instruction&) = delete;
    Instruction& operator=(const Instruction&) = delete;

    isa::zorn::Dcode* dcode() { return &dcode_; }
    const isa::zorn::Dcode* dcode() const { return &dcode_; }

private:
    isa::zorn::Dcode dcode_{};
};

// A profiled block: its instructions in address order and the blocks seen to follow it.
class BasicBlock {
public:
    // The instructions come from `zone` (that of the unit the block goes into), which must
    // outlive the block; without one, from the block's own.
    explicit BasicBlock(const profile::BlockEntry& entry, util::Zone* zone = nullptr);
    ~BasicBlock();
    BasicBlock(const BasicBlock&) = delete;
    BasicBlock& operator=(const BasicBlock&) = delete;

    // Appends a fresh instruction and hands it back.
    Instruction* Append();
    // Logs each instruction at DBG0 with its addresses, word and disassembly, in the disassembly
    // of `core`'s options and extensions; the number of instructions.
    uint32_t Dump(const TranslationCoreInterface& core) const;

    uint32_t virtual_address() const { return virtual_address_; }
    uint64_t physical_address() const { return physical_address_; }
    uint8_t flags() const { return flags_; }
    // The executions the profile counted before the block went into its unit.
    uint32_t count() const { return count_; }
    const std::vector<Instruction*>& instructions() const { return instructions_; }
    std::set<uint32_t>& successors() { return successors_; }
    const std::set<uint32_t>& successors() const { return successors_; }

    // The instruction at the block's end that reaches into the next page, which no block holds:
    // decoded from the bytes there now, which code must find in both pages again before it runs
    // the instruction as decoded (a write into its first part need not remove the page's code).
    // Its bytes in its own page and in the next, each little-endian in a word.
    struct Crossing {
        const Instruction* instruction = nullptr;
        uint32_t pc = 0;
        uint32_t next_page = 0;
        uint32_t first_size = 0;
        uint64_t first_bytes = 0;
        uint32_t next_page_size = 0;
        uint64_t next_page_bytes = 0;
    };
    // Finds it where the instruction after the block's last one crosses the page's end, as
    // `core` decodes it at the physical address that follows the block's.
    void FindCrossing(const TranslationCoreInterface& core);
    const Crossing& crossing() const { return crossing_; }

private:
    uint32_t virtual_address_;
    uint64_t physical_address_;
    uint8_t flags_;
    uint32_t count_;
    std::vector<Instruction*> instructions_;
    std::set<uint32_t> successors_;
    Crossing crossing_;
    // Where the instructions go, a few to a chunk rather than one allocation each: the unit's
    // zone, or the block's own.
    util::Zone own_zone_;
    util::Zone* zone_;
};

// Orders blocks by physical address: a unit holds at most one block per address.
struct AddressCompare {
    bool operator()(const BasicBlock* a, const BasicBlock* b) const {
        return a->physical_address() < b->physical_address();
    }
};

// What one worker compiles at a time: the blocks of a hot page and the module that receives
// their code.
class TranslationWorkUnit {
public:
    TranslationWorkUnit(TranslationCoreInterface* core, uint32_t interval);
    ~TranslationWorkUnit();
    TranslationWorkUnit(const TranslationWorkUnit&) = delete;
    TranslationWorkUnit& operator=(const TranslationWorkUnit&) = delete;

    // Takes `block` over unless a block of the same physical address is there (then it is
    // deleted); true when added.
    bool Add(BasicBlock* block);
    bool Contains(const BasicBlock* block) const;

    TranslationCoreInterface* core() const { return core_; }
    TranslationModule* module() const { return module_; }
    void set_module(TranslationModule* module) { module_ = module; }
    const std::set<BasicBlock*, AddressCompare>& blocks() const { return blocks_; }
    // For the instructions of the unit's blocks: one zone for them all, freed with the unit.
    util::Zone* zone() { return &zone_; }
    uint64_t interval() const { return interval_; }
    void set_interval(uint64_t interval) { interval_ = interval; }
    uint32_t hotness() const { return hotness_; }
    void AddHotness(uint32_t count) { hotness_ += count; }
    uint32_t loaded() const { return loaded_; }
    void set_loaded(uint32_t loaded) { loaded_ = loaded; }
    // A unit whose module runs its quick translation comes back to the workers for the full
    // compile of the same C text, after every unit still without code.
    bool upgrade() const { return upgrade_; }
    const std::string& text() const { return text_; }
    void SetUpgrade(std::string text) {
        text_ = std::move(text);
        upgrade_ = true;
    }

private:
    TranslationCoreInterface* core_;
    TranslationModule* module_ = nullptr;
    std::set<BasicBlock*, AddressCompare> blocks_;
    uint64_t interval_;
    uint32_t hotness_ = 0;
    uint32_t loaded_ = 0;
    bool upgrade_ = false;
    std::string text_;
    // A block's few instructions would take a zone's smallest chunks, mostly unused: a unit's
    // blocks (kept whole until the full compile of the unit, which a short run never reaches)
    // share the chunks, which grow with the unit.
    util::Zone zone_;
};

} // namespace kestro::translate

#endif
