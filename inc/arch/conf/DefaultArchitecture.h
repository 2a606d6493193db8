#ifndef KESTRO_ARCH_CONF_DEFAULTARCHITECTURE_H
#define KESTRO_ARCH_CONF_DEFAULTARCHITECTURE_H

namespace kestro::arch::conf {

// The architecture description used when no file is named: one version-1 core with a 32-bit
// data bus and pipeline model 0 in one module, in a 250 MHz system whose main memory spans
// 0 to 0xFFFFFFFC. SimOptions copies it and the parser reads it, so it lives in one place.
inline constexpr const char kDefaultArchitectureText[] = "CORE         DEFAULT_core 1 32 ZV2 0\n"
                                                         "MODULE       DEFAULT_module\n"
                                                         "ADD_CORE     DEFAULT_core 1\n"
                                                         "SYSTEM       DEFAULT 250 0 4294967292 32 5 1\n"
                                                         "ADD_MODULE   DEFAULT_module 1\n";

// The built-in text for kind 0 and any kind below it; there is no other kind.
inline const char* GetDefaultConfiguration(int kind) {
    return kind <= 0 ? kDefaultArchitectureText : nullptr;
}

} // namespace kestro::arch::conf

#endif
