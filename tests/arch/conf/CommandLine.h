/*
 * Turns a list of words into the argc and argv form the option parser takes and runs its two
 * passes over one shared context. The words are copied into the object, the pointers refer to
 * those copies, and the context refers to the object's own configuration, so an instance is used
 * where it was constructed. Results are read back through the accessors.
 */
#ifndef KESTRO_TESTS_ARCH_CONF_COMMANDLINE_H
#define KESTRO_TESTS_ARCH_CONF_COMMANDLINE_H

#include <string>
#include <vector>

#include "arch/Configuration.h"
#include "arch/conf/CpuOptions.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/OptionParser.h"
#include "arch/conf/SimOptions.h"
#include "util/Arguments.h"

namespace kestro::test {

// A co-simulation command line over a fresh configuration; the program name comes first.
class CommandLine {
public:
    // The pointers are built from the member and not from the parameter, which has been moved from
    // by then.
    explicit CommandLine(std::vector<std::string> words)
        : words_(std::move(words)), pointers_(Pointers(words_)),
          arguments_(static_cast<int32_t>(pointers_.size()), pointers_.data()) {
        context.argc = arguments_.Size();
        context.argv = arguments_.argv;
        context.configuration = &configuration;
    }

    bool First() { return arch::conf::OptionParser::ParseSimOptions(context); }
    bool Second() { return arch::conf::OptionParser::ParseCoreOptions(context); }

    arch::conf::SimOptions& sim() { return *configuration.sim_options; }
    arch::conf::IsaOptions& isa(uint32_t core) { return *configuration.GetIsaOptionsForCoreId(core); }
    arch::conf::CpuOptions& cpu(uint32_t core) { return *configuration.GetCpuOptionsForCoreId(core); }

    arch::Configuration configuration{new arch::conf::SimOptions(), new arch::conf::CpuOptions(),
                                      new arch::conf::IsaOptions(), true};
    arch::conf::OptionParser::OptionContext context;

private:
    // The result points into the given strings, so they must outlive it unchanged.
    static std::vector<const char*> Pointers(const std::vector<std::string>& words) {
        std::vector<const char*> pointers = {"cosim"};
        for (const std::string& word : words)
            pointers.push_back(word.c_str());
        return pointers;
    }

    // These three members must keep this order, because each one is initialized from the one
    // before.
    std::vector<std::string> words_;
    std::vector<const char*> pointers_;
    util::Arguments arguments_;
};

} // namespace kestro::test

#endif
