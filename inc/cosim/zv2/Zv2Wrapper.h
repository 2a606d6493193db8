#ifndef KESTRO_COSIM_ZV2_ZV2WRAPPER_H
#define KESTRO_COSIM_ZV2_ZV2WRAPPER_H

#include "cosim/delta/Wrapper.h"

namespace kestro::cosim::zv2 {

// The 3592-byte record of every core without a vector DSP (Zv2UpdateInfo), registered under
// WrapperKind::kZv2. Over `buffer` when given (zeroed, never freed), else over a record of its
// own that it frees once it owns it.
delta::Wrapper* CreateZv2Wrapper(void* buffer);

} // namespace kestro::cosim::zv2

#endif
