/*
 * Applies writes to a memory whose words are either programmed or replaced, depending on a flag
 * tested on the pieces Wrapping hands over. The masked overload builds a plain transaction and
 * passes it to the other, so both end in one path.
 */
#include "NVCCMemoryDevice.h"

#include <cstring>

#include "log/Logger.h"

namespace kestro::sys::cpu::map {

using kestro::mem::DefaultTransaction;
using kestro::mem::Transaction;
using kestro::mem::TransformTransaction;

uint32_t NVCCMemoryDevice::Write(Transaction<DefaultTransaction>& t) {
    return Wrapping(t, [this](Transaction<DefaultTransaction>& piece) -> uint32_t {
        if ((piece.flags & kProgram) == 0) {
            return WritePiece(piece, true);
        }
        // A program operation is one word, whatever the size says.
        const uint32_t offset = OffsetOf(piece.address);
        // Refused before any byte changes; the nonzero result tells the caller that the write
        // failed.
        if (!Fits(offset, 4) || piece.size < 4) {
            return 1;
        }
        uint32_t stored = 0;
        uint32_t bits = 0;
        memcpy(&stored, bytes() + offset, 4);
        memcpy(&bits, piece.data, 4);
        // Stored 0x0F with data 0x31 leaves 0x3F.
        stored |= bits;
        memcpy(bytes() + offset, &stored, 4);
        KLOG(log::kLevelDebug4, "[%s] PROGRAM PA:0x%016llx CCM-PA:0x%016llx data:0x%08x size:%d",
             name_.c_str(), static_cast<unsigned long long>(piece.address),
             static_cast<unsigned long long>(offset), bits, static_cast<int>(piece.size));
        return 0;
    });
}

uint32_t NVCCMemoryDevice::Write(Transaction<TransformTransaction>& t) {
    Transaction<DefaultTransaction> plain;
    // Zero flags keep kProgram clear, so this write replaces bytes.
    plain.flags = 0;
    plain.address = t.address;
    plain.size = t.size;
    plain.data = t.data;
    plain.agent_id = t.agent_id;
    return Write(plain);
}

} // namespace kestro::sys::cpu::map
