/*
 * These tests run the inspection and subscription objects of the extended debugger interface
 * against real cores. FindIpt picks an object out of the interface's list by id, and by name where
 * an id is shared, and the tests then call it directly. Subscribers are small local objects that
 * count or record what they are told, and the counts are compared with the simulator's own
 * instruction counter. Order matters throughout: events can be subscribed to after
 * prepare_for_simulation, and the register and counter lists stay empty if the objects were listed
 * before it. Pointers obtained from an interface are used until its destroy() and looked up anew
 * on the next one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ZornTestSupport.h"
#include "api/zorn/KestroZornEx.h"
#include "api/zorn/ipts/InspectionIpts.h"
#include "api/zorn/ipts/SubscriptionIpts.h"
#include "support/Encoder.h"
#include "sys/cpu/Processor.h"

namespace kestro::zornint {
namespace {

namespace enc = kestro::test;
using test::FreshId;
using test::SharedProgs;

// Supplies the two housekeeping methods, so that each subscriber below adds just its notification.
// destroy() does nothing because the subscribers are local variables of the tests.
template <typename Base> class Subscriber : public Base {
public:
    int version() override { return 1; }
    void destroy() override {}
};

// Keeps a count per address besides the total. The total is compared with the retired
// instructions, and the per-address counts give the most frequently executed address for the
// second run.
class BeginCounter final : public Subscriber<KESTRO_BeginInstructionExecutionSubscriber> {
public:
    int notifyBeginInstructionExecution(uint32_t address, uint32_t) override {
        ++at[address];
        ++total;
        return 0;
    }
    std::map<uint32_t, uint64_t> at;
    uint64_t total = 0;
};

class EndCounter final : public Subscriber<KESTRO_EndInstructionExecutionSubscriber> {
public:
    // The & 0 makes the answer 0 whatever the count is, while the increment still takes effect.
    int notifyEndInstructionExecution(uint32_t, uint32_t) override { return static_cast<int>(++total & 0); }
    uint64_t total = 0;
};

// Names its address through getAddress() and also checks it on each notification. A call for
// another address is therefore not counted, and total can be compared exactly with the count from
// BeginCounter.
class AddressCounter final : public Subscriber<KESTRO_AboutToExecuteInstructionSubscriber> {
public:
    explicit AddressCounter(uint32_t address) : address_(address) {}
    int notifyAboutToExecuteInstruction(uint32_t address) override {
        if (address == address_)
            ++total;
        return 0;
    }
    uint32_t getAddress() override { return address_; }
    uint64_t total = 0;

private:
    uint32_t address_;
};

// Keeps the wanted name as a bare pointer, so the text must outlive the recorder; the tests pass
// string literals. Received event names are copied into strings, which stay valid after the
// notification.
class EventRecorder final : public Subscriber<KESTRO_EventSubscriber> {
public:
    explicit EventRecorder(const char* wanted) : wanted_(wanted) {}
    int handleEvent(const char* event) override {
        events.push_back(event);
        return 0;
    }
    int isSubscriberOfEvent(const char* event) override { return strcmp(event, wanted_) == 0; }
    const char* getEvent() override { return wanted_; }
    std::vector<std::string> events;

private:
    const char* wanted_;
};

// An extended interface set up as the stand-alone driver does.
KESTRO_ZORN_EX* NewInterface() {
    KESTRO_ZORN_EX* ex = get_KESTRO_ZORN_EX_interface_ex(static_cast<int>(FreshId() & 0x7FFFFFFF));
    ex->process_property("kestro_sc_mode", "0");
    ex->process_property("kestro_isa_halt_on_reset", "0");
    return ex;
}

// Walks the list up to its null entry and returns null when nothing matches. Id 5 belongs to both
// "aux" and "virtual", so callers wanting one of them must pass the name. The cast is unchecked: T
// has to be the interface that belongs to the id.
template <typename T> T* FindIpt(KESTRO_ZORN_EX* ex, uint32_t id, const char* name = nullptr) {
    KESTRO_IPT_list* list = ex->available_ipts();
    for (KESTRO_IPT_entry** entry = list->entries; *entry != nullptr; ++entry) {
        if ((*entry)->id == id && (name == nullptr || strcmp((*entry)->ipt->name(), name) == 0))
            return static_cast<T*>((*entry)->ipt);
    }
    return nullptr;
}

// A shared program on its family's properties, downloaded and ready to run.
class SharedProgramRun {
public:
    // Program output is captured during setup to keep it out of the test log. Failure is recorded
    // in ready_ rather than asserted, so callers must check ready() before they use the run.
    SharedProgramRun(const std::string& progs, const std::string& program, const std::string& family)
        : ex_(NewInterface()) {
        ::testing::internal::CaptureStdout();
        ex_->init(0, (progs + "/" + family + ".props").c_str());
        // For "fletcher" on "heron" the path ends in /elf/fletcher-heron-O2.elf. It is a named,
        // modifiable string because argv points into its characters, and it has to live until
        // download returns.
        std::string path = progs + "/elf/" + program + "-" + family + "-O2.elf";
        std::vector<char*> argv = {path.data()};
        // The && keeps the order: the program is downloaded after the simulation has been
        // prepared, and not at all if that failed.
        ready_ = ex_->prepare_for_simulation(0) == 1 && ex_->download(1, argv.data(), 0, 0) == 1;
        ::testing::internal::GetCapturedStdout();
    }
    ~SharedProgramRun() { ex_->destroy(); }
    bool ready() const { return ready_; }
    KESTRO_ZORN_EX* ex() { return ex_; }
    // Runs to the halt; the instructions executed, or 0 when the run did not halt.
    uint64_t RunToHalt() {
        // The counter is read before and after, so instructions executed before this call are left
        // out of the result.
        const uint64_t start = ex_->get_number_of_executed_instructions();
        ::testing::internal::CaptureStdout();
        int halted = 0;
        // The limit keeps a program that never halts from hanging the suite: at most 100 passes of
        // 10,000,000 instructions each, one thousand million in all.
        for (int pass = 0; pass < 100 && halted == 0; ++pass) {
            uint32_t executed = 0;
            halted = ex_->simulate(10000000, &executed, 0);
        }
        ::testing::internal::GetCapturedStdout();
        // The count comes from the interface's running counter, not from executed, which is
        // declared anew for each pass.
        return halted != 0 ? ex_->get_number_of_executed_instructions() - start : 0;
    }

private:
    KESTRO_ZORN_EX* ex_;
    bool ready_ = false;
};

struct ProgramCase {
    const char* program;
    const char* family;
};

// In a real program, begin and end subscribers fire once per retired instruction, and an
// about-to-execute subscriber once per execution of its address.
TEST(IptSubscriptions, FireAsOftenAsInstructionsRetireInASharedProgram) {
    const std::string progs = SharedProgs();
    if (progs.empty())
        GTEST_SKIP() << "the shared target programs are not available";
    // Programs of under a million instructions: every instruction calls the subscribers, so the
    // collatz runs (some 14 million instructions each, each run twice) held the suite for minutes
    // under the sanitizers, and every program has loops whose addresses run many times.
    const ProgramCase cases[] = {{"fletcher", "heron"}, {"bubble", "wren"}, {"bubble", "finch"}};
    for (const ProgramCase& c : cases) {
        SCOPED_TRACE(std::string(c.program) + "-" + c.family);
        // These two outlive the inner block, because they carry the result of the first run into
        // the second.
        uint32_t hot = 0;
        uint64_t hot_count = 0;
        {
            SharedProgramRun run(progs, c.program, c.family);
            ASSERT_TRUE(run.ready());
            auto* begin = FindIpt<KESTRO_BeginInstructionExecutionIPT>(run.ex(), 8);
            auto* end = FindIpt<KESTRO_EndInstructionExecutionIPT>(run.ex(), 12);
            ASSERT_NE(begin, nullptr);
            ASSERT_NE(end, nullptr);
            BeginCounter begins;
            EndCounter ends;
            ASSERT_EQ(begin->subscribe(&begins), 1);
            // Subscribing the same object twice is refused. If it were accepted, each instruction
            // could be reported twice and the totals below would no longer match.
            EXPECT_EQ(begin->subscribe(&begins), 0);
            ASSERT_EQ(end->subscribe(&ends), 1);
            const uint64_t executed = run.RunToHalt();
            ASSERT_NE(executed, 0u);
            // The simulator's own counter is the reference. Equality on both sides rules out lost
            // notifications as well as repeated ones.
            EXPECT_EQ(begins.total, executed);
            EXPECT_EQ(ends.total, executed);
            EXPECT_EQ(begin->unsubscribe(&begins), 1);
            EXPECT_EQ(end->unsubscribe(&ends), 1);
            // The map is ordered by address and the comparison is strict, so on a tie the lowest
            // address wins: with 5 executions at both 0x100 and 0x104, 0x100 is kept.
            for (const auto& [address, count] : begins.at) {
                if (count > hot_count) {
                    hot = address;
                    hot_count = count;
                }
            }
        }
        // With a count of 1 the second run could not tell a notification per execution from a
        // notification per address.
        ASSERT_GT(hot_count, 1u);
        // The first interface is already destroyed here. A fresh run of the same program starts
        // from the beginning, so its count at the hot address must equal the first one.
        SharedProgramRun run(progs, c.program, c.family);
        ASSERT_TRUE(run.ready());
        auto* about = FindIpt<KESTRO_AboutToExecuteInstructionIPT>(run.ex(), 3);
        ASSERT_NE(about, nullptr);
        EXPECT_EQ(about->supportsAddressRanges(), 0);
        AddressCounter at_hot(hot);
        ASSERT_EQ(about->subscribe(&at_hot), 1);
        EXPECT_NE(run.RunToHalt(), 0u);
        EXPECT_EQ(at_hot.total, hot_count);
        EXPECT_EQ(about->unsubscribe(&at_hot), 1);
    }
}

TEST(IptSubscriptions, EventsAreChosenByName) {
    KESTRO_ZORN_EX* ex = NewInterface();
    auto* events = FindIpt<KESTRO_EventIPT>(ex, 14);
    ASSERT_NE(events, nullptr);
    EventRecorder halted("CoreHalted");
    // Nothing to subscribe to before the system exists.
    EXPECT_EQ(events->subscribe(&halted), 0);
    ex->destroy();

    // The events pointer and the subscription attempt above belong to the destroyed interface, so
    // the object is looked up again after the new one is prepared.
    ex = NewInterface();
    ASSERT_EQ(ex->prepare_for_simulation(0), 1);
    events = FindIpt<KESTRO_EventIPT>(ex, 14);
    ASSERT_NE(events, nullptr);
    // The names come as an array ended by a null pointer, which is checked below so that a newly
    // added event does not go unnoticed.
    const char** names = events->collectSupportedEvents();
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names[0], "CoreHalted");
    EXPECT_STREQ(names[1], "SCCoreHalted");
    EXPECT_EQ(names[2], nullptr);
    EXPECT_STREQ(events->getFullDescription("SCCoreHalted"), "SystemC Core halted");
    EXPECT_STREQ(events->getFullDescription("Nothing"), "");

    EventRecorder every("");
    EventRecorder unknown("NoSuchEvent");
    EXPECT_EQ(events->subscribe(&halted), 1);
    EXPECT_EQ(events->subscribe(&every), 1);
    // A name outside the supported list is refused at subscription, so a misspelt event name shows
    // at once instead of as silence.
    EXPECT_EQ(events->subscribe(&unknown), 0);
    auto* core = static_cast<KESTRO_ZORN_EX_impl*>(ex)->wrapped()->core();
    // The core is halted directly, without running a program, so one notification is expected. The
    // comparisons below are with whole lists, so a repeated event or an additional SCCoreHalted
    // would fail them.
    core->Halt(true);
    EXPECT_EQ(halted.events, std::vector<std::string>{"CoreHalted"});
    EXPECT_EQ(every.events, std::vector<std::string>{"CoreHalted"});
    EXPECT_EQ(events->unsubscribe(&halted), 1);
    EXPECT_EQ(events->unsubscribe(&every), 1);
    ex->destroy();
}

TEST(IptList, ListsSixteenObjectsInOrderAndKeepsThem) {
    KESTRO_ZORN_EX* ex = NewInterface();
    KESTRO_IPT_list* list = ex->available_ipts();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->version, 1u);
    // Asking again returns the same list, so pointers taken from it earlier remain usable.
    EXPECT_EQ(ex->available_ipts(), list);
    const std::pair<uint32_t, const char*> expected[] = {
        {1, "access core registers"},
        {2, "Disassembly"},
        {3, "Instruction @ address is about to be executed"},
        {4, "core time"},
        {5, "aux"},
        {5, "virtual"},
        {6, "debug state"},
        {7, "current instruction"},
        {8, "An instruction is about to be executed"},
        {9, "A basic block is about to be executed"},
        {10, "Loader for software images"},
        {11, "counters"},
        {12, "An instruction has been executed"},
        {13, "command processor"},
        {14, "Events"},
        {15, "Tracing"},
    };
    size_t i = 0;
    for (KESTRO_IPT_entry** entry = list->entries; *entry != nullptr; ++entry, ++i) {
        // This check comes before expected[i] is read, so a list that is too long fails here
        // instead of reading past the array. A list that is too short is caught by the count after
        // the loop.
        ASSERT_LT(i, std::size(expected));
        EXPECT_EQ((*entry)->id, expected[i].first);
        EXPECT_STREQ((*entry)->ipt->name(), expected[i].second);
        EXPECT_EQ((*entry)->ipt->version(), 1);
    }
    EXPECT_EQ(i, std::size(expected));
    // Built before the system: the register and counter lists stay empty.
    auto* registers = FindIpt<KESTRO_CoreRegistersIPT>(ex, 1);
    // The objects were created by the first available_ipts() call, and preparing the system
    // afterwards does not fill their lists. Code that needs registers or counters has to prepare
    // first, as InspectionIpts::Build does.
    ASSERT_EQ(ex->prepare_for_simulation(0), 1);
    EXPECT_EQ(registers->getRegisters()->registers[0], nullptr);
    EXPECT_EQ(FindIpt<KESTRO_CountersIPT>(ex, 11)->getCounterNames()[0], nullptr);
    ex->destroy();
}

class InspectionIpts : public ::testing::Test {
protected:
    // Each test calls this first with the property of the family it wants. The simulation is
    // prepared before any object is looked up, so the register lists are filled.
    void Build(const char* family_property) {
        ex_ = NewInterface();
        ASSERT_EQ(ex_->process_property(family_property, "1"), 1);
        ASSERT_EQ(ex_->prepare_for_simulation(0), 1);
    }
    // ex_ is still null if a test ends without having called Build.
    void TearDown() override {
        if (ex_ != nullptr)
            ex_->destroy();
    }
    KESTRO_ZORN_EX* ex_ = nullptr;
};

TEST_F(InspectionIpts, CommandProcessorRepliesInText) {
    Build("kestro_isa_heron10");
    auto* commands = FindIpt<KESTRO_CommandProcessorIPT>(ex_, 13);
    ASSERT_NE(commands, nullptr);
    KESTRO_CommandList* list = commands->getAvailableCommands();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->commands[0]->name, "internal_cmd");
    EXPECT_STREQ(list->commands[1]->name, "prop");
    EXPECT_EQ(list->commands[2], nullptr);
    struct Case {
        std::vector<const char*> argv;
        const char* reply;
    };
    // internal_cmd takes its command and argument in one word, separated by a comma, and its
    // replies begin with 1 or 0 and a dash. The plain prop command answers with the bare error
    // text, or with nothing when the property is accepted.
    const Case cases[] = {
        {{"internal_cmd", "prepare_for_new_program,1"}, "1 - 1"},
        {{"internal_cmd", "prepare_for_new_program"},
         "0 - Error: prepare_for_new_program requires an argument"},
        {{"internal_cmd", "prop"}, "0 - Error: prop requires an argument"},
        {{"internal_cmd", "frobnicate,1"}, "0 - Error: unrecognized internal command: frobnicate"},
        {{"internal_cmd", "prop,kestro_reinitialize_iccm_on_reset=1"}, "1 - 1"},
        {{"prop", "kestro_reinitialize_dccm_on_reset=1"}, ""},
        {{"prop", "no_such_property=1"}, "Error: unrecognized property: no_such_property"},
        {{"dance"}, "Error: unrecognized cmd: dance"},
        // Without the second word a command answers an error, never reads past the list.
        {{"prop"}, "Error: prop requires an argument"},
        {{"internal_cmd"}, "0 - Error: internal_cmd requires an argument"},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv = c.argv;
        // The number of words is passed along with the array, which has no null at its end. The
        // last two cases depend on that number to notice the absent argument.
        EXPECT_STREQ(commands->processChecked(argv.data(), static_cast<unsigned>(argv.size())), c.reply)
            << argv[0] << " " << (argv.size() > 1 ? argv[1] : "");
    }
}

TEST_F(InspectionIpts, RegistersMemoryAndDisassemblyFollowTheCore) {
    Build("kestro_isa_heron10");
    auto* registers = FindIpt<KESTRO_CoreRegistersIPT>(ex_, 1);
    ASSERT_NE(registers, nullptr);
    EXPECT_STREQ(registers->getArchitectureFamilyName(), "ZORN");
    KESTRO_RegisterDescriptor** list = registers->getRegisters()->registers;
    // Core registers stand at the front of the list in number order, so r28 is at index 28.
    // Auxiliary registers are found by searching for bank 1 instead.
    ASSERT_NE(list[28], nullptr);
    EXPECT_STREQ(list[28]->name, "r28");
    EXPECT_STREQ(list[28]->description, "Core.SP");
    EXPECT_EQ(list[28]->is_number_28, 1u);
    EXPECT_STREQ(list[5]->description, "Core.r5");
    std::map<std::string, uint32_t> aux;
    for (KESTRO_RegisterDescriptor** d = list; *d != nullptr; ++d) {
        if ((*d)->bank == 1)
            aux[(*d)->name] = (*d)->number;
    }
    // Looking up a name that is not in the map yields 0, so an unlisted register fails these
    // comparisons rather than stopping the test.
    EXPECT_EQ(aux["STATUS32"], 0xAu);
    EXPECT_EQ(aux["ISA_CONFIG"], 0xC1u);
    uint32_t value = 0x55;
    ASSERT_EQ(registers->setValue(0, 3, &value), 1);
    // Cleared so that the 0x55 checked below must come from getValue and not from the variable's
    // earlier use.
    value = 0;
    ASSERT_EQ(registers->getValue(0, 3, &value), 1);
    EXPECT_EQ(value, 0x55u);

    auto* memory = FindIpt<KESTRO_MemoryInspectionIPT>(ex_, 5, "virtual");
    auto* aux_memory = FindIpt<KESTRO_MemoryInspectionIPT>(ex_, 5, "aux");
    ASSERT_NE(memory, nullptr);
    ASSERT_NE(aux_memory, nullptr);
    EXPECT_STREQ(memory->getAddressKind(), "plain");
    EXPECT_STREQ(aux_memory->getAddressKind(), "aux");
    uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(memory->write(0x2000, bytes, 4), 4u);
    uint8_t back[4] = {};
    EXPECT_EQ(memory->read(0x2000, back, 4), 4u);
    EXPECT_EQ(memcmp(bytes, back, 4), 0);
    uint32_t words[3] = {};
    // The auxiliary object counts registers, not bytes: a length of 3 fills three 32-bit words, 12
    // bytes in all. The "virtual" object above counts bytes, so its length of 4 is a single word.
    EXPECT_EQ(aux_memory->read(0xA, reinterpret_cast<uint8_t*>(words), 3), 3u);
    unsigned long status32 = 0;
    ASSERT_EQ(ex_->get_zorn()->read_banked_reg(1, 0xA, &status32), 1);
    EXPECT_EQ(words[0], static_cast<uint32_t>(status32));

    auto* disassembly = FindIpt<KESTRO_DisassemblyIPT>(ex_, 2);
    ASSERT_NE(disassembly, nullptr);
    // The longest form is a four-byte instruction followed by a four-byte immediate, like the add
    // below.
    EXPECT_EQ(disassembly->getMaxInstructionWordLength(), 8);
    // nop_s at 0x2000, then add r0, r1, limm at 0x2002.
    const uint32_t add = enc::Rrr(enc::op::kAdd, 0, 1, 62);
    // The 16-bit encoding sits in the upper half of the word, so its low byte is obtained by
    // shifting 16 and its high byte by shifting 24. Just these two bytes go to memory, which puts
    // the add at 0x2002.
    std::vector<uint8_t> code = {static_cast<uint8_t>(enc::Zop16(enc::s16::kNop) >> 16),
                                 static_cast<uint8_t>(enc::Zop16(enc::s16::kNop) >> 24)};
    for (uint8_t byte : test::ProgramBytes({add, 0x12345678}))
        code.push_back(byte);
    ASSERT_EQ(memory->write(0x2000, code.data(), static_cast<unsigned>(code.size())), code.size());
    char text[64];
    char encoding[64];
    // second starts at 9 so that the 0 expected later must have been written by position().
    uint32_t size = 0, second = 9;
    int valid = 0;
    disassembly->position(0x2000, "normal", text, sizeof(text), encoding, sizeof(encoding), &size, &second,
                          &valid);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(second, 0u);
    // Two bytes of code are shown as four hexadecimal digits.
    EXPECT_EQ(strlen(encoding), 4u) << encoding;
    disassembly->position(0x2002, "normal", text, sizeof(text), encoding, sizeof(encoding), &size, &second,
                          &valid);
    EXPECT_EQ(valid, 1);
    // Four bytes of instruction and four of immediate. The size must include the immediate, or
    // stepping through the code would land on 0x12345678 as if it were an instruction.
    EXPECT_EQ(size, 8u);
    char word[16];
    snprintf(word, sizeof(word), "%08x:", add);
    // The first nine characters are the instruction word as eight hexadecimal digits and a colon.
    // What follows for the immediate is not checked.
    EXPECT_EQ(std::string(encoding).substr(0, 9), word) << encoding;
    EXPECT_NE(std::string(text).find("add"), std::string::npos) << text;

    auto* now = FindIpt<KESTRO_CurrentInstructionIPT>(ex_, 7);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->getCurrentInstruction(),
              static_cast<KESTRO_ZORN_EX_impl*>(ex_)->wrapped()->core()->state().pc);
    EXPECT_TRUE(FindIpt<KESTRO_DebugStateIPT>(ex_, 6)->isInDebuggableState());
}

// Auxiliary number 0xC1 is listed as ISA_CONFIG on the Heron core above but under a name of its
// own on this family, so the name has to follow the core that was built.
TEST_F(InspectionIpts, FirstGenerationCoresNameTheirBuildConfiguration) {
    Build("kestro_isa_finch");
    KESTRO_RegisterDescriptor** list = FindIpt<KESTRO_CoreRegistersIPT>(ex_, 1)->getRegisters()->registers;
    // Without this flag the test would pass even if no entry had the number, as the checks in the
    // loop would never run.
    bool found = false;
    for (KESTRO_RegisterDescriptor** d = list; *d != nullptr; ++d) {
        if ((*d)->bank == 1 && (*d)->number == 0xC1) {
            EXPECT_STREQ((*d)->name, "Finch_BUILD_CONFIG");
            EXPECT_STREQ((*d)->description, "Aux.Finch_BUILD_CONFIG");
            found = true;
        }
    }
    EXPECT_TRUE(found);
}

} // namespace
} // namespace kestro::zornint
