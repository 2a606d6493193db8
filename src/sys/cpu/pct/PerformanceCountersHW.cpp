/*
 * Models a bank of hardware performance counters that simulated code programs through auxiliary
 * registers. A counter is assigned a condition, the condition maps to an event counter in
 * PerformanceCounters, and the count is the difference between a start copy and a latest copy of
 * that event counter. Finished periods are added to counts_, and a read while running adds the
 * open period on top. The count, snapshot and configuration registers act on the counter that the
 * index register selects. One running flag and one set of copies, kept per condition, serve all
 * counters.
 */
#include "sys/cpu/pct/PerformanceCountersHW.h"

#include <algorithm>
#include <cctype>

#include "arch/conf/IsaOptions.h"
#include "log/Logger.h"
#include "sys/cpu/pct/PerformanceCounters.h"

namespace kestro::sys::cpu::pct {

namespace {

using PC = PerformanceCounters;

// Several rows may name the same event counter: ALWAYS and IALL both follow
// kInterpretedInstructions.
struct ConditionRow {
    const char* name;
    uint32_t counter;
};

// clang-format off
// The conditions both lists begin with, in this order.
constexpr ConditionRow kSharedRows[] = {
    {"NEVER",   PerformanceCountersHW::kNoCounter},
    {"ALWAYS",  PC::kInterpretedInstructions},
    {"IALL",    PC::kInterpretedInstructions},
    {"ISLEEP",  PC::kSleep},
    {"IJMP",    PC::kJump},
    {"IJMPC",   PC::kJumpConditional},
    {"IJMPU",   PC::kJumpUnconditional},
    {"IJMPD",   PC::kJumpDelaySlot},
    {"IJMPTAK", PC::kJumpTaken},
    {"ICALL",   PC::kCall},
    {"ILR",     PC::kLoadAux},
    {"ISR",     PC::kStoreAux},
    {"ILP",     PC::kLoop},
    {"ILPEND",  PC::kLoopEnd},
    {"ILPIN",   PC::kLoopInside},
    {"I2BYTE",  PC::kTwoByte},
    {"I4BYTE",  PC::kFourByte},
    {"I2LBYTE", PC::kTwoByteLimm},
    {"I4LBYTE", PC::kFourByteLimm},
    {"IMEMRD",  PC::kMemoryRead},
};

// The rest of each list; a condition's number is its place in the whole list.
constexpr ConditionRow kHeronRows[] = {
    {"IMEMWR",  PC::kMemoryWrite},
    {"IMEMRDC", PC::kMemoryReadCode},
    {"IMEMWRC", PC::kMemoryWriteCode},
    {"ITRAP",   PC::kTrap},
    {"ISWI",    PC::kSoftwareInterrupt},
    {"ILLOCK",  PC::kLoadLocked},
    {"ISCOND",  PC::kStoreConditional},
    {"ETAKEN",  PC::kExceptionTaken},
    {"QTAKEN",  PC::kInterruptTaken},
};

// Differs from the Heron rows in order as well as content: after the 20 shared rows, IMEMRDC is
// condition 20 and IMEMWR 21 here, while Heron has them the other way round.
constexpr ConditionRow kWrenRows[] = {
    {"IMEMRDC", PC::kMemoryReadCode},
    {"IMEMWR",  PC::kMemoryWrite},
    {"IMEMWRC", PC::kMemoryWriteCode},
    {"ITRAP",   PC::kTrap},
    {"IBI",     PC::kBranchIndexed},
    {"IJLI",    PC::kJumpLinkIndexed},
    {"ICBMEM",  PC::kCacheBypassMemory},
    {"IUSER",   PC::kUser},
    {"ETAKEN",  PC::kExceptionTaken},
    {"QTAKEN",  PC::kInterruptTaken},
};
// clang-format on

constexpr uint32_t kSharedCount = sizeof(kSharedRows) / sizeof(kSharedRows[0]);
constexpr uint32_t kHeronCount = kSharedCount + sizeof(kHeronRows) / sizeof(kHeronRows[0]);
constexpr uint32_t kWrenCount = kSharedCount + sizeof(kWrenRows) / sizeof(kWrenRows[0]);
// 20 shared rows plus 9 or 10 more. Inserting or removing a row renumbers the conditions behind it
// and changes the count reported in condition_build_, so the totals are pinned.
static_assert(kHeronCount == 29 && kWrenCount == 30);
// start_ and latest_ are indexed by condition number, so the longer list must stay within the
// limit.
static_assert(kWrenCount <= PerformanceCountersHW::kMaxConditions);

// Control register bits.
constexpr uint32_t kControlSnapshot = 1u << 17;
constexpr uint32_t kControlClear = 1u << 16;
constexpr uint32_t kControlEnable = 0x3;
// Configuration register: the low bits select the condition, the rest are configuration.
constexpr uint32_t kConditionMask = 0x7fff;
constexpr uint32_t kConfigurationMask = 0xffff8000;

// The lists with their names lower-cased, built once.
struct ConditionTables {
    // The sets below point into these arrays of the same object, so a copied ConditionTables would
    // still refer to the arrays of the first one.
    PerformanceCountersHW::CountableCondition heron[kHeronCount];
    PerformanceCountersHW::CountableCondition wren[kWrenCount];
    // Entry 0 for Finch, Siskin and Plover, 1 for Wren, 2 for Heron.
    PerformanceCountersHW::ConditionTable sets[3];

