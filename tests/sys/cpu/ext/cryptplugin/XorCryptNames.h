#ifndef KESTRO_TESTS_SYS_CPU_EXT_CRYPTPLUGIN_XORCRYPTNAMES_H
#define KESTRO_TESTS_SYS_CPU_EXT_CRYPTPLUGIN_XORCRYPTNAMES_H

#include <cstdint>

namespace kestro::test::crypt {

// The byte that the XOR crypt plug-in combines with the byte at `address` inside its range:
// it depends on every address bit, so a buffer handed over at the wrong address decrypts
// wrongly, and it is never 0 for the key the tests use.
inline uint8_t KeyAt(uint32_t key, uint32_t address) {
    const uint32_t mixed = key ^ (address * 0x9E3779B1u);
    return static_cast<uint8_t>((mixed >> 24 ^ mixed >> 8) | 0x01);
}

} // namespace kestro::test::crypt

#endif
