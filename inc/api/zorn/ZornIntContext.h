#ifndef KESTRO_API_ZORN_ZORNINTCONTEXT_H
#define KESTRO_API_ZORN_ZORNINTCONTEXT_H

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "arch/Configuration.h"
#include "arch/conf/CpuOptions.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/OptionParser.h"
#include "arch/conf/SimOptions.h"
#include "ioc/Context.h"
#include "util/Property.h"

// The process-wide "verbose" flag (arch/conf/OptionParser.h): a system's teardown prints its
// statistics when it is set.

namespace kestro::sys {
class System;
} // namespace kestro::sys

namespace kestro::zornint {

class Kestro_zorn_intf;

// The switches that every debugger interface of one instance id shares; properties set them,
// the build and the teardown read them.
struct RunFlags {
    uint8_t print_stats_on_exit = 0;
    uint8_t print_simulation_time_on_exit = 0;
    uint8_t fast = 0;
    uint8_t cycle = 0;
    uint8_t sc_mode = 0;
    uint8_t connect = 0;
    uint8_t ignore_arch_file = 0;
};

// Everything the debugger interfaces of one instance id share: the simulator-wide options, the
// configuration, the system built from it and the interfaces themselves. It outlives its
// interfaces, so a later interface of the id starts from the options left here.
class ZornIntContextItem {
public:
    ZornIntContextItem();
    ~ZornIntContextItem();
    ZornIntContextItem(const ZornIntContextItem&) = delete;
    ZornIntContextItem& operator=(const ZornIntContextItem&) = delete;

    void AddInstance(Kestro_zorn_intf* instance);
    // Removes the first occurrence; the last interface to go takes the system with it, and the
    // configuration built over the interfaces' records is started afresh, so that a later
    // interface of the id builds again from the options left here.
    void RemoveInstance(Kestro_zorn_intf* instance);

    // A build that failed leaves components behind; a fresh configuration over the same
    // records lets the build be retried once the properties are corrected.
    void ResetConfiguration();

    // Declared before `configuration`, which is built over them and does not own them.
    arch::conf::SimOptions sim_options;
    arch::conf::CpuOptions cpu_options;
    arch::conf::IsaOptions isa_options;
    RunFlags flags;
    // The interconnect settings, in arrival order.
    std::vector<util::Property> properties;
    std::unique_ptr<arch::Configuration> configuration;
    sys::System* system = nullptr;
    // Set once the architecture configuration has been built and checked, so that a second
    // preparation does not register its components twice.
    bool configuration_built = false;
    // Set once the system of this id exists; from then on the properties that shape the
    // architecture are accepted and ignored.
    bool system_built = false;
    std::vector<Kestro_zorn_intf*> instances;
    // The option records of interfaces that left while the system stays: their cores still
    // read them. Released with the system.
    std::vector<std::unique_ptr<arch::conf::IsaOptions>> retired_isa_options;
    std::vector<std::unique_ptr<arch::conf::CpuOptions>> retired_cpu_options;
};

// The registry item (type 9) mapping instance ids to their shared records. It owns the
// records.
class ZornIntContext : public ioc::ContextItemInterface {
public:
    explicit ZornIntContext(const char* name);
    ~ZornIntContext() override;
    ZornIntContext(const ZornIntContext&) = delete;
    ZornIntContext& operator=(const ZornIntContext&) = delete;

    // The global context's item, created on first use.
    static ZornIntContext* GetInstance();

    const char* get_name() const override { return name_; }
    Type get_type() const override { return kTypeZornIntContext; }

    bool HasItem(uint64_t id) const { return items_.count(id) != 0; }
    ZornIntContextItem* GetItem(uint64_t id) const;
    // Enters the record for the id. A record it replaces is kept until the registry goes, as
    // interfaces may still point at it.
    void SetItem(uint64_t id, ZornIntContextItem* item);

private:
    char name_[256];
    std::map<uint64_t, ZornIntContextItem*> items_;
    std::vector<ZornIntContextItem*> replaced_;
};

} // namespace kestro::zornint

#endif
