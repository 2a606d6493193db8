// The factory of record layouts.
#include "cosim/delta/Wrapper.h"

#include "arch/conf/IsaOptions.h"
#include "util/Allocation.h"

namespace kestro::cosim::delta {

Wrapper::Factory* Wrapper::GetFactory() {
    return util::Singleton<Factory>::Instance();
}

Wrapper* Wrapper::Create(const arch::conf::IsaOptions& isa) {
    return Create(isa, nullptr);
}

Wrapper* Wrapper::Create(const arch::conf::IsaOptions& isa, void* buffer) {
    // A set vec_option picks kVdsp, a clear one kZv2. Each layout registers its creator with this
    // same factory from a static initialiser, so calls made before those have run may find no
    // creator.
    return GetFactory()->CreateObject(isa.vec_option ? WrapperKind::kVdsp : WrapperKind::kZv2, buffer);
}

void FreeRawMemoryBuffer(RawMemoryBuffer* buffer) {
    if (buffer != nullptr) {
        // The data goes first, since its pointer is read out of buffer.
        util::Malloced::Delete(buffer->data);
        util::Malloced::Delete(buffer);
    }
}

} // namespace kestro::cosim::delta
