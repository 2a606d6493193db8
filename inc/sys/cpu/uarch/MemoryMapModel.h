#ifndef KESTRO_SYS_CPU_UARCH_MEMORYMAPMODEL_H
#define KESTRO_SYS_CPU_UARCH_MEMORYMAPMODEL_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "sys/cpu/uarch/MemoryModelTransaction.h"
#include "sys/cpu/uarch/memory/CacheModelInterface.h"
#include "sys/cpu/uarch/memory/MemoryModelInterface.h"

namespace kestro::arch {
class CoreArch;
class ModuleArch;
class SystemArch;
} // namespace kestro::arch

namespace kestro::isa::zorn {
class Dcode;
}

namespace kestro::sys::cpu {
class Processor;
}

namespace kestro::util {
class CodeBuffer;
}

namespace kestro::uarch::mem {

// The memory timing models a system shares between its cores.
class SharedMemoryModelsInterface {
public:
    virtual ~SharedMemoryModelsInterface() = default;
    virtual MemoryModelInterface* GetMainMemoryModel() const = 0;
    // The shared cache that serves a core's side of `kind` (arch::CacheArch::CacheKind): the
    // module's unified cache, else its cache of that kind, else the system's unified cache, else
    // its cache of that kind; null for none.
    virtual CacheModelInterface* GetCache(uint32_t kind) const = 0;
};

// The front of one core's memory timing models: it builds the core's own cache and closely
// coupled memory models, finds the shared caches, routes every timed access to the model that
// answers it, prints the core's memory statistics and writes the C text with which generated
// code times its accesses.
class MemoryMapModel {
public:
    enum Side : uint32_t {
        kInstructionSide = 0,
        kDataSide = 1,
    };

    // A map without models: every access costs nothing until models are attached.
    MemoryMapModel() = default;
    MemoryMapModel(const arch::SystemArch& system, const arch::ModuleArch& module, const arch::CoreArch& core,
                   const SharedMemoryModelsInterface* shared);
    ~MemoryMapModel();
    MemoryMapModel(const MemoryMapModel&) = delete;
    MemoryMapModel& operator=(const MemoryMapModel&) = delete;

    // Takes the core's uncached data region and its miss histograms, and binds the core caches
    // to its State.
    void Configure(sys::cpu::Processor* core);

    // Data accesses: a data closely coupled memory, an instruction one (at the bus width, for
    // reads), the main memory for an uncached access, one above the cached limit or with the
    // data side off, else the data side.
    uint16_t Read(const MemoryModelTransaction& transaction);
    uint16_t Write(const MemoryModelTransaction& transaction);
    // An instruction fetch: an instruction closely coupled memory, else the instruction side
    // below the cached limit, else the main memory.
    uint16_t Fetch(const MemoryModelTransaction& transaction);
    void Clear();
    void print_stats(FILE* out) const;
    void RegisterSiblingCaches(MemoryMapModel* other);

    // The C text of generated code: the timing functions at the start of a module (false when
    // the buffer overflowed), the call per load or store, the call per instruction fetch.
    bool EmitCompilationModuleBegin(util::CodeBuffer& buffer, const arch::CoreArch& core) const;
    void EmitMemoryModelAccess(util::CodeBuffer& buffer, const isa::zorn::Dcode& dcode,
                               const char* address_expression) const;
    void EmitMemoryModelFetch(util::CodeBuffer& buffer, const isa::zorn::Dcode& dcode, uint32_t pc) const;

    // The core's cache enable bits; a side without a model stays off.
    void SetSideEnabled(Side side, bool enabled) { side_enabled_[side] = enabled && side_[side] != nullptr; }
    bool IsSideEnabled(Side side) const { return side_enabled_[side]; }
    // The cache model of a side, for the core's cache maintenance; null for none.
    CacheModelInterface* GetCacheModel(Side side) const { return side_cache_[side]; }

    // Attaches models the map does not own (a side model is enabled with it).
    void SetMainMemoryModel(MemoryModelInterface* model) { main_memory_ = model; }
    void SetSideModel(Side side, MemoryModelInterface* model);

    uint8_t bus_width_code() const { return bus_width_code_; }
    uint32_t cached_limit() const { return cached_limit_; }

private:
    struct CcmSlot {
        MemoryModelInterface* model = nullptr;
        uint32_t low = 0;
        // Exclusive; 64 bits for a memory that ends at the top of the address space.
        uint64_t high = 0;
        bool Holds(uint32_t address) const { return model != nullptr && address >= low && address < high; }
    };
    enum CcmIndex : uint32_t { kIccm0 = 0, kIccm1 = 1, kDccm = 2 };

    MemoryModelInterface* Own(MemoryModelInterface* model);
    void CreateCoreCache(Side side, const SharedMemoryModelsInterface* shared);
    void CreateCcm(CcmIndex index);
    // The instruction closely coupled memory that holds the address, or null.
    MemoryModelInterface* InstructionCcmFor(uint32_t address) const;
    MemoryModelTransaction AtBusWidth(const MemoryModelTransaction& t) const {
        MemoryModelTransaction copy = t;
        copy.size = bus_width_code_;
        return copy;
    }

    const arch::SystemArch* system_ = nullptr;
    const arch::ModuleArch* module_ = nullptr;
    const arch::CoreArch* core_ = nullptr;
    // log2 of the core's data bus width in bytes: fetches and instruction-memory reads are
    // charged at the bus width.
    uint8_t bus_width_code_ = 2;
    MemoryModelInterface* main_memory_ = nullptr;
    bool instruction_ccm_ = false;
    CcmSlot ccm_[3];
    // Instruction, data and unified models for sibling registration; the unified one stays
    // empty.
    MemoryModelInterface* slots_[3] = {nullptr, nullptr, nullptr};
    MemoryModelInterface* side_[2] = {nullptr, nullptr};
    CacheModelInterface* side_cache_[2] = {nullptr, nullptr};
    bool side_enabled_[2] = {false, false};
    bool has_cache_[2] = {false, false};
    // Addresses above it are not cached.
    uint32_t cached_limit_ = 0xFFFFFFFF;
    bool heron_ = false;
    uint32_t line_log2_[2] = {0, 0};
    // The core-level models this map created.
    std::vector<std::unique_ptr<MemoryModelInterface>> owned_;
};

} // namespace kestro::uarch::mem

#endif
