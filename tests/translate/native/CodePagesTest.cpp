// Executable pages handed out from large pieces: each code runs as written from pages that are
// never writable, pages of destroyed code are written again only after the kernel has taken
// them away (given back), and an owner destroyed leaves no mapping or file behind, however many
// owners a process makes.
#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "translate/native/ExecutableCode.h"

namespace kestro::translate::native::code_pages_test {
namespace {

const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// `mov eax, value; ret` after `padding` nops: a function returning `value`.
std::vector<uint8_t> Returning(uint32_t value, size_t padding = 0) {
    std::vector<uint8_t> bytes(padding, 0x90);
    bytes.push_back(0xb8);
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<uint8_t>(value >> shift));
    }
    bytes.push_back(0xc3);
    return bytes;
}

uint32_t Called(const ExecutableCode& code) {
    return reinterpret_cast<uint32_t (*)()>(code.entry())();
}

// The permissions ("r-xp") of the mapping holding `address`, or empty if none does.
std::string PermissionsAt(const void* address) {
    std::ifstream maps("/proc/self/maps");
    const auto at = reinterpret_cast<uintptr_t>(address);
    for (std::string line; std::getline(maps, line);) {
        uintptr_t low = 0;
        uintptr_t high = 0;
        char permissions[5] = {};
        if (sscanf(line.c_str(), "%lx-%lx %4s", &low, &high, permissions) == 3 && at >= low && at < high) {
            return permissions;
        }
    }
    return "";
}

size_t Count(const char* directory) {
    size_t count = 0;
    if (DIR* entries = opendir(directory)) {
        while (readdir(entries) != nullptr) {
            ++count;
        }
        closedir(entries);
    }
    return count;
}

size_t CodeMappings() {
    std::ifstream maps("/proc/self/maps");
    size_t count = 0;
    for (std::string line; std::getline(maps, line);) {
        count += line.find("kestro-code") != std::string::npos ? 1 : 0;
    }
    return count;
}

bool Resident(const void* address) {
    unsigned char in_core = 0;
    void* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) / kPage * kPage);
    return mincore(page, kPage, &in_core) == 0 && (in_core & 1) != 0;
}

TEST(CodePagesTest, EveryCodeRunsFromOnePieceThatIsNeverWritable) {
    CodePages pages;
    // Sizes around the page: the code may end anywhere in its last page.
    const size_t paddings[] = {0, kPage - 6, kPage - 5, kPage, 3 * kPage + 17, 0};
    std::vector<std::unique_ptr<ExecutableCode>> codes;
    size_t mapped = 0;
    for (size_t i = 0; i < std::size(paddings); ++i) {
        std::string error;
        codes.push_back(pages.Make(Returning(0x1000 + static_cast<uint32_t>(i), paddings[i]), &error));
        ASSERT_NE(codes.back(), nullptr) << error;
        EXPECT_EQ(PermissionsAt(codes.back()->entry()), "r-xs") << "code " << i;
        mapped = i == 0 ? pages.mapped() : mapped;
        EXPECT_EQ(pages.mapped(), mapped) << "code " << i << " mapped a piece of its own";
    }
    for (size_t i = 0; i < codes.size(); ++i) {
        EXPECT_EQ(Called(*codes[i]), 0x1000 + i) << "code " << i;
    }
    std::string error;
    EXPECT_EQ(pages.Make({}, &error), nullptr);
    EXPECT_FALSE(error.empty());
}

TEST(CodePagesTest, PagesOfDestroyedCodeAreWrittenAgainOnlyAfterTheyAreGivenBack) {
    CodePages pages;
    std::string error;
    std::unique_ptr<ExecutableCode> first = pages.Make(Returning(1), &error);
    ASSERT_NE(first, nullptr) << error;
    const void* freed = first->entry();
    first.reset();
    // Too little destroyed to be worth a hole: the next code goes elsewhere, and the old code
    // is not overwritten while its pages are still mapped.
    std::unique_ptr<ExecutableCode> second = pages.Make(Returning(2), &error);
    ASSERT_NE(second, nullptr) << error;
    EXPECT_NE(second->entry(), freed);
    // A megabyte of destroyed code: the next code takes the pages given back.
    std::unique_ptr<ExecutableCode> large = pages.Make(Returning(3, 1 << 20), &error);
    ASSERT_NE(large, nullptr) << error;
    const auto* large_start = static_cast<const uint8_t*>(large->entry());
    ASSERT_EQ(Called(*large), 3u);
    ASSERT_TRUE(Resident(large_start + (1 << 19)));
    large.reset();
    std::unique_ptr<ExecutableCode> reused = pages.Make(Returning(4), &error);
    ASSERT_NE(reused, nullptr) << error;
    EXPECT_EQ(reused->entry(), freed);
    EXPECT_EQ(Called(*reused), 4u);
    EXPECT_EQ(Called(*second), 2u);
    EXPECT_FALSE(Resident(large_start + (1 << 19))) << "the destroyed code's memory was kept";
    EXPECT_EQ(PermissionsAt(reused->entry()), "r-xs");
}

TEST(CodePagesTest, OwnersMadeAndDestroyedInOneProcessLeaveNoMappingOrFile) {
    const size_t files = Count("/proc/self/fd");
    const size_t mappings = CodeMappings();
    for (uint32_t owner = 0; owner < 40; ++owner) {
        CodePages pages;
        std::vector<std::unique_ptr<ExecutableCode>> codes;
        for (uint32_t i = 0; i < 3; ++i) {
            std::string error;
            codes.push_back(pages.Make(Returning(owner * 10 + i, i * kPage), &error));
            ASSERT_NE(codes.back(), nullptr) << error;
        }
        for (uint32_t i = 0; i < 3; ++i) {
            ASSERT_EQ(Called(*codes[i]), owner * 10 + i);
        }
        ASSERT_EQ(CodeMappings(), mappings + 1);
        // Codes destroyed in any order before their owner.
        codes.erase(codes.begin() + 1);
        codes.clear();
    }
    EXPECT_EQ(CodeMappings(), mappings);
    EXPECT_EQ(Count("/proc/self/fd"), files);
}

} // namespace
} // namespace kestro::translate::native::code_pages_test