    // N comes from the row array alone; the caller must make sure that N entries fit behind `to`.
    template <uint32_t N>
    static void Fill(PerformanceCountersHW::CountableCondition* to, const ConditionRow (&from)[N]) {
        for (uint32_t i = 0; i < N; ++i) {
            to[i].counter = from[i].counter;
            uint32_t length = 0;
            for (; length < PerformanceCountersHW::kNameLength && from[i].name[length] != '\0'; ++length) {
                // tolower is undefined for negative values other than EOF, hence the cast to
                // unsigned char.
                to[i].name[length] =
                    static_cast<char>(std::tolower(static_cast<unsigned char>(from[i].name[length])));
            }
            // Fills the rest of the name and its last byte, which both terminates the name and
            // keeps stale bytes out of the words NameWord packs.
            std::fill(to[i].name + length, to[i].name + PerformanceCountersHW::kNameLength + 1, '\0');
        }
    }

    // Entries 0 and 2 share the Heron list and differ only in their last two numbers. The family
    // rows are filled in right behind the shared ones, which gives each condition its number.
    ConditionTables()
        : sets{{heron, kHeronCount, 1, 1}, {wren, kWrenCount, 4, 4}, {heron, kHeronCount, 3, 2}} {
        Fill(heron, kSharedRows);
        Fill(heron + kSharedCount, kHeronRows);
        Fill(wren, kSharedRows);
        Fill(wren + kSharedCount, kWrenRows);
    }
};

// Built on the first call and kept until the program ends, so the table_ pointers taken from it
// stay valid.
const ConditionTables& Tables() {
    static const ConditionTables tables;
    return tables;
}

// Bytes 4 * word .. 4 * word + 3 of a name, the first in the low byte.
uint32_t NameWord(const char* name, uint32_t word) {
    // For "iall", word 0 is 0x6c6c6169 ('i' is 0x69, 'a' 0x61, 'l' 0x6c) and word 1 is 0.
    uint32_t value = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(static_cast<unsigned char>(name[word * 4 + i])) << (8 * i);
    }
    return value;
}

} // namespace

uint32_t PerformanceCountersHW::CheckCounterCount(uint32_t requested) {
    // A power of two has a single bit set, so 8 & 7 is 0 and passes, while 6 & 5 is 4 and fails.
    // Zero passes as well. The constructor relies on this to use count - 1 as an index mask.
    if (requested <= kMaxCounters && (requested & (requested - 1)) == 0) {
        return requested;
    }
    KLOG_ERROR("[PCT] Illegal number of hardware performance counters %u (must be 0 or a power of two up to "
               "%u), using 0.",
               requested, kMaxCounters);
    return 0;
}

