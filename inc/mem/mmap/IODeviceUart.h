#ifndef KESTRO_MEM_MMAP_IODEVICEUART_H
#define KESTRO_MEM_MMAP_IODEVICEUART_H

#include <termios.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "mem/mmap/IODevice.h"
#include "util/Thread.h"

namespace kestro::mem::mmap {

// "uart0": the target's console. Eight channels of registers in 8192 bytes from the base
// address (properties "base", "irq", "use_connect"); bytes written to a channel's transmit
// register go to the host's standard output, and a reader thread moves the bytes typed on the
// standard input into a receive ring that the target reads through channel 0. While the device
// runs, standard input is in raw mode; CTRL-] gives the terminal back, and so does every way
// out of the process (a stop, an exit, a fatal error or a signal).
//
// The device mutex covers the ring and every channel register, so the reader thread and the
// core never see a half-updated status; interrupts are driven while it is held.
class IODeviceUart final : public IODevice, public concurrent::Thread {
public:
    static const std::string kDevId;
    static constexpr uint32_t kChannels = 8;
    static constexpr uint32_t kRingSize = 1024;
    static constexpr uint32_t kRangeSize = 8192;
    // The key that hands the terminal back.
    static constexpr uint8_t kReturnKey = 29;

    enum ThreadState : uint32_t { kStarting = 0, kRunning = 1, kStopRequested = 2, kStopped = 3 };
    // Channel words.
    enum Word : uint32_t {
        kId = 0,
        kIdComplement = 1,
        kOne = 2,
        kZero = 3,
        kScratchA = 4,
        kScratchB = 5,
        kStatus = 6,
        kLastTransmitted = 8,
        kWords = 9,
    };
    // Status bits.
    static constexpr uint32_t kTransmitterEmpty = 0x80;
    static constexpr uint32_t kTransmitInterruptEnable = 0x40;
    static constexpr uint32_t kReceiveEmpty = 0x20;
    static constexpr uint32_t kReceiveInterruptEnable = 0x04;

    IODeviceUart();
    ~IODeviceUart() override;

    const std::string& GetId() const override { return kDevId; }
    int ProcessProperty(const char* name, const char* value) override;
    int DeviceStart() override;
    int DeviceStop() override;

    uint64_t GetRangeBegin() const override { return base_; }
    uint64_t GetRangeEnd() const override { return static_cast<uint32_t>(base_ + kRangeSize - 1); }
    uint32_t GetSize() const override { return kRangeSize; }
    int Init(uint32_t fill) override;
    int Clear(uint32_t) override { return 0; }
    uint32_t Fetch(Transaction<DefaultTransaction>& transaction) override { return Read(transaction); }
    uint32_t Read(Transaction<DefaultTransaction>& transaction) override;
    uint32_t Write(Transaction<DefaultTransaction>& transaction) override;
    uint32_t Write(Transaction<TransformTransaction>& transaction) override;

    void Run() override;
    void hand_over_stdin();
    void hand_back_stdin();

    bool use_connect() const { return use_connect_; }
    uint32_t thread_state() const { return thread_state_.load(); }

private:
    // Decodes the access into register steps; false (logged) for a misaligned address.
    uint32_t Access(uint64_t address, uint32_t size, uint8_t* data, bool write);
    uint32_t ReadRegister(uint32_t channel, uint32_t reg);
    void WriteRegister(uint32_t channel, uint32_t reg, uint8_t byte);
    // The mutex is held for these two.
    uint8_t get_rx_char();
    void set_or_clear_interrupts(uint32_t channel);
    // Waits up to 5 s for one byte of standard input and moves it into the ring.
    void poll_for_input();

    uint32_t channels_[kChannels][kWords] = {};
    uint8_t ring_[kRingSize] = {};
    uint32_t head_ = 0;
    uint32_t tail_ = 0;
    uint32_t count_ = 0;
    std::atomic<uint32_t> thread_state_{kStopped};
    // Set by the reader when standard input has ended: there is nothing more to wait for.
    bool input_ended_ = false;
    bool thread_started_ = false;
    termios saved_terminal_{};
    bool terminal_saved_ = false;
    concurrent::Mutex mutex_;
    // Signalled when the ring has room again or a stop is requested.
    concurrent::ConditionVariable wake_reader_;
    uint32_t base_ = 0xc0fc1000;
    uint32_t irq_ = 5;
    bool use_connect_ = false;
};

} // namespace kestro::mem::mmap

#endif
