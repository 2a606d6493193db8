#include "drvmain/Driver.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/gdb/GdbRsp.h"
#include "api/zorn/KestroZornEx.h"
#include "api/zorn/Tether.h"
#include "arch/TcfConfiguration.h"
#include "log/Logger.h"
#include "util/File.h"
#include "util/Number.h"
#include "util/Os.h"
#include "util/Version.h"

namespace kestro::drvmain {

namespace {

using util::Arg;
using util::Descriptor;

// clang-format off
const Descriptor usage[] = {
    {Driver::kOptUnknown,   0, "",  "",          Arg::Unknown,  "\nUSAGE: simulator [options...] <program> <args>\n\nGlobal options (all modes):"},
    {Driver::kOptHelp,      0, "h", "help",      nullptr,       "  -h | -help                 Print usage and exit.\n"},
    {Driver::kOptProp,      0, "p", "prop",      Arg::NonEmpty, "  -p | -prop <prop=value>    Specify Kestro property."},
    {Driver::kOptProps,     0, "",  "props",     Arg::NonEmpty, "  -props <prop=value,...>    Specify list of Kestro properties."},
    {Driver::kOptOn,        0, "",  "on",        Arg::NonEmpty, "  -on prop                   Same as -prop <prop=1>."},
    {Driver::kOptOff,       0, "",  "off",       Arg::NonEmpty, "  -off prop                  Same as -prop <prop=0>."},
    {Driver::kOptPropsFile, 0, "",  "propsfile", Arg::NonEmpty, "  -propsfile <file>          Specify Kestro properties file."},
    {Driver::kOptTcf,       0, "",  "tcf",       Arg::NonEmpty, "  -tcf <file>                Specify Tools Configuration file."},
    {Driver::kOptQuiet,     0, "q", "quiet",     nullptr,       "  -q | -quiet                Do not warn about unrecognised properties\n                             (default disabled).\n"},
    {Driver::kOptSim,       0, "s", "sim",       Arg::NonEmpty, "  -s | -sim <num_insns>      Simulation period.\n"},
    {Driver::kOptUnknown,   0, "",  "",          Arg::Unknown,  "GDB server mode options:"},
    {Driver::kOptGdb,       0, "",  "gdb",       nullptr,       "  -gdb                       Enable Kestro GDB server mode (default disabled).\n                             In GDB server mode specifying the <program>\n                             and <args> is optional (e.g. if you want GDB to\n                             download your application).\n                             In GDB server mode the following optional\n                             options are  available:"},
    {Driver::kOptPort,      0, "",  "port",      Arg::NonEmpty, "  -port <port>               Specify GDB server port (default 1234)"},
    {Driver::kOptTarget,    0, "",  "target",    Arg::NonEmpty, "  -target  <file>            Specify GDB target description file.\n                             If no target description file is specified\n                             GDB 7.5 or newer is assumed, otherwise GDB 6.8\n                             is assumed."},
    {Driver::kOptReconnect, 0, "",  "reconnect", nullptr,       "  -reconnect                 Restart GDB server automatically after disconnect.\n                             (default disabled).\n"},
    {Driver::kOptTether,    0, "",  "tether",    nullptr,       nullptr},
    {0,                     0, nullptr, nullptr, nullptr,       nullptr},
};
// clang-format on

constexpr const char* kInstrsPerPass = "instrs_per_pass";
constexpr const char* kSimPeriod = "kestro_sim_period";
constexpr uint32_t kMaxPort = 65535;
// "%u" of any 32-bit number fits.
constexpr size_t kPassTextSize = 12;
// download's image type of an ELF file.
constexpr int kFormatElf = 0;

// The properties every stand-alone run starts from, in this order: no halt at reset, no SystemC
// host, quiet interface, target I/O served, no history and no profiling.
struct StartupProperty {
    const char* name;
    const char* value;
};
constexpr StartupProperty kStartupProperties[] = {
    {"kestro_isa_halt_on_reset", "0"}, {"kestro_sc_mode", "0"}, {"gverbose", "0"},
    {"kestro_hostlink", "1"},          {"trace_enabled", "0"},  {"profiling_enabled", "0"},
};

// A whole number as strtoul reads it, refusing text that is not one and values beyond 32
// bits (which strtoul would silently saturate). Negative numbers are refused as well: every
// number read here is a count or a port.
bool ReadNumber(const char* text, uint32_t* value) {
    if (text == nullptr || text[0] == '\0' || text[0] == '-')
        return false;
    const char* end = nullptr;
    const uint32_t number = util::strtoul(text, &end);
    if (end == text || *end != '\0')
        return false;
    // Only the saturated value can hide an overflow; a "z" fill has at most eight hexadecimal
    // digits and cannot overflow.
    if (number == 0xFFFFFFFFu && std::strchr(text, 'z') == nullptr) {
        std::string digits;
        for (const char* p = text; *p != '\0'; ++p)
            if (*p != '_')
                digits.push_back(*p);
        errno = 0;
        const unsigned long long wide = std::strtoull(digits.c_str(), nullptr, 0);
        if (errno != 0 || wide > 0xFFFFFFFFull)
            return false;
    }
    *value = number;
    return true;
}

} // namespace

const util::Descriptor* Driver::GetUsage() {
    return usage;
}

Driver::Driver(KESTRO_ZORN_EX* extended) : logger_(log::Logger::GetInstance()), extended_(extended) {}

Driver::~Driver() {
    if (extended_ != nullptr)
        extended_->destroy();
}

bool Driver::Init() {
    if (extended_ == nullptr)
        extended_ = get_KESTRO_ZORN_EX_interface();
    if (extended_ == nullptr)
        return false;
    for (const StartupProperty& property : kStartupProperties)
        extended_->process_property(property.name, property.value);
    return true;
}

bool Driver::Run() {
    if (extended_ == nullptr)
        return false;
    const bool gdb = Given(kOptGdb);
    // A refused value was reported when it came; the run would use another setting.
    if (refused_)
        return false;
    // A pass of 0 instructions leaves the run period as it was, so the budget would never be
    // used up and an endless program would never stop: refuse it before anything is built.
    if (!gdb && instrs_per_pass_ == 0) {
        logger_->LogDiag(log::kLevelError,
                         "Invalid value for property %s: a pass needs at least one instruction",
                         kInstrsPerPass);
        return false;
    }
    if (extended_->init_ex(0, nullptr, nullptr) == 0)
        return false;
    if (extended_->prepare_for_simulation(0) == 0)
        return false;
    if (gdb)
        return RunGdbServer();
    if (!Download())
        return false;
    if (Given(kOptTether))
        RunTether();
    return RunPasses();
}

bool Driver::Download() {
    // download takes the words as its own argument vector; it copies them, never writes them.
    char** words = const_cast<char**>(parse_.nonOptions());
    return extended_->download(static_cast<int>(parse_.nonOptionsCount()), words, 0, kFormatElf) != 0;
}

bool Driver::RunGdbServer() {
    if (parse_.nonOptionsCount() > 0 && !Download())
        logger_->LogDiag(log::kLevelError, "Download failed, please use load from GDB");
    GDB_RSP_api* server = get_GDB_RSP_interface();
    if (server == nullptr || server->start(extended_, gdb_port_, gdb_target_) == 0) {
        logger_->LogDiag(log::kLevelError, "Error starting GDB RSP server");
        return false;
    }
    // Each start serves one client to its disconnect.
    while (Given(kOptReconnect)) {
        if (server->start(extended_, gdb_port_, gdb_target_) == 0) {
            // Starting over at once would only fail again, as fast as it can.
            logger_->LogDiag(log::kLevelError, "Error starting GDB RSP server");
            return false;
        }
    }
    server->destroy();
    return true;
}

void Driver::RunTether() {
    // The handler drives the simulation first; the passes follow whatever it left. Its
    // failures to load end the process.
    KESTRO_TETHER* tether = get_KESTRO_TETHER_interface();
    tether->add(extended_);
    tether->init(nullptr);
    while (tether->command() != 0) {
    }
    tether->destroy();
    // destroy leaves the object, which the entry point made for this driver alone.
    delete static_cast<zornint::TETHER*>(tether);
}

bool Driver::ReadHalted(ZORN* zorn, bool* halted) {
    unsigned long status32 = 0;
    if (zorn->read_banked_reg(1, kStatus32, &status32) == 0) {
        // Without STATUS32 a halt would never be seen and the passes would not end.
        logger_->LogDiag(log::kLevelError, "Could not read STATUS32 of the core");
        return false;
    }
    *halted = (status32 & kStatus32Halt) != 0;
    return true;
}

bool Driver::RunPasses() {
    ZORN* zorn = extended_->get_zorn();
    if (zorn == nullptr)
        return false;
    char pass[kPassTextSize];
    std::snprintf(pass, sizeof(pass), "%u", instrs_per_pass_);
    bool halted = false;
    if (!ReadHalted(zorn, &halted))
        return false;
    if (halted)
        return true;
    const bool budgeted = Given(kOptSim);
    uint32_t budget = sim_budget_;
    for (;;) {
        if (budgeted) {
            if (budget > instrs_per_pass_) {
                budget -= instrs_per_pass_;
            } else {
                std::snprintf(pass, sizeof(pass), "%u", budget);
                budget = 0;
            }
        }
        extended_->process_property("run_cycles", pass);
        if (budgeted && period_property_)
            extended_->process_property(kSimPeriod, pass);
        zorn->run();
        if (!ReadHalted(zorn, &halted))
            return false;
        if (budgeted && budget == 0)
            return true;
        if (halted)
            return true;
    }
}

bool Driver::Given(OptionIndex index) const {
    return options_ != nullptr && static_cast<uint32_t>(index) < options_max_ && options_[index].given();
}

void Driver::ApplyProperty(const char* name, const char* value) {
    int handled = 0;
    if (std::strcmp(name, kInstrsPerPass) == 0) {
        uint32_t number = 0;
        if (ReadNumber(value, &number)) {
            instrs_per_pass_ = number;
        } else {
            logger_->LogDiag(log::kLevelError, "Invalid value for property %s: '%s'", name, value);
            refused_ = true;
        }
        // Either way the property is the driver's: it never reaches the interface.
        handled = 1;
    } else if (extended_ != nullptr) {
        handled = extended_->process_property(name, value[0] != '\0' ? value : nullptr);
        if (std::strcmp(name, kSimPeriod) == 0)
            period_property_ = true;
    }
    if (handled == 0 && !Given(kOptQuiet))
        logger_->LogDiag(log::kLevelWarn, "Unhandled property: %s", name);
}

void Driver::process_properties(const std::vector<util::Property>* properties) {
    if (properties == nullptr)
        return;
    for (const util::Property& property : *properties)
        ApplyProperty(property.name.c_str(), property.value.c_str());
}

bool Driver::ApplyOption(const util::Option& option) {
    const char* arg = option.arg;
    switch (option.index()) {
    case kOptProp: {
        // A name alone would reach the interface as a property without a value and be taken
        // as though nothing were wrong.
        if (std::strchr(arg, '=') == nullptr) {
            logger_->LogDiag(log::kLevelError, "Property '%s' has no value: -prop takes name=value", arg);
            return false;
        }
        std::string name;
        std::string value;
        util::parse_prop(arg, &name, &value);
        ApplyProperty(name.c_str(), value.c_str());
        break;
    }
    case kOptProps: {
        std::vector<util::Property> properties;
        util::parse_prop_string(arg, &properties);
        process_properties(&properties);
        break;
    }
    case kOptOn:
    case kOptOff:
        ApplyProperty(arg, option.index() == kOptOn ? "1" : "0");
        break;
    case kOptPropsFile: {
        // A configuration that cannot be read ends the run: going on would simulate another
        // configuration than the one asked for.
        std::vector<util::Property> properties;
        if (const char* why = util::File::WhyUnreadable(arg)) {
            logger_->LogDiag(log::kLevelError, "Could not read properties file %s: %s", arg, why);
            return false;
        }
        if (!util::parse_prop_file(arg, &properties)) {
            logger_->LogDiag(log::kLevelError, "Could not read properties file %s", arg);
            return false;
        }
        process_properties(&properties);
        break;
    }
    case kOptTcf: {
        if (const char* why = util::File::WhyUnreadable(arg)) {
            logger_->LogDiag(log::kLevelError, "Could not read tools configuration file %s: %s", arg, why);
            return false;
        }
        arch::TcfConfiguration tcf;
        if (!tcf.Parse(arg)) {
            logger_->LogDiag(log::kLevelError, "Could not read tools configuration file %s: %s", arg,
                             tcf.error);
            return false;
        }
        process_properties(&tcf.properties);
        break;
    }
    case kOptPort: {
        // A port beyond 16 bits would reach the socket layer truncated, to another port.
        uint32_t port = 0;
        if (!ReadNumber(arg, &port) || port == 0 || port > kMaxPort) {
            logger_->LogDiag(log::kLevelError, "Invalid GDB server port: '%s'", arg);
            return false;
        }
        gdb_port_ = port;
        break;
    }
    case kOptTarget:
        gdb_target_ = arg;
        break;
    case kOptSim:
        if (!ReadNumber(arg, &sim_budget_)) {
            logger_->LogDiag(log::kLevelError, "Invalid simulation period: '%s'", arg);
            return false;
        }
        break;
    default:
        // -gdb, -reconnect, -quiet and the tether option only count as given.
        break;
    }
    return true;
}

bool Driver::ParseOptions(int argc, char** argv) {
    // Skip the program name.
    const int32_t words = argc > 1 && argv != nullptr ? argc - 1 : 0;
    const char* const* word_list = words > 0 ? argv + 1 : nullptr;

    const util::OptionStats stats(usage, words, word_list);
    options_max_ = stats.options_max;
    options_ = std::make_unique<util::Option[]>(stats.options_max);
    buffer_ = std::make_unique<util::Option[]>(stats.buffer_max);
    parse_.Parse(usage, words, word_list, options_.get(), stats.options_max, buffer_.get(), stats.buffer_max,
                 true);

    if (parse_.error() || Given(kOptHelp) || words == 0) {
        util::Os::Print("\n\t\t%s\n", util::version::GetCopyrightMessage());
        util::PrintUsage(usage);
        return false;
    }
    for (uint32_t i = 0; i < parse_.optionsCount(); ++i) {
        if (!ApplyOption(buffer_[i]))
            return false;
    }
    return true;
}

} // namespace kestro::drvmain
