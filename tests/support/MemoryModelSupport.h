#ifndef KESTRO_TESTS_SUPPORT_MEMORYMODELSUPPORT_H
#define KESTRO_TESTS_SUPPORT_MEMORYMODELSUPPORT_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sys/cpu/uarch/memory/MemoryModelInterface.h"

namespace kestro::test {

// A memory timing model that keeps every access it is charged and answers fixed costs; it
// stands for the level of the hierarchy named by its kind.
class RecordingMemoryModel : public uarch::mem::MemoryModelInterface {
public:
    RecordingMemoryModel(uint16_t read_cycles, uint16_t write_cycles, Kind kind = kMainMemory)
        : read_(read_cycles), write_(write_cycles), kind_(kind) {}
    Kind GetKind() const override { return kind_; }
    MemoryPath GetMemoryPath() const override { return kUnifiedPath; }
    uint32_t GetHierarchyLevel() const override { return kind_ == kCacheL2 ? 1 : 0; }
    void Configure(const uarch::mem::MemoryModelConfigurationContext&) override {}
    void Clear() override {
        reads.clear();
        writes.clear();
    }
    uint16_t Read(const uarch::mem::MemoryModelTransaction& t) override {
        reads.push_back(t);
        return read_;
    }
    uint16_t Write(const uarch::mem::MemoryModelTransaction& t) override {
        writes.push_back(t);
        return write_;
    }
    std::vector<uarch::mem::MemoryModelTransaction> reads;
    std::vector<uarch::mem::MemoryModelTransaction> writes;

private:
    uint16_t read_;
    uint16_t write_;
    Kind kind_;
};

// One timed access of an instruction at 0x100 (log2 of its size in bytes, flags as the
// transaction has them).
inline uarch::mem::MemoryModelTransaction TimedAccess(uint32_t address, uint8_t flags, uint8_t log2_size = 2,
                                                      uint32_t pc = 0x100) {
    return {address, pc, 0, 0, uarch::mem::MemoryModelTransaction::kCoreSource, log2_size, flags};
}

// What a statistics printer writes to its stream.
inline std::string PrintedBy(const std::function<void(FILE*)>& print) {
    FILE* out = tmpfile();
    print(out);
    rewind(out);
    std::string text;
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), out) != nullptr) {
        text += buffer;
    }
    fclose(out);
    return text;
}

} // namespace kestro::test

#endif
