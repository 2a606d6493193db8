#ifndef KESTRO_API_ZORN_PROFILINGAIDS_H
#define KESTRO_API_ZORN_PROFILINGAIDS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "ioc/Histogram.h"
#include "util/Zone.h"

namespace kestro::ioc {
class Context;
}

// The profiling counter a debugger receives: per-address counts of one kind. Slots 1 to 8 are
// pure, 9 to 12 have defaults; the order is the contract with the debugger.
class Addr_count {
public:
    virtual void FUNC0_dummy() {}
    virtual int version() = 0;
    virtual const char* id() = 0;
    virtual void destroy() = 0;
    // The counter's flag bits, with 4 added while its recording is on (4 alone while off).
    virtual int enabled() = 0;
    virtual const char* name() = 0;
    virtual const char* short_name() = 0;
    // The count at `address`; *low and *high receive the address range it covers.
    virtual unsigned get_count(unsigned address, unsigned* low, unsigned* high) = 0;
    // The next address with a count (flag bit 0 starts over); 0 at the end.
    virtual int next_address(int flags, unsigned* address) = 0;
    virtual int clear() { return 0; }
    virtual int core_specific() { return 0; }
    virtual int supports_feature() { return 0; }
    virtual const char* suffix(unsigned) { return nullptr; }

protected:
    ~Addr_count() = default;
};

// One target of a caller in the call graph.
struct CallGraphInfo {
    uint32_t count;
    uint32_t target;
    CallGraphInfo* next;
};
static_assert(offsetof(CallGraphInfo, next) == 8 && sizeof(CallGraphInfo) == 16, "CallGraphInfo layout");

// The call graph a debugger walks: callers and the list of their targets.
class RAM4 {
public:
    virtual void FUNC0_dummy() {}
    virtual int version() = 0;
    virtual void destroy() = 0;
    // The head of the caller's target list; a caller not yet listed is added with none.
    virtual CallGraphInfo** get_locn(unsigned address) = 0;
    virtual int set_init_value(unsigned value) = 0;
    // The next caller (flag bit 0 rebuilds and starts over, bit 1 skips callers without
    // targets); 0 at the end.
    virtual int next_index(int flags, unsigned* address) = 0;
    // As get_locn, but null for a caller that is not listed.
    virtual CallGraphInfo** get_locn_conditionally(unsigned address) = 0;

protected:
    ~RAM4() = default;
};

// The pseudo-counter register list of additional_registers: a top record with one group.
struct AdditionalRegister {
    const char* name;
    uint32_t number;
    uint32_t flags;
    uint32_t zero;
};
struct AdditionalRegisterGroup {
    const char* name;
    uint32_t value;
    AdditionalRegister** registers;
};
struct AdditionalRegisters {
    uint32_t value;
    AdditionalRegisterGroup** groups;
};
static_assert(offsetof(AdditionalRegister, flags) == 12 && sizeof(AdditionalRegister) == 24,
              "AdditionalRegister layout");
static_assert(offsetof(AdditionalRegisterGroup, registers) == 16 && sizeof(AdditionalRegisterGroup) == 24,
              "AdditionalRegisterGroup layout");
static_assert(offsetof(AdditionalRegisters, groups) == 8 && sizeof(AdditionalRegisters) == 16,
              "AdditionalRegisters layout");

namespace kestro::zornint {

// A profiling counter over one of the core's histograms.
class Prof_count final : public Addr_count {
public:
    // `on` is the recording switch that enables it, which outlives the object.
    Prof_count(const char* registry_id, const char* id, const char* name, const char* short_name,
               const bool* on, int flags);

    int version() override { return 2; }
    const char* id() override { return id_; }
    void destroy() override { delete this; }
    int enabled() override { return *on_ ? flags_ | 4 : 4; }
    const char* name() override { return name_; }
    const char* short_name() override { return short_name_; }
    unsigned get_count(unsigned address, unsigned* low, unsigned* high) override;
    int next_address(int flags, unsigned* address) override;
    int clear() override;

    // Binds the histogram of the core whose registry context is given (none when null), then
    // clears it.
    void init(ioc::Context* core_context);
    const util::Histogram* histogram() const { return histogram_; }

private:
    ~Prof_count() = default;

    const char* registry_id_;
    const char* id_;
    const char* name_;
    const char* short_name_;
    const bool* on_;
    int flags_;
    util::Histogram* histogram_ = nullptr;
    std::unique_ptr<util::HistogramIter> iterator_;
};

// The call graph built from the core's call-graph multi-histogram.
class CallGraph final : public RAM4 {
public:
    explicit CallGraph(ioc::Context* core_context);

    int version() override { return 2; }
    // Frees the built graph; the object stays usable.
    void destroy() override;
    CallGraphInfo** get_locn(unsigned address) override;
    int set_init_value(unsigned) override { return 0; }
    int next_index(int flags, unsigned* address) override;
    CallGraphInfo** get_locn_conditionally(unsigned address) override;

    // Frees the graph and clears the recorded calls.
    void Clear();
    // Rebuilds the graph from the recorded calls: each caller's targets in descending order.
    void Construct();

private:
    util::MultiHistogram* calls_ = nullptr;
    std::map<uint32_t, CallGraphInfo*> graph_;
    std::map<uint32_t, CallGraphInfo*>::iterator position_;
    std::unique_ptr<util::Zone> zone_;
};

} // namespace kestro::zornint

#endif
