// The debugger aids that every preparation re-initialises: profiling counters, the instruction
// history, the pseudo counter registers and the call graph.

#include "api/zorn/ProfilingAids.h"

#include <cinttypes>
#include <new>

#include "api/zorn/KestroZornIntf.h"
#include "ioc/Context.h"
#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "sys/cpu/uarch/memory/CacheModelInterface.h"
#include "util/Os.h"

namespace kestro::zornint {

using Counter = sys::cpu::pct::PerformanceCounters;

// Takes the address of the on switch rather than its value, because ConfigureProfCounters changes
// the options after the counters are created. The option must outlive the counter.
Prof_count::Prof_count(const char* registry_id, const char* id, const char* name, const char* short_name,
                       const bool* on, int flags)
    : registry_id_(registry_id), id_(id), name_(name), short_name_(short_name), on_(on), flags_(flags) {}

void Prof_count::init(ioc::Context* core_context) {
    // The iterator belongs to the histogram bound before, so it is dropped before the pointer
    // changes; next_address then makes a new one on demand.
    iterator_.reset();
    histogram_ = nullptr;
    ioc::ContextItemInterface* item =
        core_context != nullptr ? core_context->get_item(registry_id_) : nullptr;
    // The tag is checked before the downcast. When the item is absent or of another type the
    // counter stays unbound, and the methods below then report no counts instead of failing.
    if (item != nullptr && item->get_type() == ioc::ContextItemInterface::kTypeHistogram)
        histogram_ = static_cast<util::Histogram*>(item);
    clear();
}

int Prof_count::clear() {
    if (histogram_ != nullptr)
        histogram_->clear();
    return 1;
}

// Looks up the exact address and returns 0 both for an address never counted and for an unbound
// counter. In the unbound case low and high are left untouched. For 0x102 the range is low 0x102
// and high 0x104, one two-byte unit.
unsigned Prof_count::get_count(unsigned address, unsigned* low, unsigned* high) {
    if (histogram_ == nullptr)
        return 0;
    if (low != nullptr)
        *low = address & ~1u;
    if (high != nullptr)
        *high = address + 2;
    // Reading creates no entry.
    concurrent::ScopedLock lock(histogram_->mutex);
    auto found = histogram_->value_of.find(address);
    return found != histogram_->value_of.end() ? *found->second : 0;
}

// Walks the addresses with a non-zero count, one per call. Bit 0 of flags restarts the walk, and a
// first call without it starts one too. After the end, calls return 0 until a restart.
int Prof_count::next_address(int flags, unsigned* address) {
    if (histogram_ == nullptr || address == nullptr)
        return 0;
    if ((flags & 1) != 0 || iterator_ == nullptr)
        iterator_ = std::make_unique<util::HistogramIter>(histogram_);
    for (; !iterator_->is_end(); ++*iterator_) {
        const util::HistogramEntry& entry = **iterator_;
        if (entry.value != 0) {
            *address = entry.index;
            // Steps on before returning, so that the next call resumes behind this entry. With
            // counts 5, 0 and 2 at 0x10, 0x14 and 0x18, successive calls give 0x10, 0x18 and then
            // 0.
            ++*iterator_;
            return 1;
        }
    }
    return 0;
}

CallGraph::CallGraph(ioc::Context* core_context) {
    ioc::ContextItemInterface* item =
        core_context != nullptr ? core_context->get_item(ioc::ContextItemId::kCallGraphMultiHistogram)
                                : nullptr;
    if (item != nullptr && item->get_type() == ioc::ContextItemInterface::kTypeMultiHistogram)
        calls_ = static_cast<util::MultiHistogram*>(item);
    // Until a graph is built the position is at the end, so next_index without the restart bit
    // returns 0.
    position_ = graph_.end();
}

// The nodes live in zone_, while graph_ holds bare pointers to them, so the map is emptied before
// the zone goes. Clearing the map invalidates position_, hence the reset. Lists obtained earlier
// through get_locn end here as well.
void CallGraph::destroy() {
    graph_.clear();
    position_ = graph_.end();
    zone_.reset();
}

// Empties the recorded calls too, whereas destroy drops only the graph built from them.
void CallGraph::Clear() {
    destroy();
    if (calls_ != nullptr)
        calls_->clear();
}

// Builds a snapshot: calls recorded later do not show until the next build. Each caller address
// maps to a linked list of its targets with their counts.
void CallGraph::Construct() {
    destroy();
    zone_ = std::make_unique<util::Zone>();
    if (calls_ == nullptr)
        return;
    for (util::MultiHistogramIter caller(calls_); !caller.is_end(); ++caller) {
        util::Histogram& targets = *caller;
        const uint32_t pc = static_cast<uint32_t>(targets.index);
        // Indexing creates the entry with a null head. The reference lets the loop update the map
        // slot directly, and a caller whose targets all have count 0 stays in the map with an
        // empty list.
        CallGraphInfo*& head = graph_[pc];
        // Ascending targets, each pushed in front: the list ends up in descending order.
        for (util::HistogramIter target(&targets); !target.is_end(); ++target) {
            if ((*target).value == 0)
                continue;
            // The old head becomes the node's next pointer. Targets 0x200 and then 0x300 give the
            // list 0x300, 0x200. The node is placed in the zone, so it is never deleted singly.
            auto* info =
                new (zone_->New(sizeof(CallGraphInfo))) CallGraphInfo{(*target).value, (*target).index, head};
            head = info;
        }
    }
}

// Inserts a null head for an unknown address, so the result is never null, but the list it points
// to may be empty. Use get_locn_conditionally to look without adding.
CallGraphInfo** CallGraph::get_locn(unsigned address) {
    return &graph_[address];
}

CallGraphInfo** CallGraph::get_locn_conditionally(unsigned address) {
    auto found = graph_.find(address);
    return found != graph_.end() ? &found->second : nullptr;
}

// Yields the caller addresses one per call. Bit 0 rebuilds the graph from the current counts and
// rewinds, which frees the nodes of the previous graph. Calls without it go on from the saved
// position.
int CallGraph::next_index(int flags, unsigned* address) {
    if (address == nullptr)
        return 0;
    if ((flags & 1) != 0) {
        Construct();
        position_ = graph_.begin();
    }
    // Bit 1 skips callers with an empty list, such as those left by Construct or added by
    // get_locn.
    if ((flags & 2) != 0) {
        while (position_ != graph_.end() && position_->second == nullptr)
            ++position_;
    }
    if (position_ == graph_.end())
        return 0;
    *address = position_->first;
    // Advances after the address has been copied out, so the next call starts at the following
    // caller.
    ++position_;
    return 1;
}

namespace {

// The pseudo counter registers of bank 64, by number.
struct PseudoRegisterRow {
    uint32_t number;
    const char* name;
    const char* description;
    uint32_t flags;
};
// The numbers have a gap, as there is no 6, so a row's position is not its number. Rows must be
// found through PseudoRegister, while pseudo_ is indexed by the number itself and needs room up to
// 10.
constexpr PseudoRegisterRow kPseudoRegisters[] = {
    {0, "cycles", "CYCLES COUNTER", 9},
    {1, "icmiss", "INSTRUCTION CACHE MISS COUNTER", 8},
    {2, "ichit", "INSTRUCTION CACHE HIT COUNTER", 9},
    {3, "icmisscy", "INSTRUCTION CACHE MISS CYCLES COUNTER", 8},
    {4, "dcmiss", "DATA CACHE MISS COUNTER", 8},
    {5, "dchit", "DATA CACHE HIT COUNTER", 9},
    {7, "icnt", "INSTRUCTION COUNTER", 9},
    {8, "dastallcy", "DATA CACHE MISS CYCLES COUNTER", 8},
    {9, "lcycles", "LAST CYCLES COUNTER", 9},
    {10, "sleep", "SLEEP COUNTER", 9},
};
constexpr uint32_t kLastCycles = 9;

const PseudoRegisterRow* PseudoRegister(int number) {
    for (const PseudoRegisterRow& row : kPseudoRegisters) {
        if (static_cast<int>(row.number) == number)
            return &row;
    }
    return nullptr;
}

} // namespace

void Kestro_zorn_intf::CreateProfCounters() {
    const arch::conf::SimOptions& s = *sim_;
    const bool* icache = &layout_.icache_given;
    const bool* dcache = &layout_.dcache_given;
    using Id = ioc::ContextItemId;
    // The position in this array is the counter's index, and ConfigureProfCounters refers to the
    // counters by these numbers 0 to 9. Reordering or inserting a row means changing the choices
    // there too.
    Prof_count* counts[kProfCountCount] = {
        new Prof_count(Id::kPcFrequencyHistogram, "kestro_icnts", "Instruction counts", "icnt",
                       &s.pc_freq_recording, 0x29),
        new Prof_count(Id::kInstructionCyclesHistogram, "kestro_icycles", "Instruction cycles", "cycles",
                       &s.inst_cycle_recording, 9),
        new Prof_count(Id::kLimmFrequencyHistogram, "kestro_limm", "LIMM counts", "LIMM cnt",
                       &s.limm_freq_recording, 9),
        new Prof_count(Id::kCallFrequencyHistogram, "kestro_calls", "Call target counts", "call count",
                       &s.call_freq_recording, 0x209),
        new Prof_count(Id::kKilledFrequencyHistogram, "kestro_killeds", "Killed instruction counts", "killed",
                       &s.killed_recording, 9),
        new Prof_count(Id::kDkilledFrequencyHistogram, "kestro_delay_killeds",
                       "Delay slot killed instruction counts", "delay_killed", &s.dkilled_recording, 9),
        new Prof_count(Id::kAddrIcacheMissFrequencyHistogram, "kestro_icache_miss", "Icache miss counts",
                       "Icache miss", icache, 9),
        new Prof_count(Id::kAddrIcacheMissCyclesHistogram, "kestro_icache_miss_cycles", "Icache miss cycles",
                       "Icache miss cycles", icache, 9),
        new Prof_count(Id::kAddrDcacheMissFrequencyHistogram, "kestro_dcache_miss",
                       "Where dcache miss counts", "Where dcache miss", dcache, 9),
        new Prof_count(Id::kAddrDcacheMissCyclesHistogram, "kestro_dcache_miss_cycles", "Memory stall cycles",
                       "Memory stalls", dcache, 9),
    };
    // The slots are overwritten without a look at what they held, so DestroyProfilingAids has to
    // run before a second creation.
    for (uint32_t i = 0; i < kProfCountCount; ++i)
        prof_counts_[i] = counts[i];
}

void Kestro_zorn_intf::DestroyProfilingAids() {
    for (Prof_count*& count : prof_counts_) {
        if (count != nullptr)
            count->destroy();
        count = nullptr;
    }
    // The enabled list points to the same counters, so its first slot is set to null to make it
    // read as empty.
    enabled_counts_[0] = nullptr;
    if (call_graph_ != nullptr)
        call_graph_->destroy();
    call_graph_.reset();
}

void Kestro_zorn_intf::InitDebuggerAids() {
    KLOG_DEBUG(0, "[ZORNINT] Initialize profile counters");
    // Each counter binds to this interface's own core, whatever its module and index.
    for (Prof_count* count : prof_counts_) {
        // Binding comes before ConfigureProfCounters, so the counters it hands to access_ are
        // already attached and cleared.
        if (count != nullptr)
            count->init(core_context_);
    }
    ConfigureProfCounters();
    KLOG_DEBUG(0, "[ZORNINT] Initialize instruction history");
    history_.clear();
    KLOG_DEBUG(0, "[ZORNINT] Initialize pseudo regs");
    for (const PseudoRegisterRow& row : kPseudoRegisters) {
        unsigned long zero = 0;
        // Writing zero also takes the current hardware count as the new base, so each register
        // starts from zero although the core's own counters are not reset.
        WritePseudoRegister(static_cast<int>(row.number), &zero);
        // Cleared separately, because WritePseudoRegister does not touch the overflow total.
        pseudo_[row.number].discard = 0;
    }
    KLOG_DEBUG(0, "[ZORNINT] Initialize callgraph");
    if (call_graph_ == nullptr && core_context_ != nullptr)
        call_graph_ = std::make_unique<CallGraph>(core_context_);
    // The core is given the address of history_, which therefore has to stay in place while the
    // core uses it.
    if (core_ != nullptr)
        core_->SetInstructionHistory(&history_);
}

// Settles the recording options first and then derives the enabled list from them. The steps are
// ordered so that later ones can only switch off what earlier ones left on.
void Kestro_zorn_intf::ConfigureProfCounters() {
    if (system_ == nullptr || (!item_->flags.sc_mode && access_ == nullptr))
        return;
    arch::conf::SimOptions& s = *sim_;
    KLOG_DEBUG(0, "[ZORNINT] Record profiling: %d", record_profiling ? 1 : 0);
    const bool any_cache = layout_.icache_given || layout_.dcache_given;
    // A cache turns both miss options on by default; this must precede the block below, or
    // profiling that is switched off would still record misses.
    if (any_cache) {
        s.cache_miss_recording = true;
        s.cache_miss_cycle_recording = true;
    }
    // Only switches off. When profiling is on, the options unrelated to the caches keep the values
    // they came with.
    if (!record_profiling) {
        for (bool* on : {&s.pc_freq_recording, &s.inst_cycle_recording, &s.limm_freq_recording,
                         &s.call_freq_recording, &s.killed_recording, &s.dkilled_recording,
                         &s.cache_miss_recording, &s.cache_miss_cycle_recording, &s.call_graph_recording})
            *on = false;
    }
    // Without cycle simulation there are no cycles to attribute, so the two cycle options go off
    // while the plain counts stay.
    if (!item_->flags.cycle) {
        s.inst_cycle_recording = false;
        s.cache_miss_cycle_recording = false;
    }
    if (!any_cache) {
        s.cache_miss_recording = false;
        s.cache_miss_cycle_recording = false;
    }
    struct Choice {
        bool on;
        uint32_t counter;
        const char* line;
    };
    // One cache option feeds two counters, so it is combined with the presence of each cache. With
    // only a data cache, cache_miss_recording enables counter 8 and not 6.
    const Choice choices[] = {
        {s.pc_freq_recording, 0, "[ZORNINT] profiling enabled: pc_freq_recording"},
        {s.inst_cycle_recording, 1, "[ZORNINT] profiling enabled: inst_cycle_recording"},
        {s.limm_freq_recording, 2, "[ZORNINT] profiling enabled: limm_freq_recording"},
        {s.call_freq_recording, 3, "[ZORNINT] profiling enabled: call_freq_recording"},
        {s.killed_recording, 4, "[ZORNINT] profiling enabled: killed_recording"},
        {s.dkilled_recording, 5, "[ZORNINT] profiling enabled: dkilled_recording"},
        {layout_.icache_given && s.cache_miss_recording, 6,
         "[ZORNINT] profiling enabled: cache_miss_recording (icache)"},
        {layout_.icache_given && s.cache_miss_cycle_recording, 7,
         "[ZORNINT] profiling enabled: cache_miss_cycle_recording (icache)"},
        {layout_.dcache_given && s.cache_miss_recording, 8,
         "[ZORNINT] profiling enabled: cache_miss_recording (dcache)"},
        {layout_.dcache_given && s.cache_miss_cycle_recording, 9,
         "[ZORNINT] profiling enabled: cache_miss_cycle_recording (dcache)"},
    };
    uint32_t count = 0;
    for (const Choice& choice : choices) {
        if (choice.on && prof_counts_[choice.counter] != nullptr) {
            KLOG_DEBUG(0, "%s", choice.line);
            // Packs the chosen counters without gaps. If only choices 0 and 8 are on, the list is
            // counter 0, counter 8 and the closing null.
            enabled_counts_[count++] = prof_counts_[choice.counter];
        }
    }
    // Readers find the end by this null, so the array needs one slot more than the ten counters.
    enabled_counts_[count] = nullptr;
    if (access_ != nullptr) {
        for (uint32_t i = 0; i < count; ++i)
            access_->receive_prof_counter(enabled_counts_[i]);
    }
}

// Produces the running 64-bit count behind a register and leaves bases and wrapping to the read
// and write functions. It returns false only for an unknown number; a known register with no
// source reads as 0.
bool Kestro_zorn_intf::PseudoRegisterSource(int number, uint64_t* raw) const {
    const PseudoRegisterRow* row = PseudoRegister(number);
    if (row == nullptr)
        return false;
    const Counter* counters = core_ != nullptr ? core_->performance_counters() : nullptr;
    const uint64_t* c = counters != nullptr ? counters->counters() : nullptr;
    switch (row->number) {
    case 0:
    // Both cycle registers share one source. They differ only in how ReadPseudoRegister treats it.
    case kLastCycles:
        *raw = c != nullptr ? c[Counter::kCycles] : 0;
        return true;
    // Instructions are counted apart by the way they were executed, so the total is the sum of the
    // two.
    case 7:
        *raw = c != nullptr ? c[Counter::kInterpretedInstructions] + c[Counter::kNativeInstructions] : 0;
        return true;
    case 10:
        *raw = c != nullptr ? c[Counter::kSleep] : 0;
        return true;
    default:
        break;
    }
    // The cache statistics come from the memory-hierarchy timing models of the two sides.
    using Model = kestro::uarch::mem::CacheModelInterface;
    // Without a memory model both pointers stay null, and the lambda below turns a null model into
    // 0, so the cases need no checks of their own.
    const bool modelled = core_ != nullptr && sim_->memory_model;
    const Model* icache = modelled ? core_->GetCacheModel(0) : nullptr;
    const Model* dcache = modelled ? core_->GetCacheModel(1) : nullptr;
    const auto metric = [](const Model* model, Model::Metric a) {
        return model != nullptr ? model->GetMetric(a) : 0;
    };
    switch (row->number) {
    case 1:
        *raw = metric(icache, Model::kReadMisses);
        break;
    case 2:
        *raw = metric(icache, Model::kReadHits);
        break;
    // Cycle figures are reported only in cycle simulation. The data side below also adds the write
    // misses, which the instruction side does not have.
    case 3:
        *raw = sim_->cycle ? metric(icache, Model::kReadMissCycles) : 0;
        break;
    case 4:
        *raw = metric(dcache, Model::kReadMisses) + metric(dcache, Model::kWriteMisses);
        break;
    case 5:
        *raw = metric(dcache, Model::kReadHits) + metric(dcache, Model::kWriteHits);
        break;
    case 8:
        *raw = sim_->cycle ? metric(dcache, Model::kReadMissCycles) + metric(dcache, Model::kWriteMissCycles)
                           : 0;
        break;
    default:
        *raw = 0;
        break;
    }
    return true;
}

// Adds what has accumulated since the last access to the stored value, so reading keeps a register
// running on from whatever was last written to it.
int Kestro_zorn_intf::ReadPseudoRegister(int number, unsigned long* value) {
    uint64_t raw = 0;
    if (!PseudoRegisterSource(number, &raw))
        return 0;
    PseudoRegisterState& r = pseudo_[number];
    // This register gives the cycles since it was last read or written. If last_cycles_ is 1000
    // and the count is 1250, the read returns 250, and a second read at once returns 0.
    if (number == static_cast<int>(kLastCycles)) {
        *value = static_cast<uint32_t>(raw - last_cycles_);
        last_cycles_ = raw;
        return 1;
    }
    // The sum is formed in 64 bits so that the carry out of the 32-bit register stays visible.
    // With value 0xFFFFFFF0 and 32 new counts it is 0x100000010: the register shows 0x10 and
    // 0x100000000 is added to discard.
    const uint64_t sum = static_cast<uint64_t>(r.value) + (raw - r.last_raw);
    r.value = static_cast<uint32_t>(sum);
    if ((sum >> 32) != 0) {
        const PseudoRegisterRow* row = PseudoRegister(number);
        r.discard += sum & ~uint64_t{0xFFFFFFFF};
        util::Os::SNPrintF(util::Vector<char>(message_, sizeof(message_)),
                           "%s HAS OVERFLOWED.\nCumulative %s discard is%" PRIu64 ".\n", row->description,
                           row->name, r.discard);
        if (verbose && system_ != nullptr) {
            if (access_ != nullptr)
                access_->print("%s", message_);
            else
                util::Os::Print("%s", message_);
        }
    }
    // Moves the base forward on every read; otherwise the same counts would be added again next
    // time.
    r.last_raw = raw;
    *value = r.value;
    return 1;
}

// Stores the low 32 bits and takes the current count as the base, leaving the core's counter
// alone. Writing 100 and reading after 7 more events gives 107.
int Kestro_zorn_intf::WritePseudoRegister(int number, unsigned long* value) {
    uint64_t raw = 0;
    if (!PseudoRegisterSource(number, &raw))
        return 0;
    PseudoRegisterState& r = pseudo_[number];
    r.value = static_cast<uint32_t>(*value);
    r.last_raw = raw;
    // For this register the base is last_cycles_, and the written value itself is not used by
    // later reads.
    if (number == static_cast<int>(kLastCycles))
        last_cycles_ = raw;
    return 1;
}

// Builds the list on the first call and returns the same one afterwards, so later changes to the
// cache layout or record_profiling do not alter it.
void* Kestro_zorn_intf::additional_registers() {
    if (additional_ == nullptr) {
        KLOG_DEBUG(0, "Additional_registers");
        additional_ = std::make_unique<AdditionalRegisterList>();
        AdditionalRegisterList& list = *additional_;
        const bool cycle = item_->flags.cycle != 0;
        // Stores the address of an element inside the list object, so that object must not be
        // moved or copied once filled. The row is used unchecked: add may be called only with
        // numbers from kPseudoRegisters.
        auto add = [&](uint32_t number) {
            const PseudoRegisterRow* row = PseudoRegister(static_cast<int>(number));
            list.registers[list.count] = {row->name, row->number, row->flags, 0};
            list.pointers[list.count] = &list.registers[list.count];
            ++list.count;
        };
        add(7);
        add(10);
        if (cycle) {
            add(0);
            add(kLastCycles);
        }
        // Cache registers are offered only when that cache exists and profiling was on at the
        // first call, and their cycle variants also need cycle simulation.
        if (layout_.icache_given && record_profiling) {
            add(2);
            add(1);
            if (cycle)
                add(3);
        }
        if (layout_.dcache_given && record_profiling) {
            add(5);
            add(4);
            if (cycle)
                add(8);
        }
        // The pointer array and the group array both end with null, and top refers to arrays
        // within the same object, so the returned pointer stays valid only as long as additional_
        // does.
        list.pointers[list.count] = nullptr;
        list.group = {"sim", 4, list.pointers};
        list.groups[0] = &list.group;
        list.groups[1] = nullptr;
        list.top = {2, list.groups};
    }
    return &additional_->top;
}

} // namespace kestro::zornint
