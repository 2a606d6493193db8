/*
 * Checks the profiling data a debugger can read from a core: pseudo counter registers, the list of
 * additional registers, counts per address and the call graph. Most tests follow one path: Build
 * sets the properties and prepares the core, Load writes a small program and sets the PC, Steps
 * runs it, and the counts are then compared with the number of instructions executed. Load and
 * Steps need a prepared core, and a debugger callback has to be handed over before Build.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "ZornTestSupport.h"
#include "ioc/Context.h"
#include "support/Encoder.h"
#include "sys/System.h"
#include "sys/cpu/Processor.h"

namespace kestro::zornint::profiling_aids_test {
namespace {

namespace enc = kestro::test;
using test::FreshId;
using test::ProgramBytes;

// Auxiliary registers are numbered from kFirstAuxRegister on, so this is auxiliary register 6 as a
// debugger addresses it. Load writes it to place the PC.
constexpr int kAuxPc = Kestro_zorn_intf::kFirstAuxRegister + 0x06;
constexpr uint32_t kCode = 0x1000;
// The number of the instruction counter in the pseudo counter bank. The additional registers list
// icnt under the same number.
constexpr int kIcnt = 7;

// A debugger's access object that keeps the profiling counters it is handed.
class CounterSink final : public DebuggerAccess {
public:
    int version() override { return 13; }
    int print(const char*, ...) override { return 0; }
    // Stores the pointer and does not take ownership. The order of arrival is kept, and the test
    // takes the first counter as the instruction counts.
    int receive_prof_counter(Addr_count* counter) override {
        counters.push_back(counter);
        return 0;
    }
    int vprintf_type(int, const char*, va_list) override { return 0; }
    std::vector<Addr_count*> counters;
};

// The way from the interface to the sink: the interface asks this object for its debugger access
// and passes the counters there. The pointer is held, not owned.
class Callback final : public ZORN_callback {
public:
    explicit Callback(DebuggerAccess* access) : access_(access) {}
    int version() override { return 4; }
    DebuggerAccess* get_debugger_access() override { return access_; }

private:
    DebuggerAccess* access_;
};

class ProfilingAids : public ::testing::Test {
protected:
    void SetUp() override { zorn_ = static_cast<Kestro_zorn_intf*>(get_ZORN_interface_ex(FreshId())); }
    void TearDown() override { zorn_->destroy(); }
    // The kestro_isa_heron10 property is set for each test before its own properties, and all of
    // them come before the program is prepared. A property that answers 0 stops the build with its
    // name.
    void Build(std::vector<std::pair<const char*, const char*>> properties) {
        ASSERT_NE(zorn_->process_property("kestro_isa_heron10", "1"), 0);
        for (const auto& [name, value] : properties)
            ASSERT_NE(zorn_->process_property(name, value), 0) << name;
        ASSERT_EQ(zorn_->prepare_for_new_program(1), 1);
    }
    // `words` from kCode on, the PC at kCode.
    void Load(const std::vector<uint32_t>& words) {
        std::vector<uint8_t> bytes;
        for (uint32_t word : words) {
            // ProgramBytes turns each instruction word into the byte order in which the core
            // fetches code, so the words must not be copied to memory directly.
            for (uint8_t byte : ProgramBytes({word}))
                bytes.push_back(byte);
        }
        // write_memory answers the number of bytes written. Comparing it with the full size
        // catches a program that was stored just in part.
        ASSERT_EQ(zorn_->write_memory(kCode, bytes.data(), bytes.size(), 0), static_cast<int>(bytes.size()));
        ASSERT_EQ(zorn_->write_reg(kAuxPc, kCode), 1);
    }
    void Steps(int n) {
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(zorn_->step(), 1);
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. If the read
    // fails without touching the output, the 0xBAD put in first is returned and stands out in the
    // comparison.
    unsigned long Pseudo(int number) {
        unsigned long value = 0xBAD;
        EXPECT_EQ(zorn_->read_banked_reg(Kestro_zorn_intf::kBankPseudoCounters, number, &value), 1) << number;
        return value;
    }

    Kestro_zorn_intf* zorn_ = nullptr;
};

// Sixteen moves, then brk.
std::vector<uint32_t> Moves() {
    std::vector<uint32_t> words;
    for (uint32_t i = 1; i <= 16; ++i)
        words.push_back(enc::Rru6(enc::op::kMov, 0, 1, i));
    words.push_back(enc::Zop(enc::zop::kBrk, 1, 0));
    return words;
}

TEST_F(ProfilingAids, PseudoCounterRegistersCountFromTheirLastRebase) {
    Build({});
    Load(Moves());
    // The starting value is read and not assumed to be 0, so the first check is about the
    // difference of 10.
    const unsigned long first = Pseudo(kIcnt);
    Steps(10);
    EXPECT_EQ(Pseudo(kIcnt), first + 10);
    unsigned long zero = 0;
    // Writing sets a new base for the counter. After five more steps it reads 5, not first + 15,
    // while the core itself just runs on.
    ASSERT_EQ(zorn_->write_banked_reg(Kestro_zorn_intf::kBankPseudoCounters, kIcnt, &zero), 1);
    Steps(5);
    EXPECT_EQ(Pseudo(kIcnt), 5u);
    // Numbers outside the table are no registers.
    unsigned long value = 0;
    // 6 lies right below the instruction counter's 7, and the cache test reads 1 to 3, so the
    // valid numbers have a gap. Reads and writes there both answer 0.
    EXPECT_EQ(zorn_->read_banked_reg(Kestro_zorn_intf::kBankPseudoCounters, 6, &value), 0);
    EXPECT_EQ(zorn_->read_banked_reg(Kestro_zorn_intf::kBankPseudoCounters, 11, &value), 0);
    EXPECT_EQ(zorn_->write_banked_reg(Kestro_zorn_intf::kBankPseudoCounters, 6, &value), 0);
}

// With the memory timing model and an instruction cache, the I-cache counters count the
// program's fetches: its first line misses, the rest of the line hits.
TEST_F(ProfilingAids, CacheCounterRegistersCountTheTimingModelsAccesses) {
    Build({{"kestro_memory", "1"}, {"icache", "8192,32,2"}, {"dcache", "8192,32,2"}});
    Load(Moves());
    // The cache model has to exist, or the counters below would have nothing to count.
    ASSERT_NE(zorn_->system()->core(0)->GetCacheModel(0), nullptr);
    // The test compares with these values from before the run and asks merely for an increase, as
    // the exact split between misses and hits depends on the cache set up above.
    const unsigned long misses = Pseudo(1);
    const unsigned long hits = Pseudo(2);
    Steps(10);
    EXPECT_GT(Pseudo(1), misses);
    EXPECT_GT(Pseudo(2), hits);
    EXPECT_EQ(Pseudo(3), 0u) << "miss cycles count only in cycle mode";
}

TEST_F(ProfilingAids, ACounterRegisterThatPassesThirtyTwoBitsWrapsAndSaysSo) {
    Build({});
    Load(Moves());
    // Two below 2^32. Three steps bring the count to 0x100000001, of which the register shows the
    // low 32 bits, 1, and the discarded part is 4294967296.
    unsigned long near_end = 0xFFFFFFFE;
    ASSERT_EQ(zorn_->write_banked_reg(Kestro_zorn_intf::kBankPseudoCounters, kIcnt, &near_end), 1);
    Steps(3);
    ::testing::internal::CaptureStdout();
    // Output is captured after the steps, so the message has to come from reading the register and
    // not from running. The second read gives 1 again and must stay silent, because the expected
    // text holds the message once.
    EXPECT_EQ(Pseudo(kIcnt), 1u);
    EXPECT_EQ(Pseudo(kIcnt), 1u);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "INSTRUCTION COUNTER HAS OVERFLOWED.\nCumulative icnt discard is4294967296.\n");
}

TEST_F(ProfilingAids, AdditionalRegistersOfACoreWithoutCachesOrCycles) {
    Build({});
    // The interface hands the structure over as an untyped pointer. The second call must return
    // the same one, so a debugger may keep it.
    auto* top = static_cast<AdditionalRegisters*>(zorn_->additional_registers());
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(zorn_->additional_registers(), top);
    EXPECT_EQ(top->value, 2u);
    ASSERT_NE(top->groups[0], nullptr);
    EXPECT_EQ(top->groups[1], nullptr);
    AdditionalRegisterGroup* group = top->groups[0];
    EXPECT_STREQ(group->name, "sim");
    EXPECT_EQ(group->value, 4u);
    std::vector<std::string> names;
    // The register list has no count to go by here; it ends with a null entry, as the group list
    // above does.
    for (AdditionalRegister** r = group->registers; *r != nullptr; ++r)
        names.push_back((*r)->name);
    EXPECT_EQ(names, (std::vector<std::string>{"icnt", "sleep"}));
    EXPECT_EQ(group->registers[0]->number, 7u);
    EXPECT_EQ(group->registers[0]->flags, 9u);
}

// The debugger gets the counters whose recording is on, bound to its own core's histograms.
TEST_F(ProfilingAids, ProfilingCountersCountPerAddressOfTheirOwnCore) {
    CounterSink sink;
    Callback callback(&sink);
    // Has to come before Build, since the counters are passed to the debugger access while the
    // program is being prepared. The sink is already filled when Build returns.
    zorn_->receive_callback(&callback);
    Build({{"icnts", "1"}});
    ASSERT_FALSE(sink.counters.empty());
    Addr_count* icnts = sink.counters[0];
    EXPECT_STREQ(icnts->id(), "kestro_icnts");
    EXPECT_STREQ(icnts->short_name(), "icnt");
    EXPECT_EQ(icnts->version(), 2);
    EXPECT_EQ(icnts->enabled(), 0x29 | 4);
    EXPECT_EQ(zorn_->enabled_prof_counts()[0], icnts);

    Load(Moves());
    Steps(3);
    unsigned low = 0, high = 0;
    // Three steps execute kCode, kCode + 4 and kCode + 8 once each. An address inside an
    // instruction, such as kCode + 5, has the count 0, but low and high still give the word around
    // it, kCode + 4 to kCode + 7.
    EXPECT_EQ(icnts->get_count(kCode + 4, &low, &high), 1u);
    EXPECT_EQ(icnts->get_count(kCode + 5, &low, &high), 0u);
    EXPECT_EQ(low, kCode + 4);
    EXPECT_EQ(high, kCode + 7);
    EXPECT_EQ(icnts->get_count(kCode + 0x40, &low, &high), 0u);
    std::vector<unsigned> addresses;
    unsigned address = 0;
    // The flag 1 starts the walk at the first counted address and 0 continues from the last one.
    // The loop ends when next_address answers something other than 1.
    for (int flags = 1; icnts->next_address(flags, &address) == 1; flags = 0)
        addresses.push_back(address);
    EXPECT_EQ(addresses, (std::vector<unsigned>{kCode, kCode + 4, kCode + 8}));
    EXPECT_EQ(icnts->clear(), 1);
    EXPECT_EQ(icnts->get_count(kCode, &low, &high), 0u);
}

// Both interfaces are requested with the same id, yet each has a core of its own. A counter bound
// to the wrong one would show the other core's profile, so the histograms are compared by address
// with the item in each core's context.
TEST(ProfilingAidsInstances, EachInterfacesCountersBindToItsOwnCore) {
    const uint64_t id = FreshId();
    auto* first = static_cast<Kestro_zorn_intf*>(get_ZORN_interface_ex(id));
    auto* second = static_cast<Kestro_zorn_intf*>(get_ZORN_interface_ex(id));
    ASSERT_EQ(first->prepare_for_new_program(1), 1);
    ASSERT_EQ(second->prepare_for_new_program(0), 1);
    ASSERT_NE(first->core(), second->core());
    for (Kestro_zorn_intf* zorn : {first, second}) {
        const ioc::ContextItemInterface* own =
            zorn->core_context()->get_item(ioc::ContextItemId::kPcFrequencyHistogram);
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(zorn->prof_count(0)->histogram(), own);
    }
    second->destroy();
    first->destroy();
}

TEST_F(ProfilingAids, TheCallGraphListsCallersAndTheirTargets) {
    Build({{"icnts", "1"}});
    unsigned long address = 0;
    // The register of this bank does not hold a count but the address of the call graph object,
    // carried in an unsigned long. That requires an unsigned long as wide as a pointer.
    ASSERT_EQ(zorn_->read_banked_reg(Kestro_zorn_intf::kBankCallGraph, 0, &address), 1);
    auto* graph = reinterpret_cast<RAM4*>(address);
    ASSERT_EQ(graph, static_cast<RAM4*>(zorn_->call_graph()));
    EXPECT_EQ(graph->version(), 2);
    // bl to kCode + 8 and back, twice; then brk.
    Load({enc::Bl(12), enc::Bl(8), enc::Zop(enc::zop::kBrk, 1, 0),
          enc::Jump16(enc::s16::kZop, enc::s16::kJBlink)});
    // The bl at kCode jumps 12 bytes on and the one at kCode + 4 jumps 8, so both land on the jump
    // at kCode + 12. Five steps cover bl, return, bl, return and brk.
    Steps(5);
    unsigned caller = 0;
    // The value 3 starts the walk over the callers and 2 moves on to the next. After the second
    // caller the answer is 0.
    ASSERT_EQ(graph->next_index(3, &caller), 1);
    EXPECT_EQ(caller, kCode);
    CallGraphInfo** head = graph->get_locn_conditionally(kCode);
    ASSERT_NE(head, nullptr);
    ASSERT_NE(*head, nullptr);
    EXPECT_EQ((*head)->target, kCode + 12);
    // The count is 1 although the target was entered twice, because calls are recorded under the
    // address of the caller.
    EXPECT_EQ((*head)->count, 1u);
    ASSERT_EQ(graph->next_index(2, &caller), 1);
    EXPECT_EQ(caller, kCode + 4);
    EXPECT_EQ(graph->next_index(2, &caller), 0);
    // An address that made no calls gives null here, while get_locn answers with a place for the
    // very same address. The conditional form is asked first, so its answer cannot depend on the
    // other call.
    EXPECT_EQ(graph->get_locn_conditionally(kCode + 0x100), nullptr);
    EXPECT_NE(graph->get_locn(kCode + 0x100), nullptr);
    // Writing bank 19 clears what was recorded.
    unsigned long ignored = 0;
    ASSERT_EQ(zorn_->write_banked_reg(Kestro_zorn_intf::kBankCallGraph, 0, &ignored), 1);
    // Starting a new walk finds no caller at all, neither the two calls nor the address that
    // get_locn was asked for.
    EXPECT_EQ(graph->next_index(3, &caller), 0);
}

} // namespace
} // namespace kestro::zornint::profiling_aids_test
