// The per-instruction co-simulation update record.
#include "cosim/Delta.h"

#include "log/Logger.h"

namespace kestro::cosim {

// The wrapper must not be null, since its sizes are read in the initialiser list; they are read
// once and fix the record's capacity.
Delta::Delta(delta::Wrapper* wrapper)
    : wrapper_(wrapper), entry_count_(wrapper->GetUopEntryCount()),
      reg_data_count_(wrapper->GetRegDataCount()) {
    wrapper_->Clear();
}

Delta::~Delta() {
    // The wrapper is deleted here only after TakeOwnership; otherwise it outlives this object.
    if (owns_) {
        delete wrapper_;
    }
}

void Delta::TakeOwnership() {
    wrapper_->TakeOwnership();
    owns_ = true;
}

// The overflow_logged_ flag is left as it is, so clearing the record does not bring the overflow
// message back.
void Delta::Clear() {
    count_ = 0;
    wrapper_->Clear();
}

// Returns false once the record is full. With entry_count_ 4, calls at count_ 0, 1 and 2 succeed
// and the fourth, at count_ 3, is refused.
bool Delta::AddMicroOperation() {
    // Entry 0 is the front, so the record has room for entry_count_ - 1 appended entries.
    if (count_ + 1 >= entry_count_) {
        if (!overflow_logged_) {
            overflow_logged_ = true;
            KLOG_ERROR(
                "[COSIM] The update record holds %u appended micro-operations: further ones are dropped.",
                entry_count_ - 1);
        }
        return false;
    }
    ++count_;
    wrapper_->IncUopCount();
    return true;
}

Delta& Delta::SetSwapTransactionData(uint32_t word0, uint32_t word1) {
    // Without a data area of 8 bytes from the wrapper the words are dropped silently.
    if (uint8_t* data = wrapper_->GetRawMemDataPtr(0, 8)) {
        const uint32_t words[2] = {word0, word1};
        memcpy(data, words, sizeof(words));
    }
    return *this;
}

} // namespace kestro::cosim
