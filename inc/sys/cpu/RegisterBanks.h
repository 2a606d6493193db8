#ifndef KESTRO_SYS_CPU_REGISTERBANKS_H
#define KESTRO_SYS_CPU_REGISTERBANKS_H

#include <cstdint>

namespace kestro::sys::cpu {

class Registers;

// The optional banks of core registers. The live bank is in the register file; the inactive
// banks are kept here and exchanged with the live registers when the selection changes.
class RegisterBanks {
public:
    static constexpr uint32_t kMaxBanks = 8;
    static constexpr uint32_t kRegistersPerBank = 64;

    // `extra_banks` is the bank count minus one. A count beyond the storage, or a banked-register
    // count other than 4, 8, 16 or 32 with extra banks, is logged as an error and leaves the core
    // without banks.
    RegisterBanks(Registers* registers, uint32_t extra_banks, uint32_t banked_count);
    ~RegisterBanks();
    RegisterBanks(const RegisterBanks&) = delete;
    RegisterBanks& operator=(const RegisterBanks&) = delete;

    // Zeroes every bank and makes bank 0 current.
    void Init();
    bool IsRegisterBanked(uint32_t reg) const;
    // Makes `bank` live. A bank beyond the configured ones changes nothing and answers false;
    // the caller reports it in the way its access calls for.
    bool Select(uint32_t bank);
    bool IsValidBank(uint32_t bank) const { return bank <= extra_banks_; }

    // A register of any bank: the stored word of an inactive configured bank, else the live one.
    uint32_t read_reg(uint32_t bank, uint32_t reg) const;
    void write_reg(uint32_t bank, uint32_t reg, uint32_t value);

    uint32_t current_bank() const { return current_bank_; }
    uint32_t extra_banks() const { return extra_banks_; }
    uint32_t banked_count() const { return banked_count_; }
    bool HasBanks() const { return extra_banks_ != 0; }

private:
    bool IsStored(uint32_t bank, uint32_t reg) const {
        return bank != current_bank_ && bank <= extra_banks_ && IsRegisterBanked(reg);
    }

    Registers* registers_;
    uint32_t* banks_;
    uint32_t current_bank_ = 0;
    uint32_t extra_banks_;
    uint32_t banked_count_;
};

} // namespace kestro::sys::cpu

#endif
