#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "ZornTestSupport.h"
#include "support/Encoder.h"
#include "sys/System.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/mmu/MemoryUnitInterface.h"
#include "util/Version.h"

namespace kestro::zornint::zorn_interface_test {
namespace {

namespace enc = kestro::test;
using test::FreshId;
using test::ProgramBytes;
using test::ScopedLogLevel;

using Properties = std::vector<std::pair<const char*, const char*>>;

constexpr int kAux = Kestro_zorn_intf::kFirstAuxRegister;
constexpr int kAuxIdentity = 0x04;
constexpr int kAuxPc = 0x06;
constexpr int kAuxStatus32 = 0x0A;
constexpr unsigned long kStatus32Halt = 0x1;

constexpr uint32_t kCode = 0x1000;
constexpr uint32_t kData = 0x2000;

// mov r1, 21; add r2, r1, r1; st r2, [r3]; brk
std::vector<uint8_t> StoreProgram() {
    return ProgramBytes({enc::Rru6(enc::op::kMov, 0, 1, 21), enc::Rrr(enc::op::kAdd, 2, 1, 1),
                         enc::St({}, 2, 3, 0), enc::Zop(enc::zop::kBrk, 1, 0)});
}

// One debugger interface from the entry point, released by the fixture.
class ZornInterface : public ::testing::Test {
protected:
    void SetUp() override { zorn_ = get_ZORN_interface_ex(FreshId()); }
    void TearDown() override {
        if (zorn_ != nullptr)
            zorn_->destroy();
    }
    Kestro_zorn_intf* intf() { return static_cast<Kestro_zorn_intf*>(zorn_); }

    void Build(const Properties& properties) {
        for (const auto& [name, value] : properties)
            ASSERT_NE(zorn_->process_property(name, value), 0) << name;
        ASSERT_EQ(zorn_->prepare_for_new_program(1), 1);
    }
    void Load(uint32_t address, std::vector<uint8_t> bytes) {
        ASSERT_EQ(zorn_->write_memory(address, bytes.data(), bytes.size(), 0),
                  static_cast<int>(bytes.size()));
    }
    unsigned long Reg(int reg) {
        unsigned long value = 0xBAD;
        EXPECT_EQ(zorn_->read_reg(reg, &value), 1) << reg;
        return value;
    }
    bool Halted() {
        unsigned long status32 = 0;
        EXPECT_EQ(zorn_->read_banked_reg(Kestro_zorn_intf::kBankAuxRegisters, kAuxStatus32, &status32), 1);
        return (status32 & kStatus32Halt) != 0;
    }

