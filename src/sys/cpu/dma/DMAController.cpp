/*
 * Emulates a DMA controller with several channels that the core drives through auxiliary
 * registers. A start write picks the enabled channels and gives them turns until each is done,
 * failed or waiting. In a turn, a descriptor is read from registers or from a table in memory, a
 * chunk of its data is moved or cleared, and the reduced size goes back into the descriptor, from
 * where the next turn resumes. Register values live in the core's state, while link_reload_
 * remembers which channels are part way through a linked list. Configure() has to come before
 * register accesses.
 */
#include "sys/cpu/dma/DMAController.h"

#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/irq/InterruptInterface.h"
#include "sys/cpu/map/MemoryMapInterface.h"
#include "sys/cpu/memory/MemoryProxy.h"
#include "sys/cpu/uarch/MemoryModelTransaction.h"

namespace kestro::sys::cpu::dma {

namespace {

constexpr uint32_t kBuild = 0xCD;
constexpr uint32_t kControl = 0x680;
constexpr uint32_t kEnable = 0x681;
constexpr uint32_t kDisable = 0x682;
constexpr uint32_t kPriority = 0x683;
constexpr uint32_t kPriorityClear = 0x684;
constexpr uint32_t kStart = 0x685;
constexpr uint32_t kActive = 0x686;
constexpr uint32_t kStatus = 0x687;
constexpr uint32_t kDoneInterrupts = 0x688;
constexpr uint32_t kTableBase = 0x689;
constexpr uint32_t kFirstUnused = 0x68A;
constexpr uint32_t kLastUnused = 0x68F;
// CTRL, SAR and DAR of channel c at kChannelRegs + 3c.
constexpr uint32_t kChannelRegs = 0x690;
constexpr uint32_t kMaxChannels = 16;
constexpr uint32_t kLastChannelReg = kChannelRegs + 3 * kMaxChannels - 1;

constexpr uint32_t kDoneBits = 0x0000FFFF;
constexpr uint32_t kErrorBits = 0xFFFF0000;
// Bits 8 to 20, the same 13 bits that Parse() reads as the size. They hold the byte count minus
// one, so 0 means one byte and 0x1FFF means 8192.
constexpr uint32_t kSizeField = 0x001FFF00;
constexpr uint32_t kOperationField = 0x3;

// Auxiliary registers a transfer may reach.
constexpr uint32_t kFirstTransferRegister = 0x10000;
constexpr uint32_t kLastTransferRegister = 0x0FFFFFFF;

// Element size and memory stride (log2 bytes) by width code; code 6 clears instead of copying.
constexpr struct {
    uint32_t width_log2;
    uint32_t stride_log2;
} kWidthTable[7] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}, {2, 2}};
constexpr uint32_t kFillCode = 6;
constexpr uint32_t kInvalidCode = 7;

uint32_t Bit(uint32_t i) {
    return 1u << i;
}

uint32_t Swap(uint32_t value, uint32_t bits) {
    switch (bits) {
    case 16:
        return __builtin_bswap16(static_cast<uint16_t>(value));
    case 32:
        return __builtin_bswap32(value);
    default:
        return value;
    }
}

// Shifting a 32-bit one by 32 places is undefined, hence the branch. Zero bits give an empty mask,
// which packing uses when a word starts at byte 0.
uint32_t WidthMask(uint32_t bits) {
    return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
}

} // namespace

// Only the first call has an effect, so a controller stays bound to one core. The options are kept
// by pointer and must outlive it; the interrupt mode and channel count are copied here.
void DMAController::Configure(Processor* core) {
    if (core_ != nullptr) {
        return;
    }
    core_ = core;
    options_ = &core->isa_options();
    const uint32_t config = options_->dmac_int_config;
    // Only Wren cores have DMA interrupt lines. Configuration 3 pairs its lines like 2.
    interrupts_ = config != 0 && options_->IsWren();
    // Configuration 1 shares one line among all done interrupts and the next line among all
    // errors; otherwise each channel has its own line for each of the two.
    single_line_ = config == 1;
    channels_ = options_->dmac_channels < kMaxChannels ? options_->dmac_channels : kMaxChannels;
}

