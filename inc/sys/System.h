#ifndef KESTRO_SYS_SYSTEM_H
#define KESTRO_SYS_SYSTEM_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "mem/MemoryDeviceLibrary.h"
#include "mem/mmap/DeviceInterruptsInterface.h"
#include "mem/mmap/IODeviceManager.h"
#include "mem/mmap/SystemCHostsInterface.h"
#include "sys/cpu/SystemInterface.h"
#include "sys/cpu/uarch/MemoryMapModel.h"
#include "sys/mem/Memory.h"
#include "sys/scu/SharedCoherencyUnit.h"
#include "translate/TranslationManager.h"
#include "util/Thread.h"

namespace kestro::arch {
class Configuration;
class ModuleArch;
namespace conf {
class SimOptions;
}
} // namespace kestro::arch

namespace kestro::ioc {
class Context;
}

namespace kestro::log {
class Logger;
}

namespace kestro::mem {
class MemoryDeviceInterface;
}

namespace kestro::util {
class Arguments;
}

namespace kestro::sys {

namespace connect {
class Connect;
}
namespace cpu {
class Processor;
}
namespace mem {
class Memory;
}
class PageLock;

// Width of one store of the program loaders.
enum class TargetMemorySize : uint32_t { kByte = 1, kHalf = 2, kWord = 4 };

// The simulated system: modules and cores built from one configuration, with the shared
// physical memory, the page locks, the devices and the run loops that drive the cores. The C
// interfaces hand it out as the opaque simulation context.
//
// Ownership: the system owns its shared memory, page locks, device manager, translation
// manager, event handler and registry context; the cores belong to their registry contexts,
// which the system context owns, so deleting it deletes them. The configuration is borrowed
// and must outlive the system. Libraries it opens stay loaded for the life of the process.
class System final : public cpu::SystemInterface,
                     public cpu::InstructionMemoryInterface,
                     public kestro::mem::mmap::DeviceInterruptsInterface,
                     public kestro::mem::mmap::SystemCHostsInterface,
                     public kestro::uarch::mem::SharedMemoryModelsInterface,
                     public mem::CodeHolderInterface {
public:
    // The event queue and the two barriers of the threaded multi-core mode. A core thread
    // posts an event and blocks until the serving thread has handled it, so a core never has
    // more than one event queued.
    class EventHandler {
    public:
        struct Event {
            // 0: the core stopped by itself; 1: it acknowledges a transition it was sent.
            uint32_t origin = 0;
            // 0 stopped, 1 paused, 2 the whole system is to stop.
            uint32_t kind = 0;
            uint32_t core = 0;
            bool handled = false;
        };
        enum Origin : uint32_t { kByItself = 0, kAcknowledgement = 1 };
        enum Kind : uint32_t { kStopped = 0, kPaused = 1, kStopAll = 2 };

        EventHandler();
        ~EventHandler();
        EventHandler(const EventHandler&) = delete;
        EventHandler& operator=(const EventHandler&) = delete;

        // Posts the event and returns once the serving thread has handled it.
        void AddEvent(Event* event);
        // The serving thread holds the queue's mutex from Start to End of a round, releasing it
        // only while it waits for events.
        void StartEventHandling();
        void EndEventHandling();
        void WaitForEvents();
        // The oldest event, or null when the queue is empty; the mutex must be held.
        Event* GetNextEvent();
        void MarkEventAsHandled(Event* event);

        uint32_t stopped_count = 0;
        concurrent::Barrier start_barrier;
        concurrent::Barrier end_barrier;

    private:
        struct Queue;
        std::unique_ptr<Queue> queue_;
    };

    explicit System(arch::Configuration& configuration);
    ~System() override;
    System(const System&) = delete;
    System& operator=(const System&) = delete;

    // The opaque handle of the C interfaces, and back.
    simContext__* handle() { return reinterpret_cast<simContext__*>(this); }
    static System* FromHandle(simContext__* handle) { return reinterpret_cast<System*>(handle); }
    // The system of a handle, or null when no system of the process has it: the plug-in C
    // functions check what a plug-in hands them against the live objects, so that a destroyed
    // or wrong handle is refused rather than followed. The handle itself is never read.
    static System* FindLive(const simContext__* handle);
    // The live core of a handle, likewise; null for a handle that is no core of a live system.
    static cpu::Processor* FindLiveCore(const cpuContext__* handle);

    // Building and tearing down. Create starts with Destroy, so it may be called again.
    void Create();
    void Destroy();
    void HardReset();
    void SoftReset();
    void ResetToInitialState(bool drop_translations);
    void Halt();
    // Adds a device to shared memory, seen by every core; false when refused or before Create.
    bool RegisterMemoryDevice(kestro::mem::MemoryDeviceInterface* device);
    // The host-order word of shared memory that holds `address` (rounded down to a multiple of
    // 4); false, with `*value` unchanged, on a device page without host storage or before
    // Create.
    bool Read32(uint64_t address, uint32_t* value);
    void StartAsynchronousTasks();
    void StopAsynchronousTasks();
    void print_stats();

    // Program loading and the simulated stack.
    int LoadElfBinary(const char* path);
    int LoadElfBinary(uint32_t core, const char* path);
    int LoadHexBinary(const char* path);
    int LoadImgBinary(const char* path);
    template <TargetMemorySize N> bool LoadData(uint64_t address, uint32_t value);
    // The memory byte order of the whole simulation: the option, then every core and unit that
    // keeps a copy of it. The program loaders call it before they write anything.
    void SetBigEndian(bool big_endian);
    void SetupSimulatedStack(const util::Arguments& arguments);
    uint32_t GetEntryPoint(uint32_t core);

    // Running. Simulate, Step and StepCosim refuse an index without a core with
    // "[SYSTEM] CORE with ID-%u not configured." and false.
    bool Simulate(uint32_t core);
    bool RunInInterpreter(uint32_t core);
    bool RunInMixedMode(uint32_t core);
    bool Step(uint32_t core);
    bool StepCosim(uint32_t core);
    void InterruptSimulation();
    bool StartSimulation(int argc, char** argv);
    // Runs every core on its own thread until all have stopped; always true.
    bool SimulateMultiCore();

    // What the cores need of the system.
    uint32_t* GetRunningFlag() override;
    uint64_t* GetReservation(uint32_t core) override;
    uint64_t GetReservationInvalidationMask() const override;
    void WaitAtStartBarrier() override;
    void WaitAtEndBarrier() override;
    void AddEvent(Event* event) override;
    void InstBreakPointWrite16U(uint32_t address, uint16_t value) override;
    // CodeHolderInterface: a block write into the system's memory, by a plug-in, the debugger
    // or a test, reaches no core's own store path; every core drops the code it holds there.
    bool DropWrittenCode(uint64_t paddr, uint32_t length) override;
    scu::CoherencyUnitInterface* GetCoherencyUnit() override;
    const kestro::uarch::mem::SharedMemoryModelsInterface* GetSharedMemoryModels() const override;
    translate::TranslationDispatchInterface* GetTranslationDispatcher() override {
        return &translation_manager_;
    }

    // The memory timing models the cores share (built when memory timing is on). GetCache
    // answers for the module whose cores are being built.
    kestro::uarch::mem::MemoryModelInterface* GetMainMemoryModel() const override {
        return main_memory_model_.get();
    }
    kestro::uarch::mem::CacheModelInterface* GetCache(uint32_t kind) const override;

    // The interrupt lines of the built-in devices: the ZornLink unit's common interrupts and
    // the first core's lines.
    bool HasInterconnect() const override { return !connects_.empty(); }
    bool AssertExternalInterrupt(uint32_t line) override;
    bool RescindExternalInterrupt(uint32_t line) override;
    bool AssertInterrupt(uint32_t line) override;
    bool RescindInterrupt(uint32_t line) override;

    // What the SystemC bridge devices learn of the system and of its cores' hosts.
    simContext__* GetSystemHandle() override { return handle(); }
    uint32_t GetSystemId() const override { return id_; }
    uint32_t GetCoreNumber(cpuContext__* core) const override;
    KESTRO_SC_callbacks* GetSCCallbacks(cpuContext__* core) const override;

    uint32_t id() const { return id_; }
    ioc::Context* context() const { return context_; }
    arch::Configuration& configuration() const { return *configuration_; }
    arch::conf::SimOptions& sim_options() const { return *sim_options_; }
    uint32_t module_count() const { return module_count_; }
    uint32_t core_count() const { return core_count_; }
    // Null for an index at or above the core count, and before Create.
    cpu::Processor* core(uint32_t index) const;
    mem::Memory* shared_memory() const { return memory_; }
    // The ZornLink unit of the last module that has one, or null.
    connect::Connect* interconnect() const { return connects_.empty() ? nullptr : connects_.back().get(); }
    PageLock* page_lock() const { return page_lock_; }
    // Built by Create, before the cores, when the functional cache model is on and a core's
    // options describe a coherency unit (snoop-buffer entries or a coherent I/O channel); null
    // otherwise.
    scu::SharedCoherencyUnit* coherency_unit() const { return coherency_unit_.get(); }
    kestro::mem::mmap::IODeviceManager& device_manager() { return device_manager_; }
    translate::TranslationManager& translation_manager() { return translation_manager_; }
    EventHandler& event_handler() { return event_handler_; }
    const std::set<void*>& library_handles() const { return library_handles_; }
    bool running() const;
    void set_running(bool running);

private:
    // Logs "[SYSTEM] CORE with ID-%u not configured." for an index without a core.
    bool CheckCore(uint32_t core);
    // The run loop of Simulate over one of the core's two loops.
    bool RunLoop(uint32_t core, bool mixed);
    void BuildModules();
    void LoadMemoryDeviceLibraries();
    // Step 10 of creation: each core's extension plug-ins. The cores' extension manager has no
    // plug-in loader yet, so this does nothing until it has.
    void LoadExtensions();
    // The system- and module-level memory timing models, and the main memory's.
    void CreateMemoryModels();
    // Every core's caches learn the other cores' caches of their level.
    void RegisterSiblingCaches();
    void DestroyMemoryModels();
    void ServeEvent(const EventHandler::Event& event, bool* done);

    uint32_t id_;
    ioc::Context* context_ = nullptr;
    arch::Configuration* configuration_;
    arch::conf::SimOptions* sim_options_;
    uint32_t module_count_;
    uint32_t core_count_;
    translate::TranslationManager translation_manager_;
    kestro::mem::mmap::IODeviceManager device_manager_;
    log::Logger* logger_;
    EventHandler event_handler_;
    cpu::Processor** cores_ = nullptr;
    PageLock* page_lock_ = nullptr;
    mem::Memory* memory_ = nullptr;
    // One ZornLink unit per module that describes one, in module order.
    std::vector<std::unique_ptr<connect::Connect>> connects_;
    std::unique_ptr<scu::SharedCoherencyUnit> coherency_unit_;
    // The run flag; read by every core between instructions, written from other threads, so
    // only ever accessed atomically.
    uint32_t running_ = 0;
    std::set<void*> library_handles_;
    using CacheModels = std::map<uint32_t, std::unique_ptr<kestro::uarch::mem::CacheModelInterface>>;
    std::unique_ptr<kestro::uarch::mem::MemoryModelInterface> main_memory_model_;
    // By cache kind: the system's caches, and each module's (a module's cores share them).
    CacheModels system_cache_models_;
    std::map<const arch::ModuleArch*, CacheModels> module_cache_models_;
    const arch::ModuleArch* building_module_ = nullptr;
};

} // namespace kestro::sys

#endif
