// The shared coherency unit: the core registry, snoops on the cores' data caches and the
// response stack of a co-simulator.
#include "sys/scu/SharedCoherencyUnit.h"

#include <algorithm>
#include <cstring>

#include "log/Logger.h"
#include "sys/cpu/cache/Cache.h"
#include "util/Allocation.h"
#include "util/Assertion.h"

namespace kestro::sys::scu {

SharedCoherencyUnit::SharedCoherencyUnit(uint32_t core_slots, cpu::SystemInterface* system)
    : core_slots_(core_slots), system_(system), cores_(util::NewArray<cpu::Processor*>(core_slots)),
      logger_(log::Logger::GetInstance()) {
    // Null marks a free slot, which RegisterCore tests for, so the table must be cleared before
    // any core registers.
    std::fill(cores_, cores_ + core_slots_, nullptr);
}

// Frees the table alone; the registered processors are not deleted here.
SharedCoherencyUnit::~SharedCoherencyUnit() {
    delete[] cores_;
}

// A slot is filled once: a second processor for the same core, or an index at or past core_slots_,
// gets a warning and false, and the first registration stays.
bool SharedCoherencyUnit::RegisterCore(uint32_t core, cpu::Processor* processor) {
    concurrent::ScopedLock lock(cores_mutex_);
    if (core < core_slots_ && cores_[core] == nullptr) {
        cores_[core] = processor;
        KLOG_TO(logger_, log::kLevelDebug0, "[SCU] Registering CORE-%u", core);
        return true;
    }
    KLOG_TO(logger_, log::kLevelWarn, "[SCU] Failed to register CORE-%u", core);
    return false;
}

// Null stands both for an index out of range and for a slot not registered yet. The lock covers
// the table read, not the caller's later use of the processor.
cpu::Processor* SharedCoherencyUnit::core(uint32_t index) {
    concurrent::ScopedLock lock(cores_mutex_);
    return index < core_slots_ ? cores_[index] : nullptr;
}

// The level is tested first so that name lookups and formatting cost nothing when the message
// would be dropped.
void SharedCoherencyUnit::LogCoherencyTransaction(CoherencyTransaction* t) {
    if (log::Logger::level_ < log::kLevelDebug0) {
        return;
    }
    const char* source = t->kind == CoherencyTransaction::kSnoop ? "SCU  "
                         : t->cache != nullptr                   ? t->cache->name()
                                                                 : "";
    const char* name = CoherencyCommandToString(t->command);
    char unnamed[16];
    // A command with an empty name is logged by its number instead.
    if (*name == '\0') {
        snprintf(unnamed, sizeof unnamed, "%u", t->command);
        name = unnamed;
    }
    KLOG_TO(logger_, log::kLevelDebug0, "[SCU] TX - src:%s addr:0x%016llx cmd:%s", source,
            static_cast<unsigned long long>(t->address), name);
}

// Logs first, then dispatches on the kind. A snoop is applied by the cache the transaction points
// to, on the caller's thread and with neither of this class's mutexes held; with a null cache it
// ends after the log line.
void SharedCoherencyUnit::HandleCoherencyTransaction(CoherencyTransaction* t) {
    LogCoherencyTransaction(t);
    switch (t->kind) {
    case CoherencyTransaction::kCacheRequest:
        HandleCoherencyTransactionResponse(t);
        return;
    case CoherencyTransaction::kSnoop:
        if (t->cache != nullptr) {
            t->cache->ApplySnoop(t);
        }
        return;
    default:
        KESTRO_UNREACHABLE();
    }
}

void SharedCoherencyUnit::HandleCoherencyTransactionResponse(CoherencyTransaction*) {}

void SharedCoherencyUnit::PushToCoherencyResponseStack(CoherencyResponse response, uint32_t size,
                                                       const uint8_t* data) {
    // The packet is built before the lock is taken, so allocation, copy and logging don't hold up
    // other users of the stack. The bytes are copied, so the caller may reuse its buffer on
    // return. Without a size or data the packet carries the response alone.
    CoherencyResponsePacket packet;
    packet.response = response;
    if (size > 0 && data != nullptr) {
        packet.size = size;
        packet.data = std::make_unique<uint8_t[]>(size);
        memcpy(packet.data.get(), data, size);
        KLOG_TO(logger_, log::kLevelDebug0, "[SCU] PUSH SCU RESPONSE '0x%08x' WITH DIRTY DATA OF SIZE %uB",
                response, size);
    } else {
        KLOG_TO(logger_, log::kLevelDebug0, "[SCU] PUSH SCU RESPONSE '0x%08x'", response);
    }
    concurrent::ScopedLock lock(stack_mutex_);
    stack_.push_back(std::move(packet));
}

// Drops the newest packet along with its data; an empty stack is left as it is.
void SharedCoherencyUnit::PopFromCoherencyResponseStack() {
    concurrent::ScopedLock lock(stack_mutex_);
    if (!stack_.empty()) {
        stack_.pop_back();
    }
}

// True means that a packet was removed, not that dst was written: a packet without data, or a null
// dst, copies nothing. With a 32-byte line and size 64, 32 bytes are written and the rest of dst
// keeps its contents.
bool SharedCoherencyUnit::PopLineFromCoherencyResponseStack(uint8_t* dst, uint32_t size) {
    concurrent::ScopedLock lock(stack_mutex_);
    if (stack_.empty()) {
        return false;
    }
    const CoherencyResponsePacket& top = stack_.back();
    if (top.data != nullptr && dst != nullptr) {
        // A caller's buffer smaller than the packet's line takes what fits.
        memcpy(dst, top.data.get(), std::min(top.size, size));
        KLOG_TO(logger_, log::kLevelDebug0, "[SCU] POP DIRTY DATA LINE OF SIZE '%uB' FROM STACK", size);
    }
    // This must follow the copy, as top refers to the element that is destroyed here.
    stack_.pop_back();
    return true;
}

// The answer holds only while the lock does; with other threads popping, rely on the result of
// PopLineFromCoherencyResponseStack instead.
bool SharedCoherencyUnit::IsEmptyCoherencyResponseStack() const {
    concurrent::ScopedLock lock(stack_mutex_);
    return stack_.empty();
}

} // namespace kestro::sys::scu
