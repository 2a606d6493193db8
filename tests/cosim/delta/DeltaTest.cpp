// The update record through its facade, in both layouts: what Clear leaves, where values,
// conditions and micro-operations land, and the bound of the appended entries.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "arch/conf/IsaOptions.h"
#include "cosim/Delta.h"
#include "cosim/UpdateRecord.h"
#include "support/LogCapture.h"

namespace kestro::cosim {
namespace {

using delta::Condition;
using delta::Value;

// Where a layout keeps what the tests look at.
struct Layout {
    const char* name;
    // Also sets the vector option in SetUp, and so decides which layout the wrapper is created
    // with.
    bool vector;
    size_t bytes;
    size_t header;     // offset of the shared header
    size_t entries;    // offset of entry 0
    size_t entry_size; // bytes per entry
    size_t slot1;      // offset of operand slot 1's word count in an entry
    // Zero in the Zv2 row and 4 in the Vdsp row, where the count is not the slot's first word.
    size_t slot_words; // offset of the word count within a slot
    size_t mem_kind;   // offsets within an entry
    size_t mem_data;
};

// Apart from the slot_words literals, the offsets come from the structs themselves and follow any
// change to their members.
const Layout kLayouts[] = {
    {"Zv2", false, sizeof(Zv2UpdateInfo), offsetof(Zv2UpdateInfo, header), offsetof(Zv2UpdateInfo, uops),
     sizeof(Zv2UopEntry), offsetof(Zv2UopEntry, reg[1]), 0, offsetof(Zv2UopEntry, mem_kind),
     offsetof(Zv2UopEntry, mem_data)},
    {"Vdsp", true, sizeof(VdspUpdateInfo), offsetof(VdspUpdateInfo, header), offsetof(VdspUpdateInfo, uops),
     sizeof(VdspUopEntry), offsetof(VdspUopEntry, reg[1]), 4, offsetof(VdspUopEntry, mem_kind),
     offsetof(VdspUopEntry, mem_data)},
};

// Runs each test once per layout. The tests write through the Delta facade and read back raw bytes
// at the layout's offsets, so a value stored in the wrong place is noticed even if its getter
// agrees.
class DeltaLayoutTest : public ::testing::TestWithParam<Layout> {
protected:
    void SetUp() override {
        isa_.vec_option = GetParam().vector;
        // The new wrapper's pointer is kept nowhere else in the fixture, hence the ownership call
        // that follows. WrapperTest below keeps its wrapper in a unique_ptr and makes no such call
        // on its Delta.
        delta_ = std::make_unique<Delta>(delta::Wrapper::Create(isa_));
        delta_->TakeOwnership();
    }
    // The record as the co-simulator receives it.
    const std::vector<uint8_t>& Bytes() {
        // The filler makes any byte that Clone does not write show up as 0xEE instead of passing
        // for a zero. Every call refills the same member, so a test that compares two moments must
        // copy the first result, as `before` and `cleared` do.
        bytes_.assign(GetParam().bytes, 0xEE);
        delta_->Clone(bytes_.data());
        return bytes_;
    }
    // Clones the record afresh on each call, so it sees the state after the latest change. The
    // memcpy avoids any alignment demand on the offset.
    uint32_t Word(size_t offset) {
        uint32_t w;
        memcpy(&w, Bytes().data() + offset, 4);
        return w;
    }
    uint32_t HeaderWord(size_t field) { return Word(GetParam().header + field); }
    // Entry 0 is the front entry and appended operations start at entry 1; entry 2, for example,
    // begins two entry sizes past the start of the entries.
    uint32_t EntryWord(uint32_t entry, size_t offset) {
        return Word(GetParam().entries + entry * GetParam().entry_size + offset);
    }

