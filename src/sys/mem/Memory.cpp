#include "sys/mem/Memory.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "log/Logger.h"
#include "mem/NullMemoryDevice.h"
#include "sys/mem/HostRun.h"
#include "util/Sanitizer.h"
#include "util/Zone.h"

namespace kestro::sys::mem {

namespace {

using DeviceTransaction = kestro::mem::Transaction<kestro::mem::DefaultTransaction>;

uint32_t ClampLog2(uint32_t log2) {
    return std::clamp(log2, arch::PageArch::kMinPageSizeLog2, arch::PageArch::kMaxPageSizeLog2);
}

unsigned long long U64(uint64_t value) {
    return static_cast<unsigned long long>(value);
}

// Stores pattern[a % 4] at each address a of [address, address + length).
void Repeat(uint8_t* out, uint64_t address, uint64_t length, const uint8_t pattern[4]) {
    const uint64_t head = std::min<uint64_t>(length, 4);
    for (uint64_t i = 0; i < head; ++i) {
        out[i] = pattern[(address + i) & 3];
    }
    // Whole periods copied from the part already written, doubling each time.
    for (uint64_t done = head; done < length;) {
        const uint64_t n = std::min(done, length - done);
        memcpy(out + done, out, n);
        done += n;
    }
}

} // namespace

Memory::Memory(uint32_t block_size_log2, uint8_t fill)
    : Memory(block_size_log2, fill != 0, fill * 0x01010101u) {}

Memory::Memory(uint32_t block_size_log2, bool init_fill, uint32_t init_value)
    : init_fill_(init_fill), init_value_(init_value), page_(ClampLog2(block_size_log2)),
      zone_(new util::Zone()) {
    null_page_ =
        new BlockData(0, static_cast<kestro::mem::MemoryDeviceInterface*>(&kestro::mem::kNullDevice));
    KLOG(log::kLevelDebug0, "[MEM] BLOCK size: %db", static_cast<int>(page_.page_size));
}

Memory::~Memory() {
    delete null_page_;
    // Descriptors and pages live in the zone and need no destructor of their own.
    pages_.clear();
    delete zone_;
}

uint8_t* Memory::NewBlock(uint64_t page) {
    auto* block = static_cast<uint8_t*>(zone_->New(page_.page_size));
    // The cores' threads share the page as the target's cores share their memory.
    util::DeclareTargetMemory(block, page_.page_size);
    // Arena memory is recycled heap memory: a page the program never wrote holds its fill or
    // zeros rather than whatever the host left there.
    UnmadeBytes(page, page_.page_size, block);
    return block;
}

void Memory::InitBlock(uint8_t* block, uint32_t value, uint32_t size) {
    for (uint32_t offset = 0; offset + 4 <= size; offset += 4) {
        memcpy(block + offset, &value, 4);
    }
}

kestro::mem::MemoryDeviceInterface* Memory::FindDevice(uint64_t paddr) const {
    if (sorted_devices_.empty()) {
        return nullptr;
    }
    int64_t lo = 0;
    int64_t hi = static_cast<int64_t>(sorted_devices_.size()) - 1;
    while (lo <= hi) {
        const int64_t mid = (lo + hi) / 2;
        kestro::mem::MemoryDeviceInterface* device = sorted_devices_[mid];
        if (paddr < device->GetRangeBegin()) {
            hi = mid - 1;
        } else if (paddr >= device->GetRangeEnd()) {
            lo = mid + 1;
        } else {
            return device;
        }
    }
    return nullptr;
}

BlockData* Memory::GetBlockData(uint64_t paddr) {
    const uint64_t page = paddr & ~static_cast<uint64_t>(page_.offset_mask);
    concurrent::ScopedLock lock(mutex_);
    auto found = pages_.find(page);
    if (found != pages_.end()) {
        return found->second;
    }
    void* slot = zone_->New(sizeof(BlockData));
    BlockData* block;
    if (kestro::mem::MemoryDeviceInterface* device = FindDevice(paddr)) {
        block = new (slot) BlockData(page, device);
        KLOG(log::kLevelDebug0, "[MEM] Mapping DEV MEMORY - page:0x%016llx paddr:0x%016llx", U64(page),
             U64(paddr));
    } else {
        block = new (slot) BlockData(page, NewBlock(page));
        KLOG(log::kLevelDebug0, "[MEM] Mapping RAW MEMORY - page:0x%016llx paddr:0x%016llx", U64(page),
             U64(paddr));
    }
    pages_.emplace(page, block);
    return block;
}

BlockData* Memory::Lookup(uint64_t paddr) {
    const uint64_t page = paddr & ~static_cast<uint64_t>(page_.offset_mask);
    concurrent::ScopedLock lock(mutex_);
    auto found = pages_.find(page);
    return found != pages_.end() ? found->second : nullptr;
}

bool Memory::IsUnmadeHostPage(uint64_t page) const {
    const uint64_t page_end = page + page_.page_size;
    if (pages_.count(page) != 0) {
        return false;
    }
    // The first address to touch a page decides whether a device takes it, so a device over
    // any part of the page may.
    return std::none_of(sorted_devices_.begin(), sorted_devices_.end(), [&](const auto* device) {
        return device->GetRangeBegin() < page_end && page < device->GetRangeEnd();
    });
}

bool Memory::IsUnmade(uint64_t paddr) {
    concurrent::ScopedLock lock(mutex_);
    return IsUnmadeHostPage(paddr & ~static_cast<uint64_t>(page_.offset_mask));
}

bool Memory::IsFreshPage(uint64_t paddr) {
    const uint64_t page = paddr & ~static_cast<uint64_t>(page_.offset_mask);
    concurrent::ScopedLock lock(mutex_);
    if (!IsUnmadeHostPage(page)) {
        return false;
    }
    // The fill that ends last before the page's end is the only one that may reach into it.
    auto after = fills_.lower_bound(page + page_.page_size);
    return after == fills_.begin() || std::prev(after)->second.end <= page;
}

bool Memory::ReadUnmade(uint64_t paddr, uint32_t length, uint8_t* buffer) {
    const uint64_t mask = ~static_cast<uint64_t>(page_.offset_mask);
    concurrent::ScopedLock lock(mutex_);
    // Every page of the range, should it reach past the first.
    for (uint64_t page = paddr & mask; page < paddr + length; page += page_.page_size) {
        if (!IsUnmadeHostPage(page)) {
            return false;
        }
    }
    UnmadeBytes(paddr, length, buffer);
    return true;
}

void Memory::UnmadeBytes(uint64_t paddr, uint64_t length, uint8_t* out) const {
    uint8_t init[4] = {};
    if (init_fill_) {
        memcpy(init, &init_value_, 4);
    }
    const uint64_t end = paddr + length;
    // The first fill that ends after paddr.
    auto fill = fills_.upper_bound(paddr);
    if (fill != fills_.begin() && std::prev(fill)->second.end > paddr) {
        --fill;
    }
    for (uint64_t at = paddr; at < end; ++fill) {
        const uint64_t fill_begin = fill == fills_.end() ? end : std::clamp(fill->first, at, end);
        Repeat(out + (at - paddr), at, fill_begin - at, init);
        if (fill_begin == end) {
            break;
        }
        const uint64_t fill_end = std::min(end, fill->second.end);
        Repeat(out + (fill_begin - paddr), fill_begin, fill_end - fill_begin, fill->second.pattern);
        at = fill_end;
    }
}

void Memory::FillUnmade(uint64_t begin, uint64_t end, const uint8_t pattern[4]) {
    if (end <= begin) {
        return;
    }
    Fill fill{end, {pattern[0], pattern[1], pattern[2], pattern[3]}};
    concurrent::ScopedLock lock(mutex_);
    // A fill that starts before `begin` and reaches into the new one keeps its head, and its
    // tail where it also runs past `end`.
    auto at = fills_.lower_bound(begin);
    if (at != fills_.begin()) {
        auto before = std::prev(at);
        if (before->second.end > begin) {
            const Fill old = before->second;
            before->second.end = begin;
            if (old.end > end) {
                fills_.emplace(end, old);
            }
        }
    }
    // Fills that start inside the new one go, but for the tail of one that runs past `end`.
    while (at != fills_.end() && at->first < end) {
        if (at->second.end > end) {
            fills_.emplace(end, at->second);
        }
        at = fills_.erase(at);
    }
    fills_.emplace(begin, fill);
}

uint8_t* Memory::GetBlockDataRawPtr(uint64_t paddr) {
    BlockData* block = GetBlockData(paddr);
    switch (block->kind) {
    case BlockData::kHostMemory:
        return block->backing.host;
    case BlockData::kDirectDevice:
        return block->GetHostAddress(0);
    default:
        return nullptr;
    }
}

template <bool kWrite>
bool Memory::TransferPiece(BlockAccess& access, uint64_t paddr, uint32_t length, uint32_t offset) {
    BlockData* block = access.block;
    uint8_t* host = nullptr;
    if (block->kind == BlockData::kHostMemory) {
        host = block->backing.host != nullptr ? block->backing.host + offset : nullptr;
    } else if (block->kind == BlockData::kDirectDevice) {
        // Only a run the device holds whole; a device that ends inside the page has no more.
        host = GetHostRun(*block, offset, length);
    }
    if (host != nullptr) {
        if constexpr (kWrite) {
            memcpy(host, access.buffer, length);
        } else {
            memcpy(access.buffer, host, length);
        }
        return true;
    }
    if (block->kind != BlockData::kMemoryDevice || block->backing.device == nullptr) {
        KLOG(log::kLevelDebug0,
             kWrite ? "MEMORY ERROR: addr-0x%016llx [dev_write]" : "MEMORY ERROR: addr-0x%016llx [dev_read]",
             U64(paddr));
        return false;
    }
    DeviceTransaction transaction;
    transaction.flags = access.has_initiator ? DeviceTransaction::kAgentValid : 0;
    transaction.address = paddr;
    transaction.size = length;
    transaction.data = access.buffer;
    transaction.agent_id = access.has_initiator ? access.initiator : 0;
    const uint32_t result =
        kWrite ? block->backing.device->Write(transaction) : block->backing.device->Read(transaction);
    if (result != 0) {
        KLOG(log::kLevelDebug0,
             kWrite ? "MEMORY ERROR: addr-0x%016llx [dev_write]" : "MEMORY ERROR: addr-0x%016llx [dev_read]",
             U64(paddr));
        return false;
    }
    return true;
}

void Memory::KeepCodeCoherent(BlockData* block, uint64_t paddr, uint32_t length) {
    std::atomic_ref<uint8_t> access_state(block->access_state);
    if (code_holder_ == nullptr || !BlockData::MayHoldCode(access_state.load(std::memory_order_relaxed))) {
        return;
    }
    const bool holds_code = code_holder_->DropWrittenCode(paddr, length);
    access_state.store(holds_code ? BlockData::kAccessWrittenCode : BlockData::kAccessNone,
                       std::memory_order_relaxed);
}

template <bool kWrite>
bool Memory::Transfer(uint64_t paddr, uint32_t length, uint8_t* buffer, int initiator, bool has_initiator) {
    const uint32_t block_size = page_.page_size;
    uint32_t offset = static_cast<uint32_t>(paddr & page_.offset_mask);
    BlockAccess access{buffer, nullptr, static_cast<uint32_t>(initiator), has_initiator};
    // The rest of the first page, whole pages, then the remainder. A read leaves a page that
    // was never made unmade: it gives what the page will hold, so reading a large range costs
    // no memory.
    uint32_t piece = std::min(length, block_size - offset);
    while (length > 0) {
        if (kWrite || !ReadUnmade(paddr, piece, access.buffer)) {
            access.block = GetBlockData(paddr);
            if constexpr (kWrite) {
                KeepCodeCoherent(access.block, paddr, piece);
            }
            if (!TransferPiece<kWrite>(access, paddr, piece, offset)) {
                return false;
            }
        }
        access.buffer += piece;
        paddr += piece;
        length -= piece;
        offset = 0;
        piece = std::min(length, block_size);
    }
    return true;
}

bool Memory::ReadBlock(uint64_t paddr, uint32_t length, uint8_t* buffer) {
    return Transfer<false>(paddr, length, buffer, 0, false);
}

bool Memory::ReadBlock(uint64_t paddr, uint32_t length, uint8_t* buffer, int initiator) {
    return Transfer<false>(paddr, length, buffer, initiator, true);
}

bool Memory::WriteBlock(uint64_t paddr, uint32_t length, const uint8_t* buffer) {
    // Writes only read from the buffer; the device transaction record has one pointer type.
    return Transfer<true>(paddr, length, const_cast<uint8_t*>(buffer), 0, false);
}

bool Memory::WriteBlock(uint64_t paddr, uint32_t length, const uint8_t* buffer, int initiator) {
    return Transfer<true>(paddr, length, const_cast<uint8_t*>(buffer), initiator, true);
}

bool Memory::Read(uint64_t paddr, void* dest, size_t size) {
    auto* out = static_cast<uint8_t*>(dest);
    while (size > 0) {
        const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(size, 0x80000000u));
        if (!ReadBlock(paddr, chunk, out)) {
            return false;
        }
        out += chunk;
        paddr += chunk;
        size -= chunk;
    }
    return true;
}

