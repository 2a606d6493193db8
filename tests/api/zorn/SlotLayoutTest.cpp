/*
 * Pins the vtable position of virtual methods in the interfaces that the simulator shares with
 * debuggers and hosts. Callers compiled separately reach a virtual method by its slot number, so
 * inserting, removing or reordering one would make them call the wrong function with no error from
 * the compiler or linker. Each test fills a table through SLOT, which uses SlotOf to read the slot
 * out of a member function pointer, and hands it to ExpectSlots for comparison with the agreed
 * number. No object is created and no interface method is called.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "api/gdb/GdbRsp.h"
#include "api/zorn/KestroZornEx.h"
#include "api/zorn/ProfilingAids.h"
#include "api/zorn/Tether.h"
#include "api/zorn/ZornInterface.h"
#include "api/zorn/ipts/InspectionIpts.h"
#include "api/zorn/ipts/SubscriptionIpts.h"
#include "sc/ScCallbacks.h"

namespace slot_layout_test {
namespace {

// The vtable slot a pointer to a virtual member function designates. Under the Itanium C++ ABI
// that pointer holds 1 + the byte offset of the slot in the vtable.
template <typename F> size_t SlotOf(F f) {
    // Mirrors the two words that make up a member function pointer in this ABI, in their order in
    // memory.
    struct Representation {
        // For a non-virtual function this would hold a code address, so SlotOf is meaningful only
        // for virtual ones.
        uintptr_t ptr;
        // The offset applied to the object pointer before the call. It plays no part in finding
        // the slot and is there to give the struct its full size.
        ptrdiff_t adjustment;
    } rep;
    // Stops the build where member function pointers have another size, since the copy below would
    // then read or fill the wrong number of bytes.
    static_assert(sizeof(f) == sizeof(rep));
    // Copying the bytes is the permitted way to look inside the pointer, as the language offers no
    // cast from a member function pointer to an integer.
    memcpy(&rep, &f, sizeof(rep));
    // Removes the 1 and turns bytes into slots. With 8-byte pointers, a method in slot 7 is held
    // as 57, and (57 - 1) / 8 gives 7.
    return (rep.ptr - 1) / sizeof(void*);
}

// Pairs the slot found in the compiled class with the one the contract demands.
struct SlotCase {
    const char* name;
    size_t slot;
    // Written by hand from the contract. A mismatch calls for restoring the order of the class,
    // because changing this number would only hide the break from existing callers.
    size_t expected;
};

// Uses EXPECT rather than ASSERT so that one run lists every method that moved. After an insertion
// the failures form a run, and the first of them shows where the order was disturbed.
void ExpectSlots(const SlotCase* cases, size_t count) {
    for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(cases[i].slot, cases[i].expected) << cases[i].name;
}

// Builds one SlotCase and takes its label from the same tokens as the pointer, so the two cannot
// drift apart. The name must not be overloaded, since SlotOf could not tell which function is
// meant, and the method must be accessible from here.
#define SLOT(cls, fn, n)                                                                                     \
    { #cls "::" #fn, SlotOf(&cls::fn), n }

// The numbering runs on from ZORN, which ends at 44, into ZORN_intf, which starts at 45, because a
// derived class places its new virtual methods after those of its base. Even a method added at the
// very end of ZORN would therefore shift all those of ZORN_intf by one.
TEST(SlotLayout, DebuggerInterfaceKeepsItsContractOrder) {
    // clang-format off
    const SlotCase cases[] = {
        SLOT(ZORN, FUNC0_dummy, 0),              SLOT(ZORN, version, 1),
        SLOT(ZORN, id, 2),                       SLOT(ZORN, destroy, 3),
        SLOT(ZORN, additional_possibilities, 4), SLOT(ZORN, additional_information, 5),
        SLOT(ZORN, prepare_for_new_program, 6),  SLOT(ZORN, process_property, 7),
        SLOT(ZORN, is_simulator, 8),             SLOT(ZORN, step, 9),
        SLOT(ZORN, run, 10),                     SLOT(ZORN, read_memory, 11),
        SLOT(ZORN, write_memory, 12),            SLOT(ZORN, read_reg, 13),
        SLOT(ZORN, write_reg, 14),               SLOT(ZORN, memory_size, 15),
        SLOT(ZORN, set_memory_size, 16),         SLOT(ZORN, set_reg_watchpoint, 17),
        SLOT(ZORN, remove_reg_watchpoint, 18),   SLOT(ZORN, set_mem_watchpoint, 19),
        SLOT(ZORN, remove_mem_watchpoint, 20),   SLOT(ZORN, stopped_at_watchpoint, 21),
        SLOT(ZORN, stopped_at_exception, 22),    SLOT(ZORN, set_breakpoint, 23),
        SLOT(ZORN, remove_breakpoint, 24),       SLOT(ZORN, retrieve_breakpoint_code, 25),
        SLOT(ZORN, breakpoint_cookie_len, 26),   SLOT(ZORN, at_breakpoint, 27),
        SLOT(ZORN, define_displays, 28),         SLOT(ZORN, fill_memory, 29),
        SLOT(ZORN, instruction_trace_count, 30), SLOT(ZORN, get_instruction_traces, 31),
        SLOT(ZORN, receive_callback, 32),        SLOT(ZORN, supports_feature, 33),
        SLOT(ZORN, data_exchange, 34),           SLOT(ZORN, in_same_process_as_debugger, 35),
        SLOT(ZORN, max_data_exchange_transfer, 36), SLOT(ZORN, read_banked_reg, 37),
        SLOT(ZORN, write_banked_reg, 38),        SLOT(ZORN, set_reg_watchpoint2, 39),
        SLOT(ZORN, remove_watchpoint, 40),       SLOT(ZORN, set_mem_watchpoint2, 41),
        SLOT(ZORN, stopped_at_watchpoint2, 42),  SLOT(ZORN, handle_command, 43),
        SLOT(ZORN, additional_registers, 44),
        SLOT(ZORN_intf, IsInitialized, 45),      SLOT(ZORN_intf, GetContext, 46),
        SLOT(ZORN_intf, IsStepping, 47),         SLOT(ZORN_intf, GetExtensionRegistrar, 48),
        SLOT(ZORN_intf, SetSCCallbacks, 49),
    };
    // clang-format on
    ExpectSlots(cases, sizeof(cases) / sizeof(cases[0]));
}

// Covers two separate vtables: KESTRO_ZORN_EX with its extension KESTRO_ZORN_EX_intf, numbered 0
// to 24, and KESTRO_TETHER, which starts again at 0. The same method name may sit in different
// slots, as process_property does at 5 in the first and 4 in the second, so numbers cannot be
// carried over from one interface to another.
TEST(SlotLayout, ExtendedInterfaceKeepsItsContractOrder) {
    // clang-format off
    const SlotCase cases[] = {
        SLOT(KESTRO_ZORN_EX, FUNC0_dummy, 0),       SLOT(KESTRO_ZORN_EX, version, 1),
        SLOT(KESTRO_ZORN_EX, id, 2),                SLOT(KESTRO_ZORN_EX, destroy, 3),
        SLOT(KESTRO_ZORN_EX, get_zorn, 4),          SLOT(KESTRO_ZORN_EX, process_property, 5),
        SLOT(KESTRO_ZORN_EX, receive_callbacks, 6), SLOT(KESTRO_ZORN_EX, available_ipts, 7),
        SLOT(KESTRO_ZORN_EX, init, 8),              SLOT(KESTRO_ZORN_EX, simulate, 9),
        SLOT(KESTRO_ZORN_EX, download, 10),         SLOT(KESTRO_ZORN_EX, assert_interrupt, 11),
        SLOT(KESTRO_ZORN_EX, rescind_interrupt, 12), SLOT(KESTRO_ZORN_EX, reset, 13),
        SLOT(KESTRO_ZORN_EX, restart_from_halted, 14),
        SLOT(KESTRO_ZORN_EX, get_number_of_executed_instructions, 15),
        SLOT(KESTRO_ZORN_EX, set_simulation_loop_interrupt, 16),
        SLOT(KESTRO_ZORN_EX, get_extension_registrar, 17),
        SLOT(KESTRO_ZORN_EX, get_isa_name, 18),     SLOT(KESTRO_ZORN_EX, set_pending_action, 19),
        SLOT(KESTRO_ZORN_EX, read_mem, 20),         SLOT(KESTRO_ZORN_EX, write_mem, 21),
        SLOT(KESTRO_ZORN_EX, init_ex, 22),          SLOT(KESTRO_ZORN_EX, prepare_for_simulation, 23),
        SLOT(KESTRO_ZORN_EX_intf, is_simulating, 24),
        SLOT(KESTRO_TETHER, FUNC0_dummy, 0),        SLOT(KESTRO_TETHER, version, 1),
        SLOT(KESTRO_TETHER, id, 2),                 SLOT(KESTRO_TETHER, destroy, 3),
        SLOT(KESTRO_TETHER, process_property, 4),   SLOT(KESTRO_TETHER, init, 5),
        SLOT(KESTRO_TETHER, add, 6),                SLOT(KESTRO_TETHER, command, 7),
    };
    // clang-format on
    ExpectSlots(cases, sizeof(cases) / sizeof(cases[0]));
}

// The objects debuggers and hosts implement: only the slots this program calls are checked.
TEST(SlotLayout, CallbackObjectsPlaceTheSlotsTheSimulatorCalls) {
    // clang-format off
    const SlotCase cases[] = {
        SLOT(ZORN_callback, version, 1),       SLOT(ZORN_callback, get_debugger_access, 11),
        SLOT(DebuggerAccess, version, 1),      SLOT(DebuggerAccess, print, 2),
        SLOT(DebuggerAccess, receive_prof_counter, 31), SLOT(DebuggerAccess, vprintf_type, 114),
        SLOT(KESTRO_SC_callbacks, version, 1), SLOT(KESTRO_SC_callbacks, initialized, 9),
        SLOT(KESTRO_SC_callbacks, query_at_suspension_point, 10),
        SLOT(KESTRO_SC_callbacks, reset, 13),  SLOT(KESTRO_SC_callbacks, set_port, 14),
        SLOT(KESTRO_SC_callbacks, read, 3),    SLOT(KESTRO_SC_callbacks, write, 4),
        SLOT(KESTRO_SC_callbacks, debug_read, 5), SLOT(KESTRO_SC_callbacks, debug_write, 6),
        SLOT(KESTRO_SC_callbacks, exchange_read, 7), SLOT(KESTRO_SC_callbacks, exchange_write, 8),
        SLOT(KESTRO_SC_callbacks, fetch, 11),  SLOT(KESTRO_SC_callbacks, debug_fetch, 12),
        SLOT(TETHER_handler, destroy, 3),      SLOT(TETHER_handler, process_property, 4),
        SLOT(TETHER_handler, command, 5),
        SLOT(KESTRO_IPT, version, 1),          SLOT(KESTRO_IPT, destroy, 2),
        SLOT(KESTRO_IPT, name, 3),             SLOT(KESTRO_IPT, description, 4),
    };
    // clang-format on
    ExpectSlots(cases, sizeof(cases) / sizeof(cases[0]));
}

// Both tables begin at slot 1, so slot 0 is not checked here, but an entry lost ahead of version
// would still shift every number. Addr_count has an id method in slot 2 and RAM4 has none, which
// is why destroy is 3 in one and 2 in the other.
TEST(SlotLayout, ProfilingAidsKeepTheirContractOrder) {
    // clang-format off
    const SlotCase cases[] = {
        SLOT(Addr_count, version, 1),       SLOT(Addr_count, id, 2),
        SLOT(Addr_count, destroy, 3),       SLOT(Addr_count, enabled, 4),
        SLOT(Addr_count, name, 5),          SLOT(Addr_count, short_name, 6),
        SLOT(Addr_count, get_count, 7),     SLOT(Addr_count, next_address, 8),
        SLOT(Addr_count, clear, 9),         SLOT(Addr_count, core_specific, 10),
        SLOT(Addr_count, supports_feature, 11), SLOT(Addr_count, suffix, 12),
        SLOT(RAM4, version, 1),             SLOT(RAM4, destroy, 2),
        SLOT(RAM4, get_locn, 3),            SLOT(RAM4, set_init_value, 4),
        SLOT(RAM4, next_index, 5),          SLOT(RAM4, get_locn_conditionally, 6),
    };
    // clang-format on
    ExpectSlots(cases, sizeof(cases) / sizeof(cases[0]));
}

// The instrumentation points of the extended interface, and the subscriber slots they call.
TEST(SlotLayout, InstrumentationPointsKeepTheirContractOrder) {
    // clang-format off
    const SlotCase cases[] = {
        SLOT(KESTRO_CoreRegistersIPT, getArchitectureFamilyName, 5), SLOT(KESTRO_CoreRegistersIPT, getRegisters, 6),
        SLOT(KESTRO_CoreRegistersIPT, getValue, 7), SLOT(KESTRO_CoreRegistersIPT, setValue, 8),
        SLOT(KESTRO_DisassemblyIPT, getInstructionSetModes, 5),
        SLOT(KESTRO_DisassemblyIPT, getMaxInstructionWordLength, 6), SLOT(KESTRO_DisassemblyIPT, position, 7),
        SLOT(KESTRO_AboutToExecuteInstructionIPT, supportsAddressRanges, 5),
        SLOT(KESTRO_AboutToExecuteInstructionIPT, subscribe, 6),
        SLOT(KESTRO_AboutToExecuteInstructionIPT, unsubscribe, 7),
        SLOT(KESTRO_CoreTimeIPT, getCurrentTime, 5), SLOT(KESTRO_CoreTimeIPT, getNumberOfExecutedCycles, 6),
        SLOT(KESTRO_CoreTimeIPT, getNumberOfExecutedInstructions, 7),
        SLOT(KESTRO_MemoryInspectionIPT, getAddressKind, 5), SLOT(KESTRO_MemoryInspectionIPT, providesSoftwareDataView, 6),
        SLOT(KESTRO_MemoryInspectionIPT, providesSoftwareInstrView, 7), SLOT(KESTRO_MemoryInspectionIPT, read, 8),
        SLOT(KESTRO_MemoryInspectionIPT, write, 9), SLOT(KESTRO_MemoryInspectionIPT, getMinimumAddressableUnit, 10),
        SLOT(KESTRO_MemoryInspectionIPT, getBytesPerWord, 11), SLOT(KESTRO_MemoryInspectionIPT, getInvariance, 12),
        SLOT(KESTRO_MemoryInspectionIPT, isBigEndian, 13),
        SLOT(KESTRO_DebugStateIPT, isInDebuggableState, 5),
        SLOT(KESTRO_CurrentInstructionIPT, getCurrentInstruction, 5),
        SLOT(KESTRO_BeginInstructionExecutionIPT, subscribe, 5), SLOT(KESTRO_BeginInstructionExecutionIPT, unsubscribe, 6),
        SLOT(KESTRO_BeginBasicBlockIPT, subscribe, 5), SLOT(KESTRO_BeginBasicBlockIPT, unsubscribe, 6),
        SLOT(KESTRO_ImageLoaderIPT, getSupportedImageFormats, 5), SLOT(KESTRO_ImageLoaderIPT, loadImage, 6),
        SLOT(KESTRO_CountersIPT, getCounterNames, 5), SLOT(KESTRO_CountersIPT, getCounterValue, 6),
        SLOT(KESTRO_EndInstructionExecutionIPT, subscribe, 5), SLOT(KESTRO_EndInstructionExecutionIPT, unsubscribe, 6),
        SLOT(KESTRO_CommandProcessorIPT, getAvailableCommands, 5), SLOT(KESTRO_CommandProcessorIPT, processChecked, 6),
        SLOT(KESTRO_EventIPT, collectSupportedEvents, 5), SLOT(KESTRO_EventIPT, getFullDescription, 6),
        SLOT(KESTRO_EventIPT, subscribe, 7), SLOT(KESTRO_EventIPT, unsubscribe, 8),
        SLOT(KESTRO_TracingIPT, subscribe, 5), SLOT(KESTRO_TracingIPT, unsubscribe, 6),
        SLOT(KESTRO_AboutToExecuteInstructionSubscriber, notifyAboutToExecuteInstruction, 3),
        SLOT(KESTRO_AboutToExecuteInstructionSubscriber, getAddress, 4),
        SLOT(KESTRO_BeginInstructionExecutionSubscriber, notifyBeginInstructionExecution, 3),
        SLOT(KESTRO_EndInstructionExecutionSubscriber, notifyEndInstructionExecution, 3),
        SLOT(KESTRO_BeginBasicBlockSubscriber, notifyBeginBasicBlock, 3),
        SLOT(KESTRO_EventSubscriber, handleEvent, 3), SLOT(KESTRO_EventSubscriber, isSubscriberOfEvent, 4),
        SLOT(KESTRO_EventSubscriber, getEvent, 5), SLOT(KESTRO_TracingSubscriber, notifyTraceEvent, 3),
    };
    // clang-format on
    ExpectSlots(cases, sizeof(cases) / sizeof(cases[0]));
}

// This interface has no id method, so destroy follows version directly in slot 2, and
// process_property and start come after it.
TEST(SlotLayout, GdbServerInterfaceKeepsItsContractOrder) {
    // clang-format off
    const SlotCase cases[] = {
        SLOT(GDB_RSP_api, FUNC0_dummy, 0), SLOT(GDB_RSP_api, version, 1), SLOT(GDB_RSP_api, destroy, 2),
        SLOT(GDB_RSP_api, process_property, 3), SLOT(GDB_RSP_api, start, 4),
    };
    // clang-format on
    ExpectSlots(cases, sizeof(cases) / sizeof(cases[0]));
}

#undef SLOT

} // namespace

} // namespace slot_layout_test
