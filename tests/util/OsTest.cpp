#include "util/Os.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "util/Allocation.h"
#include "util/File.h"
#include "util/Zone.h"

namespace os_test {
namespace {

using kestro::util::File;
using kestro::util::Malloced;
using kestro::util::Os;
using kestro::util::Vector;
using kestro::util::Zone;

// A fresh directory per test, removed with everything in it afterwards.
class OsFileTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kestro-os-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        if (!root_.empty()) {
            nftw(
                root_.c_str(),
                [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
                FTW_DEPTH | FTW_PHYS);
        }
    }
    std::string Path(const char* name) const { return root_ + "/" + name; }

    std::string root_;
};

TEST_F(OsFileTest, OpenRefusesDevicesAndDirectories) {
    EXPECT_EQ(Os::FOpen("/dev/null", "w"), nullptr);
    EXPECT_EQ(Os::FOpen("/dev/null", "r"), nullptr);
    EXPECT_EQ(Os::FOpen(root_.c_str(), "r"), nullptr);
    EXPECT_EQ(Os::FOpen(Path("missing").c_str(), "r"), nullptr);
    EXPECT_EQ(Os::FOpen(nullptr, "r"), nullptr);

    FILE* file = Os::FOpen(Path("plain").c_str(), "w");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(fputs("text", file), 1);
    EXPECT_TRUE(Os::FClose(file));
    EXPECT_FALSE(Os::FClose(nullptr));
}

TEST_F(OsFileTest, OpenAcceptsFifo) {
    std::string fifo = Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A reader that does not block lets the writer's open complete at once.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    FILE* writer = Os::FOpen(fifo.c_str(), "w");
    EXPECT_NE(writer, nullptr);
    EXPECT_TRUE(Os::FClose(writer));
    close(reader);
    EXPECT_FALSE(Os::IsFile(fifo.c_str()));
}

TEST_F(OsFileTest, FileAndDirectoryTests) {
    std::string file = Path("f");
    FILE* stream = fopen(file.c_str(), "w");
    ASSERT_NE(stream, nullptr);
    fclose(stream);
    EXPECT_TRUE(Os::IsFile(file.c_str()));
    EXPECT_FALSE(Os::IsDirectory(file.c_str()));
    EXPECT_TRUE(Os::IsDirectory(root_.c_str()));
    EXPECT_FALSE(Os::IsFile(root_.c_str()));
    EXPECT_FALSE(Os::IsFile(Path("missing").c_str()));
    EXPECT_FALSE(Os::IsDirectory(Path("missing").c_str()));
    EXPECT_FALSE(Os::IsFile(nullptr));
    EXPECT_FALSE(Os::IsDirectory(nullptr));
}

TEST_F(OsFileTest, MakeDirectoryCreatesMissingParents) {
    ASSERT_EQ(mkdir(Path("x").c_str(), 0700), 0);
    EXPECT_TRUE(Os::MakeDirectory(Path("x/y/z").c_str(), 0700));
    EXPECT_TRUE(Os::IsDirectory(Path("x/y").c_str()));
    EXPECT_TRUE(Os::IsDirectory(Path("x/y/z").c_str()));
    // An existing directory is success; several missing levels are made in turn.
    EXPECT_TRUE(Os::MakeDirectory(Path("x/y/z").c_str(), 0700));
    EXPECT_TRUE(Os::MakeDirectory(Path("a/b/c/d").c_str(), 0700));
    EXPECT_TRUE(Os::IsDirectory(Path("a/b/c/d").c_str()));
}

TEST_F(OsFileTest, MakeDirectoryFailsOverFiles) {
    ASSERT_TRUE(Os::MakeDirectory(Path("x/y").c_str(), 0700));
    FILE* stream = fopen(Path("x/y/z").c_str(), "w");
    ASSERT_NE(stream, nullptr);
    fclose(stream);
    EXPECT_FALSE(Os::MakeDirectory(Path("x/y/z").c_str(), 0700));
    // A file in the middle of the path stops the creation too.
    EXPECT_FALSE(Os::MakeDirectory(Path("x/y/z/w/v").c_str(), 0700));
    // A relative name whose parent cannot be found has no "/" to cut at.
    EXPECT_FALSE(Os::MakeDirectory("", 0700));
    EXPECT_FALSE(Os::MakeDirectory(nullptr, 0700));
}

char* HeapCopy(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    char* copy = static_cast<char*>(Malloced::New(strlen(text) + 1));
    strcpy(copy, text);
    return copy;
}

TEST(FilePathTest, DirectoryName) {
    struct Case {
        const char* path;
        const char* directory;
    };
    const Case cases[] = {{"a/b/c", "a/b"}, {"a/b/", "a/b"}, {"file", "."}, {"", "."},
                          {nullptr, "."},   {"/name", ""},   {"/", ""},     {"/usr/lib/x.so", "/usr/lib"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path == nullptr ? "(null)" : c.path);
        // Released by the call itself; the sanitizers catch a leak or a double free.
        char* directory = File::GetDirectoryName(HeapCopy(c.path), true);
        EXPECT_STREQ(directory, c.directory);
        Malloced::Delete(directory);
    }
    char kept[] = "k/v";
    char* directory = File::GetDirectoryName(kept, false);
    EXPECT_STREQ(directory, "k");
    EXPECT_STREQ(kept, "k/v");
    Malloced::Delete(directory);
}

TEST(FilePathTest, PathName) {
    struct Case {
        const char* directory;
        const char* name;
        const char* path; // null: no result
    };
    const Case cases[] = {{"dir", "f", "dir/f"}, {"dir/", "f", "dir/f"}, {"/", "f", "/f"},
                          {nullptr, "f", "f"},   {"", "f", "f"},         {nullptr, nullptr, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.directory == nullptr ? "(null)" : c.directory) + " + " +
                     (c.name == nullptr ? "(null)" : c.name));
        char* path = File::CreatePathName(HeapCopy(c.directory), c.name, true);
        if (c.path == nullptr) {
            EXPECT_EQ(path, nullptr);
        } else {
            EXPECT_STREQ(path, c.path);
        }
        Malloced::Delete(path);
    }
}

