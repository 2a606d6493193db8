#ifndef KESTRO_ARCH_CONF_SIMOPTIONS_H
#define KESTRO_ARCH_CONF_SIMOPTIONS_H

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

namespace kestro::arch::conf {

// The simulator-wide settings of one simulation. A plain record: the command line or the
// debugger properties fill it, the architecture parser adjusts it, and once the system is
// built every subsystem only reads it, without locking.
class SimOptions {
public:
    // Bits of `trace_flags`.
    static constexpr uint8_t kTraceInstructions = 0x1;
    static constexpr uint8_t kTraceSymbols = 0x2;
    static constexpr uint8_t kTraceMetron = 0x4;
    static constexpr uint8_t kTraceMemory = 0x8;

    // Values of `program_kind`.
    static constexpr uint32_t kProgramElf = 0;
    static constexpr uint32_t kProgramHex = 1;
    static constexpr uint32_t kProgramBinary = 2;

    SimOptions();
    // Closes the redirected streams and the trace file that are open.
    ~SimOptions();
    // The record owns descriptors, so it is never copied.
    SimOptions(const SimOptions&) = delete;
    SimOptions& operator=(const SimOptions&) = delete;

    // Stream redirection, done when the option is parsed. Each sets the flag and the path,
    // closes what an earlier redirection of the same stream opened, opens the file and logs
    // the outcome; false (with the descriptor -1) when the file cannot be opened. Output files
    // are truncated so that a shorter run leaves no bytes of an earlier one behind.
    bool RedirectStdin(const char* path);
    bool RedirectStdout(const char* path);
    bool RedirectStderr(const char* path);
    // The trace file is opened with mode "w" (regular files and FIFOs only). On failure the
    // trace is not redirected, so the tracer never writes to a missing file.
    bool RedirectTrace(const char* path);

    uint8_t trace_flags = 0;
    std::string program = "target.x";
    uint32_t first_argument_index = 0;
    uint32_t program_kind = kProgramElf;
    bool big_endian = false;
    // `big_endian` was set by loading a big-endian program rather than by the configuration: a
    // little-endian program loaded later switches the ordering back.
    bool big_endian_from_program = false;
    bool cache_model = false;
    bool memory_model = false;
    bool cosim_timing = false;
    bool cycle = false;
    bool cosim = false;
    bool profile = false;
    bool multi_core = true;
    bool mem_init = false;
    uint32_t mem_init_value = 0;
    bool fast = false;
    bool default_jit = true;
    uint32_t fast_num_threads = 1;
    bool fast_enable_debug = false;
    bool fast_disable_async_jit = false;
    // Quick modules built from the units' operations rather than their C text, where they run
    // nearly all of their unit natively (in process only): without the C front end the first
    // code of a unit comes sooner.
    bool fast_direct_quick = true;
    // Those quick modules as machine code emitted by the simulator itself, where every operation
    // of the unit has a form there; the in-process compiler builds the others (in process only).
    bool fast_direct_native = true;
    std::string fast_cc = "gcc";
    std::string fast_cc_opt = "-O1";
    std::string fast_tmp_dir = ".kestro";
    bool keep = false;
    uint32_t sim_period = 0;
    bool exit_on_brk = false;
    bool exit_on_sleep = false;
    std::string default_architecture;
    std::string arch_file;
    bool print_arch = false;
    bool debug = false;
    bool cache_invalidate = false;
    std::string jit_library = "libsim.so";
    // log2 of the memory block (page) size; 13 is 8 KiB.
    uint32_t mem_block_log2 = 13;
    bool mmu_present = false;
    bool llock_scond = false;
    bool ll64_atomic = false;
    bool trace_redirected = false;
    std::string trace_path;
    FILE* trace_file = nullptr;
    bool stdin_redirected = false;
    std::string stdin_path;
    int32_t stdin_fd = -1;
    bool stdout_redirected = false;
    std::string stdout_path;
    int32_t stdout_fd = -1;
    bool stderr_redirected = false;
    std::string stderr_path;
    int32_t stderr_fd = -1;
    uint32_t dcode_cache_entries = 4096;
    uint32_t jump_cache_entries = 4096;
    uint32_t fast_trace_size = 1024;
    uint32_t fast_thresh = 4;
    std::set<std::string> mem_dev_libs;
    // Built-in memory-device specifications "<dev>[,<prop>=<val>,..]".
    std::set<std::string> mem_devs;
    bool pc_freq_recording = false;
    bool call_freq_recording = false;
    bool call_graph_recording = false;
    bool limm_freq_recording = false;
    bool dkilled_recording = false;
    bool killed_recording = false;
    bool cache_miss_recording = false;
    bool inst_cycle_recording = false;
    bool cache_miss_cycle_recording = false;
    bool inst_kind_cycle_recording = false;
    bool control_flow_recording = false;
    bool halt_on_invalid_instruction = false;
    bool halt_on_memory_exception = false;
    // Tested before the two flags above, so it covers their exceptions too.
    bool halt_on_other_exception = false;
    bool exit_system_on_cpu_halt = false;
    bool instr_history = false;
    bool force_interpreter = false;
    bool ignore_brk_sleep = false;
    bool ignore_ap_watchpoints = false;
};

} // namespace kestro::arch::conf

#endif
