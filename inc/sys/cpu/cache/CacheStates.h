#ifndef KESTRO_SYS_CPU_CACHE_CACHESTATES_H
#define KESTRO_SYS_CPU_CACHE_CACHESTATES_H

#include <cstdint>

// The two views of a tag word's state bits (bit 0 valid, 1 lock, 2 dirty, 3 exclusive): the
// single-core model DVI and the coherent model MOESI. Setting a state keeps the lock bit and the
// line address.
namespace kestro::sys::cpu {

namespace dvi {

enum State : uint32_t {
    kI = 0,
    kV = 1,
    kD = 2,
    kIllegal = 3,
};

struct StateMachine {
    // Indexed by the D, L and V bits.
    static constexpr uint8_t DLV_to_DVI_map[8] = {kI, kV, kI, kV, kIllegal, kD, kIllegal, kD};
    // The V and D bits of I, V and D.
    static constexpr uint8_t DVI_to_DLV_map[3] = {0, 1, 5};

    static State GetState(uint64_t tag) { return static_cast<State>(DLV_to_DVI_map[tag & 7]); }
    // An illegal state is an internal error.
    static uint64_t SetState(uint64_t tag, State state);
};

} // namespace dvi

namespace moesi {

enum State : uint32_t {
    kI = 0,
    kS = 1,
    kE = 2,
    kO = 3,
    kM = 4,
    kIllegal = 5,
};

enum CacheAction : uint32_t {
    kReadMiss = 0,
    kWriteMiss = 1,
    kReadHit = 2,
    kWriteHit = 3,
    kPreallocate = 4,
    kEvict = 5,
    kCoreFlush = 6,
    kRemoteFlush = 7,
    kCorePurge = 8,
    kRemotePurge = 9,
};

struct StateMachine {
    // Indexed by the E, D, L and V bits.
    static constexpr uint8_t EDLV_to_MOESI_map_[16] = {
        kI, kS, kI, kS, kIllegal, kO, kIllegal, kO, kIllegal, kE, kIllegal, kE, kIllegal, kM, kIllegal, kM};
    struct Setting {
        uint64_t set;
        uint64_t keep;
    };
    // Per state: the bits it sets and the bits a new state keeps (I clears the lock as well).
    static constexpr Setting MOESI_to_EDLV_map[5] = {
        {0x0, ~uint64_t{0xF}}, {0x1, ~uint64_t{0xD}}, {0x9, ~uint64_t{0xD}},
        {0x5, ~uint64_t{0xD}}, {0xD, ~uint64_t{0xD}},
    };
    static constexpr const char* kStateNames[6] = {"I", "S", "E", "O", "M", "X"};
    static constexpr const char* kActionNames[10] = {"RM", "WM",  "RH",  "WH",  "PA",
                                                     "EV", "cFL", "rFL", "cPU", "rPU"};

    static State GetState(uint64_t tag) { return static_cast<State>(EDLV_to_MOESI_map_[tag & 0xF]); }
    // An illegal state is an internal error.
    static uint64_t SetState(uint64_t tag, State state);
    static const char* StateName(State state) { return kStateNames[state <= kIllegal ? state : kIllegal]; }
};

} // namespace moesi

} // namespace kestro::sys::cpu

#endif
