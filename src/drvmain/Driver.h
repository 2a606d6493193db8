#ifndef KESTRO_DRVMAIN_DRIVER_H
#define KESTRO_DRVMAIN_DRIVER_H

#include <cstdint>
#include <memory>
#include <vector>

#include "util/OptionParser.h"
#include "util/Property.h"

namespace kestro::log {
class Logger;
}
namespace kestro::zornint {
class Kestro_zorn_intf;
}

namespace kestro::drvmain {

// Where the driver's properties go; the result is 0 for a property that was not handled.
class PropertySinkInterface {
public:
    virtual ~PropertySinkInterface() = default;
    virtual int process_property(const char* name, const char* value) = 0;
};

// Hands the properties to one debugger interface.
class ZornPropertySink : public PropertySinkInterface {
public:
    explicit ZornPropertySink(zornint::Kestro_zorn_intf* intf) : intf_(intf) {}
    int process_property(const char* name, const char* value) override;

private:
    zornint::Kestro_zorn_intf* intf_;
};

// The stand-alone program: turns the command line into properties and settings of its own,
// then runs the target program (or serves a GDB client).
class Driver {
public:
    // The option indices of the usage table.
    enum OptionIndex : int32_t {
        kOptUnknown = 0,
        kOptHelp = 1,
        kOptProp = 2,
        kOptProps = 3,
        kOptOn = 4,
        kOptOff = 5,
        kOptPropsFile = 6,
        kOptTcf = 7,
        kOptGdb = 8,
        kOptPort = 9,
        kOptTarget = 10,
        kOptReconnect = 11,
        kOptQuiet = 12,
        kOptSim = 13,
        kOptTether = 14,
    };

    static constexpr uint32_t kDefaultGdbPort = 1234;
    static constexpr uint32_t kDefaultInstrsPerPass = 0x7fffffff;

    // The option table, ended by a row whose names are null.
    static const util::Descriptor* GetUsage();

    // `sink` receives the properties; it stands in for the simulator's interface, which the
    // driver does not own.
    explicit Driver(PropertySinkInterface* sink = nullptr);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    bool Init();
    bool ParseOptions(int argc, char** argv);
    void process_properties(const std::vector<util::Property>* properties);
    bool Run();

    bool Given(OptionIndex index) const;
    uint32_t ProgramWordCount() const { return parse_.nonOptionsCount(); }
    const char* const* ProgramWords() const { return parse_.nonOptions(); }
    const char* gdb_target() const { return gdb_target_; }
    uint32_t gdb_port() const { return gdb_port_; }
    uint32_t instrs_per_pass() const { return instrs_per_pass_; }
    uint32_t sim_budget() const { return sim_budget_; }

private:
    // Applies one property: the driver's own, or the sink's. Reports an unhandled one unless
    // -quiet occurs anywhere on the command line.
    void ApplyProperty(const char* name, const char* value);
    bool ApplyOption(const util::Option& option);

    log::Logger* logger_;
    PropertySinkInterface* sink_;
    std::unique_ptr<util::Option[]> options_;
    std::unique_ptr<util::Option[]> buffer_;
    uint32_t options_max_ = 0;
    util::OptionParser parse_;
    const char* gdb_target_ = nullptr;
    uint32_t gdb_port_ = kDefaultGdbPort;
    uint32_t instrs_per_pass_ = kDefaultInstrsPerPass;
    uint32_t sim_budget_ = 0;
};

} // namespace kestro::drvmain

#endif
