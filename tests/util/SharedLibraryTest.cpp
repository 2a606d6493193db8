#include "util/SharedLibrary.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>

#include <gtest/gtest.h>

#include "log/Logger.h"

namespace {

using kestro::util::system::SharedLibrary;

// The path of the C math library this test is linked with.
std::string MathLibraryPath() {
    Dl_info info;
    double (*cosine)(double) = &::cos;
    if (dladdr(reinterpret_cast<void*>(cosine), &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    return info.dli_fname;
}

TEST(SharedLibraryTest, MissingPathFailsWithTheSystemText) {
    void* handle = reinterpret_cast<void*>(0x1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(SharedLibrary::Open(&handle, "/nonexistent/kestro/libnothing.so", false));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(handle, reinterpret_cast<void*>(0x1));
    EXPECT_NE(log.find("Opening dynamic library '/nonexistent/kestro/libnothing.so' failed: '" +
                       std::string(std::strerror(ENOENT)) + "'"),
              std::string::npos)
        << log;
}

TEST(SharedLibraryTest, DirectoryFails) {
    void* handle = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(SharedLibrary::Open(&handle, "/tmp", true));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(handle, nullptr);
    EXPECT_NE(log.find("Opening dynamic library '/tmp' failed: '" + std::string(std::strerror(EISDIR)) + "'"),
              std::string::npos)
        << log;
}

TEST(SharedLibraryTest, NonLibraryFileFailsWithTheLoaderText) {
    char pattern[] = "/tmp/kestro-shlib-XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "not a library", 13), 13);
    close(fd);
    void* handle = reinterpret_cast<void*>(0x1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(SharedLibrary::Open(&handle, pattern, false));
    std::string log = testing::internal::GetCapturedStderr();
    std::remove(pattern);
    EXPECT_EQ(handle, nullptr);
    EXPECT_NE(log.find(std::string("Opening dynamic library '") + pattern + "' failed: '"), std::string::npos)
        << log;
}

TEST(SharedLibraryTest, SystemMathLibraryOpensAndResolves) {
    std::string path = MathLibraryPath();
    if (path.empty() || path.find("libm") == std::string::npos) {
        GTEST_SKIP() << "the math library's path is not known here";
    }
    void* handle = nullptr;
    ASSERT_TRUE(SharedLibrary::Open(&handle, path.c_str(), false));
    ASSERT_NE(handle, nullptr);
    void* symbol = nullptr;
    ASSERT_TRUE(SharedLibrary::Lookup(&symbol, handle, "cos"));
    auto cosine = reinterpret_cast<double (*)(double)>(symbol);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    symbol = reinterpret_cast<void*>(0x1);
    EXPECT_FALSE(SharedLibrary::Lookup(&symbol, handle, "kestro_no_such_symbol"));
    EXPECT_EQ(symbol, nullptr);
    EXPECT_TRUE(SharedLibrary::Close(handle));
    EXPECT_TRUE(SharedLibrary::Open(path.c_str()));
}

TEST(SharedLibraryTest, NullHandles) {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(SharedLibrary::Close(nullptr));
    void* symbol = reinterpret_cast<void*>(0x1);
    EXPECT_FALSE(SharedLibrary::Lookup(&symbol, nullptr, "cos"));
    EXPECT_EQ(symbol, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
