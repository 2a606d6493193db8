// The timing model of a core's closely coupled memory: a fixed latency per bus beat within its
// address range.
#include <cinttypes>

#include "Registration.h"
#include "arch/Components.h"
#include "sys/cpu/uarch/memory/LatencyUtil.h"
#include "util/Assertion.h"

namespace kestro::uarch::mem {

namespace {

// PrintStatistics indexes both tables with the numeric level and path, so the order of the strings
// must follow those values.
const char* const hierarchy_level_strings[3] = {"L3", "L2", "L1"};
const char* const memory_path_string[3] = {"ICCM", "DCCM", "UCCM"};

class CCMModel final : public MemoryModelInterface {
public:
    struct CcmConfig {
        uint32_t level = kCoreLevel;
        MemoryPath path = kInstructionPath;
        uint32_t start = 0;
        // Exclusive, and wide enough for a memory that ends at the top of the address space.
        uint64_t end = 0;
        uint32_t size = 0;
    };

    explicit CCMModel(uint32_t index) : index_(index) {}

    Kind GetKind() const override { return index_ == 0 ? kCcm0 : kCcm1; }
    MemoryPath GetMemoryPath() const override { return config_.path; }
    uint32_t GetHierarchyLevel() const override { return config_.level; }

    // Binds the model to one memory of the core and builds its latency tables. Only the first call
    // has an effect. It requires the core level, an index of 0 or 1, an instruction or data path
    // and a core.
    void Configure(const MemoryModelConfigurationContext& context) override {
        if (configured_) {
            return;
        }
        if (context.level != kCoreLevel || index_ > 1 ||
            (context.path != kInstructionPath && context.path != kDataPath) || context.core == nullptr) {
            KESTRO_UNREACHABLE();
        }
        configured_ = true;
        config_.level = context.level;
        config_.path = context.path;
        // The index only tells the two instruction memories apart; on the data path both indexes
        // bind to the same DCCM.
        const arch::SpadArch::Kind kind = context.path == kDataPath ? arch::SpadArch::kDccm
                                          : index_ == 0             ? arch::SpadArch::kIccm0
                                                                    : arch::SpadArch::kIccm1;
        const auto found = context.core->ccms.find(kind);
        ccm_ = found != context.core->ccms.end() ? found->second : nullptr;
        // Without a component start and end stay 0, so Holds rejects each address and accesses
        // cost nothing.
        if (ccm_ != nullptr) {
            config_.start = ccm_->start;
            config_.size = ccm_->size;
            // The sum is formed in 64 bits: start 0xFFFF0000 with size 0x10000 ends at
            // 0x100000000, where a 32-bit sum would wrap to 0 and leave the range empty.
            config_.end = uint64_t{ccm_->start} + ccm_->size;
        }
        // The zeros only fill tables that Read and Write never reach when no memory is present.
        const int width = ccm_ != nullptr ? static_cast<int>(ccm_->bus_width) : 0;
        const int latency = ccm_ != nullptr ? static_cast<int>(ccm_->access_latency) : 0;
        LatencyUtil::ComputeReadLatencyTable(read_table_, width, 1, latency, 1);
        LatencyUtil::ComputeWriteLatencyTable(write_table_, width, 1, latency, 1);
        Clear();
    }

    uint16_t Read(const MemoryModelTransaction& t) override {
        // An address outside the range costs 0 cycles and is not counted. Only the first address
        // of the access is tested.
        if (!Holds(t.address)) {
            return 0;
        }
        ++reads_;
        return LatencyUtil::Entry(read_table_, t.size);
    }
    uint16_t Write(const MemoryModelTransaction& t) override {
        if (!Holds(t.address)) {
            return 0;
        }
        ++writes_;
        return LatencyUtil::Entry(write_table_, t.size);
    }
    // Resets the counters alone; the binding and the tables stay valid.
    void Clear() override {
        reads_ = 0;
        writes_ = 0;
    }

    void PrintStatistics(FILE* out) const override {
        // The remainders keep the indexes inside the three-entry string tables.
        fprintf(out, "%s %s%d Statistics\n", hierarchy_level_strings[config_.level % 3],
                memory_path_string[config_.path % 3], static_cast<int>(index_));
        fprintf(out, "------------------------------\n");
        fprintf(out, " Reads          %10lld\n", static_cast<long long>(reads_));
        fprintf(out, " Writes         %10lld\n", static_cast<long long>(writes_));
    }

private:
    bool Holds(uint32_t address) const { return address >= config_.start && address < config_.end; }

    uint32_t index_;
    bool configured_ = false;
    const arch::SpadArch* ccm_ = nullptr;
    CcmConfig config_;
    uint16_t read_table_[LatencyUtil::kTableSize] = {};
    uint16_t write_table_[LatencyUtil::kTableSize] = {};
    uint64_t reads_ = 0;
    uint64_t writes_ = 0;
};

} // namespace

void RegisterCCMModel(MemoryModelInterface::Factory* factory) {
    // The index given here fixes the kind the model reports and, on the instruction path, the
    // memory it looks up.
    factory->Register(MemoryModelInterface::kCcm0, []() -> MemoryModelInterface* { return new CCMModel(0); });
    factory->Register(MemoryModelInterface::kCcm1, []() -> MemoryModelInterface* { return new CCMModel(1); });
}

} // namespace kestro::uarch::mem
