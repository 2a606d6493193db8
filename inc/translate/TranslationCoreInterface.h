#ifndef KESTRO_TRANSLATE_TRANSLATIONCOREINTERFACE_H
#define KESTRO_TRANSLATE_TRANSLATIONCOREINTERFACE_H

#include <cstdint>
#include <valarray>

namespace kestro::arch {
struct PageArch;
}
namespace kestro::arch::conf {
class CpuOptions;
class IsaOptions;
class SimOptions;
} // namespace kestro::arch::conf
namespace kestro::isa::zorn {
class Dcode;
class ExtensionLookupInterface;
} // namespace kestro::isa::zorn
namespace kestro::sys::cpu::uarch {
class ProcessorPipelineInterface;
}
namespace kestro::uarch::mem {
class MemoryMapModel;
}

namespace kestro::profile {
class ImplicitControlFlow;
}
namespace kestro::ipt {
class IPTManager;
}

namespace kestro::translate {

class TranslationModule;

class TranslationCache;
class TranslationTimingInterface;
class TranslationWorkUnit;

// What the translator needs of the core whose code it profiles and translates. The core sits
// above the translator in the layers, so it hands itself over through this interface.
class TranslationCoreInterface {
public:
    virtual ~TranslationCoreInterface() = default;

    // Fetches and decodes at a known translation without side effects; 0 on success.
    virtual uint32_t FetchAndDecode(uint32_t vaddr, uint64_t paddr, isa::zorn::Dcode* dcode) const = 0;
    // Reads `bytes` (even) bytes of code as FetchAndDecode reads them; 0 on success.
    virtual uint32_t ReadCode(uint32_t vaddr, uint64_t paddr, uint32_t bytes, uint8_t* out) const = 0;
    // The number of dispatches of hot pages the core made so far.
    virtual uint32_t GetDispatchCount() const = 0;
    virtual bool IsFastMode() const = 0;
    // The core's jump cache.
    virtual TranslationCache& GetTranslationCache() = 0;
    // The core's zero-overhead-loop registry.
    virtual profile::ImplicitControlFlow& GetLoopRegistry() = 0;
    // Work units waiting in the translation manager's queue, read without its lock.
    virtual uint32_t GetQueuedUnitCount() const = 0;

    virtual const arch::conf::SimOptions& GetSimOptions() const = 0;
    virtual const arch::conf::IsaOptions& GetIsaOptions() const = 0;
    virtual const arch::conf::CpuOptions& GetCpuOptions() const = 0;
    virtual const arch::PageArch& GetPageArch() const = 0;
    // The extensions the core's decoder and disassembler know.
    virtual const isa::zorn::ExtensionLookupInterface& GetExtensionLookup() const = 0;
    virtual bool IsBigEndian() const = 0;
    // The even register of a pair holds the high word.
    virtual bool IsPairHighWordFirst() const = 0;
    virtual uint32_t GetPcMask() const = 0;
    virtual bool HasInstructionCountTimer() const = 0;
    // Bytes of memory-device ranges: those of shared memory and the core's own.
    virtual uint64_t GetMemoryDeviceBytes() const = 0;
    // The timing models, or null.
    virtual sys::cpu::uarch::ProcessorPipelineInterface* GetPipelineModel() const = 0;
    virtual kestro::uarch::mem::MemoryMapModel* GetMemoryMapModel() const = 0;
    // The emitters of the timing models' text, or null when the core has no timing model.
    virtual TranslationTimingInterface* GetTimingEmitters() const { return nullptr; }
    // The core's instrumentation points, or null.
    virtual ipt::IPTManager* GetIptManager() const { return nullptr; }
    // An armed actionpoint watches every instruction.
    virtual bool IsEveryInstructionWatched() const { return false; }
    // From a worker's thread: a module's entry point now leads to other code. The core is to
    // drop the jump-cache slots that hold the old one, which stays valid until the module goes.
    virtual void ReplaceNativeEntries() {}
    // The accesses the core's armed actionpoints watch (WatchedAccess bits): the instructions that
    // make them end native code when a watchpoint fires, as the interpreter stops after them.
    enum WatchedAccess : uint32_t {
        kWatchLoads = 0x1,
        kWatchStores = 0x2,
        kWatchAuxReads = 0x4,
        kWatchAuxWrites = 0x8,
    };
    virtual uint32_t GetWatchedAccesses() const { return 0; }
    // Other cores drop entries of this core's write table from their own threads (a load-locked
    // drops every core's entries of its page): native code then keeps no write page of its own
    // between stores, which would miss such a drop.
    virtual bool SharesWriteTables() const { return true; }
    // The unit that runs a DSP operation in the core's dispatch table: 0 saturating arithmetic,
    // 1 multiply option, 2 and 3 the second-generation DSP units, 5 none.
    virtual int GetDspOperationOwner(uint32_t op) const = 0;
    // The slot of the UIX operation with extension sub-opcode `sub_op` (21 to 31).
    virtual uint32_t GetUixSlot(uint32_t sub_op) const = 0;
};

// Where a core's run loop hands its hot pages: the translation manager, or a stand-in.
class TranslationDispatchInterface {
public:
    virtual ~TranslationDispatchInterface() = default;
    // Takes over the first `n` units.
    virtual bool DispatchCompilationUnits(uint32_t n, std::valarray<TranslationWorkUnit*>& units) = 0;
    // The queue length as last published; may be slightly stale.
    virtual uint32_t GetQueueLength() const = 0;
    // Whether a unit handed over now would be compiled soon. Until then the cores need not
    // profile: what they queued would only wait.
    virtual bool IsAcceptingUnits() const { return true; }
    // A core has interpreted a slice of its run without profiling, waiting for the compiler:
    // the program is not over at once, so the compiler is worth preparing now.
    virtual void RequestCompiler() {}
    // Whether the cores' samples of where they run would order queued work now (full compiles
    // wait), and a core's sample: the module of the block its PC starts at the end of a slice
    // of its run. Any core thread.
    virtual bool WantsHeat() const { return false; }
    virtual void NoteHeat(const TranslationModule& /*module*/) {}
};

} // namespace kestro::translate

#endif
