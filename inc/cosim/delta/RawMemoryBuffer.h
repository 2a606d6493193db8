#ifndef KESTRO_COSIM_DELTA_RAWMEMORYBUFFER_H
#define KESTRO_COSIM_DELTA_RAWMEMORYBUFFER_H

namespace kestro::cosim::delta {

// A block of bytes handed between the co-simulation record and the core, such as the match
// values of a deferred watchpoint. The receiver frees `data` with Malloced::Delete.
struct RawMemoryBuffer {
    unsigned char* data;
    unsigned length; // bytes
};

} // namespace kestro::cosim::delta

#endif
