/*
 * Runs the redirection methods of the simulator options record against real files and descriptors.
 * A test gets its own temporary directory, lets a record open files there, and in the output and
 * trace cases reads them back after the record's scope has ended, because its destruction closes
 * what it opened. Captured log text shows what was reported, and counts of the process's open
 * descriptors show whether one leaked or was closed by mistake. A table of member pointers applies
 * the same checks to both output streams.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "arch/conf/SimOptions.h"
#include "support/LogCapture.h"

namespace sim_options_redirect_test {
namespace {

using kestro::arch::conf::SimOptions;
using kestro::test::LogCapture;

// A fresh directory per test, removed with its files afterwards.
class Redirect : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/kestro-redirect-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // The files go first because rmdir removes only an empty directory. Names with a leading dot
    // are skipped, which leaves out "." and "..", so tests must not create files with such names.
    void TearDown() override {
        if (DIR* dir = opendir(dir_.c_str())) {
            while (dirent* entry = readdir(dir)) {
                if (entry->d_name[0] != '.') {
                    unlink((dir_ + "/" + entry->d_name).c_str());
                }
            }
            closedir(dir);
        }
        rmdir(dir_.c_str());
    }
    std::string Path(const char* name) const { return dir_ + "/" + name; }
    // The temporary stream is destroyed at the end of the statement, so the text is in the file
    // when the function returns. Existing content is replaced.
    static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    // A file that is missing gives an empty string just like an empty one, so comparing with ""
    // does not prove that the file exists.
    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The count also includes the entries "." and ".." and the descriptor that opendir itself
    // uses. Only differences between two counts mean something: with 3 descriptors open it returns
    // 6. Without /proc it returns 0.
    static int OpenDescriptors() {
        int count = 0;
        if (DIR* dir = opendir("/proc/self/fd")) {
            while (readdir(dir) != nullptr) {
                ++count;
            }
            closedir(dir);
        }
        return count;
    }

    std::string dir_;
};

// One row drives a test for one stream: which method to call, and which flag and descriptor of the
// record that method must change.
struct OutputStream {
    const char* name;
    bool (SimOptions::*redirect)(const char*);
    bool SimOptions::*redirected;
    int32_t SimOptions::*fd;
    const char* failure;
    // Only the beginning of the message; the test appends the path, the closing quote and the
    // newline.
    const char* success;
};

const OutputStream kOutputStreams[] = {
    {"stdout", &SimOptions::RedirectStdout, &SimOptions::stdout_redirected, &SimOptions::stdout_fd,
     "ERROR:Could not open std output redirection file.\n", "INFO:Redirecting std output to '"},
    {"stderr", &SimOptions::RedirectStderr, &SimOptions::stderr_redirected, &SimOptions::stderr_fd,
     "ERROR:Could not open std error redirection file.\n", "INFO:Redirecting std error to '"},
};

TEST_F(Redirect, OutputFilesAreTruncatedSoNoStaleBytesRemain) {
    for (const OutputStream& stream : kOutputStreams) {
        SCOPED_TRACE(stream.name);
        const std::string path = Path(stream.name);
        // The old text has 31 bytes and the new one 6. Without truncation the file would keep the
        // last 25 bytes of the old text and the final comparison would fail.
        Write(path, "output of a longer earlier run\n");
        {
            LogCapture capture(kestro::log::kLevelInfo);
            SimOptions sim;
            // The inner parentheses are required, because a call binds more tightly than the
            // member pointer operator.
            ASSERT_TRUE((sim.*stream.redirect)(path.c_str()));
            EXPECT_TRUE(sim.*stream.redirected);
            ASSERT_GE(sim.*stream.fd, 0);
            ASSERT_EQ(write(sim.*stream.fd, "short\n", 6), 6);
            EXPECT_NE(capture.Take().find(std::string(stream.success) + path + "'\n"), std::string::npos);
        }
        EXPECT_EQ(Read(path), "short\n");
    }
}

TEST_F(Redirect, OutputFileIsCreatedWhenMissing) {
    const std::string path = Path("new");
    {
        SimOptions sim;
        ASSERT_TRUE(sim.RedirectStdout(path.c_str()));
        ASSERT_EQ(write(sim.stdout_fd, "x", 1), 1);
    }
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(Read(path), "x");
}

TEST_F(Redirect, FailedOpenKeepsFlagWithoutDescriptorAndClosesNothing) {
    const std::string missing = Path("no-such-dir/out");
    for (const OutputStream& stream : kOutputStreams) {
        SCOPED_TRACE(stream.name);
        // Counted outside the inner scope, so that whatever the capture and the record open inside
        // it must be gone again at the second count.
        const int before = OpenDescriptors();
        {
            LogCapture capture;
            SimOptions sim;
            EXPECT_FALSE((sim.*stream.redirect)(missing.c_str()));
            // The flag stays set after a failed open, so it tells that a redirection was asked
            // for; only the descriptor tells whether there is a file.
            EXPECT_TRUE(sim.*stream.redirected);
            EXPECT_EQ(sim.*stream.fd, -1);
            const std::string log = capture.Take();
            EXPECT_NE(log.find(stream.failure), std::string::npos) << log;
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
        }
        EXPECT_EQ(OpenDescriptors(), before);
    }
}

TEST_F(Redirect, BadInputPathsAreRefused) {
    LogCapture capture;
    SimOptions sim;
    EXPECT_FALSE(sim.RedirectStdin(Path("missing").c_str()));
    EXPECT_FALSE(sim.RedirectStdin(dir_.c_str())); // a directory opens but cannot be read
    // A null path is answered with false and, as the count of three lines below shows, with its
    // own log line.
    EXPECT_FALSE(sim.RedirectStdin(nullptr));
    EXPECT_EQ(sim.stdin_fd, -1);
    const std::string log = capture.Take();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
    EXPECT_NE(log.find("ERROR:Could not open std input redirection file."), std::string::npos);
}

TEST_F(Redirect, InputIsReadFromTheFile) {
    const std::string path = Path("in");
    Write(path, "typed");
    SimOptions sim;
    ASSERT_TRUE(sim.RedirectStdin(path.c_str()));
    char buffer[8] = {};
    // read adds no terminator. The buffer starts as eight zeros and five bytes arrive, so the
    // string comparison finds its end.
    EXPECT_EQ(read(sim.stdin_fd, buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "typed");
    EXPECT_EQ(sim.stdin_path, path);
}

TEST_F(Redirect, ASecondRedirectionReleasesTheFirstFile) {
    const int before = OpenDescriptors();
    {
        SimOptions sim;
        ASSERT_TRUE(sim.RedirectStdout(Path("first").c_str()));
        ASSERT_TRUE(sim.RedirectStdout(Path("second").c_str()));
        ASSERT_TRUE(sim.RedirectTrace(Path("trace1").c_str()));
        ASSERT_TRUE(sim.RedirectTrace(Path("trace2").c_str()));
        // Four files were opened but only the second output file and the second trace remain:
        // before + 2. A record that forgot the earlier ones would give before + 4.
        EXPECT_EQ(OpenDescriptors(), before + 2);
        ASSERT_EQ(write(sim.stdout_fd, "2", 1), 1);
        // This text may still sit in the stream's buffer; it is sure to be in the file only after
        // the record has closed the stream.
        fputs("t2", sim.trace_file);
        EXPECT_EQ(sim.stdout_path, Path("second"));
    }
    EXPECT_EQ(OpenDescriptors(), before);
    // The first file was created but stays empty, because the write went through the descriptor of
    // the second.
    EXPECT_EQ(Read(Path("first")), "");
    EXPECT_EQ(Read(Path("second")), "2");
    EXPECT_EQ(Read(Path("trace2")), "t2");
}

TEST_F(Redirect, TraceFileIsTruncatedAndClosedWithTheRecord) {
    const std::string path = Path("trace");
    Write(path, "an old, longer trace\n");
    {
        LogCapture capture(kestro::log::kLevelInfo);
        SimOptions sim;
        ASSERT_TRUE(sim.RedirectTrace(path.c_str()));
        EXPECT_TRUE(sim.trace_redirected);
        ASSERT_NE(sim.trace_file, nullptr);
        fputs("new\n", sim.trace_file);
        EXPECT_NE(capture.Take().find("INFO:Redirecting trace output to '" + path + "'\n"),
                  std::string::npos);
    }
    EXPECT_EQ(Read(path), "new\n");
}

TEST_F(Redirect, TraceThatCannotOpenIsNotRedirected) {
    LogCapture capture;
    SimOptions sim;
    // A device is refused as well as a missing directory.
    for (const char* path : {"/dev/null", "/nonexistent-dir/trace"}) {
        EXPECT_FALSE(sim.RedirectTrace(path)) << path;
        // Unlike the output streams, a trace that failed to open leaves its flag false, so here
        // the flag alone tells whether there is a trace file.
        EXPECT_FALSE(sim.trace_redirected) << path;
        EXPECT_EQ(sim.trace_file, nullptr) << path;
    }
    const std::string log = capture.Take();
    EXPECT_NE(log.find("ERROR:Could not open instruction trace redirection file.\n"), std::string::npos);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

} // namespace

} // namespace sim_options_redirect_test
