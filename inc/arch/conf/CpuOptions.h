#ifndef KESTRO_ARCH_CONF_CPUOPTIONS_H
#define KESTRO_ARCH_CONF_CPUOPTIONS_H

#include <cstdint>
#include <set>
#include <string>

namespace kestro::arch::conf {

// What the program loader and the hostlink need to know about one core. A plain record: it is
// filled before the system is built; afterwards only the loader and the hostlink write the
// address fields of the core they serve.
class CpuOptions {
public:
    CpuOptions() = default;
    ~CpuOptions() = default;

    // Addresses of the target's hostlink polling loop and buffer; -1 when not known.
    int32_t hlink_blocked_peek = -1;
    int32_t hlink_buf = -1;
    bool do_early_hostlink = false;
    bool hlink = false;
    bool hlink_gnu_io_ext = false;
    bool emt = false;
    bool corvid_hostlink = false;
    bool disable_stack_setup = true;
    bool disable_ptc = false;
    int32_t app_mem_size = -1;
    uint32_t start_heap = 0x4000000;
    uint32_t heap_break = 0x4000000;
    uint32_t stack_top = 0x3FFFFF8;
    uint32_t entry_point = 0;
    // Memory-device specifications for this core only.
    std::set<std::string> mem_devs;
    bool dbg_dsp_accshift = false;
};

} // namespace kestro::arch::conf

#endif