    arch::conf::IsaOptions isa_;
    std::unique_ptr<Delta> delta_;
    std::vector<uint8_t> bytes_;
};

TEST_P(DeltaLayoutTest, ClearLeavesOnlyTheNoWatchpointActionAndWriteBacks) {
    // Dirties values, flags, an appended entry and the write-back condition first, so that Clear
    // has something to undo in each.
    delta_->SetPc(0x100).SetStatus32(0x80).SetIs16Bit(true).SetIsVectorInst(true).CommitPcAndStatus32();
    delta_->AddUop(MemUop<uint32_t>{delta::kUopStore, 4, 0x2000, 7});
    delta_->SetWriteBackEnabled(false);
    delta_->Clear();
    const std::vector<uint8_t>& bytes = Bytes();
    const size_t action = GetParam().header + offsetof(CosimRecordHeader, wp_action);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The action word holds 2, which in little-endian order is one byte of 2 followed by three
        // zeros; thus only its first byte is exempt from being zero.
        ASSERT_EQ(bytes[i], i == action ? 2 : 0) << "byte " << i;
    }
    EXPECT_EQ(delta_->GetDelayedWatchpointAction(), 2u);
    for (uint32_t c = 0; c <= 10; ++c) {
        // Condition 4 is the only one that Clear leaves true, although it was switched off just
        // before.
        EXPECT_EQ(delta_->Is(static_cast<Condition>(c)), c == 4) << "condition " << c;
    }
    EXPECT_EQ(delta_->micro_operation_count(), 0u);
    EXPECT_EQ(delta_->wrapper().GetKind(),
              GetParam().vector ? delta::WrapperKind::kVdsp : delta::WrapperKind::kZv2);
}

TEST_P(DeltaLayoutTest, EveryValueHasItsOwnWord) {
    // The offsets of the Zv2 layout, by value id; the vector-DSP header lies 4 bytes further.
    const size_t words[delta::kValueCount] = {0,  24, 4,  8,  32, 36, 40, 28, 116, 120, 124, 112, 56,
                                              60, 72, 64, 68, 76, 80, 84, 88, 92,  96,  100, 104, 108};
    for (uint32_t id = 0; id < delta::kValueCount; ++id) {
        // All ids are written before any is read, each with its own number. If two shared a word,
        // the later write would spoil the earlier value; id 2, for example, must still read 0x1002
        // at offset 4.
        delta_->Set(static_cast<Value>(id), 0x1000 + id);
    }
    for (uint32_t id = 0; id < delta::kValueCount; ++id) {
        EXPECT_EQ(HeaderWord(words[id]), 0x1000 + id) << "value " << id;
        EXPECT_EQ(delta_->Get(static_cast<Value>(id)), 0x1000 + id);
    }
    // An id outside the table is ignored and reads as 0.
    const std::vector<uint8_t> before = Bytes();
    // The table above lists ids 0 to 25, so 26 is the first one outside it.
    delta_->Set(static_cast<Value>(26), 5);
    EXPECT_EQ(Bytes(), before);
    EXPECT_EQ(delta_->Get(static_cast<Value>(26)), 0u);
}

TEST_P(DeltaLayoutTest, MirroredConditionsWriteTheirFlagWords) {
    struct Row {
        Condition condition;
        size_t flag; // header offset, or SIZE_MAX for none
    };
    const Row rows[] = {
        {Condition::kHasLimm, offsetof(CosimRecordHeader, has_limm)},
        {Condition::kIs16Bit, offsetof(CosimRecordHeader, is_16bit)},
        {Condition::kIsLoopEnd, offsetof(CosimRecordHeader, is_loop_end)},
        {Condition::kPredIsStale, offsetof(CosimRecordHeader, pred_is_stale)},
        {Condition::kPredHasDelaySlot, offsetof(CosimRecordHeader, pred_has_delay_slot)},
        {Condition::kPcAndStatus32Committed, SIZE_MAX},
        {Condition::kWriteBackEnabled, SIZE_MAX},
        {Condition::kDelayedWatchpoint, SIZE_MAX},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<uint32_t>(row.condition));
        // Each row starts from the cleared state, so a flag set by an earlier row cannot satisfy
        // this one.
        delta_->Clear();
        const std::vector<uint8_t> cleared = Bytes();
        delta_->Set(row.condition, true);
        EXPECT_TRUE(delta_->Is(row.condition));
        if (row.flag == SIZE_MAX) {
            // These conditions are kept outside the record: Is reports them, but the
            // co-simulator's bytes do not change.
            EXPECT_EQ(Bytes(), cleared);
        } else {
            EXPECT_EQ(HeaderWord(row.flag), 1u);
            delta_->Set(row.condition, false);
            EXPECT_EQ(HeaderWord(row.flag), 0u);
        }
    }
    // The vector flag has a word of its own only in the vector-DSP record.
    delta_->Clear();
    const std::vector<uint8_t> cleared = Bytes();
    delta_->SetIsVectorInst(true);
    EXPECT_TRUE(delta_->IsVectorInst());
    if (GetParam().vector) {
        // This word lies at the very start of the record, ahead of the shared header, which is why
        // it is read with Word and not HeaderWord.
        EXPECT_EQ(Word(0), 1u);
    } else {
        EXPECT_EQ(Bytes(), cleared);
    }
}

