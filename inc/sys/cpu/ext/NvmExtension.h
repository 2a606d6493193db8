#ifndef KESTRO_SYS_CPU_EXT_NVMEXTENSION_H
#define KESTRO_SYS_CPU_EXT_NVMEXTENSION_H

#include <cstdint>
#include <memory>

#include "sys/cpu/mmu/MemoryDirectMapUnit.h"

namespace kestro::sys::cpu {

class Processor;

// The non-volatile memory unit of a core: a password-locked key store, a calibration store and
// the program and erase operations of the non-volatile instruction memory (NV-ICCM), all driven
// through auxiliary registers whose values live in the core's State.
//
// Model settings: both stores start zero-filled; the password is the key_store_pwd option; an
// operation on a store of size 0 is logged and does nothing.
class NvmExtension final : public mmu::WriteProtectionInterface {
public:
    // Bit 0 of an access's flags: a write by the program or the core itself (clear for a
    // debugger or DMA write).
    static constexpr uint8_t kProgramAccess = 0x1;

    NvmExtension() = default;
    // Binds the core and allocates the stores; a second call does nothing.
    void Init(Processor* core);

    // False for a number outside the unit's registers or a direction they do not serve (0x351
    // cannot be read, 0xD8 and 0xD9 cannot be written); the failure is logged.
    bool AuxRegRead(uint32_t aux, uint32_t* value, uint8_t flags);
    bool AuxRegWrite(uint32_t aux, uint32_t value, uint8_t flags);

    bool IsWriteProtected(uint32_t address) const override;

    bool locked() const { return locked_; }
    uint32_t key_store_size() const { return key_size_; }
    uint32_t cal_store_size() const { return cal_size_; }
    uint32_t KeyWord(uint32_t index) const { return key_store_[index]; }
    uint32_t CalWord(uint32_t index) const { return cal_store_[index]; }

private:
    // One of the two word stores and its registers.
    struct Store {
        const char* name;
        uint32_t operation;
        uint32_t address;
        uint32_t data;
        uint32_t* words;
        uint32_t size;
        bool lockable;
    };

    void StoreOperation(const Store& store, uint32_t value, uint8_t flags);
    void NvIccmOperation(uint32_t aux, uint32_t address, bool program);
    uint32_t& Reg(uint32_t aux);

    Processor* core_ = nullptr;
    bool locked_ = true;
    std::unique_ptr<uint32_t[]> key_store_;
    uint32_t key_size_ = 0;
    std::unique_ptr<uint32_t[]> cal_store_;
    uint32_t cal_size_ = 0;
    bool has_nv_iccm_ = false;
};

} // namespace kestro::sys::cpu

#endif
