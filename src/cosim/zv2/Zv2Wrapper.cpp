// The Zv2 update record.
#include "cosim/zv2/Zv2Wrapper.h"

#include "cosim/delta/RecordWrapper.h"

namespace kestro::cosim::zv2 {
namespace {

struct Zv2Layout {
    using Record = Zv2UpdateInfo;
    using Entry = Zv2UopEntry;
    static constexpr delta::WrapperKind kKind = delta::WrapperKind::kZv2;
    static constexpr bool kHasOperandTypes = false;
    // The record keeps the vector condition only in the wrapper's set.
    static uint32_t* VectorFlag(Record*) { return nullptr; }
};

class Zv2Wrapper final : public delta::RecordWrapper<Zv2Layout> {
public:
    using RecordWrapper::RecordWrapper;
};

[[maybe_unused]] const bool registered =
    delta::Wrapper::GetFactory()->Register(delta::WrapperKind::kZv2, &CreateZv2Wrapper);

} // namespace

delta::Wrapper* CreateZv2Wrapper(void* buffer) {
    return new Zv2Wrapper(static_cast<Zv2UpdateInfo*>(buffer));
}

} // namespace kestro::cosim::zv2