TEST_P(DeltaLayoutTest, AppendedOperationsFollowTheFrontEntry) {
    // The first append goes to entry 1 and brings the count to 1, so the count is also the index
    // of the last appended entry.
    delta_->AddUop(MemUop<uint32_t>{delta::kUopAuxWrite, 4, 0x412, 0xAB});
    EXPECT_EQ(delta_->micro_operation_count(), 1u);
    EXPECT_EQ(HeaderWord(offsetof(CosimRecordHeader, uop_count)), 1u);
    EXPECT_EQ(EntryWord(1, GetParam().mem_kind), delta::kUopAuxWrite);
    EXPECT_EQ(EntryWord(1, GetParam().mem_data), 0xABu);
    // A 64-bit front access fills both data words of entry 0 and leaves the count alone.
    delta_->AssignUopAtFront(MemUop<uint64_t>{delta::kUopStore, 8, 0x3000, 0x1122334455667788ull});
    EXPECT_EQ(delta_->micro_operation_count(), 1u);
    EXPECT_EQ(EntryWord(0, GetParam().mem_kind), delta::kUopStore);
    // The low half comes first: 0x1122334455667788 is stored as 0x55667788, then 0x11223344 four
    // bytes on.
    EXPECT_EQ(EntryWord(0, GetParam().mem_data), 0x55667788u);
    EXPECT_EQ(EntryWord(0, GetParam().mem_data + 4), 0x11223344u);
    // A register operation goes to the slot it names.
    delta_->AddUop(RegUop<uint32_t>{60, 9, 1, 1});
    // Counted from the slot's word count, the register number lies 4 bytes on and the first data
    // word 8 bytes on.
    EXPECT_EQ(EntryWord(2, GetParam().slot1 + GetParam().slot_words), 1u);
    EXPECT_EQ(EntryWord(2, GetParam().slot1 + GetParam().slot_words + 4), 60u);
    EXPECT_EQ(EntryWord(2, GetParam().slot1 + GetParam().slot_words + 8), 9u);
    // The exchange's two words.
    delta_->SetSwapTransactionData(0xCAFE, 0xBEEF);
    EXPECT_EQ(EntryWord(0, GetParam().mem_data), 0xCAFEu);
    EXPECT_EQ(EntryWord(0, GetParam().mem_data + 4), 0xBEEFu);
}

