// The plug-in paths a core takes while it runs: instructions that a plug-in decodes itself,
// the crypt unit, interrupt acknowledges and the misaligned-access override of an extension
// MMU. The plug-in objects live in the test; the core meets them as it meets loaded ones.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ipt/IPTManager.h"
#include "isa/trace/Tracer.h"
#include "support/Encoder.h"
#include "support/Families.h"
#include "support/LogCapture.h"
#include "support/TestCore.h"
#include "sys/cpu/ConditionCode.h"
#include "sys/cpu/State.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/ext/ExtensionManager.h"
#include "sys/cpu/irq/InterruptInterface.h"
#include "sys/cpu/jit/TranslationRuntimeApi.h"
#include "sys/cpu/memory/MemoryProxy.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "sys/cpu/timer/TimerInterface.h"
#include "sys/cpu/timer/ZornTimers.h"

namespace kestro::sys::cpu {
namespace {

namespace enc = kestro::test;
using kestro::test::Family;
using kestro::test::FamilyNamed;
using kestro::test::LogCapture;

// A core whose plug-in objects are handed over through its extension options, as the register
// API hands them, and activated by loading before the first reset.
class ExtensionPathTest : public test::TestCore, public ::testing::Test {
protected:
    using Options = std::function<void(arch::conf::IsaOptions&)>;
    // The options callback runs inside Start, while the configuration is still open, so a plug-in
    // or flag must be set there. The order afterwards matters: the manager is fetched from the new
    // core, loads its extensions, and then the core resets with them in place. The helper returns
    // void because gtest's ASSERT macros need that; a failed one leaves this helper, not the test
    // that called it.
    void StartWith(const Family& family, const Options& options) {
        Start(family, [&](arch::conf::SimOptions& sim, arch::conf::IsaOptions& isa) {
            sim.trace_flags = trace_flags_;
            options(isa);
        });
        ASSERT_NE(core_, nullptr);
        manager_ = core_->units().extensions;
        manager_->LoadExtensions();
        ASSERT_TRUE(core_->Reset());
        core_->RestartFromHalted();
        SetPc(kCode);
        S().L = 1;
    }
    // The step count is the number of words, not of instructions. A word that trails an
    // instruction is counted too: kLimm, its constant and an add are three words but two
    // instructions.
    void Run(std::initializer_list<uint32_t> words) {
        Program(words);
        SetPc(kCode);
        Step(static_cast<int>(words.size()));
    }
    // Asks the running core for the number, so an expectation doesn't fix a vector that may depend
    // on the configured family.
    uint32_t Vector(exc::ExceptionVectorEnum v) const { return core_->exception().GetVectorNumber(v); }

    // Borrowed from the core's units and set anew by each StartWith, so it must not be kept across
    // a restart or used after Destroy.
    ExtensionManager* manager_ = nullptr;
    // The trace switches the next core starts with.
    uint8_t trace_flags_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Instructions a plug-in decodes itself

// Claims major-7 words with sub-operation 0x30 to 0x35; the sub-operation chooses what the
// instruction does and how it decodes (0x35 marks its trace line as not committed).
class InstructionPlugin final : public ZORN_kestroext_inst_api {
public:
    // The values sit in bits 16 to 21 of the instruction word. decode accepts the whole range from
    // kJump to kUncommitted, so a new operation must stay contiguous and move the upper bound
    // there.
    enum Op : uint32_t {
        kJump = 0x30,
        kLimm = 0x31,
        kRaise = 0x32,
        kRaiseBare = 0x33,
        kPlain = 0x34,
        kUncommitted = 0x35,
    };
    // Major opcode 7 goes to bits 27 to 31, b to bits 24 to 26 and the operation to bits 16 to 21.
    // For kLimm with b = 5 that is 0x38000000 | 0x05000000 | 0x00310000 = 0x3D310000. The mask on
    // b keeps a larger value from spilling into the major opcode.
    static uint32_t Word(uint32_t op, uint32_t b = 0) { return 7u << 27 | op << 16 | (b & 7) << 24; }

