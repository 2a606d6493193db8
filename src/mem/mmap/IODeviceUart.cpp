/*
 * Emulates a UART whose output goes to stdout and whose input a reader thread takes from stdin.
 * The thread puts bytes into ring_, and the target takes them out through Access and ReadRegister.
 * Both sides hold mutex_ while they touch the ring, the registers or the interrupt line, and
 * wake_reader_ tells a waiting thread that there is room or that it should stop. DeviceStart makes
 * the terminal raw before the thread starts, and DeviceStop joins the thread before it puts the
 * settings back.
 */
#include "mem/mmap/IODeviceUart.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/Logger.h"
#include "util/Number.h"
#include "util/Os.h"

namespace kestro::mem::mmap {

namespace {

constexpr int kStdin = 0;
constexpr int kPollMillis = 5000;

// The terminal settings to put back whatever way the process leaves while a UART holds the
// terminal in raw mode: an exit, a fatal assertion or allocation failure (both abort), or a
// signal. Only async-signal-safe calls run in the handler.
struct TerminalGuard {
    termios saved{};
    std::atomic<bool> raw{false};
    struct sigaction previous[NSIG] = {};
};
TerminalGuard guard;

constexpr int kRestoringSignals[] = {SIGHUP,  SIGINT, SIGQUIT, SIGTERM, SIGABRT,
                                     SIGSEGV, SIGBUS, SIGFPE,  SIGILL};

void RestoreTerminal() {
    // The exchange lets just the first caller restore, so the exit function does nothing after a
    // signal handler has done the work.
    if (guard.raw.exchange(false)) {
        tcsetattr(kStdin, TCSANOW, &guard.saved);
    }
}

void RestoreAndResignal(int signal_number) {
    RestoreTerminal();
    // The previous disposition takes the signal once this handler returns.
    sigaction(signal_number, &guard.previous[signal_number], nullptr);
    // The signal stays blocked while its own handler runs, so this one is left pending until the
    // return.
    raise(signal_number);
}

void InstallRestorers() {
    // A second pass would record RestoreAndResignal as its own previous disposition, and the
    // raised signal would keep coming back to it.
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    atexit(RestoreTerminal);
    for (int signal_number : kRestoringSignals) {
        struct sigaction previous;
        // A signal the process ignores must stay ignored, so it gets no handler.
        if (sigaction(signal_number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) {
            continue;
        }
        // Saved before the handler goes in, because the signal may arrive right after that.
        guard.previous[signal_number] = previous;
        struct sigaction action = {};
        action.sa_handler = RestoreAndResignal;
        sigemptyset(&action.sa_mask);
        sigaction(signal_number, &action, nullptr);
    }
}

} // namespace

const std::string IODeviceUart::kDevId = "uart0";

IODeviceUart::IODeviceUart() = default;

IODeviceUart::~IODeviceUart() {
    if (thread_started_) {
        // Run works on this object's members, so the thread has to be joined before they are
        // destroyed.
        DeviceStop();
    }
}

// A known name without a value succeeds and changes nothing. "use_connect" takes effect only if
// the attached interrupts offer an interconnect, so AttachInterrupts has to come before the
// properties, as the manager's makers do it.
int IODeviceUart::ProcessProperty(const char* name, const char* value) {
    const bool base = strcmp(name, "base") == 0;
    const bool irq = strcmp(name, "irq") == 0;
    const bool link = strcmp(name, "use_connect") == 0;
    if (!base && !irq && !link) {
        return -1;
    }
    if (value == nullptr) {
        return 0;
    }
    if (base) {
        base_ = util::strtoul(value);
    } else if (irq) {
        irq_ = util::strtoul(value);
    } else if (interrupts_ != nullptr && interrupts_->HasInterconnect()) {
        use_connect_ = util::strtoul(value) != 0;
    }
    return 0;
}

int IODeviceUart::Init(uint32_t) {
    concurrent::ScopedLock lock(mutex_);
    for (uint32_t c = 0; c < kChannels; ++c) {
        uint32_t* w = channels_[c];
        memset(w, 0, sizeof(channels_[c]));
        w[kId] = c;
        // The complement is kept to one byte: channel 0 gives 0xFF.
        w[kIdComplement] = ~c & 0xFF;
        w[kOne] = 1;
        w[kStatus] = kTransmitterEmpty | kReceiveEmpty;
    }
    return 0;
}

int IODeviceUart::DeviceStart() {
    thread_state_.store(kStarting);
    hand_over_stdin();
    thread_started_ = true;
    Start();
    return 0;
}

int IODeviceUart::DeviceStop() {
    if (!thread_started_) {
        return 0;
    }
    {
        // The reader tests its wait condition under this mutex. Without the lock, the broadcast
        // could fall between its test and its wait and be lost.
        concurrent::ScopedLock lock(mutex_);
        thread_state_.store(kStopRequested);
        wake_reader_.broadcast();
    }
    // The lock is released by now, since the reader needs it to leave its wait. A reader inside
    // poll sees the request only when poll returns, which can take the full kPollMillis.
    Join();
    thread_started_ = false;
    hand_back_stdin();
    return 0;
}

void IODeviceUart::hand_over_stdin() {
    util::Os::Print("Console now belongs to UART, hit CRTL-] to return to simulator.\n");
    if (tcgetattr(kStdin, &saved_terminal_) != 0) {
        // Not a terminal: the device still serves output.
        terminal_saved_ = false;
        return;
    }
    terminal_saved_ = true;
    termios raw = saved_terminal_;
    // Raw mode also passes keys such as Ctrl-C to the target as bytes instead of raising signals.
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // If another UART already holds the terminal, the settings just read are raw ones and must not
    // replace the saved originals. The flag is set last, so a handler that sees it finds complete
    // settings, and before the terminal changes, so no exit leaves it raw.
    if (!guard.raw.load()) {
        guard.saved = saved_terminal_;
        InstallRestorers();
        guard.raw.store(true);
    }
    tcsetattr(kStdin, TCSANOW, &raw);
}

void IODeviceUart::hand_back_stdin() {
    if (terminal_saved_) {
        tcsetattr(kStdin, TCSANOW, &saved_terminal_);
        // Cleared after the settings are back: a signal between the two calls merely restores them
        // again.
        guard.raw.store(false);
    }
    util::Os::Print("Console now belongs to simulator.\n");
}

// Registers.

uint32_t IODeviceUart::Read(Transaction<DefaultTransaction>& transaction) {
    return Access(transaction.address, transaction.size, transaction.data, false);
}

uint32_t IODeviceUart::Write(Transaction<DefaultTransaction>& transaction) {
    return Access(transaction.address, transaction.size, transaction.data, true);
}

uint32_t IODeviceUart::Write(Transaction<TransformTransaction>& transaction) {
    return Access(transaction.address, transaction.size, transaction.data, true);
}

// Splits an access into steps of four bytes, one register each, so 8 bytes reach two neighbouring
// registers. The address must be a multiple of 4. An access without a buffer succeeds and has no
// effect on the registers.
uint32_t IODeviceUart::Access(uint64_t address, uint32_t size, uint8_t* data, bool write) {
    if ((address & 3) != 0) {
        KLOG(log::kLevelError, "[UART-READ] INVALID ADDRESS - 0x%08x", static_cast<uint32_t>(address));
        return 1;
    }
    if (data == nullptr) {
        return 0;
    }
    concurrent::ScopedLock lock(mutex_);
    for (uint32_t offset = 0; offset < size; offset += 4) {
        // Channel and register come from the absolute address of the step.
        const uint32_t a = static_cast<uint32_t>(address) + offset;
        // Bits 8 to 11 select the channel and bits 2 to 7 the register: address 0x110 gives
        // channel 1 and register 4, and the next step, 0x114, register 5.
        const uint32_t channel = (a >> 8) & 0xF;
        const uint32_t reg = (a >> 2) & 0x3F;
        if (channel >= kChannels) {
            // A step beyond the last channel is skipped: a read leaves its bytes unchanged, and
            // the access still succeeds.
            continue;
        }
        if (write) {
            // A register takes one byte, the first of the step; the other three are ignored.
            WriteRegister(channel, reg, data[offset]);
        } else {
            const uint32_t value = ReadRegister(channel, reg);
            // The low bytes of the register in the width of the access.
            const uint32_t n = size - offset < 4 ? size - offset : 4;
            memcpy(data + offset, &value, n);
        }
    }
    return 0;
}

uint32_t IODeviceUart::ReadRegister(uint32_t channel, uint32_t reg) {
    uint32_t* w = channels_[channel];
    switch (reg) {
    case 0:
    case 1:
    case 2:
    case 3:
        return w[reg];
    case 4: {
        // This read has a side effect: it consumes a received byte, which may empty the ring, so
        // the interrupt line is worked out again.
        const uint32_t byte = get_rx_char();
        set_or_clear_interrupts(channel);
        return byte;
    }
    case 5:
        return w[kStatus];
    case 6:
        return w[kScratchA];
    case 7:
        return w[kScratchB];
    default:
        return 0;
    }
}

void IODeviceUart::WriteRegister(uint32_t channel, uint32_t reg, uint8_t byte) {
    uint32_t* w = channels_[channel];
    switch (reg) {
    case 4:
        w[kLastTransmitted] = byte;
        fputc(byte, stdout);
        // Flushed for each byte, so that a prompt without a newline shows at once.
        fflush(stdout);
        w[kStatus] |= kTransmitterEmpty;
        set_or_clear_interrupts(channel);
        break;
    case 5: {
        constexpr uint32_t kWritable = kTransmitInterruptEnable | kReceiveInterruptEnable;
        // The enable bits come from the target, and the other status bits keep their values, so a
        // write here cannot clear kReceiveEmpty.
        w[kStatus] = (byte & kWritable) | (w[kStatus] & ~kWritable & 0xFF);
        set_or_clear_interrupts(channel);
        break;
    }
    case 6:
        w[kScratchA] = byte;
        break;
    case 7:
        w[kScratchB] = byte;
        break;
    default:
        break;
    }
}

// The caller holds mutex_. On an empty ring nothing moves and the result is whatever the slot at
// tail_ holds.
uint8_t IODeviceUart::get_rx_char() {
    const uint8_t byte = ring_[tail_];
    if (count_ != 0) {
        tail_ = (tail_ + 1) % kRingSize;
        if (--count_ == 0) {
            channels_[0][kStatus] |= kReceiveEmpty;
        }
        // The reader may be waiting for room.
        wake_reader_.broadcast();
    }
    return byte;
}

// Derives the line from the status word, so it has to follow a change of that word. Receive needs
// its enable bit set and kReceiveEmpty clear; transmit needs both its enable bit and
// kTransmitterEmpty set.
void IODeviceUart::set_or_clear_interrupts(uint32_t channel) {
    if (interrupts_ == nullptr) {
        return;
    }
    const uint32_t s = channels_[channel][kStatus];
    const bool receive = (s & (kReceiveEmpty | kReceiveInterruptEnable)) == kReceiveInterruptEnable;
    const bool transmit = (s & (kTransmitterEmpty | kTransmitInterruptEnable)) ==
                          (kTransmitterEmpty | kTransmitInterruptEnable);
    const bool assert = receive || transmit;
    // The interconnect gets the line if it was chosen; otherwise System passes it to the interrupt
    // unit of core 0.
    if (use_connect_) {
        assert ? interrupts_->AssertExternalInterrupt(irq_) : interrupts_->RescindExternalInterrupt(irq_);
    } else {
        assert ? interrupts_->AssertInterrupt(irq_) : interrupts_->RescindInterrupt(irq_);
    }
}

// The reader thread.

void IODeviceUart::Run() {
    thread_state_.store(kRunning);
    while (thread_state_.load() != kStopRequested) {
        poll_for_input();
    }
    thread_state_.store(kStopped);
}

void IODeviceUart::poll_for_input() {
    {
        // A full ring, or an input that has ended, waits for the target or for a stop instead
        // of coming straight back.
        concurrent::ScopedLock lock(mutex_);
        while ((count_ >= kRingSize || input_ended_) && thread_state_.load() != kStopRequested) {
            wake_reader_.wait(&mutex_);
        }
        if (thread_state_.load() == kStopRequested) {
            return;
        }
    }
    pollfd p = {kStdin, POLLIN | POLLPRI, 0};
    // Polled without the mutex, so the target can use the registers while no input comes.
    const int ready = poll(&p, 1, kPollMillis);
    if (ready <= 0) {
        // A timeout or an interrupted call: Run checks for a stop and comes back.
        return;
    }
    // A hang-up that still has data goes on to the read, so the remaining bytes are delivered
    // first.
    if ((p.revents & (POLLIN | POLLPRI)) == 0) {
        // A hang-up or an error without data: nothing will come.
        concurrent::ScopedLock lock(mutex_);
        input_ended_ = true;
        return;
    }
    concurrent::ScopedLock lock(mutex_);
    uint8_t byte = 0;
    const ssize_t n = read(kStdin, &byte, 1);
    if (n == 0) {
        input_ended_ = true;
        return;
    }
    if (n != 1) {
        return;
    }
    // This key gives the terminal back and is not passed to the target.
    if (byte == kReturnKey) {
        hand_back_stdin();
        return;
    }
    // There is room: the wait above ended with count_ below kRingSize, and no other code adds
    // bytes.
    ring_[head_] = byte;
    head_ = (head_ + 1) % kRingSize;
    ++count_;
    channels_[0][kStatus] &= ~kReceiveEmpty;
    set_or_clear_interrupts(0);
}

} // namespace kestro::mem::mmap