bool Memory::Write(uint64_t paddr, const void* src, size_t size) {
    const auto* in = static_cast<const uint8_t*>(src);
    while (size > 0) {
        const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(size, 0x80000000u));
        if (!WriteBlock(paddr, chunk, in)) {
            return false;
        }
        in += chunk;
        paddr += chunk;
        size -= chunk;
    }
    return true;
}

bool Memory::RegisterMemoryDevice(kestro::mem::MemoryDeviceInterface* device) {
    if (device == nullptr) {
        KLOG_ERROR("[MEM] MemoryDevice refused: no device given");
        return false;
    }
    const uint64_t begin = device->GetRangeBegin();
    const uint64_t end = device->GetRangeEnd();
    {
        concurrent::ScopedLock lock(mutex_);
        if (devices_.count(device) != 0) {
            KLOG_ERROR("[MEM] MemoryDevice already registered for range: 0x%016llx - 0x%016llx", U64(begin),
                       U64(end));
            return false;
        }
        if (end <= begin) {
            KLOG(log::kLevelDebug0,
                 "[MEM] Skipping Registering MemoryDevice for range: 0x%016llx - 0x%016llx (RangeEnd <= "
                 "RangeBegin)",
                 U64(begin), U64(end));
            return true;
        }
        KLOG(log::kLevelDebug0, "[MEM] Registering MemoryDevice for range: 0x%016llx - 0x%016llx", U64(begin),
             U64(end));
        devices_.insert(device);
        sorted_devices_.push_back(device);
        std::stable_sort(
            sorted_devices_.begin(), sorted_devices_.end(),
            [](const kestro::mem::MemoryDeviceInterface* a, const kestro::mem::MemoryDeviceInterface* b) {
                return a->GetRangeBegin() < b->GetRangeBegin();
            });
    }
    // Outside the lock: a device may touch memory while it initialises.
    const int initialised = device->Init(init_value_);
    if (initialised != 0) {
        // A device that could not set itself up would answer accesses from an unknown state:
        // it is left out, and its range reads as memory again.
        KLOG_ERROR("[MEM] MemoryDevice for range: 0x%016llx - 0x%016llx failed to initialise (%d): left out",
                   U64(begin), U64(end), initialised);
        concurrent::ScopedLock lock(mutex_);
        devices_.erase(device);
        sorted_devices_.erase(std::remove(sorted_devices_.begin(), sorted_devices_.end(), device),
                              sorted_devices_.end());
        return false;
    }
    return true;
}

void Memory::Clear() {
    std::vector<kestro::mem::MemoryDeviceInterface*> devices;
    {
        concurrent::ScopedLock lock(mutex_);
        if (init_fill_) {
            fills_.clear();
            for (auto& [page, block] : pages_) {
                (void)page;
                if (block->kind == BlockData::kHostMemory) {
                    InitBlock(block->backing.host, init_value_, page_.page_size);
                }
            }
        }
        devices = sorted_devices_;
    }
    for (kestro::mem::MemoryDeviceInterface* device : devices) {
        device->Clear(init_value_);
    }
}

size_t Memory::GetBlockCount() {
    concurrent::ScopedLock lock(mutex_);
    return pages_.size();
}

} // namespace kestro::sys::mem
