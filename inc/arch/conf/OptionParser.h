#ifndef KESTRO_ARCH_CONF_OPTIONPARSER_H
#define KESTRO_ARCH_CONF_OPTIONPARSER_H

#include <array>
#include <cstdint>

namespace kestro::arch {
class Configuration;
}

// The global command flags of the co-simulation command line (-v, -q) and of printing flags as
// they are parsed.
extern bool FLAG_verbose;
extern bool FLAG_quiet;
extern bool FLAG_print_flags;

namespace kestro::arch::conf {

// The command line of the co-simulation API. A first pass of getopt_long fills the SimOptions;
// a second pass applies the -o and -p item lists ("[<core>.]<name>[=<value>],...") to the ISA
// and core options of the cores they name. Every failure logs one ERROR line; options the
// scanner does not know, -h and unknown -s items print the usage and end the process.
class OptionParser {
public:
    struct OptionContext {
        int argc = 0;
        // getopt permutes the vector: the options come first, then the program's arguments.
        char** argv = nullptr;
        // When false both passes succeed without reading anything.
        bool enabled = true;
        Configuration* configuration = nullptr;
    };

    static constexpr int kIsaTokenCount = 174;
    static constexpr int kCpuTokenCount = 8;
    static constexpr int kSysTokenCount = 1;
    // The names of the -o, -p and -s items, in table order.
    static const std::array<const char*, kIsaTokenCount> isa_tokens;
    static const std::array<const char*, kCpuTokenCount> cpu_tokens;
    static const std::array<const char*, kSysTokenCount> sys_tokens;

    // The first pass; true unless an option failed. Sets `first_argument_index`.
    static bool ParseSimOptions(OptionContext& context);
    // The second pass; true unless an item was unknown or failed.
    static bool ParseCoreOptions(OptionContext& context);
    // One -o item, applied to the core's own ISA options (and for a few items to the
    // SimOptions). A null `value` (no "=") does nothing.
    static bool ParseIsaOption(OptionContext& context, uint32_t core, const char* token, const char* value);
    // One -p item, applied to the core's own core options.
    static bool ParseCpuOption(OptionContext& context, uint32_t core, const char* token, const char* value);
    // Prints the banner and the usage text to the standard error stream. The passes then fail:
    // the parser runs inside a co-simulator's process, which it never ends.
    static void PrintUsage();
    // The usage text PrintUsage prints.
    static const char* UsageText();
};

} // namespace kestro::arch::conf

#endif
