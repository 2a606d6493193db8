// The contexts the co-simulation API has built, and the checks of what callers pass back.
#include <map>
#include <memory>
#include <mutex>

#include "arch/Configuration.h"
#include "cosim/Delta.h"
#include "cosim/api/CosimRuntimeApi.h"
#include "log/Logger.h"
#include "sys/System.h"
#include "sys/cpu/Processor.h"

namespace kestro::cosim::CosimRuntimeApi {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<sys::System*, std::unique_ptr<arch::Configuration>> contexts;
};

Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

} // namespace

void Handles::Add(sys::System* system, arch::Configuration* configuration) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.contexts[system].reset(configuration);
}

arch::Configuration* Handles::Remove(simContext__* handle) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto found = r.contexts.find(sys::System::FromHandle(handle));
    if (found == r.contexts.end()) {
        return nullptr;
    }
    arch::Configuration* configuration = found->second.release();
    r.contexts.erase(found);
    return configuration;
}

sys::System* Handles::System(simContext__* handle, const char* function) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    sys::System* system = sys::System::FromHandle(handle);
    if (handle == nullptr || r.contexts.count(system) == 0) {
        KLOG_ERROR("[COSIM] '%s': passed simContext %p is not a live context.", function,
                   static_cast<void*>(handle));
        return nullptr;
    }
    return system;
}

sys::cpu::Processor* Handles::Core(simContext__* handle, int n, const char* function) {
    sys::System* system = System(handle, function);
    if (system == nullptr) {
        return nullptr;
    }
    sys::cpu::Processor* core = n >= 0 ? system->core(static_cast<uint32_t>(n)) : nullptr;
    if (core == nullptr) {
        KLOG_ERROR("[COSIM] '%s': the context has no core %d (it has %u).", function, n,
                   system->core_count());
    }
    return core;
}

sys::cpu::Processor* Handles::Core(cpuContext__* handle, const char* function) {
    if (handle != nullptr) {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> lock(r.mutex);
        // Cores are rebuilt by a hard reset, so the handle is looked for among today's cores.
        for (const auto& [system, configuration] : r.contexts) {
            for (uint32_t i = 0; i < system->core_count(); ++i) {
                sys::cpu::Processor* core = system->core(i);
                if (core != nullptr && reinterpret_cast<cpuContext__*>(core) == handle) {
                    return core;
                }
            }
        }
    }
    KLOG_ERROR("[COSIM] '%s': passed cpuContext %p is not a core of a live context.", function,
               static_cast<void*>(handle));
    return nullptr;
}

Delta* Handles::Record(cpuContext__* handle, const char* function) {
    sys::cpu::Processor* core = Core(handle, function);
    if (core == nullptr) {
        return nullptr;
    }
    if (core->delta() == nullptr) {
        KLOG_ERROR("[COSIM] '%s': core %u was not built to record update records.", function,
                   core->core_number());
    }
    return core->delta();
}

bool Handles::Buffer(const void* buffer, const char* function) {
    if (buffer == nullptr) {
        KLOG_ERROR("[COSIM] '%s': passed buffer is 0.", function);
    }
    return buffer != nullptr;
}

} // namespace kestro::cosim::CosimRuntimeApi
