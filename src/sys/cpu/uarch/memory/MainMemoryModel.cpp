// The timing model of main memory: fixed latencies from the system's bus, whatever the address.
#include <cinttypes>

#include "ModelLock.h"
#include "Registration.h"
#include "arch/Components.h"
#include "sys/cpu/uarch/memory/LatencyUtil.h"
#include "util/Thread.h"

namespace kestro::uarch::mem {

namespace {

// The last model in the chain: it asks no further level, so its lock is the innermost one taken.
// An access costs a table lookup by size and one count.
class MainMemoryModel final : public MemoryModelInterface {
public:
    MainMemoryModel() = default;
    explicit MainMemoryModel(const arch::SystemArch& system) { ComputeTables(system); }

    Kind GetKind() const override { return kMainMemory; }
    MemoryPath GetMemoryPath() const override { return kUnifiedPath; }
    uint32_t GetHierarchyLevel() const override { return kSystemLevel; }

    // A context without a system leaves the latency tables as they were, which is all zero for a
    // default-constructed model. No lock is taken here, so no core may be using the model
    // meanwhile.
    void Configure(const MemoryModelConfigurationContext& context) override {
        if (context.system != nullptr) {
            ComputeTables(*context.system);
        }
        threaded_ = context.threaded;
    }

    uint16_t Read(const MemoryModelTransaction& t) override {
        // The lock keeps the count exact when several cores read at once; in the unthreaded mode
        // it does nothing.
        ModelLock lock(mutex_, threaded_);
        ++reads_;
        return LatencyUtil::Entry(read_table_, t.size);
    }
    uint16_t Write(const MemoryModelTransaction& t) override {
        ModelLock lock(mutex_, threaded_);
        ++writes_;
        return LatencyUtil::Entry(write_table_, t.size);
    }
    // Resets the statistics only; the latency tables stay valid.
    void Clear() override {
        ModelLock lock(mutex_, threaded_);
        reads_ = 0;
        writes_ = 0;
    }

    void PrintStatistics(FILE* out) const override {
        fprintf(out, "MAIN Memory Statistics");
        fprintf(out, "\n-----------------------------------------------------");
        fprintf(out, "\n Reads          %" PRIu64, reads_);
        fprintf(out, "\n Writes         %" PRIu64 "\n\n", writes_);
    }

private:
    void ComputeTables(const arch::SystemArch& system) {
        // Latency A is the statement's last value, latency B the one before.
        const int width = static_cast<int>(system.bus_width);
        const int a = static_cast<int>(system.beat_latency);
        const int b = static_cast<int>(system.access_latency);
        // Mode -1 selects the formulas for modes other than 1. With a 64-bit bus, a = 2 and b =
        // 10, a 4-byte read is one beat and costs 2 * 2 + 10 = 14 cycles, while the same write
        // costs 2 * 2 = 4.
        LatencyUtil::ComputeReadLatencyTable(read_table_, width, a, b, -1);
        LatencyUtil::ComputeWriteLatencyTable(write_table_, width, a, b, -1);
    }

    uint16_t read_table_[LatencyUtil::kTableSize] = {};
    uint16_t write_table_[LatencyUtil::kTableSize] = {};
    uint64_t reads_ = 0;
    uint64_t writes_ = 0;
    // Every core reaches main memory, each from its own thread in the threaded mode.
    bool threaded_ = false;
    concurrent::Mutex mutex_;
};

} // namespace

void RegisterMainMemoryModel(MemoryModelInterface::Factory* factory) {
    factory->Register(MemoryModelInterface::kMainMemory,
                      []() -> MemoryModelInterface* { return new MainMemoryModel(); });
}

} // namespace kestro::uarch::mem
