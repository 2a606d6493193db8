/*
 * Drives the plug-in functions against real simulations and checks return values, output arguments
 * and error lines together. The fixture tests build one system through the extended interface,
 * then reach it by three kinds of opaque handle: a core, a simulation, or a registry context with
 * its items. The later tests create a standalone simulation and follow its handles through a hard
 * reset and destruction, or offer it devices whose initialisation fails. Build has to run before a
 * test uses the core, system or registry helpers, because they all go through zorn_. Log captures
 * have to be open before the call whose message is checked.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "ZornTestSupport.h"
#include "api/zorn/KestroZornEx.h"
#include "api/zorn/PluginApi.h"
#include "cosim/api/CosimApi.h"
#include "ioc/Counter.h"
#include "mem/MemoryDeviceLibrary.h"
#include "pluginlib/PluginProbe.h"
#include "support/LogCapture.h"
#include "sys/System.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "util/SharedLibrary.h"

namespace kestro::zornint {
namespace {

using test::FreshId;

// Data address shared by most of the memory tests. It is a multiple of 4, so kData + 2 is a
// misaligned word and kData + 0x13 rounds down to kData + 0x10.
constexpr uint32_t kData = 0x8000;

// A built single-core system behind an extended interface; `properties` go in before the build.
class PluginApi : public ::testing::Test {
protected:
    // Returns void because the ASSERT macros leave the function with a bare return. The properties
    // are pairs of C strings and default to none, so Build() gives the plain system.
    void Build(std::initializer_list<std::pair<const char*, const char*>> properties = {}) {
        // The mask clears the top bit of the low 32, so the fresh id stays a non-negative int
        // after the cast.
        ex_ = get_KESTRO_ZORN_EX_interface_ex(static_cast<int>(FreshId() & 0x7FFFFFFF));
        ASSERT_NE(ex_, nullptr);
        ex_->process_property("kestro_sc_mode", "0");
        ex_->process_property("kestro_isa_halt_on_reset", "0");
        // The caller's properties follow the two fixed ones and come before
        // prepare_for_simulation, which builds the system from them. A property that answers 0 was
        // not accepted, and the test stops with its name.
        for (const auto& [name, value] : properties)
            ASSERT_NE(ex_->process_property(name, value), 0) << name;
        ASSERT_EQ(ex_->prepare_for_simulation(0), 1);
        // wrapped() gives the plain interface behind the extended one. The tests use it for the
        // core, the system and the registry context, while ex_ stays the object that is destroyed.
        zorn_ = static_cast<KESTRO_ZORN_EX_impl*>(ex_)->wrapped();
        ASSERT_NE(zorn_->core(), nullptr);
    }
    // ex_ is still null when a test was skipped before it called Build, since TearDown runs for
    // skipped tests too. Only ex_ is destroyed here; zorn_ is just a view of what it wraps.
    void TearDown() override {
        if (ex_ != nullptr)
            ex_->destroy();
    }
    sys::cpu::Processor& Core() { return *zorn_->core(); }
    // The opaque core handle is the address of the Processor itself, so a cast is all the
    // conversion there is. Handles got this way must name the same object the plug-in functions
    // look for.
    cpuContext__* CoreHandle() { return reinterpret_cast<cpuContext__*>(zorn_->core()); }
    simContext__* SystemHandle() { return zorn_->system()->handle(); }
    // Reads the exception cause register through the core's own auxiliary register access. The
    // tests take 0 as no exception yet and compare before and after a faulting access.
    uint32_t Ecr() {
        uint32_t ecr = 0;
        Core().AuxRegRead(sys::cpu::aux::ECR, &ecr, 0);
        return ecr;
    }

    KESTRO_ZORN_EX* ex_ = nullptr;
    Kestro_zorn_intf* zorn_ = nullptr;
};

// The library built beside the tests is loaded as a memory-device library and reaches memory,
// the registry and counters through the exported functions alone.
TEST_F(PluginApi, APluginLibraryWorksThroughTheExportedFunctionsOnly) {
#ifndef KESTRO_TEST_PLUGIN_LIBRARY
    // The macro holds the path of the library and is defined when the build provides one. Without
    // it the test reports itself as skipped instead of passing silently.
    GTEST_SKIP() << "the test plug-in library was not built";
#else
    Build({{"kestro_mem-dev-lib", KESTRO_TEST_PLUGIN_LIBRARY}});
    sys::System* system = zorn_->system();
    // Exactly one library may be loaded, because the probe is looked up in the first handle of the
    // set.
    ASSERT_EQ(system->library_handles().size(), 1u);
    void* probe = nullptr;
    ASSERT_TRUE(
        util::system::SharedLibrary::Lookup(&probe, *system->library_handles().begin(), kPluginProbeSymbol));

    ioc::Context* core_context = zorn_->core_context();
    // Both counters are created and filled before the probe runs, since it finds them in the
    // core's context and reports what it read.
    auto* counter32 = static_cast<util::Counter*>(
        core_context->create_item(ioc::ContextItemInterface::kTypeCounter, "test.counter32"));
    auto* counter64 = static_cast<util::Counter64*>(
        core_context->create_item(ioc::ContextItemInterface::kTypeCounter64, "test.counter64"));
    ASSERT_NE(counter32, nullptr);
    ASSERT_NE(counter64, nullptr);
    counter32->value = 0x1234;
    // This value needs 33 bits. A reader that cut it to 32 would report 0x23456789, and the
    // comparison at the end would fail.
    counter64->value = 0x123456789ull;

    ZornExIntContext ids = {};
    // GetContext fills in the system, module and core numbers, which are the path the probe needs
    // to walk the registry from the global context down to this core.
    zorn_->GetContext(&ids);
    PluginProbeReport report;
    // The symbol lookup yields an untyped pointer, so the cast has to agree with the signature the
    // library was built with. The probe gets the core handle, the three ids and the address, and
    // answers through the report alone.
    reinterpret_cast<PluginProbeFunction>(probe)(CoreHandle(), ids.system_id, ids.module_id, ids.core_index,
                                                 kData, &report);
    EXPECT_EQ(report.loads, 1);
    EXPECT_EQ(report.core_write, 1);
    EXPECT_EQ(report.raw_read, 1);
    // Neither this word nor the 0xCAFEF00D below is passed to the probe. Both come from the
    // library's side, so a change there has to be made here as well.
    EXPECT_EQ(report.raw_value, 0x12345678u);
    EXPECT_EQ(report.raw_write, 1);
    EXPECT_EQ(report.core_read, 1);
    EXPECT_EQ(report.core_value, 0xCAFEF00Du);
    // The context the probe reached must be the processor level, and the id check after it ties it
    // to this very core rather than to another one of the same level.
    EXPECT_EQ(report.level, static_cast<uint32_t>(ioc::Context::kProcessor));
    EXPECT_EQ(report.id, core_context->id());
    EXPECT_EQ(report.parent_matches, 1);
    EXPECT_EQ(report.manager_found, 1);
    EXPECT_EQ(report.manager_subscribed, 1);
    EXPECT_EQ(report.counter32, 0x1234u);
    EXPECT_EQ(report.counter64, 0x123456789ull);
#endif
}

TEST_F(PluginApi, ALibraryWithoutItsEntryPointIsReported) {
#ifndef KESTRO_TEST_PLUGIN_NO_ENTRY_LIBRARY
    GTEST_SKIP() << "the test plug-in library was not built";
#else
    // Opened before Build because the message is logged while the system is being built. The
    // assertions inside Build also show that a library without the entry point does not make the
    // build fail.
    kestro::test::LogCapture log;
    Build({{"kestro_mem-dev-lib", KESTRO_TEST_PLUGIN_NO_ENTRY_LIBRARY}});
    EXPECT_NE(log.Text().find("does not export simLoadMemoryDevice"), std::string::npos) << log.Text();
#endif
}

// Every function of the plug-in interface is visible to the libraries the executable loads.
TEST(PluginApiExports, EveryFunctionIsExported) {
    // Plain C names, as a library would ask for them; a function compiled with a mangled C++ name
    // would not be found under these. One entry, kIocContextItemIPTManagerID, is a variable, which
    // dlsym resolves just like a function. A new plug-in function needs an entry here to be
    // covered.
    const char* names[] = {"simCpuReadByte",
                           "simCpuReadByteSigned",
                           "simCpuReadHalf",
                           "simCpuReadHalfSigned",
                           "simCpuReadWord",
                           "simCpuWriteByte",
                           "simCpuWriteHalf",
                           "simCpuWriteWord",
                           "simCpuReadBlock",
                           "simCpuWriteBlock",
                           "simCpuReadBlockExternalAgent",
                           "simCpuWriteBlockExternalAgent",
                           "simReadByte",
                           "simReadHalf",
                           "simReadWord",
                           "simWriteByte",
                           "simWriteHalf",
                           "simWriteWord",
                           "simReadBlock",
                           "simWriteBlock",
                           "simSimReadBlockExternalAgent",
                           "simSimWriteBlockExternalAgent",
                           "iocGetGlobalContext",
                           "iocGetContext",
                           "iocContextGetId",
                           "iocContextGetLevel",
                           "iocContextGetName",
                           "iocContextGetParent",
                           "iocContextGetItem",
                           "kIocContextItemIPTManagerID",
                           "iptInsertAboutToExecuteInstructionIpt",
                           "iptRemoveAboutToExecuteInstructionIpt",
                           "iptRemoveAboutToExecuteInstructionIptSubscriber",
                           "iptInsertBeginInstructionExecutionIpt",
                           "iptRemoveBeginInstructionExecutionIpt",
                           "iptRemoveBeginInstructionExecutionIptSubscriber",
                           "iptInsertEndInstructionExecutionIpt",
                           "iptRemoveEndInstructionExecutionIpt",
                           "iptRemoveEndInstructionExecutionIptSubscriber",
                           "iptInsertBeginBasicBlockInstructionIpt",
                           "iptRemoveBeginBasicBlockInstructionIpt",
                           "iptRemoveBeginBasicBlockInstructionIptSubscriber",
                           "iptInsertEventIpt",
                           "iptRemoveEventIpt",
                           "iptRemoveEventIptSubscriber",
                           "profCounter32GetValue",
                           "profCounter64GetValue",
                           "simRegisterMemoryDevice",
                           "cpuRegisterMemoryDevice",
                           "get_KESTRO_ZORN_EX_interface"};
    // RTLD_DEFAULT searches the executable and the libraries loaded with global scope. A function
    // that is merely linked into the executable but absent from its dynamic symbol table gives
    // null here.
    for (const char* name : names)
        EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
    // The variable's content matters too, since plug-ins pass it as the key when they look for the
    // manager.
    EXPECT_STREQ(kIocContextItemIPTManagerID, "ipt.manager");
}

// Does nothing when called. Its address serves as the callback, and removing a subscriber takes
// the same address together with the same subscriber object.
void CountBegin(IocContext__*, IocContextItem__*, HandleBeginInstructionExecutionObj__*, uint32_t, uint32_t) {
}
// Ignores its arguments like CountBegin, but event callbacks have a result, so it returns 0.
int Answer(IocContext__*, IocContextItem__*, HandleEventObj__*, ipt::EventIPTKind) {
    return 0;
}

// One refused call. The results are pointers, ints and counter values, and each lambda turns its
// own into a uint64_t so that one comparison with 0 covers them all. Pointer results become 1 when
// they are not null.
struct HandleCase {
    const char* name;
    std::function<uint64_t(IocContextItem__* item)> call;
    // The line a null context logs; the item cases build theirs from the name.
    const char* line = nullptr;
};

// Null handles, and items of the wrong type, are refused with the function's own error line.
TEST_F(PluginApi, NullAndWrongTypeHandlesAreRefusedWithTheirFunctionsName) {
    Build();
    // Walks the registry from the inside out: the global context, the system by its id, module 0,
    // then core 0. The null check comes after the last step, so a failure of an earlier lookup
    // shows up there.
    IocContext__* core =
        iocGetContext(iocGetContext(iocGetContext(iocGetGlobalContext(), zorn_->system()->id()), 0), 0);
    ASSERT_NE(core, nullptr);
    IocContextItem__* manager = iocContextGetItem(core, kIocContextItemIPTManagerID);
    ASSERT_NE(manager, nullptr);
    // The logger is a live item but no instrumentation manager, so it reaches the type check of
    // the ipt functions instead of failing as null.
    IocContextItem__* logger = iocContextGetItem(iocGetGlobalContext(), ioc::ContextItemId::kLogger);
    ASSERT_NE(logger, nullptr);
    auto* counter32 = zorn_->core_context()->create_item(ioc::ContextItemInterface::kTypeCounter, "c32");
    IocContextItem__* narrow = reinterpret_cast<IocContextItem__*>(counter32);
    // The fixture's own address stands for the subscriber object. CountBegin and Answer ignore
    // their arguments, so nothing in this test reads it as the type it is cast to.
    auto* obj = reinterpret_cast<HandleBeginInstructionExecutionObj__*>(this);
    auto* event_obj = reinterpret_cast<HandleEventObj__*>(this);
    uint32_t out = 0;

    // Null contexts, then null and wrong items; `item` is the handle under test.
    const HandleCase context_cases[] = {
        {"iocGetContext", [](IocContextItem__*) { return uint64_t(iocGetContext(nullptr, 0) != nullptr); },
         "[API-IOC] 'iocGetContext': passed IocContext is 0."},
        {"iocContextGetId", [](IocContextItem__*) { return uint64_t(iocContextGetId(nullptr)); },
         "[API-IOC] 'iocContextGetId': passed IocContext is 0."},
        {"iocContextGetLevel", [](IocContextItem__*) { return uint64_t(iocContextGetLevel(nullptr)); },
         "[API-IOC] 'iocContextGetLevel': passed IocContext is 0."},
        {"iocContextGetName",
         [](IocContextItem__*) { return uint64_t(iocContextGetName(nullptr) != nullptr); },
         "[API-IOC] 'iocContextGetName': passed IocContext is 0."},
        {"iocContextGetParent",
         [](IocContextItem__*) { return uint64_t(iocContextGetParent(nullptr) != nullptr); },
         "[API-IOC] 'iocContextGetParent': passed IocContext is 0."},
        {"iocContextGetItem",
         [](IocContextItem__*) { return uint64_t(iocContextGetItem(nullptr, "ipt.manager") != nullptr); },
         "[API-IOC] 'iocContextGetItem': passed IocContext is 0."},
        {"simCpuReadWord", [&](IocContextItem__*) { return uint64_t(simCpuReadWord(nullptr, 0, &out)); },
         "[API-MEM] 'simCpuReadWord': passed cpuContext is 0."},
        {"simCpuWriteHalf", [](IocContextItem__*) { return uint64_t(simCpuWriteHalf(nullptr, 0, 0)); },
         "[API-MEM] 'simCpuWriteHalf': passed cpuContext is 0."},
        {"simCpuReadBlock",
         [](IocContextItem__*) { return uint64_t(simCpuReadBlock(nullptr, 0, 4, nullptr)); },
         "[API-MEM] 'simCpuReadBlock': passed cpuContext is 0."},
        {"simReadWord", [&](IocContextItem__*) { return uint64_t(simReadWord(nullptr, 0, &out)); },
         "[API-MEM] 'simReadWord': passed simContext is 0."},
        {"simWriteBlock", [](IocContextItem__*) { return uint64_t(simWriteBlock(nullptr, 0, 4, nullptr)); },
         "[API-MEM] 'simWriteBlock': passed simContext is 0."},
    };
    // These lambdas ignore the item argument and pass the null context themselves, hence
    // call(nullptr).
    for (const HandleCase& c : context_cases) {
        // A new capture for each case, so that a line logged by one function cannot satisfy the
        // check of the next.
        kestro::test::LogCapture log;
        EXPECT_EQ(c.call(nullptr), 0u) << c.name;
        EXPECT_NE(log.Text().find(c.line), std::string::npos) << c.name << ": " << log.Text();
    }

    // The name is the one expected in the log line, which is not the called function in two cases:
    // iptInsertAboutToExecuteInstructionIpt and iptInsertEventIpt report themselves with Register
    // in place of Insert. Correcting the names here to match the calls would break the comparison.
    const HandleCase item_cases[] = {
        {"iptRegisterAboutToExecuteInstructionIpt",
         [](IocContextItem__* item) {
             // The insert cases pass a real callback, so that the item handle is what gets refused
             // and not a null callback, which has an error line of its own.
             return uint64_t(iptInsertAboutToExecuteInstructionIpt(
                 item, nullptr,
                 [](IocContext__*, IocContextItem__*, HandleAboutToExecuteInstructionObj__*, uint32_t) {
                     return 0;
                 },
                 0x100));
         }},
        {"iptRemoveAboutToExecuteInstructionIpt",
         [](IocContextItem__* item) { return uint64_t(iptRemoveAboutToExecuteInstructionIpt(item, 0x100)); }},
        {"iptRemoveAboutToExecuteInstructionIptSubscriber",
         [](IocContextItem__* item) {
             return uint64_t(iptRemoveAboutToExecuteInstructionIptSubscriber(item, nullptr, nullptr, 0x100));
         }},
        {"iptInsertBeginInstructionExecutionIpt",
         [&](IocContextItem__* item) {
             return uint64_t(iptInsertBeginInstructionExecutionIpt(item, obj, CountBegin));
         }},
        {"iptRemoveBeginInstructionExecutionIpt",
         [](IocContextItem__* item) { return uint64_t(iptRemoveBeginInstructionExecutionIpt(item)); }},
        {"iptRemoveBeginInstructionExecutionIptSubscriber",
         [&](IocContextItem__* item) {
             return uint64_t(iptRemoveBeginInstructionExecutionIptSubscriber(item, obj, CountBegin));
         }},
        {"iptInsertEndInstructionExecutionIpt",
         [](IocContextItem__* item) {
             return uint64_t(iptInsertEndInstructionExecutionIpt(item, nullptr,
                                                                 [](IocContext__*, IocContextItem__*,
                                                                    HandleEndInstructionExecutionObj__*,
                                                                    uint32_t, uint32_t) {}));
         }},
        {"iptRemoveEndInstructionExecutionIpt",
         [](IocContextItem__* item) { return uint64_t(iptRemoveEndInstructionExecutionIpt(item)); }},
        {"iptRemoveEndInstructionExecutionIptSubscriber",
         [](IocContextItem__* item) {
             return uint64_t(iptRemoveEndInstructionExecutionIptSubscriber(item, nullptr, nullptr));
         }},
        {"iptInsertBeginBasicBlockInstructionIpt",
         [](IocContextItem__* item) {
             return uint64_t(iptInsertBeginBasicBlockInstructionIpt(
                 item, nullptr,
                 [](IocContext__*, IocContextItem__*, HandleBeginBasicBlockObj__*, uint32_t) {}));
         }},
        {"iptRemoveBeginBasicBlockInstructionIpt",
         [](IocContextItem__* item) { return uint64_t(iptRemoveBeginBasicBlockInstructionIpt(item)); }},
        {"iptRemoveBeginBasicBlockInstructionIptSubscriber",
         [](IocContextItem__* item) {
             return uint64_t(iptRemoveBeginBasicBlockInstructionIptSubscriber(item, nullptr, nullptr));
         }},
        {"iptRegisterEventIpt",
         [&](IocContextItem__* item) {
             return uint64_t(iptInsertEventIpt(item, event_obj, Answer, ipt::kEventIPTCoreHalted));
         }},
        {"iptRemoveEventIpt",
         [](IocContextItem__* item) { return uint64_t(iptRemoveEventIpt(item, ipt::kEventIPTCoreHalted)); }},
        {"iptRemoveEventIptSubscriber",
         [&](IocContextItem__* item) {
             return uint64_t(iptRemoveEventIptSubscriber(item, event_obj, Answer, ipt::kEventIPTCoreHalted));
         }},
    };
    // A null item and one of another type, each with its own line.
    auto expect_refused = [](const HandleCase& c, const char* tag, IocContextItem__* wrong) {
        // The null pointer is cast so that both list elements have the same type, which a braced
        // list in a range loop needs.
        for (IocContextItem__* item : {static_cast<IocContextItem__*>(nullptr), wrong}) {
            kestro::test::LogCapture log;
            EXPECT_EQ(c.call(item), 0u) << c.name;
            // For iptRemoveEventIpt and a null item this builds "[API-IPT] 'iptRemoveEventIpt':
            // passed IocContextItem is 0."; with the logger the same line ends in "has wrong
            // type."
            const std::string line = std::string(tag) + " '" + c.name + "': passed IocContextItem " +
                                     (item == nullptr ? "is 0." : "has wrong type.");
            EXPECT_NE(log.Text().find(line), std::string::npos) << line << ": " << log.Text();
        }
    };
    for (const HandleCase& c : item_cases)
        expect_refused(c, "[API-IPT]", logger);

    // The two readers are checked one by one rather than in a loop because each needs a different
    // wrong item.
    const HandleCase counter_cases[] = {
        {"profCounter32GetValue",
         [](IocContextItem__* item) { return uint64_t(profCounter32GetValue(item)); }},
        {"profCounter64GetValue", [](IocContextItem__* item) { return profCounter64GetValue(item); }},
    };
    // A 32-bit counter is the wrong type for the 64-bit reader, the manager for the 32-bit one.
    expect_refused(counter_cases[0], "[API-PROF]", manager);
    // The 32-bit counter is the closest wrong type there is: the 64-bit reader has to tell the two
    // counter types apart and not just counters from other items.
    expect_refused(counter_cases[1], "[API-PROF]", narrow);

    // A subscription without a callback would never fire: refused as well.
    kestro::test::LogCapture log;
    // Manager and subscriber are valid here, so the missing callback is the sole reason for the 0.
    EXPECT_EQ(iptInsertBeginInstructionExecutionIpt(manager, obj, nullptr), 0);
    EXPECT_NE(log.Text().find("[API-IPT] 'iptInsertBeginInstructionExecutionIpt': passed callback is 0."),
              std::string::npos)
        << log.Text();
    // The same call with a callback succeeds, which shows that nothing else was refused above. The
    // removal names the same pair and has to find it, and it leaves the manager without this
    // subscription.
    EXPECT_EQ(iptInsertBeginInstructionExecutionIpt(manager, obj, CountBegin), 1);
    EXPECT_EQ(iptRemoveBeginInstructionExecutionIptSubscriber(manager, obj, CountBegin), 1);
}

// Checks the shape of the tree: level 0 is the global context, 1 a system, 2 a module and 3 a
// core. Systems are found by id, modules and cores here by index 0.
TEST_F(PluginApi, TheRegistryLeadsFromTheGlobalContextToTheCoresManager) {
    Build();
    IocContext__* global = iocGetGlobalContext();
    EXPECT_EQ(iocContextGetLevel(global), 0u);
    // The global context is the root, so null is its proper parent and not an error as it is for a
    // null handle.
    EXPECT_EQ(iocContextGetParent(global), nullptr);
    IocContext__* system = iocGetContext(global, zorn_->system()->id());
    ASSERT_NE(system, nullptr);
    IocContext__* module = iocGetContext(system, 0);
    IocContext__* core = iocGetContext(module, 0);
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(iocContextGetLevel(system), 1u);
    EXPECT_EQ(iocContextGetLevel(module), 2u);
    EXPECT_EQ(iocContextGetLevel(core), 3u);
    EXPECT_EQ(iocContextGetParent(core), module);
    EXPECT_STREQ(iocContextGetName(core), zorn_->core_context()->name());
    // The handle is the address of the Context object itself, so the C view and the C++ view have
    // to agree on identity and not just on the name.
    EXPECT_EQ(reinterpret_cast<ioc::Context*>(core), zorn_->core_context());
    // An unknown child or item name on a live context gives null, so plug-ins have to check each
    // lookup before they use it.
    EXPECT_EQ(iocGetContext(core, 99), nullptr);
    EXPECT_EQ(iocContextGetItem(core, "no.such.item"), nullptr);
    IocContextItem__* manager = iocContextGetItem(core, kIocContextItemIPTManagerID);
    // Both sides are compared as ContextItemInterface pointers. The static_cast of the manager
    // moves to its base class part, which is the address that is handed out as the item handle.
    EXPECT_EQ(reinterpret_cast<ioc::ContextItemInterface*>(manager),
              static_cast<ioc::ContextItemInterface*>(zorn_->core()->ipt_manager()));
}

// The core view is the access of a load or store instruction, the raw view host bytes.
TEST_F(PluginApi, CoreViewAccessesActAsLoadsAndStores) {
    Build();
    cpuContext__* core = CoreHandle();
    // 0x80 and 0xFF both have their top bit set, so the signed and the unsigned reads below must
    // give different results: 0x80 reads as 0x80 or as 0xFFFFFF80.
    ASSERT_EQ(simCpuWriteByte(core, kData, 0x80), 1);
    ASSERT_EQ(simCpuWriteByte(core, kData + 1, 0xFF), 1);
    uint32_t value = 0;
    ASSERT_EQ(simCpuReadByte(core, kData, &value), 1);
    EXPECT_EQ(value, 0x80u);
    ASSERT_EQ(simCpuReadByteSigned(core, kData, &value), 1);
    EXPECT_EQ(value, 0xFFFFFF80u);
    // The byte at the lower address is the low one, so 0x80 followed by 0xFF is the half 0xFF80.
    ASSERT_EQ(simCpuReadHalf(core, kData, &value), 1);
    EXPECT_EQ(value, 0xFF80u);
    ASSERT_EQ(simCpuReadHalfSigned(core, kData, &value), 1);
    EXPECT_EQ(value, 0xFFFFFF80u);
    // A half store keeps the low 16 bits and drops 0xABCD. The following word then joins 0x1234 as
    // its upper half to the 0xFF80 already in memory.
    ASSERT_EQ(simCpuWriteHalf(core, kData + 2, 0xABCD1234), 1);
    ASSERT_EQ(simCpuReadWord(core, kData, &value), 1);
    EXPECT_EQ(value, 0x1234FF80u);

    // A misaligned word without AD raises the exception and reads nothing.
    value = 7;
    // ECR must be 0 first, otherwise the non-zero value after the refused load would prove
    // nothing. The 7 put into value shows that a failed read leaves the output alone.
    EXPECT_EQ(Ecr(), 0u);
    EXPECT_EQ(simCpuReadWord(core, kData + 2, &value), 0);
    EXPECT_EQ(value, 7u);
    EXPECT_NE(Ecr(), 0u);
    // With AD set the core allows misaligned accesses. The word at kData + 2 takes the bytes 34 12
    // from the earlier half store and 44 33 from the new word, which makes 0x33441234.
    Core().state().AD = 1;
    ASSERT_EQ(simCpuWriteWord(core, kData + 4, 0x11223344), 1);
    ASSERT_EQ(simCpuReadWord(core, kData + 2, &value), 1);
    EXPECT_EQ(value, 0x33441234u);

    // Raw accesses round the address down to their width.
    ASSERT_EQ(simWriteWord(SystemHandle(), kData + 0x13, 0xA1B2C3D4), 1);
    ASSERT_EQ(simReadWord(SystemHandle(), kData + 0x10, &value), 1);
    EXPECT_EQ(value, 0xA1B2C3D4u);
    ASSERT_EQ(simReadHalf(SystemHandle(), kData + 0x13, &value), 1);
    EXPECT_EQ(value, 0xA1B2u);
    ASSERT_EQ(simReadByte(SystemHandle(), kData + 0x13, &value), 1);
    EXPECT_EQ(value, 0xA1u);

    uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Eight different bytes are written through the core and read back raw, so a block that was
    // swapped or shifted on the way would not compare equal.
    ASSERT_EQ(simCpuWriteBlock(core, kData + 0x20, sizeof(block), block), 1);
    uint8_t back[8] = {};
    ASSERT_EQ(simReadBlock(SystemHandle(), kData + 0x20, sizeof(back), back), 1);
    EXPECT_EQ(memcmp(block, back, sizeof(block)), 0);
    ASSERT_EQ(simCpuReadBlockExternalAgent(core, kData + 0x20, sizeof(back), back, 1729), 1);
    EXPECT_EQ(memcmp(block, back, sizeof(block)), 0);
}

// The core stores the bytes 11 22 33 44 in ascending order. The raw read takes them as a
// little-endian host word and gets 0x44332211, while the core's own load gives back the stored
// value.
TEST_F(PluginApi, RawAccessesSeeTheHostOrderOfABigEndianCore) {
    Build({{"kestro_isa_big_endian", "1"}});
    // Makes sure the property reached the options; otherwise a little-endian core would be what
    // the rest of the test examines.
    ASSERT_NE(zorn_->sim_options()->big_endian, false);
    ASSERT_EQ(simCpuWriteWord(CoreHandle(), kData, 0x11223344), 1);
    uint32_t value = 0;
    ASSERT_EQ(simReadWord(SystemHandle(), kData, &value), 1);
    EXPECT_EQ(value, 0x44332211u);
    ASSERT_EQ(simCpuReadWord(CoreHandle(), kData, &value), 1);
    EXPECT_EQ(value, 0x11223344u);
}

// A device without host memory has no bytes a raw access could reach.
TEST_F(PluginApi, RawAccessToADeviceWithoutHostMemoryAnswersZero) {
#ifndef KESTRO_TEST_MEMORY_DEVICE_LIBRARY
    GTEST_SKIP() << "the test memory-device library was not built";
#else
    Build({{"kestro_mem-dev-lib", KESTRO_TEST_MEMORY_DEVICE_LIBRARY}});
    kestro::test::LogCapture log;
    // A value other than the answer of the device or a plain 0, so an output touched by the
    // refused read would be noticed.
    uint32_t value = 7;
    EXPECT_EQ(simReadWord(SystemHandle(), 0x70000040, &value), 0);
    EXPECT_EQ(value, 7u);
    // A raw write is refused with 0 just like the read, and the log check after it accepts the
    // message from either.
    EXPECT_EQ(simWriteWord(SystemHandle(), 0x70000040, 1), 0);
    EXPECT_NE(log.Text().find("lies in a device without host memory"), std::string::npos) << log.Text();
    // The core's view reaches the device.
    ASSERT_EQ(simCpuReadWord(CoreHandle(), 0x70000040, &value), 1);
    // The same address answers through the core, so the earlier zeros come from the raw path and
    // not from a device that was left out.
    EXPECT_EQ(value, 0xD0000040u);
#endif
}

} // namespace
} // namespace kestro::zornint

namespace kestro::zornint {
namespace {

// Handles are checked against the live objects: a simulation after its destruction, a core kept
// across a hard reset that rebuilt it, a core passed as a simulation, a context and an item of
// a destroyed simulation each get the function's ERROR line and 0, and are never followed.
TEST(PluginApiHandles, HandlesOfDestroyedOrOtherObjectsAreRefused) {
    // A named string gives the call a writable buffer through data(), which a string literal would
    // not.
    std::string text = "sim -q -o isa_family=heron";
    simContext__* sim = simCreateContextStandalone(text.data());
    ASSERT_NE(sim, nullptr);
    cpuContext__* core = simGetCpuContext(sim, 0);
    ASSERT_NE(core, nullptr);
    uint32_t value = 0;
    // Both handles work on the same memory before anything is refused, so the later refusals
    // cannot be blamed on a broken setup.
    EXPECT_EQ(simCpuWriteWord(core, kData, 0x11223344), 1);
    EXPECT_EQ(simReadWord(sim, kData, &value), 1);
    EXPECT_EQ(value, 0x11223344u);

    kestro::test::LogCapture log;
    // A core handle as a simulation handle, and a simulation handle as a core handle.
    EXPECT_EQ(simReadWord(reinterpret_cast<simContext__*>(core), kData, &value), 0);
    EXPECT_NE(log.Take().find("[API-MEM] 'simReadWord': passed simContext is no live simulation."),
              std::string::npos);
    EXPECT_EQ(simCpuReadWord(reinterpret_cast<cpuContext__*>(sim), kData, &value), 0);
    EXPECT_NE(log.Take().find("[API-MEM] 'simCpuReadWord': passed cpuContext is no live core."),
              std::string::npos);

    // A registry context and an item of this simulation, kept for after its destruction.
    const uint32_t id = sys::System::FromHandle(sim)->id();
    IocContext__* core_context = iocGetContext(iocGetContext(iocGetContext(iocGetGlobalContext(), id), 0), 0);
    ASSERT_NE(core_context, nullptr);
    IocContextItem__* manager = iocContextGetItem(core_context, kIocContextItemIPTManagerID);
    ASSERT_NE(manager, nullptr);

    // A hard reset builds the cores again: the old handle names no core (unless the new core
    // happens to live where the old one did).
    simHardReset(sim);
    cpuContext__* rebuilt = simGetCpuContext(sim, 0);
    ASSERT_NE(rebuilt, nullptr);
    // A new core can be placed at the address the old one had. The old handle is then valid again
    // and a refusal cannot be expected, so the check is left out in that case.
    if (rebuilt != core) {
        // Called for its effect alone: it drops what the reset logged, so that the next check sees
        // just the line of the refused write.
        log.Take();
        EXPECT_EQ(simCpuWriteBlock(core, kData, 4, reinterpret_cast<const uint8_t*>(&value)), 0);
        EXPECT_NE(log.Take().find("[API-MEM] 'simCpuWriteBlock': passed cpuContext is no live core."),
                  std::string::npos);
    }
    EXPECT_EQ(simCpuReadWord(rebuilt, kData, &value), 1);
    // The context and the manager are looked up again after the reset, so that the checks after
    // the destruction use handles that were live right up to it.
    core_context = iocGetContext(iocGetContext(iocGetContext(iocGetGlobalContext(), id), 0), 0);
    manager = iocContextGetItem(core_context, kIocContextItemIPTManagerID);
    ASSERT_NE(manager, nullptr);

    // Ends the life of the simulation, its rebuilt core and their registry entries. The handles
    // kept in sim, rebuilt, core_context and manager stay in use below purely as values to be
    // refused.
    simDestroyContext(sim);
    log.Take();
    EXPECT_EQ(simReadBlock(sim, kData, 4, reinterpret_cast<uint8_t*>(&value)), 0);
    EXPECT_NE(log.Take().find("[API-MEM] 'simReadBlock': passed simContext is no live simulation."),
              std::string::npos);
    EXPECT_EQ(simCpuReadWord(rebuilt, kData, &value), 0);
    EXPECT_NE(log.Take().find("[API-MEM] 'simCpuReadWord': passed cpuContext is no live core."),
              std::string::npos);
    EXPECT_EQ(iocContextGetId(core_context), 0u);
    EXPECT_NE(log.Take().find("[API-IOC] 'iocContextGetId': passed IocContext is no live context."),
              std::string::npos);
    // Checked by its result alone; its log line is dropped by being taken along with the next one,
    // which is found by a search in the text.
    EXPECT_EQ(iocContextGetName(core_context), nullptr);
    EXPECT_EQ(iptRemoveEventIpt(manager, ipt::kEventIPTCoreHalted), 0);
    EXPECT_NE(log.Take().find("[API-IPT] 'iptRemoveEventIpt': passed IocContextItem is no live item."),
              std::string::npos);
    // The manager would also be the wrong type for a counter reader. The expected line speaks of
    // no live item, so the liveness check has to come before the type is looked at.
    EXPECT_EQ(profCounter64GetValue(manager), 0u);
    EXPECT_NE(log.Take().find("[API-PROF] 'profCounter64GetValue': passed IocContextItem is no live item."),
              std::string::npos);
    // The global context and its items stay live.
    EXPECT_NE(iocContextGetName(iocGetGlobalContext()), nullptr);
    // Destroying one simulation must not take the shared root or its logger with it, as other
    // simulations find their way through them.
    EXPECT_NE(iocContextGetItem(iocGetGlobalContext(), ioc::ContextItemId::kLogger), nullptr);
}

} // namespace
} // namespace kestro::zornint

namespace kestro::zornint {
namespace {

// A device that cannot initialise; every access it is asked counts.
class FailingDevice final : public kestro::mem::MemoryDeviceInterface {
public:
    // The begin, the end and the result of Init reappear in the expected log lines, so changing
    // one of them means changing those strings too.
    uint64_t GetRangeBegin() const override { return kBegin; }
    uint64_t GetRangeEnd() const override { return kBegin + 0x1000; }
    uint32_t GetSize() const override { return 0x1000; }
    // A non-zero result means failure. The value itself is shown in brackets in the log, hence the
    // "(7)" that the test looks for.
    int Init(uint32_t) override { return 7; }
    uint32_t Fetch(kestro::mem::Transaction<kestro::mem::DefaultTransaction>&) override {
        // The comma operator counts the access first and then returns 1. The other handlers do the
        // same, so one counter covers fetches, reads and both kinds of write.
        return ++accesses, 1;
    }
    uint32_t Read(kestro::mem::Transaction<kestro::mem::DefaultTransaction>&) override {
        return ++accesses, 1;
    }
    uint32_t Write(kestro::mem::Transaction<kestro::mem::DefaultTransaction>&) override {
        return ++accesses, 1;
    }
    uint32_t Write(kestro::mem::Transaction<kestro::mem::TransformTransaction>&) override {
        return ++accesses, 1;
    }
    static constexpr uint64_t kBegin = 0x60000000;
    int accesses = 0;
};

// A device whose Init fails is logged and left out, for the system and for a core: its range
// stays plain memory that loads and stores reach.
TEST(PluginApiDevices, ADeviceThatFailsToInitialiseIsLeftOut) {
    std::string text = "sim -q -o isa_family=heron";
    simContext__* sim = simCreateContextStandalone(text.data());
    ASSERT_NE(sim, nullptr);
    cpuContext__* core = simGetCpuContext(sim, 0);
    // Two separate devices, one offered to the simulation and one to the core. Both are locals of
    // the test and still exist when the simulation is destroyed at its end.
    FailingDevice shared;
    FailingDevice local;
    kestro::test::LogCapture log;
    EXPECT_EQ(simRegisterMemoryDevice(sim, &shared), 0);
    EXPECT_NE(
        log.Take().find("[MEM] MemoryDevice for range: 0x0000000060000000 - 0x0000000060001000 failed to "
                        "initialise (7): left out"),
        std::string::npos);
    // The second device claims the same range as the first, which was left out. The same text is
    // expected, so the failure is again that of Init and not a clash of ranges.
    EXPECT_EQ(cpuRegisterMemoryDevice(core, &local), 0);
    EXPECT_NE(log.Take().find("MemoryDevice for range: 0x0000000060000000 - 0x0000000060001000 failed to "
                              "initialise (7): left out"),
              std::string::npos);
    uint32_t value = 0;
    // The range has to behave as ordinary memory now: the store succeeds and the load returns the
    // same word, although two devices had asked for these addresses.
    EXPECT_EQ(simCpuWriteWord(core, FailingDevice::kBegin, 0xCAFE), 1);
    EXPECT_EQ(simCpuReadWord(core, FailingDevice::kBegin, &value), 1);
    EXPECT_EQ(value, 0xCAFEu);
    // Both counters are never decreased, so a sum of 0 means that neither device saw the store or
    // the load.
    EXPECT_EQ(shared.accesses + local.accesses, 0);
    simDestroyContext(sim);
}

} // namespace
} // namespace kestro::zornint