    unsigned version() override { return 1; }
    const char* name() override { return "test-instructions"; }
    // Only counts, since the object is a member of the fixture and must not delete itself.
    void release() override { ++released; }
    int set_property(const char*, const char*) override { return 0; }
    // Both pointers are kept because execute works through them: access writes core registers,
    // access_ex sets the next PC, the exception words and the trace mark.
    void set_simulator_access(ZORN_kestroext_simulator_access* a,
                              ZORN_kestroext_simulator_access_ex* e) override {
        access = a;
        access_ex = e;
    }
    void prepare_for_new_simulation() override { ++prepared; }
    // Returning 0 leaves the word to the core and 1 claims it. offered counts each call and
    // decoded just the claims, so a test can tell a word that was declined from one that was not
    // shown to the plug-in.
    int decode(unsigned, EiaDecodeRecord* record) override {
        ++offered;
        const uint32_t op = record->instruction >> 16 & 0x3F;
        if (record->instruction >> 27 != 7 || op < kJump || op > kUncommitted) {
            return 0;
        }
        ++decoded;
        // size leaves out the trailing bytes, which are reported apart. kLimm answers 4 and 4, so
        // it takes 8 bytes and the next instruction starts at pc + 8.
        record->size = 4;
        record->trailing = op == kLimm ? 4 : 0;
        // The tests rely on these classes: 32 is a jump class and ends the basic block, 8 is a
        // load class, and 1 is an arithmetic class that ends nothing.
        record->class_code = op == kJump ? 32 : op == kPlain ? 8 : 1;
        // A private word for the plug-in that execute gets back unchanged, for example 0x5031 for
        // kLimm. It differs per operation, so a mixed-up record would show.
        record->own = 0x5000 + op;
        return 1;
    }
    // The answer steers how the core completes the instruction: 1 takes the PC given to
    // set_next_pc, 2 raises an exception, and other values go on in sequence. The call is recorded
    // before anything else, so even a raising instruction leaves its arguments behind.
    int execute(unsigned pc, unsigned size, unsigned instruction, unsigned trailing, unsigned limm0, unsigned,
                unsigned class_code, unsigned own) override {
        calls.push_back({pc, size, instruction, trailing, limm0, class_code, own});
        // Dereferenced on each call, so seen_state must be set before the first plug-in
        // instruction runs; StartWithPlugin does that.
        const ExtensionState& state = *seen_state;
        // Copied before the switch, so the values are those the core prepared and not ones the
        // instruction's own action may have changed.
        entry_efa = state.efa;
        entry_eret = state.eret;
        switch (instruction >> 16 & 0x3F) {
        case kJump:
            access_ex->set_next_pc(pc + 0x40);
            return 1;
        case kLimm:
            access->write_core_reg(1, limm0, 0);
            // An answer other than 0, 1 and 2, which shows that completing in sequence isn't tied
            // to the value 0.
            return 3;
        case kRaise:
            // The index picks the part of the exception: 0 the vector, 1 the cause, 2 the
            // parameter, 3 the fault address and 4 the return address. The first three end up in
            // ECR as 0x0B, 0x21 and 0x03, that is 0x0B2103.
            access_ex->set_exception(0, 0x0B);
            access_ex->set_exception(1, 0x21);
            access_ex->set_exception(2, 0x03);
            access_ex->set_exception(3, 0xABCD0);
            // Bit 0 is set on purpose, so that the test can see it cleared again in ERET.
            access_ex->set_exception(4, pc | 1);
            return 2;
        case kRaiseBare:
            // Raises without any set_exception call, which leaves the core to supply the vector
            // and the addresses.
            return 2;
        case kUncommitted:
            access_ex->get_trace_intf()->set_inst_commit(0);
            return 0;
        default:
            return 0;
        }
    }

