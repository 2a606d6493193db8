#ifndef KESTRO_SYS_CPU_EXT_EXTENSIONINTERFACES_H
#define KESTRO_SYS_CPU_EXT_EXTENSIONINTERFACES_H

// The contract between the simulator and its extension plug-in libraries: the interfaces the
// plug-ins implement, the callback interfaces the simulator hands them, and the records both
// sides read. Every interface is an abstract class with single inheritance whose slot 0 is a
// placeholder that is never called and whose slot 1 answers the interface version; the slot
// order is the declaration order and must not change.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "sys/cpu/trace/TraceAccess.h"

class ZORN_kestroext;

// One instruction of an instruction extension; owned by the plug-in.
struct EiaInstructionDescriptor {
    uint8_t major_opcode;  // bits 4..0 are used
    uint8_t operand_kind;  // 1 dual operand, 2 single operand, 3 zero operand
    uint8_t minor_opcode;  // bits 5..0 are used
    const char* name;      // "unknown" when null
    ZORN_kestroext* owner; // written by the simulator
    uint32_t latency;      // 1 single cycle; 0 asks the plug-in after the execution
    uint8_t latency_position;
    // With 64-bit operands: 0 all 32-bit, 1 64-bit destination, 2 64-bit sources, 3 all 64-bit.
    uint8_t operand_widths;
    uint8_t force_wide; // the 64-bit execution even with operand_widths 0 or 1
};
static_assert(offsetof(EiaInstructionDescriptor, operand_kind) == 1 &&
              offsetof(EiaInstructionDescriptor, minor_opcode) == 2);
static_assert(offsetof(EiaInstructionDescriptor, latency_position) ==
                  offsetof(EiaInstructionDescriptor, latency) + 4 &&
              offsetof(EiaInstructionDescriptor, force_wide) ==
                  offsetof(EiaInstructionDescriptor, latency) + 6);

// An operand of an execution: kind 0 empty, 1 a register number, 2 a value. Destinations are
// slots 0 and 1 (register numbers), sources start at slot 2 (values).
enum EiaOperandSlotKind : uint8_t {
    kEiaOperandEmpty = 0,
    kEiaOperandRegister = 1,
    kEiaOperandValue = 2,
};
struct EiaOperand32 {
    uint32_t value;
    uint8_t kind;
    uint8_t padding[3];
};
struct EiaOperands32 {
    EiaOperand32 slots[5];
    uint32_t num_dests;
    uint32_t num_sources;
    uint32_t set_flags;
    uint32_t instruction_word;
    uint32_t core_number;
};
static_assert(sizeof(EiaOperand32) == 8 && sizeof(EiaOperands32) == 60);
#pragma pack(push, 4)
struct EiaOperand64 {
    uint64_t value;
    uint8_t kind;
    uint8_t padding[3];
};
struct EiaOperands64 {
    EiaOperand64 slots[5];
    uint32_t num_dests;
    uint32_t num_sources;
    uint32_t set_flags;
    uint32_t instruction_word;
    uint32_t core_number;
};
#pragma pack(pop)
static_assert(sizeof(EiaOperand64) == 12 && sizeof(EiaOperands64) == 80);

// A condition with its name and disassembly suffix.
struct EiaNamedCondition {
    uint8_t number;
    const char* name;
    const char* suffix;
};

// Results of an execution.
enum EiaExecuteResult : uint32_t {
    kEiaNotImplemented = 0,
    kEiaException = 8,
};

// A memory transfer asked by a plug-in.
struct ZORN_mem_trans {
    uint32_t address;
    uint32_t size;
    void* data;
    // Bit 0 a debug access (no exception, never traced), bit 1 a device transaction.
    uint32_t flags;
};

class ZORN_kestroext_trace_api {
public:
    virtual void FUNC0_dummy() {}
    virtual int version() = 0;
    // 0 off, 1 tracing, 3 tracing with memory tracing.
    virtual int is_trace_enabled() = 0;
    virtual void set_inst_disasm(const char* format, ...) = 0;
    virtual void set_inst_ops_disasm(const char* format, ...) = 0;
    virtual void add_inst_side_effect(const char* format, ...) = 0;
    virtual void set_inst_commit(int commit) = 0;
    virtual void add_inst_memory_transaction(ZORN_memory_transaction_info* info) = 0;
};

