// The per-instruction co-simulation update record.
#include "cosim/Delta.h"

#include <algorithm>
#include <cstring>

namespace kestro::cosim {

Delta::Delta(delta::Wrapper* wrapper) : wrapper_(wrapper != nullptr ? wrapper : new delta::Wrapper()) {
    // A record made without a wrapper owns the one it made.
    owned_ = wrapper == nullptr;
}

Delta::~Delta() {
    if (owned_) {
        delete wrapper_;
    }
}

uint32_t Delta::AddMicroOperation() {
    ++micro_operations_;
    wrapper_->SetMicroOperationCount(micro_operations_);
    return micro_operations_;
}

void Delta::CopyData(uint8_t* to, const void* data, uint32_t bytes) {
    if (to != nullptr && data != nullptr) {
        memcpy(to, data, std::min(bytes, delta::Wrapper::kMaxDataBytes));
    }
}

void Delta::AddUop(const delta::MemUop& uop, const void* data, uint32_t bytes) {
    const uint32_t entry = AddMicroOperation();
    wrapper_->SetMemUop(entry, uop);
    CopyData(wrapper_->GetMemUopDataPtr(entry, 0), data, bytes);
}

void Delta::AddUop(const delta::RegUop& uop, const void* data, uint32_t bytes) {
    const uint32_t entry = AddMicroOperation();
    wrapper_->SetRegUop(entry, uop);
    CopyData(wrapper_->GetRegUopDataPtr(uop.slot, entry, 0), data, bytes);
}

void Delta::AssignUopAtFront(const delta::MemUop& uop, const void* data, uint32_t bytes) {
    wrapper_->SetMemUop(0, uop);
    CopyData(wrapper_->GetMemUopDataPtr(0, 0), data, bytes);
}

void Delta::Clear() {
    std::fill(std::begin(values_), std::end(values_), 0u);
    conditions_ = 0;
    micro_operations_ = 0;
    swap_loaded_ = 0;
    swap_stored_ = 0;
    exception_prologue_ = false;
    exception_epilogue_ = false;
    interrupt_prologue_ = false;
    interrupt_epilogue_ = false;
    wrapper_->Clear();
}

} // namespace kestro::cosim
