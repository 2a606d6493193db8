/*
 * Records the source and destination of control transfers in a ring and exposes them through
 * auxiliary registers. While depth_ is 0, pushes are dropped and data reads give 0; configure sets
 * up the ring. Push moves the head downward, so the entry at the head is the newest. A reader
 * selects an entry and one of its fields by writing the control register, then reads the data
 * register. Push does not look at the enable bit: RecordJotterException tests enabled() before it
 * records.
 */
#include "sys/cpu/exc/Jotter.h"

#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/State.h"

namespace kestro::sys::cpu {

namespace {

// Keeps bit 0, the enable, and the selector bits from 8 up; bits 1 to 7 read back as 0.
constexpr uint32_t kControlWriteMask = 0xFFFFFF01u;

log::Logger* LoggerOf(Processor* core) {
    return core != nullptr && core->logger() != nullptr ? core->logger() : log::Logger::GetInstance();
}

// A power of two has a single set bit, which lets index_mask_ wrap the ring: 8 & 7 is 0 and
// passes, 12 & 11 is 8 and fails.
bool IsValidDepth(uint32_t depth) {
    return depth >= 8 && depth <= 4096 && (depth & (depth - 1)) == 0;
}

} // namespace

void Jotter::configure(Processor* processor, uint32_t depth) {
    processor_ = processor;
    if (depth == 0) {
        return;
    }
    if (!IsValidDepth(depth)) {
        KLOG_TO(LoggerOf(processor_), log::kLevelError, "Illegal Jotter stack depth '%d'", depth);
        return;
    }
    depth_ = depth;
    index_mask_ = depth - 1;
    control_write_mask_ = kControlWriteMask;
    // make_unique zeroes the arrays, so no entry counts as valid until a push fills it.
    sources_ = std::make_unique<uint32_t[]>(depth);
    destinations_ = std::make_unique<uint32_t[]>(depth);
    entry_flags_ = std::make_unique<uint32_t[]>(depth);
    // The depth sits from bit 10 up: 8 gives 0x2003.
    build_value_ = depth * 1024 + 3;
    KLOG_TO(LoggerOf(processor_), log::kLevelDebug1, "Jotter stack depth '%d'", depth);
}

void Jotter::Push(uint32_t source, uint32_t destination, bool exception) {
    if (depth_ == 0) {
        return;
    }
    log::Logger* logger = LoggerOf(processor_);
    // A transfer equal to the newest entry only marks it as repeated, so a tight loop takes one
    // slot instead of flushing the ring.
    if ((entry_flags_[head_] & kValid) != 0 && sources_[head_] == source &&
        destinations_[head_] == destination) {
        entry_flags_[head_] |= kRepeated;
        KLOG_TO(logger, log::kLevelDebug2,
                exception ? "[Jotter] Exception from 0x%08x to 0x%08x"
                          : "[Jotter] repeating from 0x%08x to 0x%08x",
                source, destination);
    } else {
        // From 0 the head wraps to the top slot: with a depth of 8, (0 - 1) & 7 is 7.
        head_ = (head_ - 1) & index_mask_;
        const bool user = processor_ != nullptr && processor_->state().U != 0;
        sources_[head_] = source;
        destinations_[head_] = destination;
        entry_flags_[head_] = kValid | (user ? kUserMode : 0) | (exception ? kException : 0);
        KLOG_TO(logger, log::kLevelDebug2,
                exception ? "[Jotter] Exception taken from 0x%08x to 0x%08x"
                          : "[Jotter] Branching from 0x%08x to 0x%08x",
                source, destination);
    }
    KLOG_TO(logger, log::kLevelDebug2,
            "[Jotter] src_addr[%u] = 0x%08x, dst_addr[%u] = 0x%08x, flags[%u] <= 0x%08x", head_,
            sources_[head_], head_, destinations_[head_], head_, entry_flags_[head_]);
}

bool Jotter::AuxRegRead(uint32_t number, uint32_t* value) {
    log::Logger* logger = LoggerOf(processor_);
    KLOG_TO(logger, log::kLevelDebug1, "[Jotter] Reading aux 0x%08x index_mask = 0x%08x", number,
            index_mask_);
    switch (number) {
    case kControl:
        *value = control_;
        return true;
    case kBuild:
        *value = build_value_;
        return true;
    case kData: {
        // Control 0x0601 gives lp 1 and idx 2, the flags of the entry before the newest; idx 3
        // reads as 0.
        const uint32_t lp = control_ >> 10;
        const uint32_t idx = (control_ >> 8) & 3;
        // With depth_ at 0 this catches every read before the arrays are indexed.
        if (lp >= depth_) {
            KLOG_TO(logger, log::kLevelDebug2,
                    "[Jotter] LP = %d is out of range (0..%d), stack read returns 0", lp,
                    static_cast<int>(depth_) - 1);
            *value = 0;
            return true;
        }
        const uint32_t ptr = (lp + head_) & index_mask_;
        const uint32_t fields[4] = {sources_[ptr], destinations_[ptr], entry_flags_[ptr], 0};
        last_read_ = fields[idx];
        KLOG_TO(logger, log::kLevelDebug2,
                "[Jotter] Control [LP,IDX] = [%d,%d] head = %d, ptr = %d, val = 0x%08x", lp, idx, head_, ptr,
                last_read_);
        *value = last_read_;
        return true;
    }
    default:
        return false;
    }
}

bool Jotter::AuxRegWrite(uint32_t number, uint32_t value) {
    log::Logger* logger = LoggerOf(processor_);
    KLOG_TO(logger, log::kLevelDebug1, "[Jotter] Write to aux 0x%08x <= 0x%08x", number, value);
    if (number != kControl) {
        return false;
    }
    control_ = value & control_write_mask_;
    enabled_ = (control_ & 1) != 0;
    KLOG_TO(logger, log::kLevelDebug2, "[Jotter] JOTTER_CONTROL <= 0x%08x, enabled = %d", control_,
            enabled_ ? 1 : 0);
    return true;
}

void RecordJotterException(Processor* processor, uint32_t source, uint32_t destination) {
    Jotter* jotter = processor->jotter();
    if (jotter != nullptr && jotter->enabled()) {
        jotter->push_exception(source, destination);
    }
}

} // namespace kestro::sys::cpu
