// A memory-device library as a user would write one: it is loaded by path, and its entry
// point registers one device with the system that loaded it. The device answers reads of
// [0x70000000, 0x70010000) with 0xD0000000 plus the low 16 address bits and ignores writes.
#include <cstdint>

#include "mem/MemoryDeviceLibrary.h"

namespace {

using kestro::mem::DefaultTransaction;
using kestro::mem::Transaction;
using kestro::mem::TransformTransaction;

class MarkerDevice final : public kestro::mem::MemoryDeviceInterface {
public:
    uint64_t GetRangeBegin() const override { return 0x70000000; }
    uint64_t GetRangeEnd() const override { return 0x70010000; }
    uint32_t GetSize() const override { return 0x10000; }
    uint32_t Fetch(Transaction<DefaultTransaction>& t) override { return Read(t); }
    uint32_t Read(Transaction<DefaultTransaction>& t) override {
        const uint32_t value = 0xD0000000u | static_cast<uint32_t>(t.address & 0xFFFF);
        for (uint32_t i = 0; i < t.size; ++i) {
            t.data[i] = static_cast<uint8_t>(value >> (8 * (i % 4)));
        }
        return 0;
    }
    uint32_t Write(Transaction<DefaultTransaction>&) override { return 0; }
    uint32_t Write(Transaction<TransformTransaction>&) override { return 0; }
};

} // namespace

extern "C" __attribute__((visibility("default"))) void simLoadMemoryDevice(simContext__* system) {
    // One device per system that loads the library; they live as long as the library.
    static MarkerDevice devices[16];
    static unsigned used = 0;
    if (used < 16) {
        simRegisterMemoryDevice(system, &devices[used++]);
    }
}