TEST_P(DeltaLayoutTest, AFullRecordRefusesMoreAppendsAndSaysSoOnce) {
    test::LogCapture log;
    const uint32_t room = delta_->entry_count() - 1;
    // The record has 66 entries, and the front one is not available to appends.
    ASSERT_EQ(room, 65u);
    EXPECT_EQ(delta_->reg_data_count(), 2u);
    // Makes 68 appends for 65 places, so the last three must be refused.
    for (uint32_t i = 0; i < room + 3; ++i) {
        delta_->AddUop(RegUop<uint32_t>{1, i, 0, 1});
    }
    EXPECT_EQ(delta_->micro_operation_count(), room);
    EXPECT_EQ(HeaderWord(offsetof(CosimRecordHeader, uop_count)), room);
    // Entry 65 must hold 64, the value of the last accepted append. A refused append that
    // overwrote the last entry would leave 65 or more here.
    EXPECT_EQ(EntryWord(room, 8 + GetParam().slot_words), room - 1);
    const std::string text = log.Text();
    EXPECT_NE(text.find("[COSIM]"), std::string::npos);
    // The first and last occurrence coincide, so three refusals produced a single message.
    EXPECT_EQ(text.find("[COSIM]"), text.rfind("[COSIM]"));
    // The record is whole: nothing was written past its end.
    delta_->Clear();
    // Clear also makes the room available again: the next append is accepted and counted as the
    // first.
    delta_->AddUop(RegUop<uint32_t>{2, 0, 0, 1});
    EXPECT_EQ(delta_->micro_operation_count(), 1u);
}

TEST_P(DeltaLayoutTest, WatchpointBlockAndMatchValues) {
    uint32_t block[delta::kWatchpointInfoWords];
    for (uint32_t i = 0; i < delta::kWatchpointInfoWords; ++i) {
        // Every word gets a distinct number, so a misplaced one can be told by its value.
        block[i] = 0x50 + i;
    }
    delta_->SetWatchpointInfo(block);
    EXPECT_EQ(delta_->GetDelayedWatchpointAction(), 0x50u);
    EXPECT_EQ(delta_->GetDelayedWatchpointPrimaryHits(), 0x51u);
    EXPECT_EQ(delta_->GetDelayedWatchpointMatches(), 0x52u);
    EXPECT_EQ(delta_->GetDelayedWatchpointPc(), 0x53u);
    // The match values begin at block word 4, after the action, primary hits, matches and pc. Byte
    // 28 is their eighth word, block word 11, which holds 0x50 + 11 = 0x5B.
    EXPECT_EQ(HeaderWord(offsetof(CosimRecordHeader, match_values) + 28), 0x5Bu);
    EXPECT_EQ(memcmp(delta_->wrapper().Get(delta::Structure::kWatchpointInfo), block, sizeof(block)), 0);

    delta::RawMemoryBuffer* copy = delta_->GetMatchValueAuxArray();
    // The length is in bytes: eight match values of four bytes.
    ASSERT_EQ(copy->length, 32u);
    copy->data[0] = 0x99;
    // Still the old value, because the buffer is a separate copy; the edit reaches the record only
    // through SetMatchValueAuxArray.
    EXPECT_EQ(HeaderWord(offsetof(CosimRecordHeader, match_values)), 0x54u);
    delta_->SetMatchValueAuxArray(copy);
    EXPECT_EQ(HeaderWord(offsetof(CosimRecordHeader, match_values)), 0x99u);
    // Passing the buffer to the setter does not give it away, so the caller still has to free it.
    delta::FreeRawMemoryBuffer(copy);
}

TEST_P(DeltaLayoutTest, ProloguesAndEpiloguesButNotImpreciseExceptions) {
    EXPECT_FALSE(delta_->IsExceptionOrInterruptPrologueEpilogueActive());
    delta_->SetImpreciseException(0x10200, 0x44, 0x81);
    // An imprecise exception does set the exception phase, to 4, so the active checks cannot
    // simply test that word for nonzero.
    EXPECT_EQ(HeaderWord(offsetof(CosimRecordHeader, exc_phase)), 4u);
    EXPECT_EQ(HeaderWord(offsetof(CosimRecordHeader, eret)), 0x81u);
    EXPECT_FALSE(delta_->IsExceptionOrInterruptPrologueEpilogueActive());
    // Set on top of the imprecise exception without a Clear: the epilogue alone must turn the
    // check true.
    delta_->SetIsExceptionEpilogue();
    EXPECT_TRUE(delta_->IsExceptionPrologueEpilogueActive());
    delta_->Clear();
    delta_->SetIsInterruptPrologue();
    EXPECT_TRUE(delta_->IsExceptionOrInterruptPrologueEpilogueActive());
    // Withdraws the prologue without clearing the rest of the record.
    delta_->ResetInterruptPrologue();
    EXPECT_FALSE(delta_->IsInterruptPrologueEpilogueActive());
}

