/*
 * Checks opening, symbol lookup and closing of shared libraries, with attention to what each
 * failure leaves in the output pointer and in the log. Most tests capture stderr to read the
 * logged text. The last one points the process-wide logger at a custom stream instead, whose write
 * function tests whether the library lock is free at that moment.
 */
#include "util/SharedLibrary.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>

#include <gtest/gtest.h>

#include "log/Logger.h"
#include "util/Thread.h"

namespace shared_library_test {
namespace {

using kestro::util::system::SharedLibrary;

// The path of the C math library this test is linked with.
std::string MathLibraryPath() {
    Dl_info info;
    // The typed pointer picks the double version of cos, and dladdr then names the file that holds
    // it. This avoids a fixed path, which differs between systems.
    double (*cosine)(double) = &::cos;
    if (dladdr(reinterpret_cast<void*>(cosine), &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    return info.dli_fname;
}

TEST(SharedLibraryTest, MissingPathFailsWithTheSystemText) {
    // The value 0x1 is a marker: a path that does not exist must leave the handle untouched.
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
    // Here the file exists and the loader itself refuses it, so the marker must be replaced by
    // null, unlike with a missing path.
    void* handle = reinterpret_cast<void*>(0x1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(SharedLibrary::Open(&handle, pattern, false));
    std::string log = testing::internal::GetCapturedStderr();
    std::remove(pattern);
    EXPECT_EQ(handle, nullptr);
    // The loader's wording is not fixed, so the match stops at the quote that opens it.
    EXPECT_NE(log.find(std::string("Opening dynamic library '") + pattern + "' failed: '"), std::string::npos)
        << log;
}

TEST(SharedLibraryTest, SystemMathLibraryOpensAndResolves) {
    std::string path = MathLibraryPath();
    // The name is checked as well because cos may come from a file other than libm, for example
    // when it is linked statically.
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
    // A failed lookup on a real handle sets the symbol to null, whereas a null handle, tested
    // below, leaves it unchanged.
    symbol = reinterpret_cast<void*>(0x1);
    EXPECT_FALSE(SharedLibrary::Lookup(&symbol, handle, "kestro_no_such_symbol"));
    EXPECT_EQ(symbol, nullptr);
    EXPECT_TRUE(SharedLibrary::Close(handle));
    // This form takes only a path and reports success without handing back a handle.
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

// A log stream that notes, for every line written, whether the process-wide lock of the
// library functions was free at that moment.
struct LockProbe {
    int lines = 0;
    int written_under_lock = 0;
    std::string text;

    // Called by stdio whenever the stream is flushed, with the probe as cookie. Returning the full
    // size tells stdio that everything was written.
    static ssize_t Write(void* cookie, const char* buffer, size_t size) {
        auto* probe = static_cast<LockProbe*>(cookie);
        kestro::concurrent::Mutex* lock =
            kestro::util::ThreadSafeSingleton<kestro::concurrent::Mutex>::Instance();
        // A successful try must be undone at once, or the probe itself would keep the lock from
        // the next Open.
        if (lock->tryacquire()) {
            lock->release();
        } else {
            ++probe->written_under_lock;
        }
        // This counts calls rather than line ends, so the test's total of 2 also requires each
        // message to be flushed separately.
        ++probe->lines;
        probe->text.append(buffer, size);
        return static_cast<ssize_t>(size);
    }
};

// Failures are logged once the lock is released, so a logger that needs the lock (or a slow
// stream) never holds up the other threads' loads.
TEST(SharedLibraryTest, FailuresAreLoggedOutsideTheLock) {
    char pattern[] = "/tmp/kestro-shlib-XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "not a library", 13), 13);
    close(fd);

    LockProbe probe;
    cookie_io_functions_t functions = {nullptr, &LockProbe::Write, nullptr, nullptr};
    FILE* stream = fopencookie(&probe, "w", functions);
    ASSERT_NE(stream, nullptr);
    kestro::log::Log& log = kestro::log::Logger::GetInstance()->log();
    // The logger outlives this test, so its stream is saved here and put back before the custom
    // one is closed. Otherwise later messages would go to a closed stream.
    FILE* saved = log.stream();
    log.set_stream(stream);
    void* handle = nullptr;
    // The results are kept and checked only after the stream is restored, so that a failing check
    // cannot leave the logger redirected.
    const bool missing = SharedLibrary::Open(&handle, "/nonexistent/kestro/libnothing.so", false);
    const bool not_a_library = SharedLibrary::Open(&handle, pattern, false);
    log.set_stream(saved);
    fclose(stream);
    std::remove(pattern);

    EXPECT_FALSE(missing);
    EXPECT_FALSE(not_a_library);
    // Without this count the next check would also pass if nothing had been logged at all.
    EXPECT_EQ(probe.lines, 2) << probe.text;
    EXPECT_EQ(probe.written_under_lock, 0) << probe.text;
    EXPECT_NE(probe.text.find("Opening dynamic library '/nonexistent/kestro/libnothing.so' failed"),
              std::string::npos)
        << probe.text;
}

} // namespace

} // namespace shared_library_test
