// The core's cache-control commands on a cache timing model.
#include "sys/cpu/uarch/memory/CacheModelMaintenance.h"

#include "sys/cpu/uarch/memory/CacheModelInterface.h"

namespace kestro::uarch::mem {

uint32_t CacheModelMaintenance::InvalidateAll(bool flush_first) {
    return model_->Invalidate(Flag(flush_first));
}

uint32_t CacheModelMaintenance::FlushAll(bool include_locked) {
    return model_->Flush(Flag(include_locked));
}

bool CacheModelMaintenance::LineOperation(LineOp op, uint32_t address, bool flag, uint32_t* cycles) {
    bool done = false;
    switch (op) {
    case kLock:
        *cycles += model_->LockLine(address, Flag(flag), &done);
        break;
    case kInvalidate:
        *cycles += model_->InvalidateLine(address, Flag(flag), &done);
        break;
    case kFlush:
        *cycles += model_->FlushLine(address, Flag(flag), &done);
        break;
    }
    return done;
}

bool CacheModelMaintenance::RegionOperation(LineOp op, uint32_t start, uint32_t end, bool flag,
                                            uint32_t* cycles) {
    bool hit = false;
    switch (op) {
    case kInvalidate:
        *cycles += model_->InvalidateRegion(start, end, Flag(flag), &hit);
        break;
    case kFlush:
        *cycles += model_->FlushRegion(start, end, Flag(flag), &hit);
        break;
    case kLock:
        // Lines are locked one at a time.
        break;
    }
    return hit;
}

bool CacheModelMaintenance::Probe(uint32_t address, bool by_address, uint32_t* tag, uint32_t* data) {
    (void)data;
    if (by_address) {
        uint32_t found = 0;
        return model_->CacheAddressProbe(address, tag, &found);
    }
    bool valid = false;
    (void)model_->DirectAddressProbe(address, tag, &valid);
    return valid;
}

bool CacheModelMaintenance::WriteTag(uint32_t address, uint32_t tag) {
    return model_->DirectTagWrite(address, &tag);
}

// The model holds no data: it answers whether it holds the line, and the core then writes the
// word to the memory behind it.
bool CacheModelMaintenance::WriteData(uint32_t address, uint32_t data) {
    (void)data;
    return model_->IsHit(address);
}

} // namespace kestro::uarch::mem
