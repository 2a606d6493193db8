#ifndef KESTRO_MEM_MMAP_IODEVICEEXTERNAL_H
#define KESTRO_MEM_MMAP_IODEVICEEXTERNAL_H

#include <cstdint>
#include <string>

#include "mem/mmap/IODevice.h"

namespace kestro::log {
class Logger;
}

namespace kestro::mem::mmap {

// "external": plain memory held in a host buffer over the range given by the properties
// "start" and "end" (both needed: without them the device answers no range and refuses to
// start). Each start gets a fresh buffer, so the contents do not survive a stop and start. An
// access that runs past the end of the range is refused.
class IODeviceExternal final : public IODevice {
public:
    static const std::string kDevId;

    IODeviceExternal();
    ~IODeviceExternal() override;

    const std::string& GetId() const override { return kDevId; }
    int ProcessProperty(const char* name, const char* value) override;
    int DeviceStart() override;
    int DeviceStop() override { return 0; }

    uint64_t GetRangeBegin() const override { return HasRange() ? begin_ : 0; }
    uint64_t GetRangeEnd() const override { return HasRange() ? end_ : 0; }
    uint32_t GetSize() const override { return 0xFFFFFFFF; }
    int Init(uint32_t) override { return 0; }
    int Clear(uint32_t) override { return 0; }
    uint32_t Fetch(Transaction<DefaultTransaction>& transaction) override { return Read(transaction); }
    uint32_t Read(Transaction<DefaultTransaction>& transaction) override;
    uint32_t Write(Transaction<DefaultTransaction>& transaction) override;
    uint32_t Write(Transaction<TransformTransaction>& transaction) override;

private:
    bool HasRange() const { return has_begin_ && has_end_ && end_ >= begin_; }
    // The buffer bytes of the access, or null (logged) when it is not inside the range.
    uint8_t* Locate(const char* what, uint64_t address, uint32_t size);
    uint32_t Copy(const char* what, uint64_t address, uint32_t size, uint8_t* data, bool write);

    uint64_t begin_ = 0;
    uint64_t end_ = 0xFFFFFFFF;
    bool has_begin_ = false;
    bool has_end_ = false;
    uint8_t* buffer_ = nullptr;
    log::Logger* logger_;
};

} // namespace kestro::mem::mmap

#endif
