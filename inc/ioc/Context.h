#ifndef KESTRO_IOC_CONTEXT_H
#define KESTRO_IOC_CONTEXT_H

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "util/Thread.h"

namespace kestro::ioc {

// A named object owned by a registry context.
class ContextItemInterface {
public:
    enum Type {
        kTypeCounter = 0,
        kTypeCounter64 = 1,
        kTypePerformanceCounters = 2,
        kTypeCounterTimer = 3,
        kTypeHistogram = 4,
        kTypeMultiHistogram = 5,
        kTypeIPTManager = 6,
        kTypeProcessor = 7,
        kTypeLogger = 8,
        kTypeZornIntContext = 9,
    };
    static constexpr int kTypeCount = 10;

    virtual ~ContextItemInterface() = default;
    virtual const char* get_name() const = 0;
    virtual Type get_type() const = 0;
};

// Orders items by name, so names are unique within a context.
struct ContextItemInterfaceComparator {
    bool operator()(const ContextItemInterface* a, const ContextItemInterface* b) const {
        return strcmp(a->get_name(), b->get_name()) < 0;
    }
};

// Copies at most 255 characters of a name into a 256-byte field and terminates it.
inline void CopyItemName(char (&field)[256], const char* name) {
    if (name == nullptr) {
        field[0] = '\0';
        return;
    }
    strncpy(field, name, 255);
    field[255] = '\0';
}

struct ContextItemId {
    static constexpr const char* kLogger = "logger";
    static constexpr const char* kIPTManager = "ipt.manager";
    static constexpr const char* kProcessor = "system.processor";
    static constexpr const char* kPerformanceCounters = "pct.counters";
    static constexpr const char* kZornIntContext = "zornint_context";
    static constexpr const char* kHostlinkTime = "counter-timer.hlink-time";
    static constexpr const char* kProfileTime = "counter-timer.prof-time";
    static constexpr const char* kExecutionTime = "counter-timer.exec-time";
    static constexpr const char* kOpcodePcLatencyDistributionMultiHistogram =
        "multi-histogram.opcode-pc-latency-distribution";
    static constexpr const char* kOpcodeLatencyFrequencyDistributionMultiHistogram =
        "multi-histogram.opcode-latency-frequency-distribution";
    static constexpr const char* kCallGraphMultiHistogram = "multi-histogram.call-graph";
    static constexpr const char* kBranchPredDistributionMultiHistogram =
        "multi-histogram.bpu.branch-pred-distribution";
    static constexpr const char* kBranchKindDistributionMultiHistogram =
        "multi-histogram.bpu.branch-pc-distribution";
    static constexpr const char* kAddrDcacheMissCyclesHistogram = "histogram.dcache.miss-cycles";
    static constexpr const char* kAddrDcacheMissFrequencyHistogram = "histogram.dcache.miss-frequency";
    static constexpr const char* kAddrIcacheMissCyclesHistogram = "histogram.icache.miss-cycles";
    static constexpr const char* kAddrIcacheMissFrequencyHistogram = "histogram.icache.miss-frequency";
    static constexpr const char* kInstructionCyclesHistogram = "histogram.cycles-per-instruction";
    static constexpr const char* kKilledFrequencyHistogram = "histogram.killed-frequency";
    static constexpr const char* kDkilledFrequencyHistogram = "histogram.dkilled-frequency";
    static constexpr const char* kLimmFrequencyHistogram = "histogram.limm-frequency";
    static constexpr const char* kCallFrequencyHistogram = "histogram.call-frequency";
    static constexpr const char* kPcFrequencyHistogram = "histogram.pc-frequency";
    static constexpr const char* kOpcodeFrequencyHistogram = "histogram.opcode-frequency";
};

// A node of the registry tree Global > System > Module > Processor.
class Context {
public:
    enum Level { kGlobal = 0, kSystem = 1, kModule = 2, kProcessor = 3 };

    static constexpr const char* kNGlobal = "Global Context";
    static constexpr const char* kNSystem = "System Context";
    static constexpr const char* kNModule = "Module Context";
    static constexpr const char* kNProcessor = "Processor Context";

    Context(Context* parent, int level, uint32_t id, const char* name);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    static Context* Global() { return GlobalPtr(); }
    static Context* GlobalPtr();
    // Whether `context` is a context of the process that has not been destroyed, and whether
    // `item` is registered in one: the plug-in C functions check the handles they are given
    // with these before they follow them. Neither pointer is read.
    static bool IsLive(const void* context);
    static bool IsRegisteredItem(const void* item);

    Context* create_context(uint32_t id, const char* name);
    Context* get_context(uint32_t id) const;

    ContextItemInterface* create_item(int type, const char* name);
    ContextItemInterface* register_item(ContextItemInterface* item);
    // Takes a registered item out of the context without deleting it; the caller owns it again.
    // False when the item is not registered here. Safe while the context is being destroyed.
    bool unregister_item(ContextItemInterface* item);
    ContextItemInterface* get_item(const char* name) const;

    Context* parent() const { return parent_; }
    uint32_t id() const { return id_; }
    int level() const { return level_; }
    const char* name() const { return name_; }
    const std::map<uint32_t, Context*>& children() const { return children_; }

private:
    ContextItemInterface* insert_locked(ContextItemInterface* item);

    Context* parent_;
    uint32_t id_;
    int level_;
    char name_[256];
    concurrent::Mutex children_mutex_;
    std::map<uint32_t, Context*> children_;
    concurrent::Mutex items_mutex_;
    std::set<ContextItemInterface*, ContextItemInterfaceComparator> items_;
    std::deque<ContextItemInterface*> item_order_;
};

// Builds registry items by type. Types whose classes live in higher layers (performance
// counters, the instrumentation-point manager, the debugger interface's instance map) are
// supplied by those layers through SetCreator, so the registry depends on nothing above it.
class ContextItemInterfaceFactory {
public:
    using Creator = ContextItemInterface* (*)(Context* context, const char* name);

    static ContextItemInterface* create(Context* context, int type, const char* name);
    // Installs the creator of a type; the first one installed wins. False when refused.
    static bool SetCreator(int type, Creator creator);
};

} // namespace kestro::ioc

#endif
