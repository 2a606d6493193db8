// The vector-DSP update record: the Zv2 header 4 bytes on, and entries with typed operands.
#include "cosim/vdsp/VdspWrapper.h"

#include "cosim/delta/RecordWrapper.h"

namespace kestro::cosim::vdsp {
namespace {

struct VdspLayout {
    using Record = VdspUpdateInfo;
    using Entry = VdspUopEntry;
    static constexpr delta::WrapperKind kKind = delta::WrapperKind::kVdsp;
    static constexpr bool kHasOperandTypes = true;
    static uint32_t* VectorFlag(Record* record) { return &record->is_vector_inst; }
};

class VdspWrapper final : public delta::RecordWrapper<VdspLayout> {
public:
    using RecordWrapper::RecordWrapper;
};

[[maybe_unused]] const bool registered =
    delta::Wrapper::GetFactory()->Register(delta::WrapperKind::kVdsp, &CreateVdspWrapper);

} // namespace

delta::Wrapper* CreateVdspWrapper(void* buffer) {
    return new VdspWrapper(static_cast<VdspUpdateInfo*>(buffer));
}

} // namespace kestro::cosim::vdsp
