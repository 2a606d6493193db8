#ifndef KESTRO_TESTS_SUPPORT_GREETINGSAMPLE_H
#define KESTRO_TESTS_SUPPORT_GREETINGSAMPLE_H

#include <cstdint>
#include <vector>

namespace kestro::test {

// The sample program the repository ships (samples/greeting.elf): a Heron program that writes
// kGreetingText to the standard output with the write system call and ends with exit(0),
// through system-call emulation (call number in r8, trap_s 0).
inline constexpr char kGreetingText[] = "Hello from Kestro, a simulated Zorn Heron core.\n";
inline constexpr uint32_t kGreetingBase = 0x10000;

std::vector<uint8_t> BuildGreetingElf();

} // namespace kestro::test

#endif