const PerformanceCountersHW::ConditionTable& PerformanceCountersHW::TableOf(uint32_t family) {
    const ConditionTables& tables = Tables();
    if (family == arch::conf::IsaOptions::kFamilyWren) {
        return tables.sets[1];
    }
    if (family == arch::conf::IsaOptions::kFamilyHeron) {
        return tables.sets[2];
    }
    // Families other than Wren and Heron, unknown ones included, end up here, so the lookup cannot
    // fail.
    return tables.sets[0];
}

PerformanceCountersHW::PerformanceCountersHW(const arch::conf::IsaOptions& options,
                                             PerformanceCounters* counters)
    : counters_(counters), table_(&TableOf(options.family)),
      counter_count_(CheckCounterCount(options.pm_counters)) {
    std::fill(assigned_, assigned_ + kMaxCounters, kUnassigned);
    // With no counters the mask is 0, so the index stays on an existing entry.
    index_mask_ = counter_count_ != 0 ? counter_count_ - 1 : 0;
    // A Wren core with 8 counters, pm_size 2 and interrupts gives 0x80204, then 0x80604 with the
    // interrupt bit, then 0x8080604 once the count, capped at 8, is repeated in the top byte.
    build_ = (options.pm_size & 3) << 8 | table_->build_version | (counter_count_ & 0xff) << 16;
    if (options.pm_interrupts) {
        build_ |= 0x400;
    }
    if (options.family == arch::conf::IsaOptions::kFamilyWren) {
        build_ |= std::min<uint32_t>(counter_count_, 8) << 24;
    }
    // The list length sits in the upper half: Wren's 30 conditions with version 4 give 0x1e0004.
    condition_build_ = table_->count << 16 | table_->condition_build_version;
    // The build words are already set, so they can be read even when there are no counters; only
    // the enabling of events is skipped.
    if (counter_count_ == 0) {
        return;
    }
    KLOG_TO(log::Logger::GetInstance(), log::kLevelDebug0, "%s", "[PCT] ENABLING HW PERFORMANCE COUNTERS");
    if (counters_ != nullptr) {
        uint64_t bits = PerformanceCounters::kAlwaysCounting;
        // Covers the same range as CopyCounters, so the events that will be copied are also
        // enabled. As in the histogram masks, the bit is the counter number plus one.
        for (uint32_t c = first_copied_; c < table_->count; ++c) {
            if (table_->conditions[c].counter < PerformanceCounters::kCounterCount) {
                bits |= uint64_t{1} << (table_->conditions[c].counter + 1);
            }
        }
        counters_->EnableCounters(bits);
    }
}

// Takes a signed number so that an entry of assigned_ can be passed unchecked: a negative or too
// large one gives false before the table is read.
bool PerformanceCountersHW::CountsEvents(int32_t condition) const {
    return condition >= 0 && static_cast<uint32_t>(condition) < table_->count &&
           table_->conditions[condition].counter < PerformanceCounters::kCounterCount;
}

uint64_t PerformanceCountersHW::EventCount(uint32_t condition) const {
    if (counters_ == nullptr || !CountsEvents(static_cast<int32_t>(condition))) {
        return 0;
    }
    return counters_->counters()[table_->conditions[condition].counter];
}

template <PerformanceCountersHW::CopyAction kAction> void PerformanceCountersHW::CopyCounters() {
    uint64_t* target = kAction == kCopyToStart ? start_ : latest_;
    // Copies the whole range, not just assigned conditions, so start_ also holds a value for a
    // condition assigned in the middle of a run.
    for (uint32_t c = first_copied_; c < table_->count; ++c) {
        target[c] = EventCount(c);
    }
}