TEST(FilePathTest, Extensions) {
    struct Case {
        const char* text;
        const char* extension;
        bool has_so;
    };
    const Case cases[] = {{"lib.so", "so", true},
                          {"a.b.so", "so", true},
                          {"a.so.1", "1", false},
                          {"noext", "", false},
                          {"dot.", "", false},
                          {".so", "so", true},
                          {"/p/libkestro.so", "so", true},
                          {"x.sox", "sox", false},
                          {nullptr, "", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text == nullptr ? "(null)" : c.text);
        EXPECT_STREQ(File::GetFileExtension(c.text), c.extension);
        EXPECT_EQ(File::HasFileExtension(c.text, ".so"), c.has_so);
    }
}

TEST(FilePathTest, CurrentModuleIsTheTestExecutable) {
    char* module = File::GetCurrentModuleName();
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module[0], '/');
    EXPECT_TRUE(Os::IsFile(module));
    EXPECT_NE(strstr(module, "kestro_tests"), nullptr) << module;
    Malloced::Delete(module);
}

TEST(OsFormatTest, BoundedFormattingCutsAndTerminates) {
    struct Case {
        const char* text;
        int32_t size;
        int result;
        const char* kept;
    };
    const Case cases[] = {{"abcdef", 4, -1, "abc"},
                          {"abc", 4, 3, "abc"},
                          {"abcd", 4, -1, "abc"},
                          {"", 1, 0, ""},
                          {"a", 1, -1, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char buffer[8];
        memset(buffer, '#', sizeof(buffer));
        EXPECT_EQ(Os::SNPrintF(Vector<char>(buffer, c.size), "%s", c.text), c.result);
        EXPECT_STREQ(buffer, c.kept);
        EXPECT_EQ(buffer[c.size], '#') << "wrote beyond the buffer";
    }
}

// Requests are rounded to alignof(std::max_align_t), 16 bytes here, where 32-bit hosts used 4.
// A chunk holds a 16-byte header {next, size} and needs up to one alignment unit of slack, so
// its overhead is 32 bytes where it was 12; the 512-byte minimum and 1 MiB cap are unchanged.
TEST(ZoneTest, RequestAndChunkSizes) {
    Zone zone;
    EXPECT_EQ(zone.head_size(), 0u);
    auto* first = static_cast<char*>(zone.New(10));
    auto* second = static_cast<char*>(zone.New(10));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % alignof(std::max_align_t), 0u);
    EXPECT_EQ(second - first, 16);
    EXPECT_EQ(zone.head_size(), 512u);
    memset(first, 0xff, 10);
    memset(second, 0xee, 10);
    EXPECT_EQ(static_cast<unsigned char>(first[9]), 0xff);

    // A request above the 1 MiB cap gets a chunk of its own size plus the overhead.
    const size_t big = 2u << 20;
    char* large = static_cast<char*>(zone.New(big));
    EXPECT_EQ(zone.head_size(), big + 32);
    memset(large, 0, big);

    zone.Delete();
    EXPECT_EQ(zone.head_size(), 0u);
    zone.New(1);
    EXPECT_EQ(zone.head_size(), 512u);
    zone.New(600);
    // Twice the 512-byte chunk plus 608 plus 32.
    EXPECT_EQ(zone.head_size(), 2 * 512u + 608 + 32);
}

// Even an empty request on an empty zone gets a real address, not the null of no chunk.
TEST(ZoneTest, ZeroSizeRequestsAreValid) {
    Zone zone;
    void* a = zone.New(0);
    void* b = zone.New(0);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(zone.head_size(), 512u);
}

} // namespace

} // namespace os_test
