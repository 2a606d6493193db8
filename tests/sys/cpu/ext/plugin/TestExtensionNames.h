#ifndef KESTRO_TESTS_SYS_CPU_EXT_PLUGIN_TESTEXTENSIONNAMES_H
#define KESTRO_TESTS_SYS_CPU_EXT_PLUGIN_TESTEXTENSIONNAMES_H

#include <cstdint>
#include <string>

#include "support/Encoder.h"

namespace kestro::test::extension {

// The test plug-in's instructions, register, condition and ranges.
constexpr Op32 kVmix{7, 5};
constexpr Op32 kMajor7Single{7, 0x2F};
constexpr uint8_t kVpeek = 2;
constexpr uint8_t kNameless = 3;
constexpr uint32_t kExtensionRegister = 40;
// Kept in the plug-in (every vmix result lands there too), and refused at every access.
constexpr uint32_t kPluginRegister = 41;
constexpr uint32_t kRefusedRegister = 42;
constexpr uint32_t kOdd = 0x10;
constexpr uint32_t kVirtualPage = 0x80000;
constexpr uint32_t kPhysicalPage = 0x10000;

// The plug-in's specification with `properties` ("@name=value..." or "").
inline std::string Spec(const std::string& properties) {
    return std::string(KESTRO_TEST_EXTENSION_LIBRARY) + properties;
}

} // namespace kestro::test::extension

#endif