// The template's body is in this source file, so these instantiations let callers elsewhere link
// against it.
template void PerformanceCountersHW::CopyCounters<PerformanceCountersHW::kCopyToStart>();
template void PerformanceCountersHW::CopyCounters<PerformanceCountersHW::kCopyToLatest>();

// Leaves start_ alone; Control has to refresh it, or a running counter would bring back the events
// from before the clear.
void PerformanceCountersHW::ClearCounts() {
    std::fill(counts_, counts_ + kMaxCounters, 0);
    std::fill(snapshots_, snapshots_ + kMaxCounters, 0);
}

// counts_ is not reset, so a stop followed by a new start goes on adding to the old count.
void PerformanceCountersHW::StartCounting() {
    running_ = 1;
    CopyCounters<kCopyToStart>();
}

void PerformanceCountersHW::Snapshot() {
    // When stopped, latest_ still holds the values Commit copied, and copying again would let in
    // events from after the stop.
    if (running_ != 0) {
        CopyCounters<kCopyToLatest>();
    }
    for (uint32_t i = 0; i < counter_count_; ++i) {
        const int32_t c = assigned_[i];
        if (c != kUnassigned) {
            snapshots_[i] = CountsEvents(c) ? latest_[c] - start_[c] : 0;
        }
    }
}

void PerformanceCountersHW::Commit() {
    // With the flag cleared, CounterValue returns counts_ alone and does not add the committed
    // difference twice. A count of 5 with start 100 and latest 140 reads 45 both before and after
    // the commit.
    running_ = 0;
    CopyCounters<kCopyToLatest>();
    for (uint32_t i = 0; i < counter_count_; ++i) {
        const int32_t c = assigned_[i];
        if (CountsEvents(c)) {
            counts_[i] += latest_[c] - start_[c];
        }
    }
}

uint64_t PerformanceCountersHW::CounterValue(uint32_t index) {
    // Also covers a core without counters, since AuxRegRead calls this without checking for that.
    if (index >= counter_count_) {
        return 0;
    }
    uint64_t value = counts_[index];
    const int32_t c = assigned_[index];
    if (running_ != 0) {
        // Refreshed only while counting, so that a snapshot taken after a stop still covers
        // the measured period alone.
        CopyCounters<kCopyToLatest>();
        if (CountsEvents(c)) {
            value += latest_[c] - start_[c];
        }
    }
    return value;
}

void PerformanceCountersHW::SelectCondition(uint32_t index) {
    // Kept even when it is past the end of the list; the zero name words then show that no such
    // condition exists.
    condition_index_ = index;
    if (index < table_->count) {
        name_words_[0] = NameWord(table_->conditions[index].name, 0);
        name_words_[1] = NameWord(table_->conditions[index].name, 1);
    } else {
        name_words_[0] = 0;
        name_words_[1] = 0;
    }
}

void PerformanceCountersHW::Assign(uint32_t value) {
    const uint32_t condition = value & kConditionMask;
    // A rejected condition leaves the counter's previous assignment and configuration in place.
    if (condition == kNoCounter || condition >= table_->count) {
        return;
    }
    // The two masks split the word without overlap: 0x18005 gives condition 5 and configuration
    // 0x18000.
    assigned_[counter_index_] = static_cast<int32_t>(condition);
    configuration_[counter_index_] = value & kConfigurationMask;
    KLOG_TO(log::Logger::GetInstance(), log::kLevelDebug2, "[PCT] PCT_INDEX '%d' counts CC '%s'",
            static_cast<int>(counter_index_), table_->conditions[condition].name);
}

void PerformanceCountersHW::WriteCountWord(bool high, uint32_t value) {
    uint64_t& count = counts_[counter_index_];
    // Replaces one half and keeps the other: writing 2 as the high word of 0x100000005 gives
    // 0x200000005.
    count = high ? (count & 0xffffffffu) | uint64_t{value} << 32 : (count & ~uint64_t{0xffffffffu}) | value;
    const int32_t c = assigned_[counter_index_];
    if (running_ != 0 && CountsEvents(c)) {
        // The count restarts from the written value. Start values are kept per condition, so
        // every counter of the same condition restarts with it.
        start_[c] = EventCount(static_cast<uint32_t>(c));
    }
}

