// Module names and folders, and the jump cache.
#include "translate/TranslationModule.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "arch/conf/SimOptions.h"
#include "translate/TranslationCache.h"

namespace kestro::translate {
namespace {

class TranslationModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/kestro-module-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        root_ = folder;
        options_.fast_tmp_dir = root_ + "/jit";
    }
    void TearDown() override { std::system(("rm -rf " + root_).c_str()); }

    static bool IsFolder(const std::string& path, mode_t* mode) {
        struct stat info {};
        if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            return false;
        }
        *mode = info.st_mode & 0777;
        return true;
    }

    std::string root_;
    arch::conf::SimOptions options_;
};

TEST_F(TranslationModuleTest, NamesAndFolders) {
    const struct {
        const char* name;
        bool in_process;
        bool keep;
        uint64_t page;
        uint32_t number;
        const char* suffix;
        bool folders;
    } rows[] = {
        {"in process, nothing kept", true, false, 0x2000, 0, "/P0x00002000/T0000", false},
        {"in process, files kept", true, true, 0xFFFFE000, 0x1f, "/P0xffffe000/T001f", true},
        {"external compiler", false, false, 0x10000, 0xabcd, "/P0x00010000/Tabcd", true},
        // Above 4 GiB the folder names all 64 bits: no alias shares its files.
        {"page above 4 GiB", false, false, 0x100002000ull, 0, "/P0x0000000100002000/T0000", true},
    };
    for (const auto& row : rows) {
        options_.default_jit = row.in_process;
        options_.keep = row.keep;
        TranslationModule module(row.number, options_, row.page);
        ASSERT_TRUE(module.Init()) << row.name;
        EXPECT_EQ(module.name(), options_.fast_tmp_dir + row.suffix) << row.name;
        // A library not kept is this process's own: another simulation in the same folder
        // numbers its modules alike.
        EXPECT_EQ(module.LibraryPath(),
                  module.name() +
                      (row.keep ? std::string(".dll") : "." + std::to_string(getpid()) + ".tmp.dll"))
            << row.name;
        mode_t mode = 0;
        const std::string folder = module.name().substr(0, module.name().rfind('/'));
        EXPECT_EQ(IsFolder(folder, &mode), row.folders) << row.name;
        if (row.folders) {
            // Generated code is loaded and run: nobody else may write its folders.
            EXPECT_EQ(mode, 0700u) << row.name;
            ASSERT_TRUE(IsFolder(options_.fast_tmp_dir, &mode));
            EXPECT_EQ(mode, 0700u) << row.name;
        }
        std::system(("rm -rf " + options_.fast_tmp_dir).c_str());
    }
}

