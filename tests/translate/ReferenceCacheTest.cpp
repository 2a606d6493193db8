// The cache of reference results that fast mode's program tests share between their processes:
// a value stored by one process is what the next one reads, a result that must not be reused is
// computed again, and a damaged entry is never taken for a value.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ReferenceCache.h"

namespace kestro::test::reference_cache_test {
namespace {

class ReferenceCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/kestro-refcache-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
    }
    void TearDown() override {
        const std::string command = "rm -rf " + folder_;
        ASSERT_EQ(system(command.c_str()), 0);
    }

    // The entries (not the lock files) in the cache's folder.
    std::vector<std::string> Entries() const {
        std::vector<std::string> entries;
        if (DIR* dir = opendir(folder_.c_str())) {
            while (const dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != ".." && name.find('.') == std::string::npos) {
                    entries.push_back(folder_ + "/" + name);
                }
            }
            closedir(dir);
        }
        return entries;
    }

    std::string folder_;
};

TEST_F(ReferenceCacheTest, AnotherProcessReadsTheStoredValueWithoutComputingIt) {
    // Newlines, a NUL and digits where the entry keeps its lengths: the value comes back whole.
    const std::string value = std::string("12 34\nline\n", 11) + std::string(1, '\0') + "end";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string got =
            ReferenceCache(folder_).Get("program a", [&]() { return std::optional(value); });
        _exit(got == value ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    int computed = 0;
    EXPECT_EQ(ReferenceCache(folder_).Get("program a",
                                          [&]() {
                                              ++computed;
                                              return std::optional<std::string>("computed again");
                                          }),
              value);
    EXPECT_EQ(computed, 0);
    // Another key is another result.
    EXPECT_EQ(ReferenceCache(folder_).Get("program b", [&]() { return std::optional<std::string>("b"); }),
              "b");
    EXPECT_EQ(Entries().size(), 2u);
}

TEST_F(ReferenceCacheTest, AResultNotToBeReusedIsComputedEachTime) {
    int computed = 0;
    auto failed = [&]() {
        ++computed;
        return std::optional<std::string>();
    };
    EXPECT_EQ(ReferenceCache(folder_).Get("run", failed), "");
    EXPECT_EQ(ReferenceCache(folder_).Get("run", failed), "");
    EXPECT_EQ(computed, 2);
    EXPECT_TRUE(Entries().empty());
}

TEST_F(ReferenceCacheTest, ADamagedEntryIsComputedAgain) {
    const std::string value(1000, 'v');
    ASSERT_EQ(ReferenceCache(folder_).Get("run", [&]() { return std::optional(value); }), value);
    const std::vector<std::string> entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    std::string text;
    {
        std::ifstream in(entries[0], std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Cut short, and with another key in it (as an entry of the same hash would have).
    std::string other_key = text;
    other_key[other_key.find("run")] = 'R';
    for (const std::string& damaged : {text.substr(0, text.size() - 1), other_key, std::string("x")}) {
        SCOPED_TRACE(damaged.substr(0, 20));
        std::ofstream(entries[0], std::ios::binary | std::ios::trunc) << damaged;
        EXPECT_EQ(ReferenceCache(folder_).Get("run", [&]() { return std::optional<std::string>("again"); }),
                  "again");
    }
}

} // namespace
} // namespace kestro::test::reference_cache_test
