#ifndef KESTRO_SYS_CPU_DMA_DMACONTROLLER_H
#define KESTRO_SYS_CPU_DMA_DMACONTROLLER_H

#include <cstdint>

namespace kestro::arch::conf {
class IsaOptions;
}

namespace kestro::sys::cpu {
class Processor;
}

namespace kestro::sys::cpu::dma {

// The core's DMA controller: up to 16 channels that copy or clear blocks between memory and
// auxiliary registers. Software programs it through auxiliary registers (their values live in
// the core's State); a write to the start register runs the requested transfers at once.
class DMAController {
public:
    // Where one side of a transfer is.
    enum TargetType : uint32_t {
        kRegisters = 1,
        kMemory = 2,
    };
    enum ProcessingStatus : uint32_t {
        kDone = 0,
        kIdle = 1,
        kError = 2,
        kChunkMore = 3,
        kChunkWait = 4,
    };
    enum UpdateActionId : uint32_t {
        kClearSize = 0,
        kSetSize = 1,
        kWriteLink = 2,
        kClearOperation = 3,
    };

    // A channel's descriptor as read.
    struct ChannelInfo {
        uint32_t channel = 0;
        uint32_t ctrl = 0;
        uint32_t sar = 0;
        uint32_t dar = 0;
        uint32_t llp = 0;
        bool from_memory = false;
        // The CTRL register number, or the descriptor's memory address.
        uint32_t where = 0;
    };
    // The fields of a CTRL word.
    struct ChannelCtrlInfo {
        uint32_t operation;
        bool request_mode;
        bool destination_registers;
        bool source_registers;
        uint32_t code;
        uint32_t size;
        uint32_t burst;
        bool interrupt_enable;
        bool source_increments;
        bool destination_increments;
        // log2 of the element size and of the memory stride.
        uint32_t width_log2;
        uint32_t stride_log2;
        bool fill;
    };

    // The descriptors one start request may follow on one channel; a longer chain ends the
    // channel with an error.
    static constexpr uint32_t kMaxLinkedDescriptors = 4096;

    DMAController() = default;
    // Binds the core the first time; later calls do nothing.
    void Configure(Processor* core);
    void Reset() {}

    // False, with a logged error, for a direction the register does not serve (0x682, 0x684
    // and 0x685 cannot be read; 0xCD and 0x68A-0x68F cannot be written) or a number outside the
    // controller's registers.
    bool AuxRegRead(uint32_t aux, uint32_t* value);
    bool AuxRegWrite(uint32_t aux, uint32_t value);

    void RunTransfers(uint32_t mask);
    ProcessingStatus ProcessTransaction(uint32_t channel);

    uint32_t link_reload_mask() const { return link_reload_; }

private:
    static ChannelCtrlInfo Parse(uint32_t ctrl);
    static bool IsValid(const ChannelInfo& info, const ChannelCtrlInfo& ctrl);
    bool ReadDescriptor(uint32_t channel, ChannelInfo* info);
    bool ReadLinkedDescriptor(uint32_t channel, uint32_t llp, ChannelInfo* info);
    bool UpdateChannelInfo(ChannelInfo* info, UpdateActionId action, uint32_t value = 0);
    // Records the link pointer of a finished descriptor for the channel's next request.
    bool RecordLink(ChannelInfo* info);

    ProcessingStatus MoveData(ChannelInfo* info, const ChannelCtrlInfo& ctrl);
    ProcessingStatus ClearMemory(ChannelInfo* info, const ChannelCtrlInfo& ctrl);
    ProcessingStatus FinishChunk(ChannelInfo* info, const ChannelCtrlInfo& ctrl, uint32_t remainder);

    bool ReadElement(TargetType type, uint32_t address, uint32_t bits, uint32_t* value);
    bool WriteElement(TargetType type, uint32_t address, uint32_t bits, uint32_t value);
    bool ReadMemoryWord(uint32_t address, uint32_t* value) {
        return ReadElement(kMemory, address, 32, value);
    }
    bool IsCcmTarget(uint32_t address) const;

    void AssertDone(uint32_t channel);
    void AssertError(uint32_t channel);
    void RescindDone(uint32_t cleared);
    void RescindError(uint32_t cleared);

    uint32_t& Reg(uint32_t aux);

    Processor* core_ = nullptr;
    const arch::conf::IsaOptions* options_ = nullptr;
    bool interrupts_ = false;
    bool single_line_ = false;
    uint32_t channels_ = 0;
    uint32_t link_reload_ = 0;
};

} // namespace kestro::sys::cpu::dma

#endif
