#ifndef KESTRO_TESTS_API_ZORN_PLUGINLIB_PLUGINPROBE_H
#define KESTRO_TESTS_API_ZORN_PLUGINLIB_PLUGINPROBE_H

#include <cstdint>

struct cpuContext__;

// What the test plug-in found out through the simulator's exported functions.
struct PluginProbeReport {
    // Calls of the library's memory-device entry point.
    int loads = 0;
    // A word stored through the core's view and read back raw, and one stored raw and read back
    // through the core's view.
    int core_write = 0;
    int raw_read = 0;
    uint32_t raw_value = 0;
    int raw_write = 0;
    int core_read = 0;
    uint32_t core_value = 0;
    // The core's registry context, reached from the global one by ids.
    uint32_t level = 0;
    uint32_t id = 0;
    int parent_matches = 0;
    int manager_found = 0;
    int manager_subscribed = 0;
    uint32_t counter32 = 0;
    uint64_t counter64 = 0;
};

// The probe the library exports: it runs every step against the core and the system that
// loaded it, with the registry ids of the core.
using PluginProbeFunction = void (*)(cpuContext__* core, uint32_t system_id, uint32_t module_id,
                                     uint32_t core_id, uint32_t address, PluginProbeReport* report);
inline constexpr const char* kPluginProbeSymbol = "kestroTestPluginProbe";

#endif
