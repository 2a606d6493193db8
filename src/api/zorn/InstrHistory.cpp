#include "api/zorn/InstrHistory.h"

#include <new>

namespace kestro::zornint {

Instr_history::Instr_history(uint32_t capacity) {
    resize(capacity);
}

Instr_history::~Instr_history() {
    delete[] pcs_;
}

uint32_t Instr_history::push(uint32_t pc) {
    if (capacity_ == 0)
        return 0;
    pcs_[index_] = pc;
    index_ = (index_ + 1) % capacity_;
    if (count_ < capacity_)
        ++count_;
    return count_;
}

void Instr_history::pop() {
    if (count_ == 0)
        return;
    index_ = index_ == 0 ? capacity_ - 1 : index_ - 1;
    --count_;
}

void Instr_history::get_history(uint32_t* out) const {
    // The oldest entry sits count_ slots behind the write index.
    uint32_t at = (index_ + capacity_ - count_) % (capacity_ == 0 ? 1 : capacity_);
    for (uint32_t i = 0; i < count_; ++i) {
        out[i] = pcs_[at];
        at = (at + 1) % capacity_;
    }
}

bool Instr_history::resize(uint32_t capacity) {
    if (capacity == capacity_)
        return true;
    if (capacity == 0) {
        delete[] pcs_;
        pcs_ = nullptr;
        capacity_ = index_ = count_ = 0;
        return true;
    }
    // The capacity comes from a property value, so a size the host cannot hold is refused
    // rather than allowed to end the process.
    uint32_t* pcs = new (std::nothrow) uint32_t[capacity];
    if (pcs == nullptr)
        return false;
    const uint32_t kept = count_ < capacity ? count_ : capacity;
    if (count_ != 0) {
        uint32_t at = (index_ + capacity_ - kept) % capacity_;
        for (uint32_t i = 0; i < kept; ++i) {
            pcs[i] = pcs_[at];
            at = (at + 1) % capacity_;
        }
    }
    delete[] pcs_;
    pcs_ = pcs;
    capacity_ = capacity;
    count_ = kept;
    index_ = kept % capacity;
    return true;
}

} // namespace kestro::zornint
