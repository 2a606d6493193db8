#ifndef KESTRO_SYS_MEM_STORAGE_H
#define KESTRO_SYS_MEM_STORAGE_H

#include <cstdint>

namespace kestro::sys::mem {

// A bounds-checked byte store over [base, base + size), the storage of a closely coupled
// memory device. Every transfer must lie wholly inside the store; one that does not touches
// nothing and fails. The last-address fields let device code check a 1, 2 or 4-byte access
// with a single comparison (they are meaningless for stores smaller than the access).
class Rom {
public:
    Rom(uint32_t base, uint32_t size, bool zero);
    virtual ~Rom();
    Rom(const Rom&) = delete;
    Rom& operator=(const Rom&) = delete;

    bool ReadBlock(uint64_t address, uint32_t length, uint8_t* out) const;
    // [address, address + length) lies inside the store.
    bool Holds(uint64_t address, uint32_t length) const {
        return address >= base_ && length <= size_ && address - base_ <= size_ - length;
    }

    uint64_t base() const { return base_; }
    uint32_t size() const { return size_; }
    uint64_t last_byte() const { return last_byte_; }
    uint64_t last_half() const { return last_half_; }
    uint64_t last_word() const { return last_word_; }
    uint8_t* storage() const { return storage_; }

protected:
    uint64_t base_;
    uint32_t size_;
    uint64_t last_byte_;
    uint64_t last_half_;
    uint64_t last_word_;
    uint8_t* storage_;
};

// A store that can also be written.
class Ram : public Rom {
public:
    Ram(uint32_t base, uint32_t size, bool zero) : Rom(base, size, zero) {}
    ~Ram() override = default;

    bool WriteBlock(uint64_t address, uint32_t length, const uint8_t* in);
    // A mask of 0 writes nothing; any other mask writes every byte. The masked writes of 1, 2
    // and 4 bytes merge in the device code itself.
    bool WriteBlock(uint64_t address, uint32_t length, const uint8_t* in, uint64_t mask);
};

// The storage of one closely coupled memory.
class CCM : public Ram {
public:
    CCM(uint32_t base, uint32_t size, bool zero) : Ram(base, size, zero) {}
    ~CCM() override = default;
};

} // namespace kestro::sys::mem

#endif
