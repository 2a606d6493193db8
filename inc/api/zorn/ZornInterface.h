#ifndef KESTRO_API_ZORN_ZORNINTERFACE_H
#define KESTRO_API_ZORN_ZORNINTERFACE_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// The debugger interface and the objects a debugger hands back to it. These classes are the
// calling contract with programs built elsewhere: the position of every virtual slot, and its
// argument and result types, are fixed. Slot 0 of each is a placeholder, so that real
// operations start at slot 1; none has a virtual destructor, which would take slots of its own.
// Implementations add virtual functions only after the last contract slot.

namespace kestro::sys {
class System;
}
namespace kestro::sys::cpu {
class ExtensionRegisterImpl;
}

struct Register_display;
class Addr_count;
class KESTRO_SC_callbacks;

// A placeholder slot of an interface whose other slots this program calls.
#define KESTRO_ZORN_RESERVED_SLOT(n)                                                                         \
    virtual void reserved_slot_##n() {}
#define KESTRO_ZORN_RESERVED_SLOTS10(tens)                                                                   \
    KESTRO_ZORN_RESERVED_SLOT(tens##0)                                                                       \
    KESTRO_ZORN_RESERVED_SLOT(tens##1)                                                                       \
    KESTRO_ZORN_RESERVED_SLOT(tens##2)                                                                       \
    KESTRO_ZORN_RESERVED_SLOT(tens##3)                                                                       \
    KESTRO_ZORN_RESERVED_SLOT(tens##4)                                                                       \
    KESTRO_ZORN_RESERVED_SLOT(tens##5)                                                                       \
    KESTRO_ZORN_RESERVED_SLOT(tens##6)                                                                       \
    KESTRO_ZORN_RESERVED_SLOT(tens##7)                                                                       \
    KESTRO_ZORN_RESERVED_SLOT(tens##8)                                                                       \
    KESTRO_ZORN_RESERVED_SLOT(tens##9)

// The debugger's printing and profiling services (version 13 or later is accepted).
class DebuggerAccess {
public:
    virtual void FUNC0_dummy() {}
    virtual int version() = 0;
    // Slot 2: printf-style output.
    virtual int print(const char* format, ...) = 0;
    KESTRO_ZORN_RESERVED_SLOT(3)
    KESTRO_ZORN_RESERVED_SLOT(4)
    KESTRO_ZORN_RESERVED_SLOT(5)
    KESTRO_ZORN_RESERVED_SLOT(6)
    KESTRO_ZORN_RESERVED_SLOT(7)
    KESTRO_ZORN_RESERVED_SLOT(8)
    KESTRO_ZORN_RESERVED_SLOT(9)
    KESTRO_ZORN_RESERVED_SLOTS10(1)
    KESTRO_ZORN_RESERVED_SLOTS10(2)
    KESTRO_ZORN_RESERVED_SLOT(30)
    // Slot 31: receives one enabled profiling counter.
    virtual int receive_prof_counter(Addr_count* counter) = 0;
    KESTRO_ZORN_RESERVED_SLOT(32)
    KESTRO_ZORN_RESERVED_SLOT(33)
    KESTRO_ZORN_RESERVED_SLOT(34)
    KESTRO_ZORN_RESERVED_SLOT(35)
    KESTRO_ZORN_RESERVED_SLOT(36)
    KESTRO_ZORN_RESERVED_SLOT(37)
    KESTRO_ZORN_RESERVED_SLOT(38)
    KESTRO_ZORN_RESERVED_SLOT(39)
    KESTRO_ZORN_RESERVED_SLOTS10(4)
    KESTRO_ZORN_RESERVED_SLOTS10(5)
    KESTRO_ZORN_RESERVED_SLOTS10(6)
    KESTRO_ZORN_RESERVED_SLOTS10(7)
    KESTRO_ZORN_RESERVED_SLOTS10(8)
    KESTRO_ZORN_RESERVED_SLOTS10(9)
    KESTRO_ZORN_RESERVED_SLOTS10(10)
    KESTRO_ZORN_RESERVED_SLOT(110)
    KESTRO_ZORN_RESERVED_SLOT(111)
    KESTRO_ZORN_RESERVED_SLOT(112)
    KESTRO_ZORN_RESERVED_SLOT(113)
    // Slot 114: output of a message type with a variable argument list.
    virtual int vprintf_type(int type, const char* format, va_list args) = 0;

protected:
    ~DebuggerAccess() = default;
};

// What a debugger hands to receive_callback; from version 4 on, slot 11 yields its access
// object.
class ZORN_callback {
public:
    virtual void FUNC0_dummy() {}
    virtual int version() = 0;
    KESTRO_ZORN_RESERVED_SLOT(2)
    KESTRO_ZORN_RESERVED_SLOT(3)
    KESTRO_ZORN_RESERVED_SLOT(4)
    KESTRO_ZORN_RESERVED_SLOT(5)
    KESTRO_ZORN_RESERVED_SLOT(6)
    KESTRO_ZORN_RESERVED_SLOT(7)
    KESTRO_ZORN_RESERVED_SLOT(8)
    KESTRO_ZORN_RESERVED_SLOT(9)
    KESTRO_ZORN_RESERVED_SLOT(10)
    virtual DebuggerAccess* get_debugger_access() = 0;

protected:
    ~ZORN_callback() = default;
};

#undef KESTRO_ZORN_RESERVED_SLOTS10
#undef KESTRO_ZORN_RESERVED_SLOT

// The debugger interface of one simulated core (version 5). Slots 1, 2, 6, 7 and 11 to 14 are
// pure; every other slot answers the base default that a debugger expects of an operation the
// simulator does not offer.
class ZORN {
public:
    virtual void FUNC0_dummy() {}
    virtual int version() = 0;
    virtual const char* id() = 0;
    virtual void destroy() {}
    virtual int additional_possibilities() { return 0; }
    virtual int additional_information(unsigned) { return 0; }
    virtual int prepare_for_new_program(int reset) = 0;
    virtual int process_property(const char* name, const char* value) = 0;
    virtual int is_simulator() { return 0; }
    virtual int step() { return 0; }
    virtual int run() { return 0; }
    // Slots 11 and 12: the size on success, else 0.
    virtual int read_memory(unsigned long address, void* buffer, unsigned long size, int context) = 0;
    virtual int write_memory(unsigned long address, void* buffer, unsigned long size, int context) = 0;
    // Slots 13 and 14: registers 0 to 63 are core registers, 64 and above auxiliary register
    // (number - 64); 1 on success, else 0.
    virtual int read_reg(int reg, unsigned long* value) = 0;
    virtual int write_reg(int reg, unsigned long value) = 0;
    virtual int memory_size() { return 0; }
    virtual int set_memory_size(unsigned) { return 0; }
    virtual int set_reg_watchpoint(int, int) { return 0; }
    virtual int remove_reg_watchpoint(int, int) { return 0; }
    virtual int set_mem_watchpoint(unsigned long, int) { return 0; }
    virtual int remove_mem_watchpoint(unsigned long, int) { return 0; }
    virtual int stopped_at_watchpoint() { return 0; }
    virtual int stopped_at_exception() { return 0; }
    virtual int set_breakpoint(unsigned, void*) { return 0; }
    virtual int remove_breakpoint(unsigned, void*) { return 0; }
    virtual int retrieve_breakpoint_code(unsigned, char*, unsigned, void*) { return 0; }
    virtual int breakpoint_cookie_len() { return 0; }
    virtual int at_breakpoint() { return 0; }
    virtual int define_displays(Register_display*) { return 0; }
    virtual int fill_memory(unsigned long, void*, unsigned long, unsigned, int) { return 0; }
    virtual int instruction_trace_count() { return 0; }
    virtual void get_instruction_traces(unsigned*) {}
    virtual void receive_callback(ZORN_callback*) {}
    virtual int supports_feature() { return 0; }
    virtual int data_exchange(unsigned, unsigned, unsigned, void*, unsigned, void*) { return 0; }
    virtual int in_same_process_as_debugger() { return 1; }
    virtual int max_data_exchange_transfer() { return static_cast<int>(0xFFFFFFFEu); }
    // Slots 37 and 38: bank 0 core registers, 1 auxiliary registers, 19 the call graph, 64 the
    // pseudo counter registers; 1 on success, else 0.
    virtual int read_banked_reg(int, int, unsigned long*) { return 0; }
    virtual int write_banked_reg(int, int, unsigned long*) { return 0; }
    virtual int set_reg_watchpoint2(int, int, unsigned, void**) { return 0; }
    virtual int remove_watchpoint(void*) { return 0; }
    virtual int set_mem_watchpoint2(unsigned long, int, unsigned, void**) { return 0; }
    virtual int stopped_at_watchpoint2(void**) { return 0; }
    virtual int handle_command(const char*, const char*) { return 0; }
    virtual void* additional_registers() { return nullptr; }

protected:
    ~ZORN() = default;
};

// The record GetContext fills: with the three numbers a caller walks the registry from the
// global context to the core's context.
struct ZornExIntContext {
    // Null before the system is built.
    kestro::sys::System* system;
    uint8_t sc_mode;
    uint32_t system_id;
    uint32_t module_id;
    // The index of the core in the system's processor list.
    uint32_t core_index;
};
// Hosts built elsewhere read the record: its layout is pinned.
static_assert(offsetof(ZornExIntContext, sc_mode) == 8 && offsetof(ZornExIntContext, system_id) == 12 &&
                  offsetof(ZornExIntContext, module_id) == 16 &&
                  offsetof(ZornExIntContext, core_index) == 20 && sizeof(ZornExIntContext) == 24,
              "ZornExIntContext layout");

// What the simulator itself needs of a debugger interface, after the contract slots.
class ZORN_intf : public ZORN {
public:
    virtual bool IsInitialized() const = 0;
    virtual void GetContext(ZornExIntContext* context) = 0;
    virtual bool IsStepping() const = 0;
    virtual kestro::sys::cpu::ExtensionRegisterImpl* GetExtensionRegistrar() = 0;
    virtual void SetSCCallbacks(KESTRO_SC_callbacks* callbacks) = 0;

protected:
    ~ZORN_intf() = default;
};

extern "C" {
// A new debugger interface of the instance `id`; interfaces of one id share one system.
__attribute__((visibility("default"))) ZORN* get_ZORN_interface_ex(uint64_t id);
// A new debugger interface with a fresh id, or of id 0 for every call while KESTRO_MULTICORE
// is set to a non-zero number.
__attribute__((visibility("default"))) ZORN* get_ZORN_interface();
}

#endif
