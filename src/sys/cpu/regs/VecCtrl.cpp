/*
 * Serves one auxiliary register whose two flag bits live in their own state fields: a read merges
 * the fields into the stored word, and a write splits them back out.
 */
#include "sys/cpu/regs/VecCtrl.h"

#include "sys/cpu/State.h"
#include "sys/cpu/regs/Status32.h"

namespace kestro::sys::cpu::aux {

namespace {

constexpr uint32_t kFlagBits = (1u << VecCtrl::kVscBit) | (1u << VecCtrl::kVadBit);

} // namespace

VecCtrl::VecCtrl(const CoreBinding& binding) : state_(binding.state), vector_fpu_(binding.vector_fpu) {}

bool VecCtrl::AuxRead(Register* reg) {
    if (reg->number != kVecCtrlRegister) {
        return false;
    }
    // The stored flag bits are masked out first, so that VSC and VAD alone decide them; only bit 0
    // of each field is used.
    reg->value = (state_->auxs[kVecCtrlRegister] & ~kFlagBits) |
                 (static_cast<uint32_t>(state_->VSC) & 1u) << kVscBit |
                 (static_cast<uint32_t>(state_->VAD) & 1u) << kVadBit;
    return true;
}

bool VecCtrl::AuxWrite(const Register& reg) {
    if (reg.number != kVecCtrlRegister) {
        return false;
    }
    state_->auxs[kVecCtrlRegister] = reg.value;
    if (vector_fpu_ != nullptr) {
        vector_fpu_->AuxWrite(reg);
    }
    state_->VAD = static_cast<char>((reg.value >> kVadBit) & 1u);
    state_->VSC = static_cast<char>((reg.value >> kVscBit) & 1u);
    return true;
}

} // namespace kestro::sys::cpu::aux
