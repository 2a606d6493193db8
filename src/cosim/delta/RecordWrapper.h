/*
 * Implements the Wrapper interface over a raw co-simulation record, so that callers can fill and
 * read it without knowing its layout. Scalar values go through a table of header offsets, while
 * operands and memory accesses go into a fixed array of entries. Conditions are held in a bit set
 * beside the record, and those that have a word in the record are mirrored there. Construction
 * clears the record, and the storage is freed with the wrapper only after ownership has been
 * taken.
 */
#ifndef KESTRO_SRC_COSIM_DELTA_RECORDWRAPPER_H
#define KESTRO_SRC_COSIM_DELTA_RECORDWRAPPER_H

// The one body of the record wrappers. A layout names its record and entry types, where the
// shared header lies, and whether operand slots carry a type word and the record a vector flag.

#include <cstring>

#include "cosim/UpdateRecord.h"
#include "cosim/delta/Wrapper.h"
#include "util/Allocation.h"
#include "util/Assertion.h"

namespace kestro::cosim::delta {

// Where each Value lies in the shared header, by id.
// clang-format off
inline constexpr size_t kValueOffsets[kValueCount] = {
    offsetof(CosimRecordHeader, pc),                // 0
    offsetof(CosimRecordHeader, status32),          // 1
    offsetof(CosimRecordHeader, inst),              // 2
    offsetof(CosimRecordHeader, limm),              // 3
    offsetof(CosimRecordHeader, pred_outcome),      // 4
    offsetof(CosimRecordHeader, pred_kind),         // 5
    offsetof(CosimRecordHeader, pred_target),       // 6
    offsetof(CosimRecordHeader, fetch_exception),   // 7
    offsetof(CosimRecordHeader, wp_primary_hits),   // 8
    offsetof(CosimRecordHeader, wp_matches),        // 9
    offsetof(CosimRecordHeader, wp_pc),             // 10
    offsetof(CosimRecordHeader, wp_action),         // 11
    offsetof(CosimRecordHeader, exc_phase),         // 12
    offsetof(CosimRecordHeader, ecr),               // 13
    offsetof(CosimRecordHeader, exc_return_target), // 14
    offsetof(CosimRecordHeader, efa),               // 15
    offsetof(CosimRecordHeader, eret),              // 16
    offsetof(CosimRecordHeader, erstatus),          // 17
    offsetof(CosimRecordHeader, exc_sp),            // 18
    offsetof(CosimRecordHeader, exc_user_sp),       // 19
    offsetof(CosimRecordHeader, irq_phase),         // 20
    offsetof(CosimRecordHeader, irq_cause),         // 21
    offsetof(CosimRecordHeader, irq_link),          // 22
    offsetof(CosimRecordHeader, irq_status),        // 23
    offsetof(CosimRecordHeader, irq_sp),            // 24
    offsetof(CosimRecordHeader, irq_user_sp),       // 25
};
// clang-format on

template <class Layout> class RecordWrapper : public Wrapper {
public:
    using Record = typename Layout::Record;
    using Entry = typename Layout::Entry;
    static constexpr uint32_t kEntries = KESTRO_UOP_ENTRIES;

    // The caller owns the returned wrapper and must delete it. The buffer, if given, must hold a
    // whole Record of this layout.
    static Wrapper* CreateOver(void* buffer) { return new RecordWrapper(static_cast<Record*>(buffer)); }

    explicit RecordWrapper(Record* buffer)
        : record_(buffer != nullptr ? buffer : static_cast<Record*>(util::Malloced::New(sizeof(Record)))) {
        // Wrapping a buffer wipes it, so an existing record cannot be inspected by putting a new
        // wrapper over it.
        Clear();
    }
    ~RecordWrapper() override {
        if (owns_) {
            util::Malloced::Delete(record_);
        }
    }
    // A copy would share record_, and two owners would free it twice.
    RecordWrapper(const RecordWrapper&) = delete;
    RecordWrapper& operator=(const RecordWrapper&) = delete;

    // Copies the raw record alone, so the destination needs sizeof(Record) bytes. Conditions
    // without a record word are not part of the copy.
    void Clone(void* dst) const override { memcpy(dst, record_, sizeof(Record)); }
    void Clear() override {
        memset(record_, 0, sizeof(Record));
        // Has to follow the memset, which would wipe it. The condition bits restart with
        // write-back enabled and everything else off.
        header().wp_action = kWatchpointNone;
        conditions_ = Bit(Condition::kWriteBackEnabled);
    }
    bool IsKind(WrapperKind kind) const override { return kind == Layout::kKind; }
    WrapperKind GetKind() const override { return Layout::kKind; }

    void Set(Value id, uint32_t value) override {
        // An unknown id is ignored here and reads as 0 in Get, so callers get no sign of it.
        if (uint32_t* word = Word(id)) {
            *word = value;
        }
    }
    uint32_t Get(Value id) const override {
        // Word is not const because Set writes through its result; this use only reads.
        const uint32_t* word = const_cast<RecordWrapper*>(this)->Word(id);
        return word != nullptr ? *word : 0;
    }
    void Set(Structure id, const void* block) override {
        if (id == Structure::kWatchpointInfo && block != nullptr) {
            // The block covers several consecutive header words starting at wp_action, not that
            // field alone. It therefore depends on the field order in the header, and the source
            // must hold kWatchpointInfoWords words of four bytes.
            memcpy(&header().wp_action, block, 4 * kWatchpointInfoWords);
        }
    }
    const void* Get(Structure id) const override {
        // This points into the record itself, so it shows later changes and must not be used once
        // the record is gone.
        return id == Structure::kWatchpointInfo ? &record_->header.wp_action : nullptr;
    }
    void Set(RawMemory id, const RawMemoryBuffer* buffer) override {
        if (id == RawMemory::kMatchValues && buffer != nullptr && buffer->data != nullptr) {
            // Longer data is cut to the field's size, and shorter data leaves the remaining bytes
            // as they were.
            memcpy(header().match_values, buffer->data,
                   buffer->length < kMatchValueBytes ? buffer->length : kMatchValueBytes);
        }
    }
    RawMemoryBuffer* Get(RawMemory id) const override {
        if (id != RawMemory::kMatchValues) {
            return nullptr;
        }
        // Unlike the watchpoint block this is a fresh copy in two allocations, the descriptor and
        // its data, and the caller has to release both.
        auto* buffer = static_cast<RawMemoryBuffer*>(util::Malloced::New(sizeof(RawMemoryBuffer)));
        buffer->data = static_cast<unsigned char*>(util::Malloced::New(kMatchValueBytes));
        buffer->length = kMatchValueBytes;
        memcpy(buffer->data, record_->header.match_values, kMatchValueBytes);
        return buffer;
    }
    void Set(Condition id, bool on) override {
        // The bit set is what Is reads; the word in the record is a mirror for those who read the
        // raw record. Writing that word directly would not change the answer of Is.
        conditions_ = on ? conditions_ | Bit(id) : conditions_ & ~Bit(id);
        if (uint32_t* flag = FlagWord(id)) {
            *flag = on ? 1 : 0;
        }
    }
    bool Is(Condition id) const override { return (conditions_ & Bit(id)) != 0; }

    uint32_t GetUopEntryCount() const override { return kEntries; }
    uint32_t GetUopEntrySize() const override { return sizeof(Entry); }
    uint32_t GetRegDataCount() const override { return 2; }
    uint32_t GetMemDataCount() const override { return 2; }
    uint32_t GetRegDataSize() const override { return 4; }
    uint32_t GetMemDataSize() const override { return 4; }
    // The count is kept apart from the entries: the setters below do not raise it, so whoever
    // fills an entry must also count it.
    void IncUopCount() override { ++header().uop_count; }

    void SetMemUop(uint32_t entry, const MemUop& uop) override {
        // Entries beyond the array are dropped silently, here and in the other setters.
        if (entry < kEntries) {
            Entry& e = record_->uops[entry];
            e.mem_kind = uop.kind;
            e.mem_address = uop.address;
            e.mem_size = uop.size;
        }
    }
    void SetRegUop(uint32_t entry, const RegUop& uop) override {
        if (entry < kEntries) {
            // Any non-zero slot number means the second operand, so the index cannot leave the
            // two-element array.
            SetOperand(record_->uops[entry].reg[uop.slot != 0 ? 1 : 0], uop.reg, uop.words);
        }
    }
    void SetVecRegUop(uint32_t entry, const VecRegUop& uop) override {
        // The test is made at compile time because slot.type does not exist in layouts without
        // operand types, and the other branch would not compile for them. Calling this for such a
        // layout is a programming error.
        if constexpr (!Layout::kHasOperandTypes) {
            KESTRO_UNREACHABLE();
        } else if (entry < kEntries) {
            auto& slot = record_->uops[entry].reg[uop.slot != 0 ? 1 : 0];
            SetOperand(slot, uop.reg, uop.words);
            slot.type = kOperandVector;
        }
    }
    void SetPredRegUop(uint32_t entry, const PredRegUop& uop) override {
        if constexpr (!Layout::kHasOperandTypes) {
            KESTRO_UNREACHABLE();
        } else if (entry < kEntries) {
            // A predicate operand goes into the first slot, so it shares that place with a scalar
            // or vector operand of the same entry.
            auto& slot = record_->uops[entry].reg[0];
            slot.type = kOperandPredicate;
            SetOperand(slot, uop.reg, uop.words);
        }
    }
    uint8_t* GetRawMemDataPtr(uint32_t entry, uint32_t) override {
        // The last parameter is ignored: the pointer is to the start of the entry's memory data,
        // and callers do their own indexing. Null means that the entry is out of range.
        return entry < kEntries ? reinterpret_cast<uint8_t*>(record_->uops[entry].mem_data) : nullptr;
    }
    // The slot comes before the entry here, the reverse of the order in which the record nests
    // them.
    uint8_t* GetRawRegDataPtr(uint32_t slot, uint32_t entry, uint32_t) override {
        return entry < kEntries ? reinterpret_cast<uint8_t*>(record_->uops[entry].reg[slot != 0 ? 1 : 0].data)
                                : nullptr;
    }
    // From here on the destructor frees the record with util::Malloced, so ownership may be taken
    // only of storage that came from that allocator.
    void TakeOwnership() override { owns_ = true; }
    void DropOwnership() override { owns_ = false; }

private:
    // Value 0 is left for a plain register operand, which is what Clear leaves in the type word.
    enum : uint32_t { kOperandVector = 1, kOperandPredicate = 2 };

    // Condition ids have to stay below 64 to fit the set. The constant is widened first so that
    // ids from 32 upwards shift correctly.
    static uint64_t Bit(Condition id) { return uint64_t{1} << static_cast<uint32_t>(id); }
    template <class Operand> static void SetOperand(Operand& slot, uint32_t reg, uint32_t words) {
        slot.words = words;
        slot.reg = reg;
    }
    CosimRecordHeader& header() { return record_->header; }

    // The word that holds a value; null for an unknown id.
    uint32_t* Word(Value id) {
        const uint32_t index = static_cast<uint32_t>(id);
        // The bound protects the table look-up. Id 2, for example, yields the address of inst in
        // the header, so ids and table rows have to keep the same order.
        return index < kValueCount
                   ? reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(&header()) + kValueOffsets[index])
                   : nullptr;
    }
    // The record word that mirrors a condition, or null.
    uint32_t* FlagWord(Condition id) {
        CosimRecordHeader& h = header();
        switch (id) {
        case Condition::kHasLimm:
            return &h.has_limm;
        case Condition::kIs16Bit:
            return &h.is_16bit;
        case Condition::kIsLoopEnd:
            return &h.is_loop_end;
        case Condition::kPredIsStale:
            return &h.pred_is_stale;
        case Condition::kPredHasDelaySlot:
            return &h.pred_has_delay_slot;
        case Condition::kIsVectorInst:
            // The layout answers this one, because not every record has a vector flag.
            return Layout::VectorFlag(record_);
        default:
            // Conditions without a word of their own, such as kWriteBackEnabled, live in
            // conditions_ alone.
            return nullptr;
        }
    }

    Record* record_;
    uint64_t conditions_ = 0;
    // Starts false so that a caller's buffer outlives the wrapper, as cpuFetchDecode needs for its
    // result.
    bool owns_ = false;
};

} // namespace kestro::cosim::delta

#endif
