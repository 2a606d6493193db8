#ifndef KESTRO_API_ZORN_KESTROZORNEX_H
#define KESTRO_API_ZORN_KESTROZORNEX_H

#include <cstdint>
#include <memory>
#include <vector>

#include "api/zorn/ZornInterface.h"
#include "api/zorn/ipts/IptList.h"

namespace kestro::log {
class Logger;
}
namespace kestro::sys::cpu {
class Processor;
}
namespace kestro::sys::cpu::pct {
class PerformanceCounters;
}

// The extended interface (version 1) through which the stand-alone driver, the GDB server and
// SystemC hosts drive one core. It wraps one debugger interface. The slot order is the
// contract with the hosts; every slot but 0 is pure.
class KESTRO_ZORN_EX {
public:
    virtual void FUNC0_dummy() {}
    // 1.
    virtual int version() = 0;
    // "Kestro Extended Zorn Interface".
    virtual const char* id() = 0;
    // Tears the interface and its wrapped debugger interface down and releases both.
    virtual void destroy() = 0;
    // The wrapped debugger interface.
    virtual ZORN* get_zorn() = 0;
    // Non-zero when handled: the few names of the extended interface itself ("version",
    // "query_at_suspension_point", "kestro_sc_mode", ...), else the debugger interface's
    // answer (0 for an unknown name).
    virtual int process_property(const char* name, const char* value) = 0;
    virtual void receive_callbacks(KESTRO_SC_callbacks* callbacks) = 0;
    // The instrumentation-point list, built at the first call.
    virtual KESTRO_IPT_list* available_ipts() = 0;
    // init_ex without a TCF file.
    virtual int init(int skip, const char* properties_file) = 0;
    // Runs the core for `period` instructions (one when 0, or when `flag` forces single
    // interpreted steps); `*executed` receives the instructions executed in this call. The
    // result is 1 when the core is halted, else 0 (also 0 without a system).
    virtual int simulate(int period, uint32_t* executed, int flag) = 0;
    // Loads argv[0] (format 0 ELF, 1 hex text, 2 raw binary at 0) and gives the program the
    // arguments argv[0..argc-1]. 1 loaded, 0 failed (the reason is printed).
    virtual int download(int argc, char** argv, unsigned offset, int format) = 0;
    // Kind 1 a core interrupt line, kind 2 an interconnect line; 1 asserted or rescinded.
    virtual int assert_interrupt(int kind, unsigned line) = 0;
    virtual int rescind_interrupt(int kind, unsigned line) = 0;
    // Asks a running simulate to return; the reset happens at the next simulate.
    virtual void reset() = 0;
    // The next simulate restarts a halted core.
    virtual void restart_from_halted() = 0;
    // Instructions executed by the core so far (0 without a system).
    virtual uint64_t get_number_of_executed_instructions() = 0;
    // Asks a running simulate to return.
    virtual void set_simulation_loop_interrupt() = 0;
    virtual kestro::sys::cpu::ExtensionRegisterImpl* get_extension_registrar() = 0;
    // "Finch", "Siskin", "Plover", "WREN", "HERON", or "ZORN" (also without a system).
    virtual const char* get_isa_name() = 0;
    // Kind 0 wakes a core that waits for an event.
    virtual void set_pending_action(int kind) = 0;
    // Block access through the core's view of memory: the length on success, else 0.
    virtual int read_mem(unsigned address, void* buffer, unsigned length, unsigned ignored) = 0;
    virtual int write_mem(unsigned address, void* buffer, unsigned length, unsigned ignored) = 0;
    // Applies a TCF file, then a properties file (either may be null); a non-zero `skip`
    // applies neither. Always 1; unreadable files are reported as warnings.
    virtual int init_ex(int skip, const char* properties_file, const char* tcf_file) = 0;
    // 0: builds the system (prepare_for_new_program(1)) and ends the download phase; non-zero:
    // waits for another party to build it. 1 ready, 0 failed.
    virtual int prepare_for_simulation(int wait_only) = 0;

protected:
    ~KESTRO_ZORN_EX() = default;
};