    ZORN* zorn_ = nullptr;
};

// The version property prints the banner between two lines of stars, with the source revision
// the build was made from (a checkout's commit count, not a constant).
TEST_F(ZornInterface, VersionPropertyPrintsTheBannerAndTheSourceRevision) {
    const std::string revision = util::version::GetRevision();
    ASSERT_FALSE(revision.empty());
    EXPECT_EQ(revision.find_first_not_of("0123456789"), std::string::npos) << revision;
    ::testing::internal::CaptureStdout();
    ASSERT_NE(zorn_->process_property("kestro_version", "1"), 0);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    const std::string stars(20, '*');
    EXPECT_EQ(printed, stars + "\n" + util::version::GetCopyrightMessage() + "\nREV: " + revision + "\n" +
                           stars + "\n");
}

TEST_F(ZornInterface, WithoutASystemEverySlotThatNeedsOneAnswersZero) {
    unsigned long value = 0x55;
    uint8_t buffer[4] = {};
    EXPECT_EQ(zorn_->read_reg(0, &value), 0);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(zorn_->write_reg(0, 1), 0);
    EXPECT_EQ(zorn_->read_memory(0, buffer, 4, 0), 0);
    EXPECT_EQ(zorn_->write_memory(0, buffer, 4, 0), 0);
    EXPECT_EQ(zorn_->step(), 0);
    EXPECT_EQ(zorn_->run(), 0);
    EXPECT_FALSE(intf()->IsInitialized());
    ZornExIntContext context = {};
    context.system_id = 7;
    intf()->GetContext(&context);
    EXPECT_EQ(context.system, nullptr);
    EXPECT_EQ(context.system_id, 0u);
    // The constants of the contract.
    EXPECT_EQ(zorn_->version(), 5);
    EXPECT_EQ(zorn_->supports_feature(), 0x20A);
    EXPECT_EQ(zorn_->is_simulator(), 7);
    EXPECT_STREQ(zorn_->id(), util::version::GetCopyrightMessage());
    EXPECT_EQ(zorn_->memory_size(), -1);
    EXPECT_EQ(zorn_->set_memory_size(0x10000), 1);
    EXPECT_EQ(zorn_->memory_size(), 0x10000);
}

struct FamilyCase {
    const char* label;
    Properties properties;
};

// A store watchpoint that the debugger arms through the actionpoint registers: the run halts
// right after the store, with the actionpoint halt and the AP's status in DEBUG and the store's
// PC in AP_WP_PC.
TEST_F(ZornInterface, AStoreWatchpointSetByTheDebuggerHaltsAfterTheStore) {
    constexpr int kAuxDebug = 0x05;
    constexpr int kAuxApAmv0 = 0x220;
    constexpr int kAuxApAmm0 = 0x221;
    constexpr int kAuxApCtrl0 = 0x222;
    constexpr int kAuxApWpPc = 0x23F;
    constexpr unsigned long kStoreAddressHalt = 0x12; // target: store address; write; halt
    Build({{"kestro_isa_heron10", "1"}, {"kestro_isa_num_actionpoints", "2"}});
    // mov r1, 21; add r2, r1, r1; st r2, [r3]; add r4, r4, 1; brk
    Load(kCode, ProgramBytes({enc::Rru6(enc::op::kMov, 0, 1, 21), enc::Rrr(enc::op::kAdd, 2, 1, 1),
                              enc::St({}, 2, 3, 0), enc::Rru6(enc::op::kAdd, 4, 4, 1),
                              enc::Zop(enc::zop::kBrk, 1, 0)}));
    ASSERT_EQ(zorn_->write_reg(3, kData), 1);
    ASSERT_EQ(zorn_->write_reg(kAux + kAuxApAmv0, kData), 1);
    ASSERT_EQ(zorn_->write_reg(kAux + kAuxApAmm0, 0), 1);
    ASSERT_EQ(zorn_->write_reg(kAux + kAuxApCtrl0, kStoreAddressHalt), 1);
    ASSERT_EQ(zorn_->write_reg(kAux + kAuxPc, kCode), 1);

    EXPECT_EQ(zorn_->run(), 1);
    EXPECT_TRUE(Halted());
    EXPECT_EQ(Reg(kAux + kAuxPc), kCode + 12) << "halted before the instruction after the store";
    EXPECT_EQ(Reg(4), 0u);
    uint8_t stored[4] = {};
    ASSERT_EQ(zorn_->read_memory(kData, stored, sizeof(stored), 0), 4);
    EXPECT_EQ(stored[0], 42) << "the store completed";
    EXPECT_EQ(Reg(kAux + kAuxApWpPc), kCode + 8);
    EXPECT_EQ(Reg(kAux + kAuxApAmv0), kData);
    EXPECT_EQ(Reg(kAux + kAuxDebug) & 0x7FC, 0xCu) << "bit 2: actionpoint halt; bit 3: AP 0";
}

// A program written through the interface, stepped and then run to its break; registers and
// memory are read back through the interface.
TEST_F(ZornInterface, StepsAndRunsAProgramWrittenThroughTheInterface) {
    const FamilyCase cases[] = {
        {"plover", {{"kestro_isa_plover", "1"}}},
        {"heron", {{"kestro_isa_heron10", "1"}}},
    };
    for (const FamilyCase& c : cases) {
        SCOPED_TRACE(c.label);
        zorn_->destroy();
        zorn_ = get_ZORN_interface_ex(FreshId());
        Build(c.properties);
        Load(kCode, StoreProgram());
        ASSERT_EQ(zorn_->write_reg(3, kData), 1);
        ASSERT_EQ(zorn_->write_reg(kAux + kAuxPc, kCode), 1);
        EXPECT_EQ(Reg(kAux + kAuxPc), kCode);

        EXPECT_EQ(zorn_->step(), 1);
        EXPECT_EQ(Reg(1), 21u);
        EXPECT_EQ(Reg(kAux + kAuxPc), kCode + 4);
        // A single step leaves the core halted.
        EXPECT_TRUE(Halted());
        EXPECT_EQ(zorn_->step(), 1);
        EXPECT_EQ(Reg(2), 42u);

        EXPECT_EQ(zorn_->run(), 1);
        EXPECT_TRUE(Halted());
        uint8_t stored[4] = {};
        ASSERT_EQ(zorn_->read_memory(kData, stored, sizeof(stored), 0), 4);
        EXPECT_EQ(stored[0] | stored[1] << 8 | stored[2] << 16 | stored[3] << 24, 42);
        // Bank 0 is the core registers, bank 1 the auxiliary registers.
        unsigned long value = 0;
        EXPECT_EQ(zorn_->read_banked_reg(Kestro_zorn_intf::kBankCoreRegisters, 2, &value), 1);
        EXPECT_EQ(value, 42u);
    }
}

// With the history switch on, every committed instruction's PC lands in the interface's ring,
// so a debugger can read back where the program went.
TEST_F(ZornInterface, TheHistoryRecordsThePcOfEveryCommittedInstruction) {
    Build({{"kestro_isa_heron10", "1"}, {"trace_buffer_entries", "8"}, {"trace_enabled", "1"}});
    Load(kCode, StoreProgram());
    ASSERT_EQ(zorn_->write_reg(3, kData), 1);
    ASSERT_EQ(zorn_->write_reg(kAux + kAuxPc, kCode), 1);
    EXPECT_EQ(zorn_->step(), 1);
    EXPECT_EQ(zorn_->step(), 1);
    const Instr_history& history = intf()->history();
    ASSERT_EQ(history.get_count(), 2u);
    uint32_t pcs[8] = {};
    history.get_history(pcs);
    EXPECT_EQ(pcs[0], kCode);
    EXPECT_EQ(pcs[1], kCode + 4);
}

TEST_F(ZornInterface, AccessesOutsideTheCoreAnswerZero) {
    Build({});
    unsigned long value = 0x55;
    EXPECT_EQ(zorn_->read_reg(-1, &value), 0);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(zorn_->write_reg(-1, 1), 0);
    EXPECT_EQ(zorn_->read_reg(1, nullptr), 0);
    value = 0x55;
    EXPECT_EQ(zorn_->read_banked_reg(Kestro_zorn_intf::kBankCoreRegisters, 64, &value), 0);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(zorn_->read_banked_reg(7, 0, &value), 0);
    EXPECT_EQ(zorn_->write_banked_reg(7, 0, &value), 0);
    // Blocks that leave the 32-bit address space, and missing buffers, are refused whole.
    uint8_t buffer[8] = {};
    EXPECT_EQ(zorn_->read_memory(0xFFFFFFFCul, buffer, 8, 0), 0);
    EXPECT_EQ(zorn_->write_memory(0x100000000ul, buffer, 4, 0), 0);
    EXPECT_EQ(zorn_->read_memory(0, nullptr, 4, 0), 0);
}

// With bit 19 of the bank-state register set, the debugger's core registers are those of the
// bank its bits 18..16 name: a banked register has a value per bank, an unbanked one is shared.
TEST_F(ZornInterface, CoreRegistersFollowTheBankTheBankStateNames) {
    Build({{"kestro_isa_wren11", "1"},
           {"kestro_isa_enable_debug_regs", "1"},
           {"kestro_isa_rgf_num_banks", "2"},
           {"kestro_isa_rgf_banked_regs", "16"}});
    constexpr int kBankState = kAux + 0x1F;
    constexpr unsigned long kValid = 1ul << 19;
    constexpr int kBanked = 1;    // r1
    constexpr int kUnbanked = 20; // r20
    ASSERT_EQ(zorn_->write_reg(kBanked, 11), 1);
    ASSERT_EQ(zorn_->write_reg(kBankState, kValid | 1ul << 16), 1);
    ASSERT_EQ(Reg(kBankState) & (kValid | 7ul << 16), kValid | 1ul << 16);
    EXPECT_NE(Reg(kBanked), 11u) << "bank 1 has a register of its own";
    ASSERT_EQ(zorn_->write_reg(kBanked, 22), 1);
    ASSERT_EQ(zorn_->write_reg(kUnbanked, 33), 1);
    EXPECT_EQ(Reg(kBanked), 22u);
    ASSERT_EQ(zorn_->write_reg(kBankState, kValid), 1);
    EXPECT_EQ(Reg(kBanked), 11u);
    EXPECT_EQ(Reg(kUnbanked), 33u);
    ASSERT_EQ(zorn_->write_reg(kBankState, kValid | 1ul << 16), 1);
    EXPECT_EQ(Reg(kBanked), 22u);
}

struct PatchCase {
    const char* label;
    bool download_complete;
    const char* invalidate_on_write;
    int context;
    unsigned long r1; // 5: the patched instruction ran, 21: the cached one
};

// With the functional cache model a debugger that patches code on a halted core has the
// I-cache invalidated, so the next step runs the new instruction. A download in progress, or a
// debugger that says (context bits 1 and 2) it keeps the I-cache itself, or the switched-off
// invalidation, leaves the cached line.
TEST_F(ZornInterface, APatchOfCachedCodeRunsUnlessTheDebuggerKeepsTheCache) {
    const PatchCase cases[] = {
        {"after the download", true, "1", 0, 5},
        {"context bit 1", true, "1", 0x2, 21},
        {"context bit 2", true, "1", 0x4, 21},
        {"download in progress", false, "1", 0, 21},
        {"invalidation on write switched off", true, "0", 0, 21},
    };
    for (const PatchCase& c : cases) {
        SCOPED_TRACE(c.label);
        zorn_->destroy();
        zorn_ = get_ZORN_interface_ex(FreshId());
        Build({{"kestro_isa_plover", "1"},
               {"icache", "8192,32,2"},
               {"store_cache_data", "1"},
               {"kestro_invalidate_icache_on_write", c.invalidate_on_write}});
        if (c.download_complete) {
            ASSERT_EQ(zorn_->process_property("download_complete", "1"), 1);
        }
        Load(kCode, StoreProgram());
        ASSERT_EQ(zorn_->write_reg(3, kData), 1);
        ASSERT_EQ(zorn_->write_reg(kAux + kAuxPc, kCode), 1);
        EXPECT_EQ(zorn_->run(), 1);
        ASSERT_TRUE(Halted());
        ASSERT_EQ(Reg(1), 21u);
        std::vector<uint8_t> patch = ProgramBytes({enc::Rru6(enc::op::kMov, 0, 1, 5)});
        ASSERT_EQ(zorn_->write_memory(kCode, patch.data(), patch.size(), c.context),
                  static_cast<int>(patch.size()));
        ASSERT_EQ(zorn_->write_reg(kAux + kAuxPc, kCode), 1);
        EXPECT_EQ(zorn_->step(), 1);
        EXPECT_EQ(Reg(1), c.r1);
    }
}

// A SystemC host owns the clock: the interface then says it is no stand-alone simulator.
TEST_F(ZornInterface, SystemCModeBeforeTheBuildMakesItNoSimulator) {
    EXPECT_EQ(zorn_->process_property("kestro_sc_mode", "1"), 1);
    EXPECT_EQ(zorn_->is_simulator(), 0);
    EXPECT_EQ(zorn_->supports_feature(), 0x20A);
}

// Architecture-shaping properties set after the build are accepted and change nothing; the
// others still act.
TEST_F(ZornInterface, PropertiesAfterTheBuildAreAcceptedAndIgnored) {
    Build({{"kestro_isa_plover", "1"}});
    EXPECT_EQ(zorn_->process_property("kestro_isa_heron10", "1"), 1);
    EXPECT_EQ(zorn_->process_property("kestro_sc_mode", "1"), 1);
    EXPECT_EQ(zorn_->process_property("icache", "8192,32,2"), 1);
    EXPECT_EQ(intf()->isa_options().family, arch::conf::IsaOptions::kFamilyPlover);
    EXPECT_EQ(zorn_->is_simulator(), 7);
    EXPECT_EQ(zorn_->process_property("kestro_sim_period", "100"), 1);
    EXPECT_EQ(intf()->sim_options()->sim_period, 100u);
    // The core still runs.
    Load(kCode, StoreProgram());
    ASSERT_EQ(zorn_->write_reg(kAux + kAuxPc, kCode), 1);
    EXPECT_EQ(zorn_->step(), 1);
    EXPECT_EQ(Reg(1), 21u);
}

TEST_F(ZornInterface, AResetPreparationReappliesTheIdentityOverride) {
    Build({{"zornver", "0x42"}});
    EXPECT_EQ(Reg(kAux + kAuxIdentity) & 0xFF, 0x42u);
    const unsigned long upper = Reg(kAux + kAuxIdentity) & ~0xFFul;
    // A preparation without reset leaves the register as the program left it.
    ASSERT_EQ(zorn_->write_reg(kAux + kAuxIdentity, 0x17), 1);
    const unsigned long written = Reg(kAux + kAuxIdentity);
    EXPECT_EQ(zorn_->prepare_for_new_program(0), 1);
    EXPECT_EQ(Reg(kAux + kAuxIdentity), written);
    EXPECT_EQ(zorn_->prepare_for_new_program(1), 1);
    EXPECT_EQ(Reg(kAux + kAuxIdentity), upper | 0x42u);
}

// Every memory unit a configuration can name is built: the check that refuses a unit the
// simulator lacks lets a Heron MMU through.
TEST_F(ZornInterface, EveryConfigurableMemoryUnitBuilds) {
    ScopedLogLevel quiet(log::kLevelError);
    ::testing::internal::CaptureStderr();
    Build({{"kestro_isa_heron10", "1"}, {"kestro_mmu", "4"}});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("is not supported"), std::string::npos) << err;
    ASSERT_NE(intf()->system(), nullptr);
    EXPECT_EQ(intf()->core()->units().memory_unit->GetKind(), sys::cpu::mmu::MemoryUnitInterface::kHeronMmu);
}

// A debugger's callback objects, recording what reaches them.
class FakeAccess : public DebuggerAccess {
public:
    explicit FakeAccess(int v) : version_(v) {}
    virtual ~FakeAccess() = default;
    int version() override { return version_; }
    int print(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        Append(format, args);
        va_end(args);
        return 0;
    }
    int receive_prof_counter(Addr_count*) override { return 0; }
    int vprintf_type(int type, const char* format, va_list args) override {
        types.push_back(type);
        Append(format, args);
        return 0;
    }
    std::string text;
    std::vector<int> types;

private:
    void Append(const char* format, va_list args) {
        char line[512];
        vsnprintf(line, sizeof(line), format, args);
        text += line;
    }
    int version_;
};

class FakeCallback : public ZORN_callback {
public:
    FakeCallback(int v, DebuggerAccess* access) : version_(v), access_(access) {}
    virtual ~FakeCallback() = default;
    int version() override { return version_; }
    DebuggerAccess* get_debugger_access() override { return access_; }

private:
    int version_;
    DebuggerAccess* access_;
};

TEST_F(ZornInterface, OnlyARecentDebuggerAccessReceivesTheOutput) {
    FakeAccess old_access(12);
    FakeCallback old_callback(4, &old_access);
    zorn_->receive_callback(&old_callback);
    EXPECT_EQ(old_access.text, "Error: Debugger access too old ( 12 < 13)\n");
    EXPECT_EQ(intf()->debugger_access(), nullptr);

    FakeAccess access(13);
    FakeCallback early_callback(3, &access);
    zorn_->receive_callback(&early_callback);
    EXPECT_EQ(intf()->debugger_access(), nullptr);

    FakeCallback callback(4, &access);
    zorn_->receive_callback(&callback);
    ASSERT_EQ(intf()->debugger_access(), &access);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(zorn_->process_property("kestro_system_cfg", "1,2"), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(access.text, "Invalid system_cfg specification: '1,2': IGNORING.\n");
    EXPECT_EQ(access.types, std::vector<int>{0});
}

// Interfaces of one id are the cores of one system. The first interface that leaves does not
// take the system with it, and the remaining core still resets and runs.
TEST(ZornInstances, InterfacesOfOneIdShareTheSystemUntilTheLastLeaves) {
    const uint64_t id = FreshId();
    ZORN* first = get_ZORN_interface_ex(id);
    ZORN* second = get_ZORN_interface_ex(id);
    ASSERT_EQ(first->prepare_for_new_program(1), 1);
    auto* a = static_cast<Kestro_zorn_intf*>(first);
    auto* b = static_cast<Kestro_zorn_intf*>(second);
    ZornIntContextItem* item = a->item();
    ASSERT_NE(item->system, nullptr);
    EXPECT_EQ(b->system(), item->system);
    EXPECT_EQ(item->system->core_count(), 2u);
    EXPECT_NE(a->core(), b->core());
    EXPECT_EQ(b->system_core_index(), 1u);
    EXPECT_FALSE(b->IsInitialized());
    ASSERT_EQ(second->prepare_for_new_program(0), 1);
    EXPECT_TRUE(b->IsInitialized());

    first->destroy();
    EXPECT_NE(item->system, nullptr);
    ASSERT_EQ(second->prepare_for_new_program(1), 1);
    const std::vector<uint8_t> program = StoreProgram();
    ASSERT_EQ(second->write_memory(kCode, const_cast<uint8_t*>(program.data()), program.size(), 0),
              static_cast<int>(program.size()));
    ASSERT_EQ(second->write_reg(kAux + kAuxPc, kCode), 1);
    EXPECT_EQ(second->step(), 1);
    unsigned long r1 = 0;
    EXPECT_EQ(second->read_reg(1, &r1), 1);
    EXPECT_EQ(r1, 21u);

    second->destroy();
    EXPECT_EQ(item->system, nullptr);
    // The record stays, and a new interface of the id builds again from its options.
    ZORN* third = get_ZORN_interface_ex(id);
    EXPECT_EQ(static_cast<Kestro_zorn_intf*>(third)->item(), item);
    EXPECT_EQ(third->prepare_for_new_program(1), 1);
    EXPECT_EQ(item->system->core_count(), 1u);
    third->destroy();
}

// The last interface of an id prints what the run flags ask for on its way out: the simulation
// time, then the system's statistics as the system is destroyed.
TEST(ZornInstances, TheLastInterfacePrintsTheRequestedSummaries) {
    ZORN* zorn = get_ZORN_interface_ex(FreshId());
    ASSERT_EQ(zorn->process_property("kestro_print_simulation_time_on_exit", "1"), 1);
    ASSERT_EQ(zorn->process_property("kestro_print_stats_on_exit", "1"), 1);
    ASSERT_EQ(zorn->prepare_for_new_program(1), 1);
    const bool verbose = FLAG_verbose;
    ::testing::internal::CaptureStderr();
    zorn->destroy();
    const std::string err = ::testing::internal::GetCapturedStderr();
    FLAG_verbose = verbose;
    const size_t time = err.find("==============\nExecuted total of 0 instructions in ");
    const size_t stats = err.find("\nCPU0 Statistics\n");
    EXPECT_NE(time, std::string::npos) << err;
    EXPECT_NE(stats, std::string::npos) << err;
    EXPECT_LT(time, stats) << err;
}

// Without KESTRO_MULTICORE every interface gets an id, and a system, of its own; with it they
// all become cores of the system of id 0.
TEST(ZornInstances, MulticoreEnvironmentPutsEveryInterfaceIntoOneSystem) {
    unsetenv("KESTRO_MULTICORE");
    ZORN* a = get_ZORN_interface();
    ZORN* b = get_ZORN_interface();
    EXPECT_NE(static_cast<Kestro_zorn_intf*>(a)->instance_id(),
              static_cast<Kestro_zorn_intf*>(b)->instance_id());
    EXPECT_NE(static_cast<Kestro_zorn_intf*>(a)->item(), static_cast<Kestro_zorn_intf*>(b)->item());
    a->destroy();
    b->destroy();

    setenv("KESTRO_MULTICORE", "1", 1);
    ZORN* c = get_ZORN_interface();
    ZORN* d = get_ZORN_interface();
    unsetenv("KESTRO_MULTICORE");
    auto* ci = static_cast<Kestro_zorn_intf*>(c);
    auto* di = static_cast<Kestro_zorn_intf*>(d);
    EXPECT_EQ(ci->instance_id(), 0u);
    EXPECT_EQ(di->instance_id(), 0u);
    ASSERT_EQ(c->prepare_for_new_program(1), 1);
    EXPECT_EQ(di->system(), ci->system());
    EXPECT_EQ(ci->system()->core_count(), 2u);
    // A shared run flag set through one is seen by the other.
    EXPECT_EQ(d->process_property("kestro_print_stats_on_exit", "1"), 1);
    EXPECT_EQ(ci->item()->flags.print_stats_on_exit, 1);
    EXPECT_EQ(d->process_property("kestro_print_stats_on_exit", "0"), 1);
    c->destroy();
    d->destroy();
}

} // namespace
} // namespace kestro::zornint::zorn_interface_test