uint32_t& DMAController::Reg(uint32_t aux) {
    return core_->state().auxs[aux];
}

bool DMAController::AuxRegRead(uint32_t aux, uint32_t* value) {
    const bool readable = aux == kBuild || aux == kControl || aux == kEnable || aux == kPriority ||
                          (aux >= kActive && aux <= kTableBase) ||
                          (aux >= kChannelRegs && aux <= kLastChannelReg);
    if (!readable) {
        KLOG_ERROR("DMA auxiliary register 0x%03x cannot be read", aux);
        return false;
    }
    *value = Reg(aux);
    return true;
}

// Returns false only for an address that takes no writes. A start whose transfer fails still
// returns true, and the failure shows up in kStatus.
bool DMAController::AuxRegWrite(uint32_t aux, uint32_t value) {
    switch (aux) {
    case kControl:
    case kPriority:
    case kActive:
    case kTableBase:
        Reg(aux) = value;
        return true;
    case kEnable:
        Reg(aux) = value;
        Reg(kStatus) &= ~(value & kDoneBits);
        return true;
    case kDisable:
        Reg(kEnable) &= ~value;
        Reg(kStatus) &= ~(value & kDoneBits);
        return true;
    case kPriorityClear:
        Reg(kPriority) &= ~value;
        return true;
    case kStart:
        if ((Reg(kControl) & 1) != 0) {
            RunTransfers(value);
        }
        return true;
    case kStatus: {
        // The bits really set are picked out before the register changes, because RescindError()
        // needs them and also looks at what is left afterwards. Done bits in the value are
        // ignored.
        const uint32_t cleared = Reg(kStatus) & value & kErrorBits;
        Reg(kStatus) &= ~(value & kErrorBits);
        RescindError(cleared >> 16);
        return true;
    }
    case kDoneInterrupts: {
        const uint32_t cleared = Reg(kDoneInterrupts) & value;
        Reg(kDoneInterrupts) &= ~value;
        RescindDone(cleared);
        return true;
    }
    default:
        if (aux >= kChannelRegs && aux <= kLastChannelReg) {
            Reg(aux) = value;
            return true;
        }
        KLOG_ERROR("DMA auxiliary register 0x%03x cannot be written", aux);
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Transfers

void DMAController::RunTransfers(uint32_t mask) {
    // Channels beyond the configured number never run.
    const uint32_t requested = mask & Reg(kEnable) & WidthMask(channels_);
    if (requested == 0) {
        return;
    }
    const uint32_t high = Reg(kPriority);
    for (uint32_t pending : {requested & high, requested & ~high}) {
        while (pending != 0) {
            // One pass gives every pending channel one turn, lowest number first. Channels 0 and 2
            // with two chunks each run 0, 2, 0, 2, provided neither waits for a request in
            // between.
            for (uint32_t i = 0; i < channels_; ++i) {
                if ((pending & Bit(i)) == 0) {
                    continue;
                }
                Reg(kActive) |= Bit(i);
                switch (ProcessTransaction(i)) {
                case kDone:
                    Reg(kStatus) |= Bit(i);
                    pending &= ~Bit(i);
                    // A channel that stopped between two descriptors of a list is done for this
                    // request, yet stays active, as its link_reload_ bit says that more is to
                    // come.
                    if ((link_reload_ & Bit(i)) == 0) {
                        Reg(kActive) &= ~Bit(i);
                    }
                    break;
                case kIdle:
                    Reg(kActive) &= ~Bit(i);
                    pending &= ~Bit(i);
                    break;
                case kError:
                    if (interrupts_) {
                        AssertError(i);
                    }
                    Reg(kStatus) |= Bit(16 + i);
                    Reg(kEnable) &= ~Bit(i);
                    Reg(kActive) &= ~Bit(i);
                    pending &= ~Bit(i);
                    break;
                // The channel stays pending for the next pass. Each chunk makes the stored size
                // smaller, which is what brings the loop to an end.
                case kChunkMore:
                    break;
                // Only this request is over: the active bit stays set, and the next start write
                // continues from the size stored in the descriptor.
                case kChunkWait:
                    pending &= ~Bit(i);
                    break;
                }
            }
        }
    }
}

// Splits a control word without judging it. For example, 0xE1006361 means operation 1, code 3
// (halfwords), 100 bytes, bursts of 8 elements, interrupt on and both addresses incrementing.
DMAController::ChannelCtrlInfo DMAController::Parse(uint32_t ctrl) {
    ChannelCtrlInfo c{};
    c.operation = ctrl & kOperationField;
    c.request_mode = (ctrl >> 2) & 1;
    c.destination_registers = (ctrl >> 3) & 1;
    c.source_registers = (ctrl >> 4) & 1;
    c.code = (ctrl >> 5) & 7;
    c.size = (ctrl >> 8) & 0x1FFF;
    c.burst = (ctrl >> 21) & 0xFF;
    c.interrupt_enable = (ctrl >> 29) & 1;
    c.source_increments = (ctrl >> 30) & 1;
    c.destination_increments = (ctrl >> 31) & 1;
    if (c.code != kInvalidCode) {
        c.width_log2 = kWidthTable[c.code].width_log2;
        c.stride_log2 = kWidthTable[c.code].stride_log2;
    }
    c.fill = c.code == kFillCode;
    return c;
}

// Operations 2 and 3 follow a link word, which only a descriptor in memory has, so a channel set
// up in registers may use just 0 and 1.
bool DMAController::IsValid(const ChannelInfo& info, const ChannelCtrlInfo& ctrl) {
    if (ctrl.code == kInvalidCode) {
        return false;
    }
    return info.from_memory || ctrl.operation < 2;
}

// Low-numbered channels keep their descriptor in registers, the others in a table of 16-byte
// entries indexed by the channel number itself: channel 5 is at table base + 80 however many
// channels use registers.
bool DMAController::ReadDescriptor(uint32_t channel, ChannelInfo* info) {
    *info = ChannelInfo{};
    info->channel = channel;
    if (channel < options_->dmac_registers) {
        const uint32_t base = kChannelRegs + 3 * channel;
        info->ctrl = Reg(base);
        info->sar = Reg(base + 1);
        info->dar = Reg(base + 2);
        info->where = base;
        return true;
    }
    return ReadLinkedDescriptor(channel, Reg(kTableBase) + 16 * channel, info);
}

// The low four bits of the pointer are ignored. llp arrives by value, so a caller may pass the
// link of the very descriptor that is overwritten here.
bool DMAController::ReadLinkedDescriptor(uint32_t channel, uint32_t llp, ChannelInfo* info) {
    const uint32_t address = llp & ~15u;
    *info = ChannelInfo{};
    info->channel = channel;
    info->from_memory = true;
    info->where = address;
    return ReadMemoryWord(address, &info->ctrl) && ReadMemoryWord(address + 4, &info->sar) &&
           ReadMemoryWord(address + 8, &info->dar) && ReadMemoryWord(address + 12, &info->llp);
}

bool DMAController::UpdateChannelInfo(ChannelInfo* info, UpdateActionId action, uint32_t value) {
    switch (action) {
    case kClearSize:
        info->ctrl &= ~kSizeField;
        break;
    case kSetSize:
        info->ctrl = (info->ctrl & ~kSizeField) | ((value << 8) & kSizeField);
        break;
    case kWriteLink:
        // Into the channel's own table entry, which the next request reads again.
        return WriteElement(kMemory, Reg(kTableBase) + 16 * info->channel + 12, 32, value);
    case kClearOperation:
        info->ctrl &= ~kOperationField;
        break;
    }
    if (!info->from_memory) {
        Reg(info->where) = info->ctrl;
        return true;
    }
    return WriteElement(kMemory, info->where, 32, info->ctrl);
}

// Makes the channel's table entry point at the descriptor to run next. After the first descriptor
// it already does, since that descriptor is the table entry, so only the link_reload_ bit is set.
// After a later one, its link is copied into the table entry. Clearing the operation marks the
// descriptor as used; in the table entry it also sends the next request down the link path.
bool DMAController::RecordLink(ChannelInfo* info) {
    if ((link_reload_ & Bit(info->channel)) != 0) {
        if (!UpdateChannelInfo(info, kWriteLink, info->llp)) {
            return false;
        }
    } else {
        link_reload_ |= Bit(info->channel);
    }
    return UpdateChannelInfo(info, kClearOperation);
}

// Handles one turn of a channel. Once a descriptor is used up, its operation decides what follows:
// 1 is a single block, 2 goes straight on to the next descriptor in the list, and 3 stops after
// each descriptor until the next request.
DMAController::ProcessingStatus DMAController::ProcessTransaction(uint32_t channel) {
    ChannelInfo info;
    if (!ReadDescriptor(channel, &info)) {
        return kError;
    }
    ChannelCtrlInfo ctrl = Parse(info.ctrl);
    if (!IsValid(info, ctrl)) {
        return kError;
    }
    if (ctrl.operation == 0) {
        if ((link_reload_ & Bit(channel)) == 0) {
            return kIdle;
        }
        if (!ReadLinkedDescriptor(channel, info.llp, &info)) {
            return kError;
        }
        ctrl = Parse(info.ctrl);
        if (!IsValid(info, ctrl)) {
            return kError;
        }
        if (ctrl.operation == 0) {
            return kIdle;
        }
    }
    uint32_t followed = 0;
    for (;;) {
        const ProcessingStatus status = ctrl.fill ? ClearMemory(&info, ctrl) : MoveData(&info, ctrl);
        // Waiting, unfinished and failed chunks leave here. The place in the list is still right,
        // because RecordLink() ran before a linked descriptor was loaded.
        if (status != kDone) {
            return status;
        }
        if (ctrl.operation == 1 || (ctrl.operation == 3 && info.llp == 0)) {
            link_reload_ &= ~Bit(channel);
            if (!UpdateChannelInfo(&info, kClearOperation)) {
                return kError;
            }
            break;
        }
        if (ctrl.operation == 3) {
            if (!RecordLink(&info)) {
                return kError;
            }
            break;
        }
        // A list run to its end: the last descriptor keeps its operation field.
        if (info.llp == 0) {
            link_reload_ &= ~Bit(channel);
            break;
        }
        if (!RecordLink(&info)) {
            return kError;
        }
        // A cleared descriptor ends the list, and so does a chain too long to be a list.
        if (++followed > kMaxLinkedDescriptors) {
            return kError;
        }
        const uint32_t llp = info.llp;
        const bool interrupt = ctrl.interrupt_enable;
        if (!ReadLinkedDescriptor(channel, llp, &info)) {
            return kError;
        }
        ctrl = Parse(info.ctrl);
        if (!IsValid(info, ctrl)) {
            return kError;
        }
        // The list ended at a cleared descriptor, so the interrupt setting of the last one that
        // moved data counts, not that of the empty one.
        if (ctrl.operation == 0) {
            link_reload_ &= ~Bit(channel);
            ctrl.interrupt_enable = interrupt;
            break;
        }
    }
    // Descriptors passed on the way through an operation 2 list do not get here, so they raise no
    // interrupt of their own.
    if (interrupts_ && ctrl.interrupt_enable) {
        Reg(kDoneInterrupts) |= Bit(channel);
        AssertDone(channel);
    }
    return kDone;
}

// Stores the progress of a chunk. A remainder of 84 bytes is written as 83, since the field holds
// the count minus one. Request mode 1 then gives up the turn until the next start write, while
// mode 0 keeps the channel running.
DMAController::ProcessingStatus DMAController::FinishChunk(ChannelInfo* info, const ChannelCtrlInfo& ctrl,
                                                           uint32_t remainder) {
    if (remainder != 0) {
        if (!UpdateChannelInfo(info, kSetSize, remainder - 1)) {
            return kError;
        }
        return ctrl.request_mode ? kChunkWait : kChunkMore;
    }
    return UpdateChannelInfo(info, kClearSize) ? kDone : kError;
}

namespace {

// One side of a block: where its first element is and how far each element moves it.
struct Side {
    DMAController::TargetType type;
    uint32_t address;
    uint32_t step;
};

// The descriptor holds the address of the last element, and the start is worked out backwards from
// the size. With halfwords, size 99 and end 0x1062, the offset is (99 >> 1) << 1 = 98, so the
// start is 0x1000. After a 16-byte chunk the size is 83, the offset 82 and the start 0x1010, just
// where the chunk stopped; the stored addresses therefore need no update. A side that does not
// increment stays at its end address.
Side SideOf(bool registers, bool increments, uint32_t end, const DMAController::ChannelCtrlInfo& ctrl) {
    Side side{registers ? DMAController::kRegisters : DMAController::kMemory, end, 0};
    if (!increments) {
        return side;
    }
    uint32_t offset = 0;
    if (registers) {
        offset = ctrl.size >> ctrl.width_log2;
        side.step = 1;
    } else {
        // A single element starts at the end address. Size 4 with words shows why the test is
        // needed: 5 bytes hold one element, but 4 >> 2 is 1 and would move the start back.
        offset =
            ((ctrl.size + 1) >> ctrl.width_log2) < 2 ? 0 : (ctrl.size >> ctrl.width_log2) << ctrl.stride_log2;
        side.step = 1u << ctrl.stride_log2;
    }
    side.address = end - offset;
    return side;
}

} // namespace

// Moves one chunk by packing narrow elements into CCM words, by unpacking CCM words, or element by
// element. A failed access returns at once: earlier writes remain, and the stored size does not
// change.
DMAController::ProcessingStatus DMAController::MoveData(ChannelInfo* info, const ChannelCtrlInfo& ctrl) {
    const uint32_t element = 1u << ctrl.width_log2;
    const uint32_t bits = 8 * element;
    // Trailing bytes that do not fill an element are dropped. 100 bytes of halfwords with burst 8
    // give a total of 100 and a chunk of 16; burst 0 takes the whole total at once.
    const uint32_t total = ((ctrl.size + 1) / element) * element;
    const uint32_t chunk = ctrl.burst != 0 && ctrl.burst * element < total ? ctrl.burst * element : total;
    Side source = SideOf(ctrl.source_registers, ctrl.source_increments, info->sar, ctrl);
    Side destination = SideOf(ctrl.destination_registers, ctrl.destination_increments, info->dar, ctrl);

    // Elements of one or two bytes lying side by side, codes 0 and 3. A wider stride leaves gaps
    // that a whole-word write would overwrite.
    const bool narrow = element < 4 && ctrl.width_log2 == ctrl.stride_log2;
    const bool source_ccm = source.type == kMemory && IsCcmTarget(info->sar);
    const bool destination_ccm = destination.type == kMemory && IsCcmTarget(info->dar);
    const bool pack = narrow && ctrl.destination_increments && destination_ccm;
    const bool unpack = narrow && !pack && ctrl.source_increments && source_ccm &&
                        (destination.type == kRegisters || !destination_ccm);
    const uint32_t count = chunk / element;

    if (pack) {
        // Elements gather into words from the low bits up, from the destination's byte offset.
        uint32_t word_address = destination.address & ~3u;
        uint32_t shift = 8 * (destination.address & 3);
        uint32_t word = 0;
        // A chunk that starts inside a word must keep the bytes below it. From 0x1001 on, shift is
        // 8, and a stored 0xAABBCCDD contributes 0xDD before the first element is added.
        if (shift != 0 && !ReadMemoryWord(word_address, &word)) {
            return kError;
        }
        word &= WidthMask(shift);
        for (uint32_t n = 0; n < count; ++n) {
            uint32_t value = 0;
            if (!ReadElement(source.type, source.address, bits, &value)) {
                return kError;
            }
            source.address += source.step;
            word |= (value & WidthMask(bits)) << shift;
            shift += bits;
            if (shift == 32) {
                if (!WriteElement(kMemory, word_address, 32, word)) {
                    return kError;
                }
                word_address += 4;
                shift = 0;
                word = 0;
            }
        }
        // The last word is only partly filled, so the rest comes from memory: with shift 16, bits
        // 16 to 31 keep their old contents.
        if (shift != 0) {
            uint32_t existing = 0;
            if (!ReadMemoryWord(word_address, &existing) ||
                !WriteElement(kMemory, word_address, 32, word | (existing & ~WidthMask(shift)))) {
                return kError;
            }
        }
    } else if (unpack) {
        // The source is read as whole words, elements taken from the low bits up.
        uint32_t word_address = source.address & ~3u;
        uint32_t shift = 8 * (source.address & 3);
        uint32_t word = 0;
        if (count != 0 && !ReadMemoryWord(word_address, &word)) {
            return kError;
        }
        for (uint32_t n = 0; n < count; ++n) {
            if (shift == 32) {
                word_address += 4;
                shift = 0;
                if (!ReadMemoryWord(word_address, &word)) {
                    return kError;
                }
            }
            if (!WriteElement(destination.type, destination.address, bits,
                              (word >> shift) & WidthMask(bits))) {
                return kError;
            }
            shift += bits;
            destination.address += destination.step;
        }
    } else {
        for (uint32_t n = 0; n < count; ++n) {
            uint32_t value = 0;
            if (!ReadElement(source.type, source.address, bits, &value) ||
                !WriteElement(destination.type, destination.address, bits, value)) {
                return kError;
            }
            source.address += source.step;
            destination.address += destination.step;
        }
    }
    return FinishChunk(info, ctrl, total - chunk);
}

// Works like MoveData() without a source side. The fixed width of 32 fits because the fill code
// has word elements.
DMAController::ProcessingStatus DMAController::ClearMemory(ChannelInfo* info, const ChannelCtrlInfo& ctrl) {
    const uint32_t element = 1u << ctrl.width_log2;
    const uint32_t total = ((ctrl.size + 1) / element) * element;
    const uint32_t chunk = ctrl.burst != 0 && ctrl.burst * element < total ? ctrl.burst * element : total;
    Side destination = SideOf(ctrl.destination_registers, ctrl.destination_increments, info->dar, ctrl);
    for (uint32_t n = 0; n < chunk / element; ++n) {
        if (!WriteElement(destination.type, destination.address, 32, 0)) {
            return kError;
        }
        destination.address += destination.step;
    }
    return FinishChunk(info, ctrl, total - chunk);
}

// ---------------------------------------------------------------------------------------------
// Element access

bool DMAController::IsCcmTarget(uint32_t address) const {
    const map::MemoryMapInterface* memory_map = core_->units().memory_map;
    return memory_map != nullptr &&
           memory_map->IsTarget(kInitiatorData, map::kTargetDccm | map::kTargetXmem | map::kTargetYmem,
                                address);
}

// On failure *value is 0. A register must lie in the transfer range and be readable. A memory
// address is rounded down to the element size, so a halfword at 0x1003 is read from 0x1002.
bool DMAController::ReadElement(TargetType type, uint32_t address, uint32_t bits, uint32_t* value) {
    *value = 0;
    if (type == kRegisters) {
        if (address < kFirstTransferRegister || address > kLastTransferRegister ||
            !core_->IsAuxRegAddrValid(address, true, false)) {
            return false;
        }
        uint32_t read = 0;
        if (!core_->AuxRegRead(address, &read, kAuxAccessInternal)) {
            return false;
        }
        *value = read & WidthMask(bits);
        return true;
    }
    MemoryProxy* proxy = core_->memory_proxy();
    if (proxy == nullptr) {
        return false;
    }
    const uint32_t aligned = address & ~(bits / 8 - 1);
    uint32_t raw = 0;
    const MemoryAccessOutcome outcome = proxy->Dispatch([&](auto& memory) {
        switch (bits) {
        case 8:
            return memory.template HandleReadRawPTCMiss<uint8_t, uint32_t>(aligned, &raw);
        case 16:
            return memory.template HandleReadRawPTCMiss<uint16_t, uint32_t>(aligned, &raw);
        default:
            return memory.template HandleReadRawPTCMiss<uint32_t, uint32_t>(aligned, &raw);
        }
    });
    if (outcome == kMemoryAccessFailed) {
        return false;
    }
    if (core_->memory_map_model() != nullptr) {
        core_->RecordMemoryTransaction(aligned, ::kestro::uarch::mem::kPropertyRead,
                                       static_cast<uint8_t>(__builtin_ctz(bits / 8)), true, true);
    }
    *value = core_->sim_options().big_endian ? Swap(raw, bits) : raw;
    return true;
}

bool DMAController::WriteElement(TargetType type, uint32_t address, uint32_t bits, uint32_t value) {
    if (type == kRegisters) {
        if (address < kFirstTransferRegister || address > kLastTransferRegister ||
            !core_->IsAuxRegAddrValid(address, false, true)) {
            return false;
        }
        uint32_t replicated = value;
        // A register takes a full word, so a narrow element is repeated across it: byte 0xAB is
        // written as 0xABABABAB and halfword 0x1234 as 0x12341234.
        if (bits == 8) {
            replicated = (value & 0xFF) * 0x01010101u;
        } else if (bits == 16) {
            replicated = (value & 0xFFFF) * 0x00010001u;
        }
        return core_->AuxRegWrite(address, replicated, kAuxAccessInternal);
    }
    MemoryProxy* proxy = core_->memory_proxy();
    if (proxy == nullptr) {
        return false;
    }
    const uint32_t aligned = address & ~(bits / 8 - 1);
    const uint32_t raw = core_->sim_options().big_endian ? Swap(value, bits) : value;
    const MemoryAccessOutcome outcome = proxy->Dispatch([&](auto& memory) {
        switch (bits) {
        case 8:
            return memory.template HandleWriteRawPTCMiss<uint8_t>(aligned, static_cast<uint8_t>(raw));
        case 16:
            return memory.template HandleWriteRawPTCMiss<uint16_t>(aligned, static_cast<uint16_t>(raw));
        default:
            return memory.template HandleWriteRawPTCMiss<uint32_t>(aligned, raw);
        }
    });
    if (outcome == kMemoryAccessFailed) {
        return false;
    }
    if (core_->memory_map_model() != nullptr) {
        core_->RecordMemoryTransaction(aligned, ::kestro::uarch::mem::kPropertyWrite,
                                       static_cast<uint8_t>(__builtin_ctz(bits / 8)), true, true);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Interrupt lines

void DMAController::AssertDone(uint32_t channel) {
    if (irq::InterruptInterface* irq = core_->units().interrupts) {
        irq->AssertInterrupt(options_->dmac_int_base_num + (single_line_ ? 0 : channel));
    }
}

void DMAController::AssertError(uint32_t channel) {
    if (irq::InterruptInterface* irq = core_->units().interrupts) {
        irq->AssertInterrupt(options_->dmac_int_base_num + (single_line_ ? 1 : channels_ + channel));
    }
}

// Expects kDoneInterrupts to be updated already: a shared line drops only when no channel has a
// done bit left. Separate lines drop for just the cleared channels.
void DMAController::RescindDone(uint32_t cleared) {
    irq::InterruptInterface* irq = core_->units().interrupts;
    if (!interrupts_ || irq == nullptr || cleared == 0) {
        return;
    }
    const uint32_t base = options_->dmac_int_base_num;
    if (single_line_) {
        if ((Reg(kDoneInterrupts) & kDoneBits) == 0) {
            irq->RescindInterrupt(base);
        }
        return;
    }
    for (uint32_t i = 0; i < channels_; ++i) {
        if ((cleared & Bit(i)) != 0) {
            irq->RescindInterrupt(base + i);
        }
    }
}

// Follows the same rules for errors, with kStatus updated first and cleared already shifted down
// so that bit 0 is channel 0.
void DMAController::RescindError(uint32_t cleared) {
    irq::InterruptInterface* irq = core_->units().interrupts;
    if (!interrupts_ || irq == nullptr || cleared == 0) {
        return;
    }
    const uint32_t base = options_->dmac_int_base_num;
    if (single_line_) {
        if ((Reg(kStatus) & kErrorBits) == 0) {
            irq->RescindInterrupt(base + 1);
        }
        return;
    }
    for (uint32_t i = 0; i < channels_; ++i) {
        if ((cleared & Bit(i)) != 0) {
            irq->RescindInterrupt(base + channels_ + i);
        }
    }
}

} // namespace kestro::sys::cpu::dma