class KESTRO_ZORN_EX_intf : public KESTRO_ZORN_EX {
public:
    // True only while simulate runs the core.
    virtual bool is_simulating() = 0;

protected:
    ~KESTRO_ZORN_EX_intf() = default;
};

namespace kestro::zornint {

class Kestro_zorn_intf;
class OwnedIpt;

class KESTRO_ZORN_EX_impl final : public KESTRO_ZORN_EX_intf {
public:
    static constexpr uint32_t kMaxIpts = 64;

    // Wraps `zorn`, which it owns from then on.
    explicit KESTRO_ZORN_EX_impl(Kestro_zorn_intf* zorn);
    ~KESTRO_ZORN_EX_impl();
    KESTRO_ZORN_EX_impl(const KESTRO_ZORN_EX_impl&) = delete;
    KESTRO_ZORN_EX_impl& operator=(const KESTRO_ZORN_EX_impl&) = delete;

    int version() override { return 1; }
    const char* id() override { return "Kestro Extended Zorn Interface"; }
    void destroy() override;
    ZORN* get_zorn() override;
    int process_property(const char* name, const char* value) override;
    void receive_callbacks(KESTRO_SC_callbacks* callbacks) override;
    KESTRO_IPT_list* available_ipts() override;
    int init(int skip, const char* properties_file) override;
    int simulate(int period, uint32_t* executed, int flag) override;
    int download(int argc, char** argv, unsigned offset, int format) override;
    int assert_interrupt(int kind, unsigned line) override;
    int rescind_interrupt(int kind, unsigned line) override;
    void reset() override;
    void restart_from_halted() override;
    uint64_t get_number_of_executed_instructions() override;
    void set_simulation_loop_interrupt() override;
    kestro::sys::cpu::ExtensionRegisterImpl* get_extension_registrar() override;
    const char* get_isa_name() override;
    void set_pending_action(int kind) override;
    int read_mem(unsigned address, void* buffer, unsigned length, unsigned ignored) override;
    int write_mem(unsigned address, void* buffer, unsigned length, unsigned ignored) override;
    int init_ex(int skip, const char* properties_file, const char* tcf_file) override;
    int prepare_for_simulation(int wait_only) override;
    bool is_simulating() override { return simulating_ != 0; }

    Kestro_zorn_intf* wrapped() const { return zorn_; }
    bool sc_mode() const { return sc_mode_ != 0; }

private:
    // The wrapped interface's core; null without a system.
    sys::cpu::Processor* Core() const;
    // The properties of a file, each through process_property, with a warning for the
    // unhandled ones.
    void ApplyFileProperty(const char* name, const char* value);
    void RaiseScHaltEvent(sys::cpu::Processor* core);

    Kestro_zorn_intf* zorn_;
    KESTRO_IPT_list ipt_list_ = {1, nullptr};
    KESTRO_IPT_list* ipts_ = nullptr;
    KESTRO_IPT_entry ipt_entries_[kMaxIpts] = {};
    // Null-terminated; one slot more than entries.
    KESTRO_IPT_entry* ipt_entry_list_[kMaxIpts + 1] = {};
    // The objects the entries point to.
    std::vector<std::unique_ptr<OwnedIpt>> ipt_objects_;
    sys::cpu::pct::PerformanceCounters* counters_ = nullptr;
    KESTRO_SC_callbacks* callbacks_ = nullptr;
    ZornExIntContext context_ = {};
    log::Logger* logger_;
    uint8_t simulating_ = 0;
    uint8_t sc_mode_ = 1;
    uint8_t reinit_iccm_on_reset_ = 0;
    uint8_t reinit_dccm_on_reset_ = 0;
    uint8_t reset_pending_ = 0;
    uint8_t restart_pending_ = 0;
    uint8_t yield_at_quantum_ = 0;
};

} // namespace kestro::zornint

extern "C" {
// A new extended interface over a debugger interface of instance `id`.
__attribute__((visibility("default"))) KESTRO_ZORN_EX* get_KESTRO_ZORN_EX_interface_ex(int id);
// The same with a fresh id of its own counter (KESTRO_MULTICORE is not consulted).
__attribute__((visibility("default"))) KESTRO_ZORN_EX* get_KESTRO_ZORN_EX_interface();
}

#endif
