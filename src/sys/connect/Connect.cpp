/*
 * Models a unit shared by the cores of one module: inter-core interrupts, semaphores, a small
 * SRAM, a free-running counter and the distribution of common interrupts. A core reaches it
 * through the port installed by RegisterCore, writes its data register first if the command needs
 * one, then the command register, and reads the answer from the read-back register. Command offers
 * the code to one group handler after another, and handlers that change an interrupt end in
 * DriveCoreLine. External lines enter through AssertExternalInterrupt and RescindExternalInterrupt
 * and share the common interrupt state with the commands. The register and external-line entry
 * points take the register mutex, and the helpers below them rely on it being held.
 */
#include "sys/connect/Connect.h"

#include <cstring>

#include "arch/Components.h"
#include "arch/Configuration.h"
#include "log/Logger.h"
#include "sys/System.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/irq/InterruptInterface.h"
#include "sys/cpu/regs/AuxRegisterInterface.h"
#include "util/Assertion.h"
#include "util/Number.h"
#include "util/Os.h"

namespace kestro::sys::connect {

namespace {

// The code is the low byte of a command word. Each group handler recognises its codes by a
// first-to-last range test, so a code added at either end of a group also needs that handler's
// bounds changed.
enum CommandCode : uint32_t {
    kCheckCoreId = 0x00,
    kInterruptGenerateIrq = 0x01,
    kInterruptGenerateAck = 0x02,
    kInterruptReadStatus = 0x03,
    kInterruptCheckSource = 0x04,
    kSemaClaimAndRead = 0x11,
    kSemaRelease = 0x12,
    kSemaForceRelease = 0x13,
    kSramSetAddr = 0x21,
    kSramReadAddr = 0x22,
    kSramSetAddrOffset = 0x23,
    kSramReadAddrOffset = 0x24,
    kSramWrite = 0x25,
    kSramWriteInc = 0x26,
    kSramWriteImm = 0x27,
    kSramRead = 0x28,
    kSramReadInc = 0x29,
    kSramReadImm = 0x2A,
    kGrtlClear = 0x41,
    kGrtlReadLo = 0x42,
    kGrtlReadHi = 0x43,
    kIduEnable = 0x71,
    kIduDisable = 0x72,
    kIduReadEnable = 0x73,
    kIduSetMode = 0x74,
    kIduReadMode = 0x75,
    kIduSetDest = 0x76,
    kIduReadDest = 0x77,
    kIduGenCirq = 0x78,
    kIduAckCirq = 0x79,
    kIduCheckStatus = 0x7A,
    kIduCheckSource = 0x7B,
    kIduSetMask = 0x7C,
    kIduReadMask = 0x7D,
};

// Distribution modes (mode bits 0 and 1) and the pulse bit.
constexpr uint32_t kRoundRobin = 0;
constexpr uint32_t kFirstRequest = 1;
constexpr uint32_t kDestination = 2;
// Mode 0x12, for example, is destination distribution with the pulse bit set. The value 3 passes
// the mask but names no mode, and nothing is delivered or withdrawn for it.
constexpr uint32_t kModeMask = 3;
constexpr uint32_t kPulse = 0x10;
// Status word: pending without a delivery, the source field and the round-robin core.
constexpr uint32_t kStatusPending = 0x1;
// As an example, status 0x2031 reads as pending, source 3 and round-robin core 2. Software sources
// are stored as core number plus one, so source 3 is core 2.
constexpr uint32_t kSourceShift = 4;
constexpr uint32_t kSourceMask = 0x3F << kSourceShift;
constexpr uint32_t kRoundRobinShift = 12;
constexpr uint32_t kRoundRobinMask = 0x1F << kRoundRobinShift;
// Masks hold cores 0 to 31.
uint32_t Bit(uint32_t x) {
    // The modulo keeps the shift defined for any argument, but it also folds numbers: 33 gives the
    // same bit as 1. Callers that need distinct cores must check the range first.
    return 1u << (x % 32);
}

uint32_t Log2(uint32_t x) {
    return util::IndexOfHighestSetBit(x);
}

// The build registers encode logarithms: a size that is not a power of two is used rounded
// down to one, so that the encoded size and the size in use agree.
uint32_t PowerOfTwo(log::Logger* logger, const char* name, uint32_t value) {
    // Zero passes through unchanged and means the feature has no size. For other values, value &
    // (value - 1) clears the lowest set bit, which leaves zero only for a power of two.
    if (value == 0 || (value & (value - 1)) == 0) {
        return value;
    }
    // The highest set bit alone is kept: 3000 has bit 11 as its highest, so 2048 is used.
    const uint32_t rounded = 1u << Log2(value);
    KLOG_TO(logger, log::kLevelWarn, "[ZornLink] %s %u is not a power of two: %u used", name, value, rounded);
    return rounded;
}

} // namespace

// Names for the log only. An entry here does not make a command work: the Debug, Pmu and Llm codes
// have names, yet no group handler takes them and Command logs them as unsupported.
const std::map<uint32_t, const char*> Connect::CmdStrMap = {
    {0x00, "CheckCoreId"},
    {0x01, "InterruptGenerateIRQ"},
    {0x02, "InterruptGenerateACK"},
    {0x03, "InterruptReadStatus"},
    {0x04, "InterruptCheckSource"},
    {0x11, "SemaClaimAndRead"},
    {0x12, "SemaRelease"},
    {0x13, "SemaForceRelease"},
    {0x21, "SramSetAddr"},
    {0x22, "SramReadAddr"},
    {0x23, "SramSetAddrOffset"},
    {0x24, "SramReadAddrOffset"},
    {0x25, "SramWrite"},
    {0x26, "SramWriteInc"},
    {0x27, "SramWriteImm"},
    {0x28, "SramRead"},
    {0x29, "SramReadInc"},
    {0x2A, "SramReadImm"},
    {0x31, "DebugReset"},
    {0x32, "DebugHalt"},
    {0x33, "DebugRun"},
    {0x34, "DebugSetMask"},
    {0x35, "DebugReadMask"},
    {0x36, "DebugSetSelect"},
    {0x37, "DebugReadSelect"},
    {0x38, "DebugReadEn"},
    {0x39, "DebugReadCmd"},
    {0x3A, "DebugReadCore"},
    {0x41, "GrtlClear"},
    {0x42, "GrtlReadLo"},
    {0x43, "GrtlReadHi"},
    {0x51, "PmuSetPMode"},
    {0x52, "PmuReadPStatus"},
    {0x53, "PmuSetPCnt"},
    {0x54, "PmuReadPCnt"},
    {0x55, "PmuSetDvfs"},
    {0x56, "PmureadDvfs"},
    {0x61, "LlmSetMemRegion"},
    {0x62, "LlmReadMemRegion"},
    {0x63, "LlmSetEccCtrl"},
    {0x64, "LlmReadEccCtrl"},
    {0x71, "IduEnable"},
    {0x72, "IduDisable"},
    {0x73, "IduReadEnable"},
    {0x74, "IduSetMode"},
    {0x75, "IduReadMode"},
    {0x76, "IduSetDest"},
    {0x77, "IduReadDest"},
    {0x78, "IduGenCirq"},
    {0x79, "IduAckCirq"},
    {0x7A, "IduCheckStatus"},
    {0x7B, "IduCheckSource"},
    {0x7C, "IduSetMask"},
    {0x7D, "IduReadMask"},
};

// Uses find because the map is const, and gives a placeholder for an unknown code so that the
// log's %s always receives a string.
const char* Connect::CommandToString(uint32_t code) {
    const auto it = CmdStrMap.find(code);
    return it == CmdStrMap.end() ? "???" : it->second;
}

// One core's view of the unit: the core's auxiliary-register access reaches the unit through
// it with the core's number.
class Connect::CorePort final : public cpu::aux::AuxRegisterInterface {
public:
    CorePort(Connect* unit, uint32_t number) : unit_(unit), number_(number) {}
    bool AuxRead(cpu::aux::Register* reg) override {
        return unit_->AuxRegRead(number_, reg->number, &reg->value);
    }
    bool AuxWrite(const cpu::aux::Register& reg) override {
        return unit_->AuxRegWrite(number_, reg.number, reg.value);
    }

private:
    // Not owned. The unit owns its ports, and its destructor detaches them from the cores before
    // they go.
    Connect* unit_;
    uint32_t number_;
};

// Takes the first connect entry of the module, so the module must have at least one. The per-core
// tables are sized by the system's core count, not the module's, and a null system leaves them
// empty. The architecture records are kept by pointer and read again by later commands, so they
// must outlive the unit.
Connect::Connect(const arch::ModuleArch& module, System* system)
    : system_core_count_(system != nullptr ? system->core_count() : 0),
      module_core_count_(static_cast<uint32_t>(module.cores.size())),
      system_arch_(system != nullptr && system->configuration().system != nullptr
                       ? system->configuration().system
                       : nullptr),
      module_arch_(&module), connect_arch_(module.connects.begin()->second), system_(system),
      logger_(log::Logger::GetInstance()) {
    const arch::ConnectArch& c = *connect_arch_;
    cores_.assign(system_core_count_, nullptr);
    ports_.resize(system_core_count_);
    command_.assign(system_core_count_, 0);
    write_data_.assign(system_core_count_, 0);
    read_back_.assign(system_core_count_, 0);
    inter_core_pending_.assign(system_core_count_, 0);
    semaphores_owned_.assign(system_core_count_, 0);
    sram_address_.assign(system_core_count_, 0);
    sram_increment_.assign(system_core_count_, 0);

    const uint32_t numsemas = PowerOfTwo(logger_, "numsemas", c.numsemas);
    const uint32_t sram_size = PowerOfTwo(logger_, "sram_size", c.sram_size);
    const uint32_t llm_size = PowerOfTwo(logger_, "llm_size", c.llm_size);
    const uint32_t cirqnum = PowerOfTwo(logger_, "cirqnum", c.cirqnum);
    // Both the switch and a non-zero size are needed. Without them the SRAM commands are still
    // accepted but touch no storage, which keeps SramWord from indexing an empty buffer.
    sram_present_ = c.mps && sram_size != 0;
    if (sram_present_) {
        sram_size_ = sram_size;
        // Works as a wrap-around mask only because PowerOfTwo has already rounded the size: 2048
        // gives 0x7FF.
        sram_mask_ = sram_size - 1;
        sram_.assign(sram_size, 0);
    }
    // One bit per feature switch, with the version in the low byte and the module's core count in
    // six bits from bit 16. These words are computed once here, and AuxRegRead returns them
    // unchanged.
    build_[0] = (c.version & 0xFF) | uint32_t(c.bsu) << 8 | uint32_t(c.ici) << 9 | uint32_t(c.ics) << 10 |
                uint32_t(c.mps) << 11 | uint32_t(c.pmu) << 12 | uint32_t(c.mcd) << 13 |
                uint32_t(c.grtc) << 14 | (module_core_count_ & 0x3F) << 16 | uint32_t(c.llm) << 22 |
                uint32_t(c.idu) << 23;
    // The size is stored as its logarithm less an offset: 16 semaphores give 4 - 3 = 1 and the
    // word 0x101.
    build_[1] = ((Log2(numsemas) - 3) & 3) << 8 | 1;
    // Same scheme with an offset of 7: 4096 bytes give 12 - 7 = 5 and the word 0x501.
    build_[2] = ((Log2(sram_size) - 7) & 7) << 8 | 1;
    build_[3] = uint32_t(c.dvfs) << 9 | uint32_t(c.pmu) << 8 | 1;
    build_[4] = (c.llm_ecc & 3) << 16 | ((c.llm_base << 12) & 0xFFFF) | ((Log2(llm_size) - 15) & 7) << 8 | 1;
    // Here the offset is 2: 32 common interrupts give 5 - 2 = 3 and the word 0x301.
    build_[5] = ((Log2(cirqnum) - 2) & 7) << 8 | 1;
    counter_base_ = counter_latch_ = util::Os::GetCurrentTimeMicros();
    // Caps the configured number at kCommonInterrupts. Indexes that come from a command or an
    // external line are compared with this count before common_ is accessed.
    common_count_ = cirqnum < kCommonInterrupts ? cirqnum : kCommonInterrupts;
    inter_core_line_ = c.inter_core_irq;
    common_base_ = c.common_irq_base;
}

Connect::~Connect() {
    // The cores may outlive the unit for a moment while the system tears down: they must not
    // keep a port into it.
    for (uint32_t i = 0; i < system_core_count_; ++i) {
        // The pointer is cleared only if it still names this unit's port, so a port put there by
        // someone else stays in place.
        if (cores_[i] != nullptr && cores_[i]->units().zornlink == ports_[i].get()) {
            cores_[i]->units().zornlink = nullptr;
        }
    }
}

// Connects a core to the unit in both directions: the unit keeps the core for driving its lines,
// and the core gets a port carrying its number. A null core, a number beyond the system's count or
// a number already taken is refused with no state changed.
bool Connect::RegisterCore(uint32_t number, cpu::Processor* core) {
    concurrent::ScopedLock lock(registration_mutex_);
    if (number >= system_core_count_ || cores_[number] != nullptr || core == nullptr) {
        KLOG_TO(logger_, log::kLevelWarn, "[ZornLink] Failed to register CORE-%u", number);
        return false;
    }
    KLOG_TO(logger_, log::kLevelDebug0, "[ZornLink] Registering CORE-%u", number);
    cores_[number] = core;
    ports_[number] = std::make_unique<CorePort>(this, number);
    core->units().zornlink = ports_[number].get();
    return true;
}

// The smaller of the two counts. Loops and target checks use it so that they neither address cores
// outside the module nor index past the tables, which are sized by the system.
uint32_t Connect::CoreLimit() const {
    return module_core_count_ < system_core_count_ ? module_core_count_ : system_core_count_;
}

// Build registers are answered before the core number is checked because they are the same for
// every core. The other three are per-core values, and reading them has no side effect, so the
// read-back value stays until that core's next command.
bool Connect::AuxRegRead(uint32_t core, uint32_t aux, uint32_t* value) {
    concurrent::ScopedLock lock(register_mutex_);
    if (aux >= kFirstBuildRegister && aux < kFirstBuildRegister + kBuildRegisterCount) {
        *value = build_[aux - kFirstBuildRegister];
        return true;
    }
    if (core >= system_core_count_) {
        KESTRO_UNREACHABLE();
    }
    switch (aux) {
    case kCommand:
        *value = command_[core];
        return true;
    case kWriteData:
        *value = write_data_[core];
        return true;
    case kReadBack:
        *value = read_back_[core];
        return true;
    default:
        KESTRO_UNREACHABLE();
    }
    return false;
}

// A data write only stores the word, whereas a command write runs the command before returning.
// Software must therefore write the data first, since the command uses whatever the data register
// holds at that moment.
bool Connect::AuxRegWrite(uint32_t core, uint32_t aux, uint32_t value) {
    concurrent::ScopedLock lock(register_mutex_);
    if (core >= system_core_count_) {
        KESTRO_UNREACHABLE();
    }
    switch (aux) {
    case kWriteData:
        write_data_[core] = value;
        return true;
    case kCommand:
        Command(core, value);
        return true;
    default:
        KESTRO_UNREACHABLE();
    }
    return false;
}

// Returns false when distribution is switched off in the configuration or the line is out of
// range. True means the line was accepted, not that a core was interrupted: it may be masked or
// distribution may be disabled.
bool Connect::AssertExternalInterrupt(uint32_t line) {
    concurrent::ScopedLock lock(register_mutex_);
    KLOG_TO(logger_, log::kLevelDebug3, "[ZornLink] Assert external interrupt %d", static_cast<int>(line));
    if (!connect_arch_->idu || line >= common_count_) {
        return false;
    }
    // Recorded even when the interrupt is masked, because the unmask command looks here for lines
    // that are still up.
    asserted_external_.insert(line);
    AssertCommonInterrupt(line, false, 0);
    return true;
}

bool Connect::RescindExternalInterrupt(uint32_t line) {
    concurrent::ScopedLock lock(register_mutex_);
    KLOG_TO(logger_, log::kLevelDebug3, "[ZornLink] Rescind external interrupt %d", static_cast<int>(line));
    if (!connect_arch_->idu || line >= common_count_) {
        return false;
    }
    asserted_external_.erase(line);
    // Only a level interrupt follows its line down. With the pulse bit set the delivery outlives
    // the line, and kIduAckCirq ends it.
    if ((common_[line].mode & kPulse) == 0) {
        WithdrawCommonInterrupt(line, false, 0);
    }
    return true;
}

// Commands. The register mutex is held.

void Connect::Command(uint32_t n, uint32_t value) {
    command_[n] = value;
    // Cleared before the handlers run, so they only write successes: a refused claim, an
    // out-of-range index or an unsupported code reads back as 0.
    read_back_[n] = 0;
    // The code takes bits 0 to 7 and the parameter bits 8 to 23. The word 0x0311 is therefore code
    // 0x11, a semaphore claim, with parameter 3.
    const uint32_t code = value & 0xFF;
    const uint32_t p = (value >> 8) & 0xFFFF;
    KLOG_TO(logger_, log::kLevelDebug0, "[ZornLink] command write id:%u cmd:%s(0x%x) param:0x%x", n,
            CommandToString(code), code, p);
    // The chain stops at the first handler that recognises the code. Their ranges do not overlap,
    // so the order of the handlers does not affect the result.
    const bool known = code == kCheckCoreId || InterCoreCommand(n, code, p) || SemaphoreCommand(n, code, p) ||
                       SramCommand(n, code, p) || CounterCommand(n, code) || DistributionCommand(n, code, p);
    if (code == kCheckCoreId) {
        read_back_[n] = n;
    }
    if (!known) {
        KLOG_TO(logger_, log::kLevelDebug0,
                "[ZornLink] unsupported or unrecognized command, id:%u cmd:%s(0x%x) param:0x%x", n,
                CommandToString(code), code, p);
    }
}

// Each group answers whether the code is one of its own; a group whose switch is off takes its
// codes and does nothing.
bool Connect::InterCoreCommand(uint32_t n, uint32_t code, uint32_t p) {
    if (code < kInterruptGenerateIrq || code > kInterruptCheckSource) {
        return false;
    }
    if (!connect_arch_->ici) {
        return true;
    }
    // The other core of the exchange: the receiver for a generate, the sender for an acknowledge.
    const uint32_t t = p & 0x1F;
    const uint32_t limit = CoreLimit();
    uint32_t& rb = read_back_[n];
    switch (code) {
    case kInterruptGenerateIrq:
        if (t < limit && (p & 0x100) == 0 && t != n) {
            // The word belongs to the sender and the bit to the receiver. If cores 0 and 2 both
            // signal core 1, words 0 and 2 each hold 0x2.
            inter_core_pending_[n] |= Bit(t);
            DriveInterCoreInterrupt(t);
        }
        break;
    case kInterruptGenerateAck:
        if (t < limit && t != n) {
            // The roles are reversed here: the acknowledging core clears its own bit in the
            // sender's word. Its line falls only once no other sender's word holds that bit.
            inter_core_pending_[t] &= ~Bit(n);
            DriveInterCoreInterrupt(n);
        }
        break;
    case kInterruptReadStatus:
        if (t != n) {
            rb = (inter_core_pending_[n] & Bit(t)) != 0 ? 1 : 0;
        }
        break;
    case kInterruptCheckSource:
        // Collects the column that the pending words form for this core. In the example of cores 0
        // and 2 signalling core 1, core 1 reads 0x5.
        for (uint32_t k = 0; k < limit; ++k) {
            if (k != n && (inter_core_pending_[k] & Bit(n)) != 0) {
                rb |= Bit(k);
            }
        }
        break;
    }
    return true;
}

bool Connect::SemaphoreCommand(uint32_t n, uint32_t code, uint32_t p) {
    if (code < kSemaClaimAndRead || code > kSemaForceRelease) {
        return false;
    }
    if (!connect_arch_->ics) {
        return true;
    }
    const uint32_t s = Bit(p);
    switch (code) {
    case kSemaClaimAndRead:
        // A repeated claim by the owner succeeds again without being counted, so a single release
        // frees the semaphore. A claim on another core's semaphore falls through both tests and
        // leaves the read-back at 0.
        if ((semaphores_owned_[n] & s) != 0) {
            read_back_[n] = 1;
        } else if ((semaphores_claimed_ & s) == 0) {
            semaphores_claimed_ |= s;
            semaphores_owned_[n] |= s;
            read_back_[n] = 1;
        }
        break;
    case kSemaRelease:
        // A release by a core that does not own the semaphore is ignored. The unit-wide claim and
        // the owner's bit must change together, or the semaphore would be free and owned at once.
        if ((semaphores_owned_[n] & s) != 0) {
            semaphores_claimed_ &= ~s;
            semaphores_owned_[n] &= ~s;
        }
        break;
    case kSemaForceRelease:
        semaphores_claimed_ &= ~s;
        for (uint32_t k = 0; k < CoreLimit(); ++k) {
            semaphores_owned_[k] &= ~s;
        }
        break;
    }
    return true;
}

// Copies the bytes instead of casting the pointer, which avoids alignment and aliasing trouble on
// a byte buffer. The word is in host byte order, and the offset must leave four bytes before the
// end.
uint32_t Connect::SramWord(uint32_t offset) const {
    uint32_t word;
    memcpy(&word, &sram_[offset], 4);
    return word;
}

void Connect::SetSramWord(uint32_t offset, uint32_t value) {
    memcpy(&sram_[offset], &value, 4);
}

bool Connect::SramCommand(uint32_t n, uint32_t code, uint32_t p) {
    if (code < kSramSetAddr || code > kSramReadImm) {
        return false;
    }
    if (!sram_present_) {
        return true;
    }
    const uint32_t w = write_data_[n];
    // The offsets stay inside the SRAM: the mask of a power-of-two size with the word bits
    // cleared.
    const uint32_t word_mask = sram_mask_ & ~3u;
    // The stored address may run past the end through increments and is wrapped only here. With
    // 2048 bytes, 0x7FC plus 4 is stored as 0x800 and accesses offset 0.
    const uint32_t current = sram_address_[n] & word_mask;
    // Immediate commands take their offset from the parameter and leave the core's stored address
    // alone.
    const uint32_t immediate = p & sram_mask_ & 0xFFFC;
    switch (code) {
    case kSramSetAddr:
        sram_address_[n] = w & 0x7FC;
        break;
    case kSramReadAddr:
        read_back_[n] = sram_address_[n];
        break;
    case kSramSetAddrOffset:
        // The increment is kept per core, like the address, so cores can step through the shared
        // SRAM independently.
        sram_increment_[n] = w & ~3u;
        break;
    case kSramReadAddrOffset:
        read_back_[n] = sram_increment_[n];
        break;
    case kSramWrite:
    case kSramWriteInc:
        SetSramWord(current, w);
        // The address moves after the access, so the first incrementing access uses the address
        // that was set.
        if (code == kSramWriteInc) {
            sram_address_[n] += sram_increment_[n];
        }
        break;
    case kSramWriteImm:
        SetSramWord(immediate, w);
        break;
    case kSramRead:
    case kSramReadInc:
        read_back_[n] = SramWord(current);
        if (code == kSramReadInc) {
            sram_address_[n] += sram_increment_[n];
        }
        break;
    case kSramReadImm:
        read_back_[n] = SramWord(immediate);
        break;
    }
    return true;
}

bool Connect::CounterCommand(uint32_t n, uint32_t code) {
    if (code < kGrtlClear || code > kGrtlReadHi) {
        return false;
    }
    if (!connect_arch_->grtc) {
        return true;
    }
    switch (code) {
    case kGrtlClear:
        // Clearing moves the base rather than a counter: later readings are the microseconds
        // elapsed since this moment. The latch keeps its value until the next low read.
        counter_base_ = util::Os::GetCurrentTimeMicros();
        break;
    case kGrtlReadLo:
        // The low read samples the whole count, and the high read returns the upper half of that
        // sample, so software must read low first. An elapsed 0x100000005 reads as 5 and then 1.
        // The unit has one latch, not one per core.
        counter_latch_ = util::Os::GetCurrentTimeMicros() - counter_base_;
        read_back_[n] = static_cast<uint32_t>(counter_latch_);
        break;
    case kGrtlReadHi:
        read_back_[n] = static_cast<uint32_t>(counter_latch_ >> 32);
        break;
    }
    return true;
}

bool Connect::DistributionCommand(uint32_t n, uint32_t code, uint32_t p) {
    if (code < kIduEnable || code > kIduReadMask) {
        return false;
    }
    if (!connect_arch_->idu) {
        return true;
    }
    const uint32_t limit = CoreLimit();
    if (code == kIduEnable || code == kIduDisable) {
        const bool enable = code == kIduEnable;
        KLOG_TO(logger_, log::kLevelDebug3, enable ? "[ZornLink] enabling IDU" : "[ZornLink] disabling IDU");
        distribution_enabled_ = enable;
        // Switching distribution changes the lines but not the delivered bits. Disabling lowers
        // the lines of delivered interrupts, and enabling raises them again, including those
        // delivered while it was off.
        for (uint32_t i = 0; i < common_count_; ++i) {
            for (uint32_t k = 0; k < limit; ++k) {
                if ((common_[i].delivered & Bit(k)) != 0) {
                    DriveCoreLine(k, common_base_ + i, enable);
                }
            }
        }
        KLOG_TO(logger_, log::kLevelDebug3, enable ? "[ZornLink] IDU enabled" : "[ZornLink] IDU disabled");
        return true;
    }
    if (code == kIduReadEnable) {
        read_back_[n] = distribution_enabled_ ? 1 : 0;
        return true;
    }
    const uint32_t i = p;
    if (i >= common_count_) {
        return true;
    }
    CommonInterrupt& c = common_[i];
    const uint32_t w = write_data_[n];
    uint32_t& rb = read_back_[n];
    // Restarts the rotation at the lowest core in the destination. Destination 0x6 with status 0x1
    // gives 0x1001, which is core 1 with the pending bit kept.
    auto aim_round_robin = [&c] {
        c.status = util::IndexOfLowestSetBit(c.destination) << kRoundRobinShift | (c.status & 0x1F);
    };
    switch (code) {
    case kIduSetMode:
        c.mode = w & 0x1F;
        if ((w & kModeMask) == kRoundRobin) {
            aim_round_robin();
        }
        break;
    case kIduReadMode:
        rb = c.mode;
        break;
    case kIduSetDest:
        // Four bits, so common interrupts can be aimed only at cores 0 to 3.
        c.destination = w & 0xF;
        aim_round_robin();
        break;
    case kIduReadDest:
        rb = c.destination;
        break;
    case kIduGenCirq:
        KLOG_TO(logger_, log::kLevelDebug3, "[ZornLink] Assert SW interrupt %d", static_cast<int>(i));
        // The source is the core number plus one, so a request from core 0 is recorded as 1.
        AssertCommonInterrupt(i, true, n + 1);
        break;
    case kIduAckCirq:
        // A level interrupt raised by an external line has its pending bit cleared, so
        // acknowledging it does nothing and it stays up until the line is rescinded.
        if ((c.status & kStatusPending) != 0 || (c.mode & kPulse) != 0) {
            KLOG_TO(logger_, log::kLevelDebug3, "[ZornLink] Rescind SW interrupt %d", static_cast<int>(i));
            WithdrawCommonInterrupt(i, true, n);
        }
        break;
    case kIduCheckStatus:
        rb = c.delivered;
        break;
    case kIduCheckSource:
        rb = c.status;
        break;
    case kIduSetMask: {
        const uint8_t old = c.masked;
        c.masked = static_cast<uint8_t>(w & 1);
        // Assertions are dropped while the mask is set, so a level line that is still up has to be
        // raised again on unmasking. A pulse that arrived during masking is not replayed. Setting
        // the mask does not withdraw what is already delivered.
        if (old != 0 && c.masked == 0 && (c.mode & kPulse) == 0 && asserted_external_.count(i) != 0) {
            AssertCommonInterrupt(i, false, 0);
        }
        break;
    }
    case kIduReadMask:
        rb = c.masked;
        break;
    }
    return true;
}

// Interrupt lines. The register mutex is held.

void Connect::DriveCoreLine(uint32_t core, uint32_t line, bool assert) {
    // A core that never registered or has no interrupt unit is skipped silently. Deliver still
    // marks the interrupt as delivered to it.
    if (core >= system_core_count_ || cores_[core] == nullptr) {
        return;
    }
    cpu::irq::InterruptInterface* unit = cores_[core]->units().interrupts;
    if (unit == nullptr) {
        return;
    }
    if (assert) {
        unit->AssertInterrupt(line);
    } else {
        unit->RescindInterrupt(line);
    }
}

// Raises or lowers the target's single inter-core line, which is the OR of all senders' bits for
// it. The line is driven only when that OR changes, so a second sender causes no second assertion.
void Connect::DriveInterCoreInterrupt(uint32_t target) {
    KLOG_TO(logger_, log::kLevelDebug3, "[ZornLink] DriveInterCoreInterrupt, cpu: %d",
            static_cast<int>(target));
    uint32_t u = 0;
    for (uint32_t k = 0; k < CoreLimit(); ++k) {
        u |= inter_core_pending_[k];
    }
    if ((u & Bit(target)) != (last_driven_ & Bit(target))) {
        DriveCoreLine(target, inter_core_line_, (u & Bit(target)) != 0);
        // Storing the whole union is correct because callers change only the target's bit before
        // calling. A caller that changed several bits would lose the edges of the others.
        last_driven_ = u;
    }
}

// The delivered bit is set even while distribution is off, which is how a later enable knows which
// lines to raise.
void Connect::Deliver(uint32_t i, uint32_t core) {
    if (distribution_enabled_) {
        DriveCoreLine(core, common_base_ + i, true);
    }
    common_[i].delivered |= Bit(core);
}

void Connect::TakeBack(uint32_t i, uint32_t core) {
    DriveCoreLine(core, common_base_ + i, false);
    common_[i].delivered &= ~Bit(core);
}

// Masked interrupts are dropped before their status is touched. The source is used for software
// requests only; external lines pass 0, and it is not stored.
void Connect::AssertCommonInterrupt(uint32_t i, bool software, uint32_t source) {
    if (i >= common_count_ || common_[i].masked != 0) {
        return;
    }
    CommonInterrupt& c = common_[i];
    KLOG_TO(logger_, log::kLevelDebug3, "[ZornLink] Assert common interrupt %d, srcid=%d",
            static_cast<int>(i), static_cast<int>(source));
    if (software) {
        // Pending marks a delivery that software started and may acknowledge. If the interrupt is
        // already delivered to one of the four possible cores, the bit keeps its earlier value, so
        // software cannot take over a level delivery made by an external line.
        if ((c.delivered & 0xF) == 0) {
            c.status |= kStatusPending;
        }
        c.status = (c.status & ~kSourceMask) | (source & 0x3F) << kSourceShift;
    } else {
        c.status &= ~kStatusPending;
    }
    KLOG_TO(logger_, log::kLevelDebug3, "[ZornLink] Assert using distribution mode 0x%x, SG=%d", c.mode,
            software ? 1 : 0);
    const uint32_t limit = CoreLimit();
    switch (c.mode & kModeMask) {
    case kRoundRobin: {
        const uint32_t k = (c.status & kRoundRobinMask) >> kRoundRobinShift;
        KLOG_TO(logger_, log::kLevelDebug3, "[ZornLink] Assert round-robin, core=0x%x", k);
        if (k < limit) {
            Deliver(i, k);
        }
        break;
    }
    case kFirstRequest:
        KLOG_TO(logger_, log::kLevelDebug3, "[ZornLink] Assert first-request, core=0x%x",
                first_request_core_);
        // The first-request core is one value for the whole unit, shared by the common interrupts
        // in this mode.
        if (first_request_core_ < limit) {
            Deliver(i, first_request_core_);
        }
        break;
    case kDestination:
        KLOG_TO(logger_, log::kLevelDebug3, "[ZornLink] Assert dest, dest=0x%x", c.destination);
        for (uint32_t k = 0; k < limit; ++k) {
            if ((c.destination & Bit(k)) != 0) {
                Deliver(i, k);
            }
        }
        break;
    default:
        break;
    }
}

// Undoes a delivery according to the current mode. The mask is not consulted, so an interrupt
// masked after delivery can still be withdrawn.
void Connect::WithdrawCommonInterrupt(uint32_t i, bool software, uint32_t acknowledger) {
    KLOG_TO(logger_, log::kLevelDebug3, "[ZornLink] Rescind common interrupt %d", static_cast<int>(i));
    if (i >= common_count_) {
        return;
    }
    CommonInterrupt& c = common_[i];
    KLOG_TO(logger_, log::kLevelDebug3, "[ZornLink] Rescind using distribution mode 0x%x", c.mode);
    const uint32_t limit = CoreLimit();
    switch (c.mode & kModeMask) {
    case kFirstRequest: {
        const uint32_t f = first_request_core_;
        KLOG_TO(logger_, log::kLevelDebug3, "[ZornLink] Rescind first-request, core=0x%x", f);
        // The turn passes on only when a delivery was really taken back, so a repeated withdrawal
        // does not skip a core.
        if (f < limit && (c.delivered & Bit(f)) != 0) {
            TakeBack(i, f);
            first_request_core_ = util::IndexOfNextSetBit(c.destination, f);
        }
        break;
    }
    case kRoundRobin: {
        const uint32_t k = (c.status & kRoundRobinMask) >> kRoundRobinShift;
        KLOG_TO(logger_, log::kLevelDebug3, "[ZornLink] Rescind round-robin, core=0x%x", k);
        if (k < limit && (c.delivered & Bit(k)) != 0) {
            TakeBack(i, k);
            // Replaces only the core field, leaving pending and source readable. The next
            // assertion goes to the core chosen here.
            c.status = (c.status & ~kRoundRobinMask) | util::IndexOfNextSetBit(c.destination, k)
                                                           << kRoundRobinShift;
        }
        break;
    }
    case kDestination: {
        // Each core acknowledges for itself in this mode: with 0x3 delivered, an acknowledgement
        // by core 0 leaves 0x2 and core 1's line up. The acknowledger is the plain core number,
        // without the plus one used for sources.
        const uint32_t k = software ? acknowledger : util::IndexOfLowestSetBit(c.destination);
        KLOG_TO(logger_, log::kLevelDebug3, "[ZornLink] Rescind dest, core=0x%x", k);
        if (k < limit && (c.delivered & Bit(k)) != 0) {
            TakeBack(i, k);
        }
        break;
    }
    default:
        break;
    }
}

} // namespace kestro::sys::connect