TEST_F(TranslationModuleTest, AFolderThatCannotBeMadeFailsInit) {
    options_.default_jit = false;
    options_.fast_tmp_dir = root_ + "/file";
    FILE* file = fopen(options_.fast_tmp_dir.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fclose(file);
    TranslationModule module(0, options_, 0x2000);
    EXPECT_FALSE(module.Init());
}

TEST_F(TranslationModuleTest, AMissingLibraryDoesNotLoad) {
    options_.default_jit = false;
    TranslationModule module(0, options_, 0x2000);
    ASSERT_TRUE(module.Init());
    EXPECT_FALSE(module.LoadSharedLibrary());
    EXPECT_EQ(module.GetPointerToFunction("L_0x00002000"), nullptr);
}

void NativeA(sys::cpu::State*) {}
void NativeB(sys::cpu::State*) {}
void NativeC(sys::cpu::State*) {}
void FullCode(sys::cpu::State*) {}

// The quick code's entries of its own blocks: found for their PCs only, none before the entry
// point is installed, and none once the full code replaced the quick code, whose entries would
// lead into code that is on its way out.
TEST_F(TranslationModuleTest, BlockEntriesLeadIntoTheQuickCodeOnlyWhileItIsInstalled) {
    TranslationModule module(0, options_, 0x2000);
    module.SetQuickEntries({{0x2000, &NativeB}, {0x2010, &NativeC}});
    EXPECT_EQ(module.EntryOf(0x2000), nullptr) << "no code installed yet";
    module.set_entry_point(&NativeA);
    const struct {
        uint32_t pc;
        NativeFunction quick;
    } rows[] = {{0x2000, &NativeB}, {0x2010, &NativeC}, {0x1ffe, &NativeA},
                {0x2008, &NativeA}, {0x2012, &NativeA}, {0x4010, &NativeA}};
    for (const auto& row : rows) {
        EXPECT_EQ(module.EntryOf(row.pc), row.quick) << std::hex << row.pc;
    }
    module.EndQuickLeftOut();
    module.set_entry_point(&FullCode);
    for (const auto& row : rows) {
        EXPECT_EQ(module.EntryOf(row.pc), &FullCode) << std::hex << row.pc;
    }
}

TEST(TranslationCacheTest, SlotsMatchTheirOwnPcOnly) {
    TranslationCache cache;
    EXPECT_EQ(cache.Lookup(0), nullptr) << "probing before construction finds nothing";
    cache.Construct(16);
    EXPECT_EQ(cache.slot_count(), 16u);
    cache.Install(0x100, &NativeA);
    EXPECT_EQ(cache.Lookup(0x100), &NativeA);
    // 0x120 maps to the same slot: it replaces the pair.
    cache.Install(0x120, &NativeB);
    EXPECT_EQ(cache.Lookup(0x100), nullptr);
    EXPECT_EQ(cache.Lookup(0x120), &NativeB);
    cache.EmptySlotOf(0x100);
    EXPECT_EQ(cache.Lookup(0x120), nullptr);
    // An empty slot holds PC 1, which no instruction has.
    EXPECT_EQ(cache.SlotOf(0x120).pc, TranslationCache::kEmptyPc);
    cache.Install(0x200, &NativeA);
    cache.Install(0x302, &NativeB);
    cache.Clear(0x200, 0x100);
    EXPECT_EQ(cache.Lookup(0x200), nullptr);
    EXPECT_EQ(cache.Lookup(0x302), &NativeB);
    cache.Construct(1000);
    EXPECT_EQ(cache.slot_count(), TranslationCache::kDefaultSlots) << "not a power of two";
}

// The table of the constructed size is made at the first install, whatever was probed, emptied
// or cleared before: PCs of different slots then stay side by side.
TEST(TranslationCacheTest, TheTableIsMadeAtTheFirstInstall) {
    TranslationCache cache;
    cache.Construct(16);
    EXPECT_EQ(cache.Lookup(0x200), nullptr);
    cache.EmptySlotOf(0x200);
    cache.Clear();
    cache.Clear(0, 0x1000);
    EXPECT_EQ(cache.slot_count(), 16u);
    cache.Install(0x200, &NativeA);
    cache.Install(0x302, &NativeB);
    EXPECT_EQ(cache.Lookup(0x200), &NativeA);
    EXPECT_EQ(cache.Lookup(0x302), &NativeB);
    EXPECT_EQ(cache.SlotOf(0x204).pc, TranslationCache::kEmptyPc);
    cache.Construct(32);
    EXPECT_EQ(cache.Lookup(0x200), nullptr) << "a new table";
    // One slot in a table of 16, two in one of 32.
    cache.Install(0x200, &NativeA);
    cache.Install(0x220, &NativeB);
    EXPECT_EQ(cache.Lookup(0x200), &NativeA);
    EXPECT_EQ(cache.Lookup(0x220), &NativeB);
}

// PC 0 and the empty mark 1 share slot 0; however the slot was emptied, probing PC 1 finds nothing.
TEST(TranslationCacheTest, AnEmptiedSlotMatchesNoPc) {
    struct Row {
        const char* name;
        void (*empty)(TranslationCache& cache);
    };
    const Row rows[] = {
        {"emptied", [](TranslationCache& cache) { cache.EmptySlotOf(0); }},
        {"cleared", [](TranslationCache& cache) { cache.Clear(); }},
        {"cleared by range", [](TranslationCache& cache) { cache.Clear(0, 2); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TranslationCache cache;
        cache.Construct(16);
        cache.Install(0, &NativeA);
        row.empty(cache);
        EXPECT_EQ(cache.Lookup(0), nullptr);
        EXPECT_EQ(cache.Lookup(TranslationCache::kEmptyPc), nullptr);
        EXPECT_EQ(cache.SlotOf(0).function, nullptr);
    }
}

// Clearing skips a table that nothing was installed into since it was last emptied: whatever
// comes between two clearings, an install after the first is gone after the second.
TEST(TranslationCacheTest, ClearingEmptiesEveryInstallSinceTheLastClearing) {
    TranslationCache cache;
    cache.Construct(16);
    cache.Clear();
    cache.Install(0x100, &NativeA);
    cache.Clear();
    cache.Clear();
    cache.Install(0x202, &NativeB);
    cache.Clear(0x100, 2);
    cache.EmptySlotOf(0x100);
    EXPECT_EQ(cache.Lookup(0x202), &NativeB);
    cache.Clear();
    EXPECT_EQ(cache.Lookup(0x202), nullptr);
    cache.Install(0x300, &NativeA);
    cache.Construct(16);
    EXPECT_EQ(cache.Lookup(0x300), nullptr) << "a new table";
    cache.Install(0x300, &NativeA);
    cache.Clear();
    EXPECT_EQ(cache.Lookup(0x300), nullptr);
}

TEST(TranslationCacheTest, ClearingARangeKeepsAnInstalledOddPcOutsideIt) {
    TranslationCache cache;
    cache.Construct(16);
    cache.Install(TranslationCache::kEmptyPc, &NativeB);
    cache.Clear(0x100, 0x100);
    EXPECT_EQ(cache.Lookup(TranslationCache::kEmptyPc), &NativeB);
    cache.Clear(0, 2);
    EXPECT_EQ(cache.Lookup(TranslationCache::kEmptyPc), nullptr);
}

// What the run loop finds for a PC: the slot's function, else the one its slot's last install
// pushed out, taken back into the slot.
NativeFunction FindAsTheRunLoop(TranslationCache& cache, uint32_t pc) {
    const NativeFunction in_slot = cache.Lookup(pc);
    return in_slot != nullptr ? in_slot : cache.TakeBack(pc);
}

// 0x100, 0x120 and 0x140 share slot 0 of a table of 16. Two PCs of one slot are both found in
// turn; a third forgets the oldest; whatever empties a slot or a range leaves nothing behind that
// leads into removed code, and new code of a PC is never shadowed by its old code.
TEST(TranslationCacheTest, ThePairASlotPushedOutIsFoundBehindItUntilItIsEmptied) {
    struct Probe {
        uint32_t pc;
        NativeFunction expected;
    };
    struct Row {
        const char* name;
        void (*after)(TranslationCache& cache);
        std::vector<Probe> probes;
    };
    const Row rows[] = {
        {"two PCs in turn",
         [](TranslationCache&) {},
         {{0x100, &NativeA}, {0x120, &NativeB}, {0x100, &NativeA}, {0x120, &NativeB}}},
        {"a third PC",
         [](TranslationCache& cache) { cache.Install(0x140, &NativeC); },
         {{0x100, nullptr}, {0x140, &NativeC}, {0x120, &NativeB}, {0x100, nullptr}}},
        {"the slot's PC emptied",
         [](TranslationCache& cache) { cache.EmptySlotOf(0x120); },
         {{0x100, nullptr}, {0x120, nullptr}}},
        {"the pushed-out PC emptied",
         [](TranslationCache& cache) { cache.EmptySlotOf(0x100); },
         {{0x100, nullptr}, {0x120, nullptr}}},
        {"cleared", [](TranslationCache& cache) { cache.Clear(); }, {{0x100, nullptr}, {0x120, nullptr}}},
        {"the pushed-out PC's range cleared",
         [](TranslationCache& cache) { cache.Clear(0x100, 2); },
         {{0x100, nullptr}, {0x120, &NativeB}, {0x100, nullptr}}},
        {"the slot's PC's range cleared",
         [](TranslationCache& cache) { cache.Clear(0x120, 2); },
         {{0x120, nullptr}, {0x100, &NativeA}, {0x120, nullptr}}},
        {"new code of the pushed-out PC",
         [](TranslationCache& cache) { cache.Install(0x100, &NativeC); },
         {{0x100, &NativeC}, {0x120, &NativeB}, {0x100, &NativeC}}},
        {"new code of the slot's PC",
         [](TranslationCache& cache) { cache.Install(0x120, &NativeC); },
         {{0x120, &NativeC}, {0x100, &NativeA}, {0x120, &NativeC}}},
        {"new code of a PC taken back",
         [](TranslationCache& cache) {
             cache.TakeBack(0x100);
             cache.Install(0x120, &NativeC);
         },
         {{0x120, &NativeC}, {0x100, &NativeA}, {0x120, &NativeC}}},
        {"new code of the pushed-out PC in an emptied slot",
         [](TranslationCache& cache) {
             cache.Clear(0x120, 2);
             cache.Install(0x100, &NativeC);
         },
         {{0x100, &NativeC}, {0x120, nullptr}, {0x100, &NativeC}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TranslationCache cache;
        cache.Construct(16);
        cache.Install(0x100, &NativeA);
        cache.Install(0x120, &NativeB);
        row.after(cache);
        for (const Probe& probe : row.probes) {
            SCOPED_TRACE(probe.pc);
            EXPECT_EQ(FindAsTheRunLoop(cache, probe.pc), probe.expected);
        }
        EXPECT_EQ(FindAsTheRunLoop(cache, 0x160), nullptr) << "a PC never installed";
        EXPECT_EQ(FindAsTheRunLoop(cache, TranslationCache::kEmptyPc), nullptr);
    }
}

} // namespace
} // namespace kestro::translate
