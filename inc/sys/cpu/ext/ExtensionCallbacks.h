#ifndef KESTRO_SYS_CPU_EXT_EXTENSIONCALLBACKS_H
#define KESTRO_SYS_CPU_EXT_EXTENSIONCALLBACKS_H

#include <cstdarg>
#include <cstdint>

#include "sys/cpu/ext/ExtensionInterfaces.h"

namespace kestro::arch::conf {
class ExtensionOptions;
}

namespace kestro::sys::cpu {

class Processor;
class ExtensionManager;
struct ExtensionState;

// The callbacks through which plug-ins reach back into their core. Each extension manager
// builds one object of each for its core; they run on the core's own thread while the core
// executes, resets or loads. A plug-in's call that the simulator cannot honour (a register out
// of range, an unknown exception kind) is refused with a log line, never fatal.

// The current instruction's trace line.
class ExtensionTraceAccessImpl final : public ZORN_kestroext_trace_api {
public:
    static constexpr int kVersion = 2;
    explicit ExtensionTraceAccessImpl(Processor* core) : core_(core) {}

    int version() override { return kVersion; }
    int is_trace_enabled() override;
    void set_inst_disasm(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    void set_inst_ops_disasm(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    void add_inst_side_effect(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    void set_inst_commit(int commit) override;
    void add_inst_memory_transaction(ZORN_memory_transaction_info* info) override;

    // The side effect of a format and its arguments.
    void AddSideEffect(const char* format, va_list args);

private:
    Processor* core_;
};

// Registers, memory, flags, interrupts, printing and the exception of an instruction.
class ExtensionAccessImpl final : public ZORN_kestroext_simulator_access {
public:
    static constexpr unsigned kVersion = 3;
    ExtensionAccessImpl(Processor* core, ExtensionManager* manager, ExtensionState* state,
                        ExtensionTraceAccessImpl* trace)
        : core_(core), manager_(manager), state_(state), trace_(trace) {}

    unsigned version() override { return kVersion; }
    int read_core_reg(unsigned reg, unsigned* value, unsigned char flag) override;
    int write_core_reg(unsigned reg, unsigned value, unsigned char flag) override;
    int read_aux_reg(unsigned reg, unsigned* value, unsigned char flag) override;
    int write_aux_reg(unsigned reg, unsigned value, unsigned char flag) override;
    unsigned read_memory(unsigned addr, void* buffer, unsigned len, unsigned char flag) override;
    unsigned write_memory(unsigned addr, void* buffer, unsigned len, unsigned char flag) override;
    unsigned short get_short(unsigned short value) override;
    unsigned get_long(unsigned value) override;
    int read_flags(unsigned* flags) override;
    int write_flags(unsigned flags) override;
    int generate_interrupt(unsigned line, unsigned extra) override;
    int printf(unsigned level, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    int vprintf(unsigned level, const char* format, va_list args) override
        __attribute__((format(printf, 3, 0)));
    void trace_add_inst_side_effect(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    int read_core_reg_pair(unsigned reg, unsigned long long* value, unsigned char flag) override;
    int write_core_reg_pair(unsigned reg, unsigned long long value, unsigned char flag) override;
    void set_exception(unsigned kind, unsigned value) override;

private:
    // Reads register `reg` into its register-file slot through its owner, if any: the owner's
    // result, 1 without owner, 0 when refused.
    int FillFromOwner(unsigned reg, unsigned char flag);
    // An XY memory window register r32 to r55 of a core with the XY option.
    bool IsXyWindowRegister(unsigned reg) const;
    bool PairAdmitted(unsigned reg, bool write) const;

    Processor* core_;
    ExtensionManager* manager_;
    ExtensionState* state_;
    ExtensionTraceAccessImpl* trace_;
};

// The next PC, the whole exception, the trace and memory transfers.
class ExtensionAccessExImpl final : public ZORN_kestroext_simulator_access_ex {
public:
    static constexpr unsigned kVersion = 1;
    ExtensionAccessExImpl(Processor* core, ExtensionState* state)
        : core_(core), state_(state), trace_(core) {}

    unsigned version() override { return kVersion; }
    void set_next_pc(unsigned pc) override;
    void set_exception(unsigned kind, unsigned value) override;
    ZORN_kestroext_trace_api* get_trace_intf() override { return &trace_; }
    unsigned read_memory(ZORN_mem_trans* request) override;
    unsigned write_memory(ZORN_mem_trans* request) override;

    ExtensionTraceAccessImpl* trace() { return &trace_; }

private:
    unsigned Transfer(ZORN_mem_trans* request, bool write);

    Processor* core_;
    ExtensionState* state_;
    ExtensionTraceAccessImpl trace_;
};

// Registration of further plug-in objects into an extension option record; the extension
// manager activates what the record holds when it loads.
class ExtensionRegisterImpl final : public ZORN_kestroext_register_api {
public:
    static constexpr unsigned kVersion = 2;
    explicit ExtensionRegisterImpl(arch::conf::ExtensionOptions* options) : options_(options) {}

    unsigned version() override { return kVersion; }
    int register_kestroext(ZORN_kestroext* extension) override;
    int register_kestroext_inst_api(ZORN_kestroext_inst_api* extension) override;
    int register_kestroext_mmu_api(ZORN_kestroext_mmu_api* extension) override;
    int register_crypt(User_crypt* extension) override;

private:
    arch::conf::ExtensionOptions* options_;
};

// Auxiliary registers for crypt units.
class CryptAccessImpl final : public User_crypt_callback {
public:
    static constexpr unsigned kVersion = 1;
    explicit CryptAccessImpl(Processor* core) : core_(core) {}

    unsigned version() override { return kVersion; }
    int write_aux_reg(int reg, unsigned value, unsigned extra) override;
    int read_aux_reg(int reg, unsigned* value, unsigned extra) override;
    int print(const char*, ...) override { return 0; }
    int vprint(const char*, va_list) override { return 0; }

private:
    Processor* core_;
};

} // namespace kestro::sys::cpu

#endif