// The layout's name becomes the test's suffix, so it must be unique and made only of characters
// GoogleTest allows.
INSTANTIATE_TEST_SUITE_P(Layouts, DeltaLayoutTest, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) { return info.param.name; });

TEST(VdspRecordTest, OperandTypesStayUntilClear) {
    arch::conf::IsaOptions isa;
    isa.vec_option = true;
    VdspUpdateInfo record;
    // The wrapper writes straight into `record`, which lets the test read the fields without
    // cloning.
    std::unique_ptr<delta::Wrapper> wrapper(delta::Wrapper::Create(isa, &record));
    wrapper->SetVecRegUop(3, VecRegUop{7, 1, 2});
    // Reuses slot 1 of the same entry. The register number changes from 7 to 4, but the type set
    // by the vector operand stays at 1, as a plain register write does not touch it.
    wrapper->SetRegUop(3, {4, 1, 1});
    EXPECT_EQ(record.uops[3].reg[1].type, 1u);
    EXPECT_EQ(record.uops[3].reg[1].reg, 4u);
    wrapper->SetPredRegUop(4, PredRegUop{2, 1});
    EXPECT_EQ(record.uops[4].reg[0].type, 2u);
    EXPECT_EQ(record.uops[4].reg[0].words, 1u);
    // Adds a memory access to the entry that already holds a predicate operand; the reserved word
    // must remain zero.
    wrapper->SetMemUop(4, {delta::kUopLoad, 4, 0x40});
    EXPECT_EQ(record.uops[4].mem_address, 0x40u);
    EXPECT_EQ(record.uops[4].reserved, 0u);
    wrapper->Clear();
    EXPECT_EQ(record.uops[3].reg[1].type, 0u);
}

TEST(Zv2RecordDeathTest, HasNoRoomForVectorOperands) {
    arch::conf::IsaOptions isa;
    std::unique_ptr<delta::Wrapper> wrapper(delta::Wrapper::Create(isa));
    // This wrapper was created without a caller's buffer, unlike those given `&record`, and is
    // therefore told to own its storage.
    wrapper->TakeOwnership();
    // EXPECT_DEATH runs the statement in a child process, so the abort leaves this wrapper usable
    // for the second check.
    EXPECT_DEATH(wrapper->SetVecRegUop(0, VecRegUop{1, 0, 1}), "UNREACHABLE CODE");
    EXPECT_DEATH(wrapper->SetPredRegUop(0, PredRegUop{1, 1}), "UNREACHABLE CODE");
}

TEST(WrapperTest, AFetchRecordLivesInTheCallersBuffer) {
    arch::conf::IsaOptions isa;
    Zv2UpdateInfo record;
    // A nonzero fill proves that setting up the wrapper and Delta clears the caller's buffer;
    // stale bytes would otherwise show in the checks below.
    memset(&record, 0xA5, sizeof(record));
    {
        std::unique_ptr<delta::Wrapper> wrapper(delta::Wrapper::Create(isa, &record));
        // Declared after the wrapper and so destroyed before it; the unique_ptr remains the
        // wrapper's owner.
        Delta delta(wrapper.get());
        delta.SetPc(0x1234);
    }
    // Still readable once the wrapper is gone: the buffer was not freed.
    EXPECT_EQ(record.header.pc, 0x1234u);
    EXPECT_EQ(record.header.wp_action, 2u);
    // Entry 65 is the record's last, so a zero here shows that the clearing reached the final
    // entry.
    EXPECT_EQ(record.uops[65].mem_size, 0u);
}

} // namespace
} // namespace kestro::cosim
