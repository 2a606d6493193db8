#ifndef KESTRO_DRVMAIN_DRIVER_H
#define KESTRO_DRVMAIN_DRIVER_H

#include <cstdint>
#include <memory>
#include <vector>

#include "util/OptionParser.h"
#include "util/Property.h"

class KESTRO_ZORN_EX;
class ZORN;

namespace kestro::log {
class Logger;
}

namespace kestro::drvmain {

// The stand-alone program: turns the command line into properties and settings of its own,
// then runs the target program (or serves a GDB client). It reaches the simulator only through
// the extended interface.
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
    // Auxiliary register STATUS32 and its halt bit.
    static constexpr int kStatus32 = 0x0A;
    static constexpr unsigned long kStatus32Halt = 0x1;

    // The option table, ended by a row whose names are null.
    static const util::Descriptor* GetUsage();

    // Without `extended`, Init obtains the simulator's extended interface; with it, that
    // interface is used instead (a test's stand-in). Either way the driver owns the interface
    // and destroys it with itself.
    explicit Driver(KESTRO_ZORN_EX* extended = nullptr);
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
    // Applies one property: the driver's own, or the extended interface's. Reports an
    // unhandled one unless -quiet occurs anywhere on the command line.
    void ApplyProperty(const char* name, const char* value);
    bool ApplyOption(const util::Option& option);
    bool Download();
    bool RunGdbServer();
    void RunTether();
    bool RunPasses();
    // Reads the halt bit of STATUS32; false when the register cannot be read.
    bool ReadHalted(ZORN* zorn, bool* halted);

    log::Logger* logger_;
    KESTRO_ZORN_EX* extended_;
    std::unique_ptr<util::Option[]> options_;
    std::unique_ptr<util::Option[]> buffer_;
    uint32_t options_max_ = 0;
    util::OptionParser parse_;
    const char* gdb_target_ = nullptr;
    uint32_t gdb_port_ = kDefaultGdbPort;
    uint32_t instrs_per_pass_ = kDefaultInstrsPerPass;
    uint32_t sim_budget_ = 0;
    // A run period given as a property: the interface then ignores "run_cycles", so the passes
    // of a -sim budget set the period itself.
    bool period_property_ = false;
    // A value of the driver's own property was refused: the run does not start.
    bool refused_ = false;
};

} // namespace kestro::drvmain

#endif
