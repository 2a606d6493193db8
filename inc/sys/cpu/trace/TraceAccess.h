#ifndef KESTRO_SYS_CPU_TRACE_TRACEACCESS_H
#define KESTRO_SYS_CPU_TRACE_TRACEACCESS_H

#include <cstddef>
#include <cstdint>

// The trace-access interface handed to plug-ins that subscribe to the trace event: the
// instruction just traced and the memory accesses it made. Plug-ins are built against this
// layout and call the operations by slot, so neither changes.

// One memory access of the traced instruction, in host byte order.
#pragma pack(push, 4)
struct ZORN_memory_transaction_info {
    uint32_t virtual_address;
    // 0 when the memory unit gives no translation.
    uint64_t physical_address;
    uint32_t size;
    uint32_t data_low;
    // 0 for accesses of four bytes or fewer.
    uint32_t data_high;
    // 0 read, 1 write.
    uint32_t kind;
    uint32_t reserved;
};
#pragma pack(pop)

static_assert(offsetof(ZORN_memory_transaction_info, virtual_address) == 0);
static_assert(offsetof(ZORN_memory_transaction_info, physical_address) == 4);
static_assert(offsetof(ZORN_memory_transaction_info, size) == 12);
static_assert(offsetof(ZORN_memory_transaction_info, data_low) == 16);
static_assert(offsetof(ZORN_memory_transaction_info, data_high) == 20);
static_assert(offsetof(ZORN_memory_transaction_info, kind) == 24);
static_assert(offsetof(ZORN_memory_transaction_info, reserved) == 28);
static_assert(sizeof(ZORN_memory_transaction_info) == 32);

class ZORN_kestro_trace_access_api {
public:
    virtual void FUNC0_dummy() {}
    virtual int version() = 0;
    virtual uint32_t get_inst_word() = 0;
    virtual uint32_t get_inst_size() = 0;
    virtual uint64_t get_inst_limm() = 0;
    virtual uint32_t get_inst_limm_size() = 0;
    virtual uint32_t get_inst_pc_virt() = 0;
    virtual uint64_t get_inst_pc_phys() = 0;
    virtual uint32_t get_inst_status32() = 0;
    virtual int is_inst_commit() = 0;
    virtual const char* get_inst_disasm() = 0;
    virtual const char* get_inst_side_effects() = 0;
    virtual uint32_t get_memory_transaction_count() = 0;
    virtual void get_memory_transactions(ZORN_memory_transaction_info* out) = 0;

protected:
    // Plug-ins never delete the object they are handed.
    ~ZORN_kestro_trace_access_api() = default;
};

#endif