    // The arguments of one execute call in their order, except for the sixth, which execute leaves
    // unnamed and doesn't record.
    struct Call {
        uint32_t pc, size, instruction, trailing, limm0, class_code, own;
    };
    ZORN_kestroext_simulator_access* access = nullptr;
    ZORN_kestroext_simulator_access_ex* access_ex = nullptr;
    // Points at state held by the extension manager. It belongs to one core and has to be renewed
    // when another is started.
    const ExtensionState* seen_state = nullptr;
    std::vector<Call> calls;
    uint32_t entry_efa = 0, entry_eret = 0;
    // These run on over all cores started in a test and are not cleared by StartWithPlugin, so
    // compare differences once a second core or reset is involved.
    int offered = 0, decoded = 0, prepared = 0, released = 0;
};

class InstructionApiTest : public ExtensionPathTest {
protected:
    // decode_flag true offers words to the plug-in before the core's own decoding settles them;
    // false offers those the core finds illegal.
    void StartWithPlugin(bool decode_flag) {
        StartWith(FamilyNamed("Wren10"), [&](arch::conf::IsaOptions& isa) {
            isa.extensions.inst_apis.insert(&plugin_);
            isa.extensions.always_check_ext_dcode = decode_flag;
        });
        // Can only be taken after StartWith, which sets manager_, and must come before Run,
        // because execute reads through it.
        plugin_.seen_state = &manager_->GetExtensionState();
    }
    // The core releases the plug-in, which must still be there.
    ~InstructionApiTest() override { Destroy(); }
    // A derived class's members are destroyed before its base's destructor runs. Without the
    // Destroy in the destructor above, the core would outlive this object and then release it.
    InstructionPlugin plugin_;
};

TEST_F(InstructionApiTest, LoadingHandsOverTheCallbacksAndResetsPrepareIt) {
    StartWithPlugin(true);
    EXPECT_EQ(plugin_.access, manager_->GetAccess());
    EXPECT_EQ(plugin_.access_ex, manager_->GetAccessEx());
    EXPECT_TRUE(manager_->HasInstructionApis());
    // Starting the core resets it once already, so the count is taken here and the test checks
    // that one more reset adds exactly one.
    const int prepared = plugin_.prepared;
    ASSERT_TRUE(core_->Reset());
    EXPECT_EQ(plugin_.prepared, prepared + 1);
}

// How the instruction completes by the plug-in's answer.
TEST_F(InstructionApiTest, ExecuteAnswersDecideTheNextPcOrTheException) {
    StartWithPlugin(true);
    // Cleared so that 0x12345678 further down can only have come from the plug-in's write.
    S().R[1] = 0;
    // 1: the next PC the plug-in set.
    Run({InstructionPlugin::Word(InstructionPlugin::kJump)});
    EXPECT_EQ(S().pc, kCode + 0x40);
    EXPECT_EQ(core_->exception().vector_number, 0u);

    // Any other answer: the instruction completes in sequence, past its trailing word.
    Run({InstructionPlugin::Word(InstructionPlugin::kLimm), 0x12345678, enc::Rru6(enc::op::kAdd, 2, 1, 1)});
    EXPECT_EQ(S().R[1], 0x12345678u);
    // The add runs at kCode + 8 and computes 0x12345678 + 1, so it sees the register the plug-in
    // wrote just before it.
    EXPECT_EQ(S().R[2], 0x12345679u) << "the trailing word is not executed";
    EXPECT_EQ(S().pc, kCode + 12);

    // 0 is not "not implemented" for these: the instruction simply completes.
    Run({InstructionPlugin::Word(InstructionPlugin::kPlain)});
    EXPECT_EQ(S().pc, kCode + 4);
    EXPECT_EQ(core_->exception().vector_number, 0u);
}

// The instruction's trace line is committed before the plug-in runs, so that the plug-in may
// mark it otherwise, and the commit leaves the plug-in's mark.
TEST_F(InstructionApiTest, PluginMayUncommitItsTracedLine) {
    struct Case {
        const char* name;
        uint32_t op;
        uint8_t commit;
    };
    const Case cases[] = {
        {"plain", InstructionPlugin::kPlain, 1},
        {"marked as not committed", InstructionPlugin::kUncommitted, 0},
    };
    // One file serves the cores of both cases and must stay open until the last of them is gone.
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to be set before StartWithPlugin, since StartWith copies the flags into the
        // simulation options when the core is configured.
        trace_flags_ = arch::conf::SimOptions::kTraceInstructions;
        StartWithPlugin(true);
        ASSERT_TRUE(core_->trace_flag());
        core_->tracer()->SetOutHandle(out);
        // 7 is neither of the expected marks, so a 0 or 1 found afterwards must have been written
        // during the step.
        core_->tracer()->commit = 7;
        Run({InstructionPlugin::Word(c.op)});
        EXPECT_EQ(S().pc, kCode + 4);
        EXPECT_EQ(core_->tracer()->commit, c.commit);
    }
    // The lines go out while the core is taken down.
    Destroy();
    std::fclose(out);
}

// A plug-in instruction of a jump class ends its basic block: the next instruction begins one,
// which the begin-basic-block subscribers hear of; one of an arithmetic class does not.
TEST_F(InstructionApiTest, JumpClassEndsTheBasicBlock) {
    struct Case {
        const char* name;
        uint32_t op;
        // The PCs expected from the subscriber, in order. An empty list demands that it isn't
        // called at all.
        std::vector<uint32_t> begun;
    };
    const Case cases[] = {
        {"jump class", InstructionPlugin::kJump, {kCode + 0x40}},
        {"arithmetic class", InstructionPlugin::kLimm, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartWithPlugin(true);
        // Static because the callback is a plain function pointer: its lambda can't capture a
        // local, but may use a static. It outlives each case and is therefore cleared before the
        // next.
        static std::vector<uint32_t> begun;
        begun.clear();
        ipt::IPTManager* manager = core_->ipt_manager();
        ASSERT_NE(manager, nullptr);
        ASSERT_NE(manager->insert_begin_basic_block_instruction_execution_ipt(
                      nullptr, [](IocContext__*, IocContextItem__*, HandleBeginBasicBlockObj__*,
                                  uint32_t pc) { begun.push_back(pc); }),
                  0);
        // The zero is the trailing constant of kLimm. In the jump case it isn't reached, as the
        // plug-in goes on at kCode + 0x40.
        Program({InstructionPlugin::Word(c.op), 0});
        SetPc(kCode);
        // One step is enough: the block that begins at the jump's target is already reported when
        // Step returns.
        Step();
        EXPECT_EQ(begun, c.begun);
        Destroy();
    }
}

TEST_F(InstructionApiTest, ExecuteSeesTheWordsItsDecodeFilled) {
    StartWithPlugin(true);
    // b = 5 sets bits the plug-in's decode ignores, which shows that execute gets the whole word,
    // 0x3D310000, and not one rebuilt from the decoded fields.
    Run({InstructionPlugin::Word(InstructionPlugin::kLimm, 5), 0xCAFEF00D});
    ASSERT_EQ(plugin_.calls.size(), 1u);
    const InstructionPlugin::Call& c = plugin_.calls[0];
    EXPECT_EQ(c.pc, kCode);
    EXPECT_EQ(c.size, 4u) << "the size without the trailing bytes";
    EXPECT_EQ(c.instruction, InstructionPlugin::Word(InstructionPlugin::kLimm, 5));
    EXPECT_EQ(c.trailing, 4u);
    EXPECT_EQ(c.limm0, 0xCAFEF00Du);
    EXPECT_EQ(c.class_code, 1u);
    EXPECT_EQ(c.own, 0x5000u + InstructionPlugin::kLimm);
    // Before the call the exception words name the instruction.
    EXPECT_EQ(plugin_.entry_efa, kCode);
    EXPECT_EQ(plugin_.entry_eret, kCode);

    // Calls pile up over the runs, so the list is emptied for the size check and index 0 to mean
    // the next instruction.
    plugin_.calls.clear();
    Run({InstructionPlugin::Word(InstructionPlugin::kPlain)});
    ASSERT_EQ(plugin_.calls.size(), 1u);
    EXPECT_EQ(plugin_.calls[0].class_code, 8u) << "a load class comes back as it was answered";
    EXPECT_EQ(plugin_.calls[0].trailing, 0u);
}

TEST_F(InstructionApiTest, RaisedExceptionIsTheOneThePluginDescribed) {
    StartWithPlugin(true);
    Run({InstructionPlugin::Word(InstructionPlugin::kRaise)});
    // The described parts packed as vector << 16 | cause << 8 | parameter: 0x0B0000 | 0x2100 |
    // 0x03.
    EXPECT_EQ(S().auxs[aux::ECR], 0x0B2103u);
    EXPECT_EQ(S().auxs[aux::EFA], 0xABCD0u);
    EXPECT_EQ(S().auxs[aux::ERET], kCode) << "ERET with bit 0 cleared";

    // Raised without a description: the extension vector, at the instruction.
    StartWithPlugin(true);
    Run({InstructionPlugin::Word(InstructionPlugin::kRaiseBare)});
    // The shift drops cause and parameter, so just the vector is compared here.
    EXPECT_EQ(S().auxs[aux::ECR] >> 16, Vector(exc::ExceptionVectorEnum::Extension));
    EXPECT_EQ(S().auxs[aux::ERET], kCode);
    EXPECT_EQ(S().auxs[aux::EFA], kCode);
}

TEST_F(InstructionApiTest, WordsThePluginDoesNotClaimDecodeAsBefore) {
    StartWithPlugin(true);
    S().R[1] = 2;
    Run({enc::Rru6(enc::op::kAdd, 1, 1, 3)});
    EXPECT_EQ(S().R[1], 5u);
    // Together with the empty call list this shows that the add was offered, declined with 0 and
    // then decoded by the core as 2 + 3.
    EXPECT_GT(plugin_.offered, 0);
    EXPECT_TRUE(plugin_.calls.empty());
}

// Without the decode option only words that the core finds illegal are offered.
TEST_F(InstructionApiTest, WithoutTheDecodeOptionOnlyIllegalWordsAreOffered) {
    StartWithPlugin(false);
    S().R[1] = 2;
    Run({enc::Rru6(enc::op::kAdd, 1, 1, 3)});
    EXPECT_EQ(S().R[1], 5u);
    // Must be checked before the jump runs, because that word is illegal to the core and will be
    // offered.
    EXPECT_EQ(plugin_.offered, 0);
    Run({InstructionPlugin::Word(InstructionPlugin::kJump)});
    EXPECT_EQ(plugin_.decoded, 1);
    EXPECT_EQ(S().pc, kCode + 0x40);
}

// ---------------------------------------------------------------------------------------------
// Crypt unit

class CryptUnit final : public User_crypt {
public:
    // The version decides which questions the core puts to the unit: the method from version 2,
    // the security build and the granule from version 3. security may stay 0, which means that no
    // build is named.
    CryptUnit(unsigned version, unsigned method, unsigned security = 0)
        : version_(version), method_(method), security_(security) {}
    unsigned version() override { return version_; }
    const char* name() override { return "test-crypt"; }
    void release() override { ++released; }
    // Leaves the bytes as they are. The tests look at the configuration and the granules, not at
    // transformed memory.
    void crypt(unsigned, void*, unsigned, unsigned) override {}
    void set_callback(User_crypt_callback* c) override { callback = c; }
    unsigned method() override {
        ++methods_asked;
        return method_;
    }
    int set_property(const char*, const char*) override { return 0; }
    unsigned security_build() override { return security_; }
    // Bit 1 of the flags marks a data access; without it the access is a code access. The tests
    // pass the same 0 and 2 to GetCryptSize and SupportsCryption.
    unsigned short granule(unsigned, unsigned flags) override {
        ++granules_asked;
        return (flags & 2) != 0 ? data_granule : code_granule;
    }

    User_crypt_callback* callback = nullptr;
    unsigned short code_granule = 0, data_granule = 0;
    int methods_asked = 0, granules_asked = 0, released = 0;

private:
    unsigned version_, method_, security_;
};

class CryptTest : public ExtensionPathTest {
protected:
    // The core keeps the unit and releases it when it is taken down, so the unit must live until
    // Destroy. Tests with a local unit call Destroy themselves before it goes out of scope.
    void StartWithCrypt(CryptUnit* unit) {
        StartWith(FamilyNamed("Wren11"),
                  [&](arch::conf::IsaOptions& isa) { isa.extensions.SetExtensionCryptUnit(unit); });
    }
    // Whether the core's memory instances encrypt code and data.
    std::pair<bool, bool> MemoryCryption() {
        std::pair<bool, bool> flags;
        // The lambda is generic because Dispatch hands it the memory instance in its concrete
        // type. The result leaves through the captured pair.
        core_->memory_proxy()->Dispatch([&](auto& memory) {
            flags = {memory.IsCodeCryptEnabled() != 0, memory.IsDataCryptEnabled() != 0};
        });
        return flags;
    }
};

TEST_F(CryptTest, MethodDecidesDataCryptionAndTheSecurityBuildRegister) {
    struct Case {
        const char* name;
        unsigned version, method, security;
        bool data;
        // The expected build register. 0x401 and 0x501 differ in bit 8, which is set in the rows
        // where data is encrypted too. A non-zero security build from a version 3 unit replaces
        // the whole value, and 0 falls back to 0x501.
        uint32_t bcr;
        bool method_asked;
    };
    const Case cases[] = {
        {"version 1 is not asked its method", 1, 2, 0, false, 0x401, false},
        {"method 1: hardware data cryption", 2, 1, 0, false, 0x401, true},
        {"method 2: the plug-in handles data", 2, 2, 0, true, 0x501, true},
        {"any other method: code only", 2, 7, 0, false, 0x401, true},
        {"version 3 names its security build", 3, 2, 0x00ABC123, true, 0x00ABC123, true},
        {"version 3 without a security build", 3, 2, 0, true, 0x501, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CryptUnit unit(c.version, c.method, c.security);
        // Created before the core starts, because the message about hardware data cryption is
        // logged while the unit is being set up.
        LogCapture log;
        StartWithCrypt(&unit);
        EXPECT_EQ(manager_->GetCryptUnit(), &unit);
        EXPECT_EQ(unit.methods_asked > 0, c.method_asked);
        EXPECT_TRUE(manager_->SupportsCryption(0));
        EXPECT_EQ(manager_->SupportsCryption(2), c.data);
        EXPECT_EQ(MemoryCryption(), std::make_pair(true, c.data));
        EXPECT_EQ(manager_->GetBCRSecBuild(), c.bcr);
        const bool hardware = log.Take().find("indicates use of hardware data cryption") != std::string::npos;
        EXPECT_EQ(hardware, c.version >= 2 && c.method == 1);
        // The callback goes to units from version 2 on.
        EXPECT_EQ(unit.callback != nullptr, c.version > 1);
        Destroy();
        // Exactly one release per core. The check has to follow Destroy, which is what triggers
        // it.
        EXPECT_EQ(unit.released, 1);
    }
}

TEST_F(CryptTest, GranuleFromTheUnitsAnswer) {
    struct Case {
        const char* name;
        unsigned version;
        // Two granules in bits: the high byte, if set, holds for later accesses as well, the low
        // byte for the access asked about. 0x2000 gives 32 bits or 4 bytes, 0x0010 gives 16 bits
        // or 2 bytes, and in 0x0810 the high byte wins with 8 bits or 1 byte.
        unsigned short answer;
        uint32_t code, data; // granules of a code and a data access
        bool cached;
    };
    const Case cases[] = {
        {"no answer: the defaults", 3, 0x0000, 2, 4, true},
        {"a low byte holds for this access only", 3, 0x0010, 2, 2, false},
        {"a high byte of 32 bits", 3, 0x2000, 4, 4, true},
        {"a high byte of 8 bits wins over the low byte", 3, 0x0810, 1, 1, true},
        {"version 2 is not asked", 2, 0x0810, 2, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CryptUnit unit(c.version, 2);
        unit.code_granule = unit.data_granule = c.answer;
        StartWithCrypt(&unit);
        EXPECT_EQ(manager_->GetCryptSize(0x100, 0), c.code);
        EXPECT_EQ(manager_->GetCryptSize(0x100, 2), c.data);
        // Both kinds of access have now been asked about once. If the count stands still over the
        // next two calls at 0x104, the answers came from the cache.
        const int asked = unit.granules_asked;
        EXPECT_EQ(manager_->GetCryptSize(0x104, 0), c.code);
        EXPECT_EQ(manager_->GetCryptSize(0x104, 2), c.data);
        EXPECT_EQ(unit.granules_asked == asked, c.cached);
        EXPECT_EQ(asked > 0, c.version > 2);
        Destroy();
    }
}

TEST_F(CryptTest, CallbackReachesTheAuxiliaryRegisters) {
    CryptUnit unit(2, 2);
    StartWithCrypt(&unit);
    ASSERT_NE(unit.callback, nullptr);
    EXPECT_EQ(unit.callback->version(), 1u);
    EXPECT_NE(unit.callback->write_aux_reg(aux::ERET, 0x1230, 7), 0);
    EXPECT_EQ(S().auxs[aux::ERET], 0x1230u);
    // Starts at 0, so 0x1230 below must have been delivered by the read.
    unsigned value = 0;
    EXPECT_NE(unit.callback->read_aux_reg(aux::ERET, &value, 9), 0);
    EXPECT_EQ(value, 0x1230u);
    EXPECT_EQ(unit.callback->print("%s", "nothing"), 0);
    Destroy(); // the core releases the unit, which must still be there
}

// ---------------------------------------------------------------------------------------------
// Interrupt acknowledges

// Asks for the acknowledges of the lines it lists and records them; it can also define
// conditions, all false, in a mode of its choice.
class AckExtension final : public ZORN_kestroext {
public:
    explicit AckExtension(std::vector<unsigned> lines) : lines_(std::move(lines)) { lines_.push_back(0); }
    unsigned version() override { return interface_version; }
    const char* name() override { return "test-acks"; }
    void release() override {}
    int set_property(const char*, const char*) override { return 0; }
    void set_simulator_access(ZORN_kestroext_simulator_access*) override {}
    void prepare_for_new_simulation() override {}
    EiaInstructionDescriptor** get_eia_instructions() override { return nullptr; }
    unsigned execute(EiaInstructionDescriptor*, EiaOperands32) override { return 0; }
    const unsigned char* get_conditions() override { return conditions; }
    int eval_condition(unsigned char) override { return 0; }
    const unsigned char* get_core_registers() override { return nullptr; }
    int read_core_reg(unsigned, unsigned*, unsigned char) override { return 0; }
    int write_core_reg(unsigned, unsigned, unsigned char) override { return 0; }
    const unsigned* get_aux_ranges() override { return nullptr; }
    int read_aux_reg(unsigned, unsigned*, unsigned char) override { return 0; }
    int write_aux_reg(unsigned, unsigned, unsigned char) override { return 0; }
    // Hands out the vector's own storage, so lines_ must not change after construction.
    const unsigned* get_interrupt_acks() override { return lines_.data(); }
    // Appends without looking for duplicates, so a line acknowledged twice would fail the
    // comparison in the tests.
    void acknowledge_interrupt(unsigned line) override { acknowledged.push_back(line); }
    const unsigned* get_protection_group() override { return nullptr; }
    unsigned get_flags() override { return 0; }
    unsigned get_latency() override { return 1; }
    EiaNamedCondition** get_named_conditions() override { return nullptr; }
    unsigned execute64(EiaInstructionDescriptor*, EiaOperands64) override { return 0; }
    unsigned get_mode() override { return mode; }

    // From version 4 on the plug-in is asked for its mode.
    unsigned interface_version = 2;
    // Borrowed, ended by a 0 and needed for as long as the core lives. Null means that the
    // extension defines no conditions.
    const unsigned char* conditions = nullptr;
    unsigned mode = 0;
    std::vector<unsigned> acknowledged;

private:
    std::vector<unsigned> lines_;
};

// Taking a line that an extension registered acknowledges it to the extension, once; other
// lines do not reach it.
TEST_F(ExtensionPathTest, TakenInterruptIsAcknowledgedToTheExtensionThatAskedForIt) {
    struct Case {
        const char* family;
        unsigned line;
        bool registered;
    };
    const Case cases[] = {
        {"Plover", 5, true},  {"Plover", 6, false},  {"Wren10", 5, true},    {"Wren10", 6, false},
        {"Wren11", 20, true}, {"Heron10", 20, true}, {"Heron10", 21, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.family) + " line " + std::to_string(c.line));
        AckExtension extension({5, 20});
        StartWith(FamilyNamed(c.family), [&](arch::conf::IsaOptions& isa) {
            isa.has_interrupts = true;
            isa.extensions.loaded.insert(&extension);
        });
        ASSERT_TRUE(manager_->HasInterruptAcks());
        AttachProgramMemory();
        irq::InterruptInterface* unit = core_->units().interrupts;
        ASSERT_NE(unit, nullptr);
        State& s = S();
        // The line number also tells which kind of interrupt unit the family has: the cases pair
        // lines from 16 up with Wren11 and Heron10, and lower ones with Plover and Wren10. A new
        // case must keep to that, or the wrong registers are set up.
        const bool prioritised = c.line >= 16;
        if (prioritised) {
            s.IE = 1;
            s.E = 15;
            s.R[28] = 0x8000; // room for the stack frame
            unit->aux_reg_write(0x40B, c.line);
            unit->aux_reg_write(0x206, 1);
        } else {
            s.auxs[aux::AUX_IRQ_LEVEL] = 0;
            s.E1 = 1;
            s.E2 = 1;
        }
        // Read before the line is asserted, so the move to the handler shows as a changed PC
        // whichever of the two calls below causes it.
        const uint32_t pc = s.pc;
        unit->AssertInterrupt(c.line);
        core_->HandlePendingActions();
        ASSERT_NE(s.pc, pc) << "the line is taken";
        EXPECT_EQ(extension.acknowledged,
                  c.registered ? std::vector<unsigned>{c.line} : std::vector<unsigned>{});
        Destroy();
    }
}

// An extension that asked for a timer's line hears of it, and the timer is acknowledged all the
// same: on Finch the acknowledge clears the timer's pending bit.
TEST_F(ExtensionPathTest, ExtensionAcknowledgeLeavesTheTimersOwn) {
    AckExtension extension({3});
    StartWith(FamilyNamed("Finch"), [&](arch::conf::IsaOptions& isa) {
        isa.enable_timer_0 = true;
        isa.extensions.loaded.insert(&extension);
    });
    AttachProgramMemory();
    timer::TimerInterface* timer = core_->units().timer;
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(timer->Init());
    ASSERT_TRUE(timer->Start());
    ASSERT_TRUE(core_->AuxRegWrite(timer::kLimit0Register, 5, 0));
    ASSERT_TRUE(core_->AuxRegWrite(timer::kControl0Register, timer::kControlInterruptEnable, 0));
    // Moves the instruction count on by the limit of 5 instead of running instructions. The timer
    // notices at Synchronise.
    S().pct[pct::PerformanceCounters::kInterpretedInstructions] += 5;
    timer->Synchronise();
    // 9 is the interrupt enable bit, 1, plus the pending bit, 8. The acknowledge takes away the 8
    // and leaves the 1 checked at the end.
    ASSERT_EQ(S().auxs[timer::kControl0Register], 9u) << "expired, its interrupt pending";
    State& s = S();
    s.auxs[aux::AUX_IRQ_LEVEL] = 0;
    s.E1 = 1;
    s.E2 = 1;
    const uint32_t pc = s.pc;
    // No line is asserted by hand here: the expired timer itself is the source of the interrupt.
    core_->HandlePendingActions();
    ASSERT_NE(s.pc, pc) << "the line is taken";
    EXPECT_EQ(extension.acknowledged, std::vector<unsigned>{3});
    EXPECT_EQ(S().auxs[timer::kControl0Register], 1u) << "the timer was acknowledged";
    Destroy();
}

// ---------------------------------------------------------------------------------------------
// Misaligned-access override

// An extension MMU without ranges of its own that accepts misaligned accesses below 0x7000.
class AlignmentMmu final : public ZORN_kestroext_mmu_api {
public:
    explicit AlignmentMmu(int override_requested) : override_(override_requested) {}
    unsigned version() override { return 1; }
    const char* name() override { return "test-alignment"; }
    int set_property(const char*, const char*) override { return 0; }
    void set_simulator_access(ZORN_kestroext_simulator_access*,
                              ZORN_kestroext_simulator_access_ex*) override {}
    void prepare_for_new_simulation() override {}
    EiaMmuRanges* get_address_ranges() override { return nullptr; }
    // Declines each translation, as probe does, so addresses are handled as if this MMU were not
    // there and only the alignment override takes effect.
    int translate(unsigned, unsigned*, unsigned) override { return kEiaMmuNotHandled; }
    int probe(unsigned, unsigned*, unsigned) override { return kEiaMmuNotHandled; }
    // Answering 1 makes the core register the override. With 0, misaligned_access isn't called and
    // a misaligned load raises as usual.
    int misaligned_exception_override() override { return override_; }
    // Records the question before answering it, so refused accesses are listed too. 0x6002 is
    // accepted and 0x7001 refused.
    int misaligned_access(unsigned address, unsigned size) override {
        asked.push_back({address, size});
        return address < 0x7000 ? 1 : 0;
    }

    struct Ask {
        unsigned address, size;
        bool operator==(const Ask&) const = default;
    };
    std::vector<Ask> asked;

private:
    int override_;
};

TEST_F(ExtensionPathTest, MisalignedAccessesTheMmuAcceptsRaiseNothing) {
    struct Case {
        const char* name;
        int override_requested;
        uint8_t size;
        uint32_t address;
        bool accepted;
        // Little-endian reads of the filled bytes. From 0x6000, the half word at 0x6001 is 22 33
        // or 0x3322, and the word at 0x6002 is 33 44 55 66 or 0x66554433.
        uint32_t value;      // loaded when accepted
        uint32_t asked_size; // 0: not asked
    };
    const Case cases[] = {
        {"accepted half word", 1, enc::mem::kHalf, 0x6001, true, 0x3322, 2},
        {"accepted word", 1, enc::mem::kWord, 0x6002, true, 0x66554433, 4},
        {"refused word", 1, enc::mem::kWord, 0x7001, false, 0, 4},
        {"no override: never asked", 0, enc::mem::kWord, 0x6002, false, 0, 0},
        {"aligned: never asked", 1, enc::mem::kWord, 0x6004, true, 0x44332211, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AlignmentMmu mmu(c.override_requested);
        LogCapture log(log::kLevelInfo);
        StartWith(FamilyNamed("Wren10"), [&](arch::conf::IsaOptions& isa) {
            isa.extensions.SetExtensionMemoryManagementUnit(&mmu);
        });
        EXPECT_EQ(log.Take().find("registered misaligned exception override") != std::string::npos,
                  c.override_requested == 1);
        // Filled from the word boundary at or below the address. Eight bytes are needed because a
        // misaligned word reaches into the next one.
        Fill(c.address & ~3u, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
        S().R[1] = c.address;
        // Not a value that any accepted case expects, so a load that wrote nothing would be
        // noticed.
        S().R[2] = 0xFFFF;
        Run({enc::Ld({c.size}, 2, 1, 0)});
        if (c.accepted) {
            EXPECT_EQ(S().pc, kCode + 4);
            EXPECT_EQ(S().R[2], c.value);
        } else {
            EXPECT_EQ(S().auxs[aux::ECR] >> 16, Vector(exc::ExceptionVectorEnum::MisalignedAccess));
            EXPECT_EQ(S().auxs[aux::EFA], c.address);
        }
        const std::vector<AlignmentMmu::Ask> asked =
            c.asked_size != 0 ? std::vector<AlignmentMmu::Ask>{{c.address, c.asked_size}}
                              : std::vector<AlignmentMmu::Ask>{};
        // Comparing whole lists also checks the number of questions: one for a misaligned access
        // under the override, none otherwise.
        EXPECT_EQ(mmu.asked, asked);
        Destroy();
    }
}

// Generated code asks the core's condition evaluator as the interpreter does: in user mode a
// condition of a Mode2 extension holds, so that the instruction reaches its permission check;
// in kernel mode the plug-in decides.
TEST_F(ExtensionPathTest, GeneratedCodeEvaluatesAPlugInConditionAsTheInterpreterDoes) {
    // The 0 ends the list, so the extension defines the single condition 0x1A.
    const unsigned char conditions[] = {0x1A, 0};
    AckExtension extension({});
    extension.conditions = conditions;
    extension.interface_version = 4;
    extension.mode = 2;
    StartWith(FamilyNamed("Heron10"),
              [&](arch::conf::IsaOptions& isa) { isa.extensions.loaded.insert(&extension); });
    const isa::zorn::EiaCondition* record = manager_->GetExtensionCondition(0x1A);
    ASSERT_NE(record, nullptr);
    // Follows from mode 2 and is what the loop depends on: without it the user-mode case would
    // have no reason to differ from the plug-in's answer.
    ASSERT_TRUE(record->protection.kernel_only);
    for (const char user : {0, 1}) {
        S().U = user;
        // The plug-in answers 0 to each condition, so a 1 in the second pass can't have come from
        // it. The cast is there because the runtime function takes a non-const record, while the
        // manager hands out a const one.
        EXPECT_EQ(cpuEiaCond(core_, const_cast<isa::zorn::EiaCondition*>(record), 0x1A), user) << int{user};
        EXPECT_EQ(core_->condition_code()->Eval(0x1A), user != 0);
    }
    Destroy(); // the core releases the extension, which must still be there
}

} // namespace
} // namespace kestro::sys::cpu
