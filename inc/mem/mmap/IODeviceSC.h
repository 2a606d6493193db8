#ifndef KESTRO_MEM_MMAP_IODEVICESC_H
#define KESTRO_MEM_MMAP_IODEVICESC_H

#include <cstdint>
#include <string>

#include "mem/mmap/IODevice.h"

class KESTRO_SC_callbacks;

namespace kestro::mem::mmap {

class SystemCHostsInterface;

// "sc_bridge": forwards every access of its range to the SystemC host that embeds the
// simulator. By default the whole 64-bit range, narrowed by the properties "start" and "end".
// The host's callbacks are taken once, when the bridge is configured; a bridge without them
// reports an empty range, so it is never registered.
class IODeviceSC final : public IODevice {
public:
    static const std::string kDevId;

    explicit IODeviceSC(SystemCHostsInterface* hosts);

    const std::string& GetId() const override { return kDevId; }
    // A system-level bridge, reaching the host of the system's first core.
    void Configure(simContext__* system) override;
    // A core-level bridge, reaching that core's host.
    void Configure(cpuContext__* core);
    int ProcessProperty(const char* name, const char* value) override;
    int DeviceStart() override { return 0; }
    int DeviceStop() override { return 0; }

    uint64_t GetRangeBegin() const override { return callbacks_ != nullptr ? begin_ : 0; }
    uint64_t GetRangeEnd() const override { return callbacks_ != nullptr ? end_ : 0; }
    uint32_t GetSize() const override {
        return callbacks_ != nullptr ? static_cast<uint32_t>(end_ - begin_) : 0;
    }
    int Init(uint32_t) override { return 0; }
    int Clear(uint32_t) override { return 0; }
    uint32_t Fetch(Transaction<DefaultTransaction>& transaction) override;
    uint32_t Read(Transaction<DefaultTransaction>& transaction) override;
    uint32_t Write(Transaction<DefaultTransaction>& transaction) override;
    // The mask is the host's business: the bytes go on as a plain write.
    uint32_t Write(Transaction<TransformTransaction>& transaction) override;

    KESTRO_SC_callbacks* callbacks() const { return callbacks_; }

    // A host callback: the address as its low and high halves, the bytes and their count.
    using Callback = int (KESTRO_SC_callbacks::*)(uint32_t, uint32_t, uint8_t*, uint32_t);
    // The callbacks of one kind of access, by what the transaction's flags say it is.
    struct Route {
        Callback debugger;
        Callback exchange;
        Callback plain;
    };

private:
    uint32_t Forward(const Route& route, Transaction<DefaultTransaction>& transaction);

    SystemCHostsInterface* hosts_;
    KESTRO_SC_callbacks* callbacks_ = nullptr;
    uint64_t begin_ = 0;
    uint64_t end_ = ~uint64_t{0};
};

} // namespace kestro::mem::mmap

#endif
