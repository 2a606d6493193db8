#include "CcmDevice.h"

#include <cstring>

namespace kestro::sys::cpu::map {

using kestro::mem::DefaultTransaction;
using kestro::mem::Transaction;
using kestro::mem::TransformTransaction;

CcmDevice::CcmDevice(const char* name, uint32_t start, uint32_t size, bool direct, bool non_volatile)
    : name_(name != nullptr ? name : ""), start_(start), bytes_(size, 0), direct_(direct),
      non_volatile_(non_volatile) {}

bool CcmDevice::Holds(uint64_t address, uint64_t size) const {
    return address >= start_ && size <= bytes_.size() && address - start_ <= bytes_.size() - size;
}

uint8_t* CcmDevice::GetHostAddress(uint64_t address) {
    return Holds(address, 1) ? bytes_.data() + (address - start_) : nullptr;
}

void CcmDevice::Init(uint8_t fill) {
    memset(bytes_.data(), fill, bytes_.size());
}

uint32_t CcmDevice::Fetch(Transaction<DefaultTransaction>& t) {
    return Read(t);
}

uint32_t CcmDevice::Read(Transaction<DefaultTransaction>& t) {
    if (t.data == nullptr || !Holds(t.address, t.size)) {
        return 1;
    }
    memcpy(t.data, bytes_.data() + (t.address - start_), t.size);
    return 0;
}

uint32_t CcmDevice::Write(Transaction<DefaultTransaction>& t) {
    if (t.data == nullptr || !Holds(t.address, t.size)) {
        return 1;
    }
    uint8_t* at = bytes_.data() + (t.address - start_);
    if (non_volatile_ && (t.flags & kProgram) != 0) {
        for (uint32_t i = 0; i < t.size; ++i) {
            at[i] |= t.data[i];
        }
    } else {
        memcpy(at, t.data, t.size);
    }
    return 0;
}

uint32_t CcmDevice::Write(Transaction<TransformTransaction>& t) {
    if (t.data == nullptr || t.size > 8 || !Holds(t.address, t.size)) {
        return 1;
    }
    uint8_t* at = bytes_.data() + (t.address - start_);
    for (uint32_t i = 0; i < t.size; ++i) {
        const uint8_t mask = static_cast<uint8_t>(t.mask >> (8 * i));
        at[i] = static_cast<uint8_t>((at[i] & ~mask) | (t.data[i] & mask));
    }
    return 0;
}

} // namespace kestro::sys::cpu::map
