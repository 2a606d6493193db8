/*
 * Keeps several copies of the banked core registers and swaps them with the live ones. The
 * selected bank's values sit in the live registers; Select stores them in that bank's row and
 * loads the new row in the same pass. Reads and writes by bank number go to the stored row or,
 * where that does not hold the register, to the live file.
 */
#include "sys/cpu/RegisterBanks.h"

#include <cstring>

#include "log/Logger.h"
#include "sys/cpu/Registers.h"
#include "util/Allocation.h"
#include "util/Assertion.h"

namespace kestro::sys::cpu {

namespace {

// Banked core registers r0-r31 by banked-register count; r29 (ILINK) is never banked.
uint32_t BankedMask(uint32_t banked_count) {
    // A result of 0 doubles as the sign of an invalid count, which the constructor relies on.
    switch (banked_count) {
    case 4:
        return 0x0000000F; // r0-r3
    case 8:
        return 0x0000F00F; // r0-r3, r12-r15
    case 16:
        return 0xDC00FC0F; // r0-r3, r10-r15, r26-r28, r30, r31
    case 32:
        return 0xDFFFFFFF; // r0-r28, r30, r31
    default:
        return 0;
    }
}

} // namespace

RegisterBanks::RegisterBanks(Registers* registers, uint32_t extra_banks, uint32_t banked_count)
    : registers_(registers), banks_(util::NewArray<uint32_t>(kMaxBanks * kRegistersPerBank)),
      extra_banks_(extra_banks), banked_count_(banked_count) {
    // Bank 0 is not counted in extra_banks_, so the highest bank number equals it and must stay
    // below kMaxBanks to index the array.
    if (extra_banks_ >= kMaxBanks) {
        KLOG_ERROR("[OPTIONS] Illegal register bank count %u (must be 1 to %u), using no banks.",
                   extra_banks_ + 1, kMaxBanks);
        extra_banks_ = 0;
    }
    if (extra_banks_ != 0 && BankedMask(banked_count_) == 0) {
        KLOG_ERROR(
            "[OPTIONS] Illegal number of banked registers %u (must be 4, 8, 16 or 32), using no banks.",
            banked_count_);
        extra_banks_ = 0;
    }
    Init();
}

RegisterBanks::~RegisterBanks() {
    delete[] banks_;
}

// Live registers are left alone; whatever they hold now counts as bank 0.
void RegisterBanks::Init() {
    memset(banks_, 0, sizeof(uint32_t) * kMaxBanks * kRegistersPerBank);
    current_bank_ = 0;
}

bool RegisterBanks::IsRegisterBanked(uint32_t reg) const {
    if (extra_banks_ == 0 || reg >= 32) {
        return false;
    }
    const uint32_t mask = BankedMask(banked_count_);
    if (mask == 0) {
        // The constructor leaves a core with a bad count without banks.
        KESTRO_UNREACHABLE_MSG("Illegal number of banked registers!");
    }
    // With 8 banked registers, r12 gives 0xF00F >> 12 = 0xF, so banked; r4 gives 0xF00, so not.
    return (mask >> reg & 1) != 0;
}

bool RegisterBanks::Select(uint32_t bank) {
    if (bank == current_bank_) {
        return true;
    }
    // Refused before anything is swapped, so a failed call changes neither registers nor current
    // bank.
    if (bank > extra_banks_) {
        return false;
    }
    uint32_t* live = registers_->core_registers();
    uint32_t* from = banks_ + current_bank_ * kRegistersPerBank;
    const uint32_t* to = banks_ + bank * kRegistersPerBank;
    for (uint32_t n = 0; n < 32; ++n) {
        if (IsRegisterBanked(n)) {
            from[n] = live[n];
            live[n] = to[n];
        }
    }
    current_bank_ = bank;
    return true;
}

uint32_t RegisterBanks::read_reg(uint32_t bank, uint32_t reg) const {
    if (IsStored(bank, reg)) {
        return banks_[bank * kRegistersPerBank + reg];
    }
    return registers_->read(reg);
}

void RegisterBanks::write_reg(uint32_t bank, uint32_t reg, uint32_t value) {
    if (IsStored(bank, reg)) {
        banks_[bank * kRegistersPerBank + reg] = value;
        return;
    }
    registers_->write(reg, value);
}

} // namespace kestro::sys::cpu
