/*
 * Answers every read with success and zeros, and leaves a transaction without a data buffer alone.
 */
#include "mem/NullMemoryDevice.h"

#include <cstring>

namespace kestro::mem {

constinit NullMemoryDevice kNullDevice;

uint32_t NullMemoryDevice::Read(Transaction<DefaultTransaction>& transaction) {
    if (transaction.data != nullptr) {
        memset(transaction.data, 0, transaction.size);
    }
    return 0;
}

} // namespace kestro::mem
