/*
 * Declares a device that holds no memory contents, only two range bounds and a logger, so
 * starting, stopping, initialising and clearing it just answer 0; the bounds must be settled
 * through the properties before the device is registered.
 */
#ifndef KESTRO_MEM_MMAP_IODEVICENULL_H
#define KESTRO_MEM_MMAP_IODEVICENULL_H

#include <cstdint>
#include <string>

#include "mem/mmap/IODevice.h"

namespace kestro::log {
class Logger;
}

namespace kestro::mem::mmap {

// "null": a range that reads as zero and ignores writes; by default the whole 64-bit range,
// narrowed by the properties "start" and "end".
class IODeviceNull final : public IODevice {
public:
    static const std::string kDevId;

    IODeviceNull();

    const std::string& GetId() const override { return kDevId; }
    int ProcessProperty(const char* name, const char* value) override;
    int DeviceStart() override { return 0; }
    int DeviceStop() override { return 0; }

    uint64_t GetRangeBegin() const override { return begin_; }
    uint64_t GetRangeEnd() const override { return end_; }
    // Keeps the low 32 bits of the difference: the default bounds give 0xFFFFFFFF.
    uint32_t GetSize() const override { return static_cast<uint32_t>(end_ - begin_); }
    int Init(uint32_t) override { return 0; }
    int Clear(uint32_t) override { return 0; }
    // Instruction fetches take the same path as data reads.
    uint32_t Fetch(Transaction<DefaultTransaction>& transaction) override { return Read(transaction); }
    uint32_t Read(Transaction<DefaultTransaction>& transaction) override;
    uint32_t Write(Transaction<DefaultTransaction>& transaction) override;
    uint32_t Write(Transaction<TransformTransaction>& transaction) override;

private:
    uint64_t begin_ = 0;
    uint64_t end_ = ~uint64_t{0};
    // Has no default value, so the constructor must set it.
    log::Logger* logger_;
};

} // namespace kestro::mem::mmap

#endif
