#ifndef KESTRO_COSIM_VDSP_VDSPWRAPPER_H
#define KESTRO_COSIM_VDSP_VDSPWRAPPER_H

#include "cosim/delta/Wrapper.h"

namespace kestro::cosim::vdsp {

// The 4388-byte record of a core with the vector DSP (VdspUpdateInfo), registered under
// WrapperKind::kVdsp; buffers as for the Zv2 record.
delta::Wrapper* CreateVdspWrapper(void* buffer);

} // namespace kestro::cosim::vdsp

#endif
