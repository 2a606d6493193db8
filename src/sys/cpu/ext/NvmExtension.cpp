/*
 * Models non-volatile memory that a program drives through auxiliary registers: a key store and a
 * calibration store held here as word arrays, and an NV-ICCM reached through the memory map.
 * AuxRegWrite is the entry point and passes operation registers on to StoreOperation or
 * NvIccmOperation. Address and data registers merely hold values, so a program must fill them
 * before it writes the operation that uses them. A locked key store refuses writes and erases, and
 * the matching password has to be written again before each one.
 */
#include "sys/cpu/ext/NvmExtension.h"

#include <algorithm>

#include "arch/Components.h"
#include "arch/conf/IsaOptions.h"
#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/map/MemoryMapInterface.h"
#include "util/Allocation.h"

namespace kestro::sys::cpu {

namespace {

using map::MemoryMapInterface;

// Build registers, key store, NV-ICCM and calibration store.
constexpr uint32_t kBuild0 = 0xD8;
constexpr uint32_t kBuild1 = 0xD9;
constexpr uint32_t kKeyOperation = 0x350;
constexpr uint32_t kKeyPassword = 0x351;
constexpr uint32_t kKeyAddress = 0x352;
constexpr uint32_t kKeyData = 0x353;
constexpr uint32_t kIccmControl = 0x354;
constexpr uint32_t kIccmErase = 0x355;
constexpr uint32_t kIccmProgram = 0x356;
constexpr uint32_t kIccmData = 0x357;
constexpr uint32_t kCalOperation = 0x358;
constexpr uint32_t kCalAddress = 0x359;
constexpr uint32_t kCalData = 0x35A;

// Operation codes of the low four bits of a store's operation register, and its busy flag.
constexpr uint32_t kOpRead = 8;
constexpr uint32_t kOpWrite = 4;
constexpr uint32_t kOpEraseWord = 1;
constexpr uint32_t kOpBulkErase = 2;
constexpr uint32_t kBusy = 0x10;

// NV-ICCM control bits.
constexpr uint32_t kWriteEnable = 0x4;
constexpr uint32_t kExceptionOnDisallowed = 0x8;
constexpr uint32_t kActive = 0x100;
constexpr uint32_t kError = 0x200;

constexpr uint32_t kEraseBytes = 512;

#define NVM_LOG(core, ...) KLOG_TO((core)->logger(), ::kestro::log::kLevelDebug2, __VA_ARGS__)

// The caller owns the array. Zero words give null, so the size must be checked before the pointer
// is used.
uint32_t* NewZeroedStore(uint32_t words) {
    if (words == 0) {
        return nullptr;
    }
    uint32_t* store = util::NewArray<uint32_t>(words);
    std::fill_n(store, words, 0u);
    return store;
}

} // namespace

void NvmExtension::Init(Processor* core) {
    // A repeated call must not get further, because it would replace both stores with zeroed ones
    // and lose their contents.
    if (core_ != nullptr) {
        return;
    }
    core_ = core;
    const arch::conf::IsaOptions& o = core->isa_options();
    const arch::CoreArch* arch = core->core_arch();
    has_nv_iccm_ = arch != nullptr && arch->ccms.count(arch::SpadArch::kNvIccm) != 0;
    key_size_ = o.key_store_size;
    key_store_.reset(NewZeroedStore(key_size_));
    cal_size_ = o.cal_store_size;
    cal_store_.reset(NewZeroedStore(cal_size_));
}

// Returns a reference into the core's state, so callers can change a register in place. It needs a
// bound core and checks no range; the callers here pass known register numbers.
uint32_t& NvmExtension::Reg(uint32_t aux) {
    return core_->state().auxs[aux];
}

bool NvmExtension::AuxRegRead(uint32_t aux, uint32_t* value, uint8_t) {
    // The range starts at kKeyAddress and so leaves out kKeyPassword, which ends in the error
    // below.
    if (aux == kBuild0 || aux == kBuild1 || aux == kKeyOperation || (aux >= kKeyAddress && aux <= kCalData)) {
        *value = Reg(aux);
        return true;
    }
    KLOG_TO(core_->logger(), ::kestro::log::kLevelError, "[NVM] auxiliary register 0x%03x cannot be read",
            aux);
    return false;
}

bool NvmExtension::AuxRegWrite(uint32_t aux, uint32_t value, uint8_t flags) {
    const bool program = (flags & kProgramAccess) != 0;
    switch (aux) {
    case kKeyOperation:
        StoreOperation(
            Store{"key_store", kKeyOperation, kKeyAddress, kKeyData, key_store_.get(), key_size_, true},
            value, flags);
        return true;
    case kKeyPassword:
        // A wrong value locks the store even if it was unlocked. The value itself is not kept in a
        // register.
        locked_ = value != core_->isa_options().key_store_pwd;
        NVM_LOG(core_, "[NVM] key_store %s", locked_ ? "locked" : "unlocked");
        return true;
    case kKeyAddress:
    case kKeyData:
    case kIccmData:
    case kCalAddress:
    case kCalData:
        Reg(aux) = value;
        return true;
    case kIccmControl:
        // A program cannot change the active bit: writing 0x104 while the register holds 0x004
        // leaves 0x004. Other accesses store the value whole.
        Reg(aux) = program ? (value & ~kActive) | (Reg(aux) & kActive) : value;
        return true;
    case kIccmErase:
    case kIccmProgram:
        // The register number goes along because the operation records the address in the register
        // that was written.
        NvIccmOperation(aux, value, aux == kIccmProgram);
        return true;
    case kCalOperation:
        StoreOperation(
            Store{"cal_store", kCalOperation, kCalAddress, kCalData, cal_store_.get(), cal_size_, false},
            value, flags);
        return true;
    default:
        KLOG_TO(core_->logger(), ::kestro::log::kLevelError,
                "[NVM] auxiliary register 0x%03x cannot be written", aux);
        return false;
    }
}

void NvmExtension::StoreOperation(const Store& store, uint32_t value, uint8_t flags) {
    uint32_t& operation = Reg(store.operation);
    if ((flags & kProgramAccess) == 0) {
        // Only accesses from outside the program change the busy flag. Writing 0x10 this way sets
        // it, and the test below then ends the call.
        operation = value & kBusy;
    }
    if ((operation & kBusy) != 0) {
        NVM_LOG(core_, "[NVM] %s operation in progress, new operation ignored", store.name);
        if (store.lockable) {
            locked_ = true;
        }
        return;
    }
    // Every operation, allowed or not, leaves the key store locked again.
    const bool locked = store.lockable && locked_;
    // locked has to be copied before this, or the operation would see the lock it is just setting.
    if (store.lockable) {
        locked_ = true;
    }
    // An empty store has no array, and the remainder below would divide by zero.
    if (store.size == 0) {
        NVM_LOG(core_, "[NVM] %s has no words, operation ignored", store.name);
        return;
    }
    // The address counts words and wraps at the end: with 64 words, address 70 selects word 6.
    const uint32_t index = Reg(store.address) % store.size;
    const uint32_t code = value & 0xF;
    if (code == kOpRead) {
        Reg(store.data) = store.words[index];
        NVM_LOG(core_, "[NVM] %s read addr: 0x%08x, data 0x%08x", store.name, index, store.words[index]);
        return;
    }
    if (locked) {
        NVM_LOG(core_, "[NVM] %s locked, operation ignored", store.name);
        return;
    }
    switch (code) {
    case kOpBulkErase:
        NVM_LOG(core_, "[NVM] %s bulk erase", store.name);
        std::fill_n(store.words, store.size, 0u);
        break;
    case kOpWrite:
        store.words[index] = Reg(store.data);
        NVM_LOG(core_, "[NVM] %s write addr: 0x%08x, data 0x%08x", store.name, index, store.words[index]);
        break;
    case kOpEraseWord:
        NVM_LOG(core_, "[NVM] %s erase word addr: 0x%08x", store.name, index);
        store.words[index] = 0;
        break;
    // Each code is a single bit, so a value such as 5, which combines write and erase word,
    // matches no case and changes nothing.
    default:
        NVM_LOG(core_, "[NVM] %s operation ignored (no operation or multiple)", store.name);
        break;
    }
}

void NvmExtension::NvIccmOperation(uint32_t aux, uint32_t address, bool program) {
    uint32_t& control = Reg(kIccmControl);
    if ((control & kWriteEnable) == 0) {
        NVM_LOG(core_, "[NVM] NV_ICCM write disabled, write to 0x%08x ignored", address);
        // The error bit records the refused write for the program to find; the already active case
        // below leaves it alone.
        control |= kError;
        Reg(aux) = address;
        return;
    }
    if ((control & kActive) != 0) {
        NVM_LOG(core_, "[NVM] NV_ICCM write already active, write to 0x%08x ignored", address);
        Reg(aux) = address;
        return;
    }
    MemoryMapInterface* memory_map = core_->units().memory_map;
    const bool targets_nvm =
        memory_map != nullptr && memory_map->DoAction(MemoryMapInterface::kActionNvIccmCovers, address);
    if (!targets_nvm) {
        NVM_LOG(core_, "[NVM] NV_ICCM write to 0x%08x does not target NVM: disallowed", address);
        if ((control & kExceptionOnDisallowed) != 0) {
            exc::Exception& e = core_->exception();
            e.Vector(exc::ExceptionVectorEnum::MemoryError)
                ->Cause(exc::ExceptionCauseEnum::AddressOutOfRange)
                ->Param(exc::ExceptionParamEnum::Zero);
            // The exception has to be filled in before EnterException. This path leaves the
            // written register and the error bit unchanged.
            e.efa = address;
            e.eret = core_->state().pc;
            core_->EnterException();
            return;
        }
        control |= kError;
        Reg(aux) = address;
        return;
    }
    Reg(aux) = address;
    MemoryMapInterface::Action action;
    if (program) {
        action.kind = MemoryMapInterface::kActionNvIccmProgram;
        action.address = address;
        // The word to program comes from the data register, so it must have been written earlier.
        action.value = Reg(kIccmData);
        NVM_LOG(core_, "[NVM] NV_ICCM program addr: 0x%08x, data 0x%08x", address, action.value);
        memory_map->DoAction(action);
        return;
    }
    NVM_LOG(core_, "[NVM] NV_ICCM erase [0x%08x, 0x%08x]", address, address + kEraseBytes - 1);
    // The sum is formed in 64 bits so that it cannot wrap. 0xFFFFFE00 ends exactly at 2^32 and
    // passes, while 0xFFFFFE04 would run past it and erases nothing.
    if (uint64_t{address} + kEraseBytes > uint64_t{0xFFFFFFFF} + 1) {
        return;
    }
    action.kind = MemoryMapInterface::kActionNvIccmWrite;
    // One action goes out per word, 128 for the whole block.
    for (uint32_t offset = 0; offset < kEraseBytes; offset += 4) {
        action.address = address + offset;
        memory_map->DoAction(action);
    }
}

bool NvmExtension::IsWriteProtected(uint32_t address) const {
    // Without an NV-ICCM, a core or a memory map nothing is protected, so this may also be asked
    // before Init.
    if (!has_nv_iccm_ || core_ == nullptr || core_->units().memory_map == nullptr) {
        return false;
    }
    return core_->units().memory_map->DoAction(map::MemoryMapInterface::kActionNvIccmOwnsAddress, address);
}

} // namespace kestro::sys::cpu