class ZORN_kestroext_simulator_access {
public:
    virtual void FUNC0_dummy() {}
    virtual unsigned version() = 0;
    virtual int read_core_reg(unsigned reg, unsigned* value, unsigned char flag) = 0;
    virtual int write_core_reg(unsigned reg, unsigned value, unsigned char flag) = 0;
    virtual int read_aux_reg(unsigned reg, unsigned* value, unsigned char flag) = 0;
    virtual int write_aux_reg(unsigned reg, unsigned value, unsigned char flag) = 0;
    virtual unsigned read_memory(unsigned addr, void* buffer, unsigned len, unsigned char flag) = 0;
    virtual unsigned write_memory(unsigned addr, void* buffer, unsigned len, unsigned char flag) = 0;
    virtual unsigned short get_short(unsigned short value) = 0;
    virtual unsigned get_long(unsigned value) = 0;
    virtual int read_flags(unsigned* flags) = 0;
    virtual int write_flags(unsigned flags) = 0;
    virtual int generate_interrupt(unsigned line, unsigned extra) = 0;
    virtual int printf(unsigned level, const char* format, ...) = 0;
    virtual int vprintf(unsigned level, const char* format, va_list args) = 0;
    virtual void trace_add_inst_side_effect(const char* format, ...) = 0;
    virtual int read_core_reg_pair(unsigned reg, unsigned long long* value, unsigned char flag) = 0;
    virtual int write_core_reg_pair(unsigned reg, unsigned long long value, unsigned char flag) = 0;
    // Kind 0 the cause, 1 the parameter of the exception the plug-in raises.
    virtual void set_exception(unsigned kind, unsigned value) = 0;
};

class ZORN_kestroext_simulator_access_ex {
public:
    virtual void FUNC0_dummy() {}
    virtual unsigned version() = 0;
    virtual void set_next_pc(unsigned pc) = 0;
    // Kind 0 vector, 1 cause, 2 parameter, 3 EFA, 4 ERET.
    virtual void set_exception(unsigned kind, unsigned value) = 0;
    virtual ZORN_kestroext_trace_api* get_trace_intf() = 0;
    virtual unsigned read_memory(ZORN_mem_trans* request) = 0;
    virtual unsigned write_memory(ZORN_mem_trans* request) = 0;
};

// An instruction extension.
class ZORN_kestroext {
public:
    virtual void FUNC0_dummy() {}
    virtual unsigned version() = 0;
    virtual const char* name() = 0;
    virtual void release() = 0;
    // 0 when the property is not handled; a property without a value comes as null.
    virtual int set_property(const char* name, const char* value) = 0;
    virtual void set_simulator_access(ZORN_kestroext_simulator_access* access) = 0;
    virtual void prepare_for_new_simulation() = 0;
    // A null-terminated array, or null.
    virtual EiaInstructionDescriptor** get_eia_instructions() = 0;
    virtual unsigned execute(EiaInstructionDescriptor* instruction, EiaOperands32 operands) = 0;
    // A NUL-terminated string of condition numbers, or null.
    virtual const unsigned char* get_conditions() = 0;
    virtual int eval_condition(unsigned char number) = 0;
    // An optional header {0xFF, options}; register numbers, each followed by a permission byte
    // (bit 0 readable, bit 1 writable) when options bit 1 is set; 0 ends the list.
    virtual const unsigned char* get_core_registers() = 0;
    virtual int read_core_reg(unsigned reg, unsigned* slot, unsigned char debug) = 0;
    virtual int write_core_reg(unsigned reg, unsigned value, unsigned char debug) = 0;
    // An optional header {1, 0, options}; {first, last} or, with options bit 1,
    // {first, last, permissions}; a first register of 0 ends the list.
    virtual const unsigned* get_aux_ranges() = 0;
    // 1 done, 2 privilege violation, 4 illegal instruction, anything else failed.
    virtual int read_aux_reg(unsigned reg, unsigned* value, unsigned char debug) = 0;
    virtual int write_aux_reg(unsigned reg, unsigned value, unsigned char debug) = 0;
    // A zero-terminated array of interrupt numbers, or null.
    virtual const unsigned* get_interrupt_acks() = 0;
    virtual void acknowledge_interrupt(unsigned line) = 0;
    // Bits 4..0 of the word are the protection group; null for none.
    virtual const unsigned* get_protection_group() = 0;
    // Bit 0 timing, bit 1 64-bit operands (version 2 on).
    virtual unsigned get_flags() = 0;
    virtual unsigned get_latency() = 0;
    // A null-terminated array, or null (version 2 on).
    virtual EiaNamedCondition** get_named_conditions() = 0;
    virtual unsigned execute64(EiaInstructionDescriptor* instruction, EiaOperands64 operands) = 0;
    // 2 kernel-mode only, 4 protected by the group, other unprotected (version 4 on).
    virtual unsigned get_mode() = 0;
};

// The decode record of an instruction plug-in.
struct EiaDecodeRecord {
    uint32_t size;        // in: bytes available; out: 2 for a 16-bit instruction, else 4
    uint32_t instruction; // in and out
    uint32_t trailing;    // out: bytes that follow (at most 8)
    uint32_t limm[2];
    uint32_t class_code; // out: 1, 2, 4, 8, 16 or 32
    uint32_t own;        // out: the plug-in's own word
};
static_assert(sizeof(EiaDecodeRecord) == 28);

