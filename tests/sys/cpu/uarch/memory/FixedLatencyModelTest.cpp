/*
 * Checks the memories whose cost depends on the bus and the latencies but not on earlier accesses:
 * the core's local memories, which answer within their address range, and main memory, which
 * answers everywhere. Each test fills in an architecture description, has Create build and
 * configure a model from it, and compares returned cycles and printed counts with fixed values.
 * The costs are worked out during configuration, so a later change to a description needs another
 * Configure.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "arch/Components.h"
#include "support/MemoryModelSupport.h"
#include "sys/cpu/uarch/memory/MemoryModelInterface.h"

namespace kestro::uarch::mem::fixed_latency_model_test {
namespace {

using test::TimedAccess;

constexpr uint8_t kRead = 1u << kPropertyRead;
constexpr uint8_t kWrite = 1u << kPropertyWrite;

std::string Printed(const MemoryModelInterface& model) {
    return test::PrintedBy([&](FILE* out) { model.PrintStatistics(out); });
}

// The context, with its path where one matters, must be complete before this call. The caller owns
// the result.
std::unique_ptr<MemoryModelInterface> Create(MemoryModelInterface::Kind kind,
                                             const MemoryModelConfigurationContext& context) {
    std::unique_ptr<MemoryModelInterface> model(MemoryModelInterface::GetFactory()->CreateObject(kind));
    model->Configure(context);
    return model;
}

// A data memory of 64 KiB at 0x80000 on a 32-bit bus with latency 1, and an instruction memory
// at the top of the address space.
class CcmModelTest : public ::testing::Test {
protected:
    // Leaves context_.path open, because each test chooses the data or the instruction path along
    // with the kind of memory it creates.
    void SetUp() override {
        dccm_.bus_width = 32;
        dccm_.access_latency = 1;
        iccm_.bus_width = 64;
        iccm_.access_latency = 2;
        core_.ccms[arch::SpadArch::kDccm] = &dccm_;
        core_.ccms[arch::SpadArch::kIccm1] = &iccm_;
        context_.level = kCoreLevel;
        context_.core = &core_;
    }
    arch::CoreArch core_{"core", 12};
    arch::SpadArch dccm_{"dccm", 0x80000, 0x10000};
    arch::SpadArch iccm_{"iccm1", 0xFFFF0000, 0x10000};
    MemoryModelConfigurationContext context_;
};

TEST_F(CcmModelTest, AccessesInsideTheRangeCostTheLatencyPerBeatAndAreCounted) {
    context_.path = MemoryModelInterface::kDataPath;
    std::unique_ptr<MemoryModelInterface> dccm = Create(MemoryModelInterface::kCcm0, context_);
    struct Row {
        const char* name;
        uint32_t address;
        uint8_t log2_size;
        bool write;
        uint16_t cycles;
    } rows[] = {
        {"a byte", 0x80000, 0, false, 1},
        {"a halfword", 0x80002, 1, false, 1},
        {"a word", 0x80004, 2, true, 1},
        {"a pair of words is two beats", 0x80008, 3, false, 2},
        {"the last byte before the end", 0x8FFFF, 0, true, 1},
        {"just below the start", 0x7FFFF, 0, false, 0},
        {"at the end", 0x90000, 2, true, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.write ? dccm->Write(TimedAccess(row.address, kWrite, row.log2_size))
                            : dccm->Read(TimedAccess(row.address, kRead, row.log2_size)),
                  row.cycles);
    }
    // Three of the four reads and two of the three writes above lie inside the range; the two
    // outside are not counted.
    EXPECT_EQ(Printed(*dccm), "L1 DCCM0 Statistics\n"
                              "------------------------------\n"
                              " Reads                   3\n"
                              " Writes                  2\n");
    dccm->Clear();
    EXPECT_EQ(Printed(*dccm).find(" Reads                   0\n") != std::string::npos, true);
}

TEST_F(CcmModelTest, AnInstructionMemoryEndingAtTheTopOfTheAddressSpaceHoldsItsLastWord) {
    context_.path = MemoryModelInterface::kInstructionPath;
    std::unique_ptr<MemoryModelInterface> iccm = Create(MemoryModelInterface::kCcm1, context_);
    EXPECT_EQ(iccm->GetKind(), MemoryModelInterface::kCcm1);
    // The end of this memory, 0xFFFF0000 + 0x10000, wraps to 0 in 32 bits, so a plain test for
    // address < end would reject every address. The word fits in one 64-bit beat of latency 2. The
    // next read hits the last word below the start and costs nothing.
    EXPECT_EQ(iccm->Read(TimedAccess(0xFFFFFFFC, kRead, 2)), 2);
    EXPECT_EQ(iccm->Read(TimedAccess(0xFFFEFFFC, kRead, 2)), 0);
    EXPECT_EQ(Printed(*iccm).substr(0, 20), "L1 ICCM1 Statistics\n");
    EXPECT_FALSE(iccm->RegisterParentMemoryModel(iccm.get()));
}

TEST(MainMemoryModelTest, ChargesTheSystemBusWhateverTheAddressAndCountsEveryAccess) {
    arch::SystemArch system{"system"};
    system.bus_width = 32;
    system.beat_latency = 10;
    system.access_latency = 2;
    MemoryModelConfigurationContext context;
    context.level = kSystemLevel;
    context.system = &system;
    std::unique_ptr<MemoryModelInterface> memory = Create(MemoryModelInterface::kMainMemory, context);
    EXPECT_EQ(memory->GetKind(), MemoryModelInterface::kMainMemory);
    // The context names no path, and the model still reports the unified one.
    EXPECT_EQ(memory->GetMemoryPath(), MemoryModelInterface::kUnifiedPath);
    // One beat on the 32-bit bus: (1 + 1) x 10 + 10 = 30.
    EXPECT_EQ(memory->Read(TimedAccess(0x10, kRead, 2)), 30);
    EXPECT_EQ(memory->Read(TimedAccess(0xF0000000, kRead, 2)), 30) << "outside any configured memory";
    EXPECT_EQ(memory->Write(TimedAccess(0x10, kWrite, 2)), 20);
    EXPECT_EQ(Printed(*memory), "MAIN Memory Statistics\n"
                                "-----------------------------------------------------\n"
                                " Reads          2\n"
                                " Writes         1\n"
                                "\n");
    // Every configuration recomputes the tables.
    system.beat_latency = 1;
    memory->Configure(context);
    // With a beat latency of 1 the access latency of 2 is the larger and becomes the last term: (1
    // + 1) x 1 + 2 = 4.
    EXPECT_EQ(memory->Read(TimedAccess(0x10, kRead, 2)), 4);
    memory->Clear();
    EXPECT_NE(Printed(*memory).find(" Reads          0\n"), std::string::npos);
}

} // namespace
} // namespace kestro::uarch::mem::fixed_latency_model_test
