// The stand-alone program. Until the simulation driver exists it shows the foundation at
// work: the version banner, a log line through the global logger and the registry tree.
#include <cstdio>
#include <cstdlib>

#include "ioc/Context.h"
#include "log/Logger.h"
#include "util/Counter.h"
#include "util/Os.h"
#include "util/Version.h"

int main(int argc, char** argv) {
    using namespace kestro;
    if (const char* level = getenv("KESTRO_DEBUG")) {
        log::Logger::SetLogLevel(atoi(level));
    }
    util::Os::Print("%s\n", util::version::GetCopyrightMessage());
    ioc::Context* system = ioc::Context::Global()->create_context(0, ioc::Context::kNSystem);
    auto* counter = static_cast<util::Counter*>(
        system->create_item(ioc::ContextItemInterface::kTypeCounter, "counter.arguments"));
    counter->value = static_cast<uint32_t>(argc - 1);
    util::Os::Print("%s\n", counter->to_string().c_str());
    log::Logger::GetInstance()->LogDiag(log::kLevelInfo, "program loading is not available yet: %s",
                                        argc > 1 ? argv[1] : "(no program given)");
    delete system;
    return 0;
}