// Instructions a plug-in decodes itself.
class ZORN_kestroext_inst_api {
public:
    virtual void FUNC0_dummy() {}
    virtual unsigned version() = 0;
    virtual const char* name() = 0;
    virtual void release() = 0;
    virtual int set_property(const char* name, const char* value) = 0;
    virtual void unused_slot5() {}
    virtual void set_simulator_access(ZORN_kestroext_simulator_access* access,
                                      ZORN_kestroext_simulator_access_ex* access_ex) = 0;
    virtual void prepare_for_new_simulation() = 0;
    // Non-zero claims the instruction.
    virtual int decode(unsigned pc, EiaDecodeRecord* record) = 0;
    // 1 done (continue at the next PC set), 2 raise the exception set, other: sequential.
    virtual int execute(unsigned pc, unsigned size, unsigned instruction, unsigned trailing, unsigned limm0,
                        unsigned limm1, unsigned class_code, unsigned own) = 0;
};

// A range of addresses a plug-in MMU translates, both ends inclusive.
struct EiaMmuRange {
    uint32_t first;
    uint32_t last;
};
struct EiaMmuRanges {
    uint32_t count;
    EiaMmuRange* ranges;
};

// Results of an MMU plug-in's translation.
enum EiaMmuResult : int {
    kEiaMmuTranslated = 1,
    kEiaMmuNotHandled = 2,
};

class ZORN_kestroext_mmu_api {
public:
    virtual void FUNC0_dummy() {}
    virtual unsigned version() = 0;
    virtual const char* name() = 0;
    virtual void unused_slot3() {}
    virtual int set_property(const char* name, const char* value) = 0;
    virtual void unused_slot5() {}
    virtual void set_simulator_access(ZORN_kestroext_simulator_access* access,
                                      ZORN_kestroext_simulator_access_ex* access_ex) = 0;
    virtual void prepare_for_new_simulation() = 0;
    virtual EiaMmuRanges* get_address_ranges() = 0;
    // Access codes 0 fetch, 1 read, 2 write, 3 exchange.
    virtual int translate(unsigned vaddr, unsigned* paddr, unsigned access) = 0;
    virtual int probe(unsigned vaddr, unsigned* paddr, unsigned access) = 0;
    virtual int misaligned_exception_override() = 0;
    virtual int misaligned_access(unsigned address, unsigned size) = 0;
};

class User_crypt;
class ZORN_kestroext_inst_api;

class ZORN_kestroext_register_api {
public:
    virtual void FUNC0_dummy() {}
    virtual unsigned version() = 0;
    virtual int register_kestroext(ZORN_kestroext* extension) = 0;
    virtual int register_kestroext_inst_api(ZORN_kestroext_inst_api* extension) = 0;
    virtual int register_kestroext_mmu_api(ZORN_kestroext_mmu_api* extension) = 0;
    virtual int register_crypt(User_crypt* extension) = 0;
};

// A plug-in that registers further plug-in objects.
class ZORN_kestroext_container_api {
public:
    virtual void FUNC0_dummy() {}
    virtual unsigned version() = 0;
    virtual const char* name() = 0;
    virtual void release() = 0;
    virtual int set_property(const char* name, const char* value) = 0;
    virtual void set_register_api(ZORN_kestroext_register_api* api) = 0;
};

class User_crypt_callback {
public:
    virtual void FUNC0_dummy() {}
    virtual unsigned version() = 0;
    virtual int write_aux_reg(int reg, unsigned value, unsigned extra) = 0;
    virtual int read_aux_reg(int reg, unsigned* value, unsigned extra) = 0;
    virtual int print(const char* format, ...) = 0;
    virtual int vprint(const char* format, va_list args) = 0;
};

// Code and data encryption.
class User_crypt {
public:
    virtual void FUNC0_dummy() {}
    virtual unsigned version() = 0;
    virtual const char* name() = 0;
    virtual void release() = 0;
    // Direction 0 code fetch, 1 code write by a breakpoint, 2 data read, 3 data write.
    virtual void crypt(unsigned address, void* buffer, unsigned length, unsigned direction) = 0;
    virtual void set_callback(User_crypt_callback* callback) = 0;
    // 1 the data is decrypted by hardware, 2 the plug-in handles data too.
    virtual unsigned method() = 0;
    virtual int set_property(const char* name, const char* value) = 0;
    virtual void unused_slot8() {}
    virtual void unused_slot9() {}
    virtual unsigned security_build() = 0;
    virtual unsigned short granule(unsigned address, unsigned flags) = 0;
};

// The entry points a plug-in library exports.
extern "C" {
using GetKestroextInterface = ZORN_kestroext* (*)();
using GetKestroextInstInterface = ZORN_kestroext_inst_api* (*)();
using GetKestroextMmuInterface = ZORN_kestroext_mmu_api* (*)();
using GetKestroextContainerInterface = ZORN_kestroext_container_api* (*)();
using GetUserCryptInterface = User_crypt* (*)();
}

#endif