void PerformanceCountersHW::Control(uint32_t value) {
    if ((value & kControlSnapshot) != 0) {
        Snapshot();
    }
    const bool enable = (value & kControlEnable) != 0;
    if ((value & kControlClear) != 0) {
        ClearCounts();
        // While stopped there is no open period to restart or commit, so only a requested start
        // remains to be done.
        if (running_ == 0) {
            if (enable) {
                StartCounting();
            }
            return;
        }
        // Moves the start of the open period to now. If the same write also disables counting,
        // Commit below adds only what has happened since this copy.
        CopyCounters<kCopyToStart>();
    }
    if (enable) {
        // Enabling a running bank must change nothing: a new start copy would drop the events not
        // yet committed.
        if (running_ == 0) {
            StartCounting();
        }
    } else if (running_ != 0) {
        Commit();
    }
}

bool PerformanceCountersHW::AuxRegRead(uint32_t number, uint32_t* value) {
    if (value == nullptr) {
        return true;
    }
    // Without hardware counters there is no counter to address.
    const bool counter = counter_count_ != 0;
    switch (number) {
    case kBuild:
        *value = build_;
        break;
    case kConditionBuild:
        *value = condition_build_;
        break;
    case kConditionIndex:
        *value = condition_index_;
        break;
    case kConditionName0:
        *value = name_words_[0];
        break;
    case kConditionName1:
        *value = name_words_[1];
        break;
    // Each half is computed from a fresh copy, so while counting runs the two reads may see
    // different totals; the snapshot registers hold a pair that stays put between snapshots.
    case kCountLow:
        *value = static_cast<uint32_t>(CounterValue(counter_index_));
        break;
    case kCountHigh:
        *value = static_cast<uint32_t>(CounterValue(counter_index_) >> 32);
        break;
    case kSnapshotLow:
        *value = counter ? static_cast<uint32_t>(snapshots_[counter_index_]) : 0;
        break;
    case kSnapshotHigh:
        *value = counter ? static_cast<uint32_t>(snapshots_[counter_index_] >> 32) : 0;
        break;
    case kConfiguration: {
        // An unassigned counter reads as 0. Otherwise the condition and the configuration bits can
        // simply be joined, because Assign stored them from separate bits.
        const int32_t c = counter ? assigned_[counter_index_] : kUnassigned;
        *value = c == kUnassigned ? 0 : static_cast<uint32_t>(c) | configuration_[counter_index_];
        break;
    }
    case kControl:
        *value = running_ != 0 ? 1 : 0;
        break;
    case kCounterIndex:
        *value = counter_index_;
        break;
    // An unknown number leaves *value as it was, yet the access is still reported as handled.
    default:
        break;
    }
    return true;
}

bool PerformanceCountersHW::AuxRegWrite(uint32_t number, uint32_t value) {
    const bool counter = counter_count_ != 0;
    switch (number) {
    case kConditionIndex:
        SelectCondition(value);
        break;
    case kCountLow:
    case kCountHigh:
        if (counter) {
            WriteCountWord(number == kCountHigh, value);
        }
        break;
    case kConfiguration:
        if (counter) {
            Assign(value);
        }
        break;
    case kControl:
        Control(value);
        break;
    case kCounterIndex:
        // An index that is too large wraps instead of failing: with 4 counters the mask is 3, so
        // writing 6 selects counter 2.
        counter_index_ = value & index_mask_;
        KLOG_TO(log::Logger::GetInstance(), log::kLevelDebug2, "[PCT] PCT_INDEX <= %d",
                static_cast<int>(counter_index_));
        break;
    default:
        break;
    }
    return true;
}

} // namespace kestro::sys::cpu::pct
