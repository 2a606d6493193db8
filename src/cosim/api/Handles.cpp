// The contexts the co-simulation API has built, and the checks of what callers pass back.
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "arch/Configuration.h"
#include "cosim/Delta.h"
#include "cosim/api/CosimRuntimeApi.h"
#include "log/Logger.h"
#include "sys/System.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/cache/Cache.h"
#include "sys/cpu/mmu/MemoryManagementUnitHeron.h"
#include "sys/cpu/uarch/BranchPredictorInterface.h"

namespace kestro::cosim::CosimRuntimeApi {
namespace {

// One mutex guards both collections. The map owns the configurations but merely points to the
// systems, and the set does not own its predictors; those are deleted by the destroy calls.
struct Registry {
    std::mutex mutex;
    std::map<sys::System*, std::unique_ptr<arch::Configuration>> contexts;
    std::set<sys::cpu::uarch::BranchPredictorInterface*> predictors;
};

// The registry is built on first use, which C++ makes thread-safe for a local static, so it does
// not depend on the order in which globals are initialised.
Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

} // namespace

// Takes ownership of the configuration. If the same system is added again, reset frees the
// configuration stored before.
void Handles::Add(sys::System* system, arch::Configuration* configuration) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.contexts[system].reset(configuration);
}

// Hands ownership back to the caller, or returns null for an unknown handle.
arch::Configuration* Handles::Remove(simContext__* handle) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto found = r.contexts.find(sys::System::FromHandle(handle));
    if (found == r.contexts.end()) {
        return nullptr;
    }
    // Released before the erase, which would otherwise delete the configuration about to be
    // returned.
    arch::Configuration* configuration = found->second.release();
    r.contexts.erase(found);
    return configuration;
}

// A handle is live if its system is registered. The lock covers the lookup only, so a caller must
// not destroy a context while another call is still using the returned pointer.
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

// The failed context lookup has already logged its error, so only a bad core number is reported
// here.
sys::cpu::Processor* Handles::Core(simContext__* handle, int n, const char* function) {
    sys::System* system = System(handle, function);
    if (system == nullptr) {
        return nullptr;
    }
    // The sign is tested before the cast, as -1 would otherwise turn into 4294967295.
    sys::cpu::Processor* core = n >= 0 ? system->core(static_cast<uint32_t>(n)) : nullptr;
    if (core == nullptr) {
        KLOG_ERROR("[COSIM] '%s': the context has no core %d (it has %u).", function, n,
                   system->core_count());
    }
    return core;
}

// Compares the handle's address with each core of each live context and does not dereference it,
// so a stale handle can be refused without touching its memory. The mutex is not recursive, so
// nothing called inside the locked block may use another lookup of this class.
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

// Returns null both for a bad handle and for a core that does not record, and logs one error in
// either case.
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

// Rejects null and nothing else; the size of the buffer remains the caller's responsibility.
bool Handles::Buffer(const void* buffer, const char* function) {
    if (buffer == nullptr) {
        KLOG_ERROR("[COSIM] '%s': passed buffer is 0.", function);
    }
    return buffer != nullptr;
}

sys::cpu::mmu::MemoryManagementUnitHeron* Handles::HeronMmu(cpuContext__* handle, const char* function) {
    sys::cpu::Processor* core = Core(handle, function);
    if (core == nullptr) {
        return nullptr;
    }
    sys::cpu::mmu::MemoryUnitInterface* unit = core->units().memory_unit;
    // The kind test is what makes the static_cast below valid, since that cast checks nothing at
    // run time.
    if (unit == nullptr || unit->GetKind() != sys::cpu::mmu::MemoryUnitInterface::kHeronMmu) {
        KLOG_ERROR("[COSIM] '%s': core %u has no Heron MMU.", function, core->core_number());
        return nullptr;
    }
    return static_cast<sys::cpu::mmu::MemoryManagementUnitHeron*>(unit);
}

// Side 0 is the instruction cache. The message calls any other side data, and the number goes to
// the core unchanged.
sys::cpu::Cache* Handles::Cache(cpuContext__* handle, uint32_t side, const char* function) {
    sys::cpu::Processor* core = Core(handle, function);
    if (core == nullptr) {
        return nullptr;
    }
    sys::cpu::Cache* cache = core->cache(side);
    if (cache == nullptr) {
        KLOG_ERROR("[COSIM] '%s': core %u has no functional %s cache.", function, core->core_number(),
                   side == 0 ? "instruction" : "data");
    }
    return cache;
}

// Null can mean a dead context or a system without a coherency unit; the logged line tells which.
sys::scu::SharedCoherencyUnit* Handles::CoherencyUnit(simContext__* handle, const char* function) {
    sys::System* system = System(handle, function);
    if (system == nullptr) {
        return nullptr;
    }
    if (system->coherency_unit() == nullptr) {
        KLOG_ERROR("[COSIM] '%s': the context has no coherency unit.", function);
    }
    return system->coherency_unit();
}

// The handle is the predictor's own address, so no separate table from handles to objects is
// needed.
BpuContext__* Handles::AddPredictor(sys::cpu::uarch::BranchPredictorInterface* predictor) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.predictors.insert(predictor);
    return reinterpret_cast<BpuContext__*>(predictor);
}

// The address is only looked up here, not dereferenced. When it was registered, the caller
// receives the predictor and has to delete it.
sys::cpu::uarch::BranchPredictorInterface* Handles::RemovePredictor(BpuContext__* handle) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto* predictor = reinterpret_cast<sys::cpu::uarch::BranchPredictorInterface*>(handle);
    return r.predictors.erase(predictor) != 0 ? predictor : nullptr;
}

// Needs no test for null: cpuCreateBpuContext registers a predictor only after configuring it, so
// null is not in the set and is refused like any unknown handle.
sys::cpu::uarch::BranchPredictorInterface* Handles::Predictor(BpuContext__* handle, const char* function) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto* predictor = reinterpret_cast<sys::cpu::uarch::BranchPredictorInterface*>(handle);
    if (r.predictors.count(predictor) == 0) {
        KLOG_ERROR("[COSIM] '%s': passed BpuContext %p is not a live predictor.", function,
                   static_cast<void*>(handle));
        return nullptr;
    }
    return predictor;
}

} // namespace kestro::cosim::CosimRuntimeApi
