/*
 * Runs short target programs whose software interrupts are answered by the GNU hostlink as Linux
 * system calls, and checks the results in registers, target memory and host files. StartEmt
 * creates the core and switches emulation on; after that Call builds a program for one system
 * call, runs it until it halts, makes the core ready to run again and returns r0. State such as
 * open descriptors, the mapping pointer, limits and pending signals therefore carries over between
 * calls of one test. Tests that count memory pages or need more registers assemble and load their
 * program themselves.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "HostlinkFixture.h"
#include "arch/conf/SimOptions.h"
#include "support/LogCapture.h"
#include "sys/cpu/hostlink/ZornGnuHostlink.h"
#include "sys/cpu/pct/PerformanceCounters.h"

namespace kestro::sys::cpu::testing::zorn_gnu_hostlink_test {
namespace {

using test::FamilyNamed;

// Linux i386 call numbers.
enum : uint32_t {
    kExit = 1,
    kRead = 3,
    kWrite = 4,
    kOpen = 5,
    kClose = 6,
    kTime = 13,
    kLseek = 19,
    kGetpid = 20,
    kKill = 37,
    kIoctl = 54,
    kSetrlimit = 75,
    kGetrlimit = 76,
    kMmap = 90,
    kStat = 106,
    kFstat = 108,
    kLlseek = 140,
    kReadv = 145,
    kWritev = 146,
    kReadlink = 85,
    kMremap = 163,
    kGetcwd = 183,
};
// Request numbers as the target passes them in r1 of an ioctl call.
constexpr uint32_t kTcgets = 0x5401;
constexpr uint32_t kTcsets = 0x5402;
constexpr uint32_t kTiocgwinsz = 0x5413;
// Target memory is filled with this value before a call; a byte that still holds it afterwards was
// not written.
constexpr uint8_t kUntouched = 0xAA;

class ZornGnuHostlinkTest : public ::testing::Test, public HostlinkCoreFixture {
protected:
    void StartEmt(const test::Family& family = FamilyNamed("Wren10"), const Tweak& tweak = nullptr) {
        Start(family, tweak);
        // Start has to run first, as it creates the core whose options are changed here. The flag
        // takes effect through Reconfigure.
        Cpu().emt = true;
        Reconfigure();
    }
    // One system call through swi; its r0.
    int32_t Call(uint32_t number, std::initializer_list<uint32_t> arguments) {
        // Registers beyond the listed arguments are not set by the program and keep whatever an
        // earlier call left in them.
        TargetProgram program(kCode);
        program.Syscall(number, arguments).Halt();
        Load(program);
        EXPECT_TRUE(RunProgram());
        // The program ended in a halt, so the core is restarted here to let the next Call run. r0
        // survives this and is read last.
        S().H = 0;
        core_->RestartFromHalted();
        return static_cast<int32_t>(S().R[0]);
    }
    void Untouched(uint32_t address, uint32_t n) { Fill(address, std::vector<uint8_t>(n, kUntouched)); }
    // The cast is unchecked and relies on the kGnu slot holding this class.
    hostlink::ZornGnuHostlink* Gnu() {
        return static_cast<hostlink::ZornGnuHostlink*>(core_->hostlink(hostlink::HostlinkInterface::kGnu));
    }
};

// The whole round of a target program: it writes a greeting, reads its standard input, creates
// a file, writes what it read into it, reads it back and exits with a status of its own.
TEST_F(ZornGnuHostlinkTest, AProgramWritesReadsAFileAndExits) {
    StartEmt();
    const std::string greeting = "hello from the target\n";
    const std::string input = "line of standard input";
    const std::string path = folder_.File("out.txt");
    const std::string stdout_path = folder_.File("stdout");
    const std::string stdin_path = folder_.File("stdin");
    ASSERT_TRUE(TemporaryFolder::Write(stdin_path, input));
    const uint32_t greeting_at = kData, path_at = kData + 0x100, in_at = kData + 0x400,
                   back_at = kData + 0x800;
    FillText(greeting_at, greeting);
    FillText(path_at, path);
    Untouched(in_at, 0x100);
    Untouched(back_at, 0x100);

    TargetProgram p(kCode);
    p.Syscall(kWrite, {1, greeting_at, static_cast<uint32_t>(greeting.size())});
    // read(0, in, 64) through trap_s 0, then nop_s to keep the words aligned.
    p.Mov(8, kRead).Mov(0, 0).Mov(1, in_at).Mov(2, 64);
    p.Op16(enc::Trap16(enc::s16::kTrap, 0)).Op16(enc::Jump16(enc::s16::kZop, enc::s16::kNop));
    // Each result is copied out of r0 at once, because the next call needs that register: r9 holds
    // the bytes read from standard input, r10 the descriptor, r11 the bytes written, r12 the bytes
    // read back and r13 the result of close.
    p.MovReg(9, 0);
    p.Syscall(kOpen, {path_at, O_CREAT | O_RDWR | O_TRUNC, 0600}).MovReg(10, 0);
    // The length comes from r9, so exactly what was read is written, and not the 64 bytes asked
    // for.
    p.Mov(8, kWrite).MovReg(0, 10).Mov(1, in_at).MovReg(2, 9).Swi().MovReg(11, 0);
    // The write left the file position at the end; without going back to 0 the following read
    // would return nothing.
    p.Mov(8, kLseek).MovReg(0, 10).Mov(1, 0).Mov(2, SEEK_SET).Swi();
    p.Mov(8, kRead).MovReg(0, 10).Mov(1, back_at).Mov(2, 0x80).Swi().MovReg(12, 0);
    p.Mov(8, kClose).MovReg(0, 10).Swi().MovReg(13, 0);
    p.Syscall(kExit, {7});
    // Never reached: exit halts the core.
    p.Mov(14, 1).Halt();
    Load(p);
    {
        // Both redirections end with this scope, so the checks below report to the real standard
        // output.
        DescriptorRedirect out(STDOUT_FILENO, stdout_path, true);
        DescriptorRedirect in(STDIN_FILENO, stdin_path, false);
        ASSERT_TRUE(out.ok() && in.ok());
        ASSERT_TRUE(RunProgram()) << "the program halts";
    }
    EXPECT_EQ(TemporaryFolder::Read(stdout_path), greeting);
    EXPECT_EQ(S().R[9], input.size()) << "standard input read";
    EXPECT_GT(static_cast<int32_t>(S().R[10]), 2) << "a descriptor of the file";
    EXPECT_EQ(S().R[11], input.size()) << "bytes written to the file";
    EXPECT_EQ(S().R[12], input.size()) << "bytes read back";
    EXPECT_EQ(S().R[13], 0u) << "close";
    EXPECT_EQ(TemporaryFolder::Read(path), input);
    const std::vector<uint8_t> back = Bytes(back_at, 0x80);
    EXPECT_EQ(std::string(back.begin(), back.begin() + input.size()), input);
    // The read asked for 0x80 bytes and the file holds 22, so the byte after them must still be
    // the filler.
    EXPECT_EQ(back[input.size()], kUntouched) << "only the bytes read reach the target";
    EXPECT_EQ(S().H, 1);
    EXPECT_EQ(S().R[0], 7u) << "r0 keeps the exit status";
    // r14 would be 1 if the core had run on past exit.
    EXPECT_EQ(S().R[14], 0u);
    EXPECT_EQ(S().AE, 0) << "no exception was taken";
    EXPECT_EQ(fcntl(static_cast<int>(S().R[10]), F_GETFD), -1) << "the file's host descriptor is closed";
}

TEST_F(ZornGnuHostlinkTest, FinchIssuesItsCallsWithSwi) {
    StartEmt(FamilyNamed("Finch"));
    // The target sees the simulator's own process id.
    EXPECT_EQ(Call(kGetpid, {}), static_cast<int32_t>(getpid()));
    EXPECT_EQ(S().AE, 0);
}

TEST_F(ZornGnuHostlinkTest, WithoutEmulationTheSoftwareInterruptIsTaken) {
    Start();
    TargetProgram program(kCode);
    program.Syscall(kGetpid, {}).Halt();
    Load(program);
    // Two steps: the move into r8, which takes 8 bytes with its long immediate, and then the swi
    // at kCode + 8.
    core_->current_engine()->Execute();
    core_->current_engine()->Execute();
    EXPECT_EQ(S().AE, 1) << "the exception is taken";
    EXPECT_EQ(S().auxs[0x400], kCode + 8) << "ERET names the swi";
}

TEST_F(ZornGnuHostlinkTest, CallsAnswerLikeLinux) {
    StartEmt();
    const std::string file = folder_.File("four");
    ASSERT_TRUE(TemporaryFolder::Write(file, "abcd"));
    const uint32_t missing_at = kData, file_at = kData + 0x100, long_at = kData + 0x200;
    FillText(missing_at, folder_.File("missing"));
    FillText(file_at, file);
    // 5 + 295 characters make the 300. A path cut short would be looked up and fail in another
    // way, so the exact error matters.
    FillText(long_at, "/tmp/" + std::string(295, 'x'));
    struct Case {
        const char* name;
        uint32_t number;
        std::vector<uint32_t> args;
        int32_t expected;
    };
    // Opened by the test and not through the target's open call, so it is valid on the host but
    // must be refused to the target.
    const int host_only = open("/dev/null", O_RDONLY);
    ASSERT_GE(host_only, 0);
    // The unimplemented call's error line stays out of the test output.
    test::LogCapture quiet(log::kLevelError, CoreLogger());
    // The write range starts at 0xFFFFFFF0 and is 0x20 long, so it would end 0x10 bytes beyond 4
    // GiB. Linux takes at most 1024 records in one writev, hence the refusal of 2000. Signal 0
    // sends nothing and just asks whether the process exists.
    const Case cases[] = {
        {"open of a missing path", kOpen, {missing_at, O_RDONLY, 0}, -ENOENT},
        {"a 300-character path is refused, not cut", kOpen, {long_at, O_RDONLY, 0}, -ENAMETOOLONG},
        {"close of standard error", kClose, {2}, 0},
        {"close of a descriptor the target never opened", kClose, {static_cast<uint32_t>(host_only)}, -EBADF},
        {"read of a descriptor the target never opened",
         kRead,
         {static_cast<uint32_t>(host_only), kData, 4},
         -EBADF},
        {"write from a range past the top of memory", kWrite, {1, 0xFFFFFFF0, 0x20}, -EFAULT},
        {"unimplemented call", 999, {}, -1},
        {"writev with more records than Linux takes", kWritev, {1, kData, 2000}, -EINVAL},
        {"kill of another process", kKill, {0x7FFFFFF0, 0}, -1},
        {"kill probe of the simulator", kKill, {static_cast<uint32_t>(getpid()), 0}, 0},
        {"getcwd into a buffer too small", kGetcwd, {kData, 2}, -ERANGE},
        {"readlink into an empty buffer", kReadlink, {file_at, kData, 0}, -EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t* a = c.args.data();
        const size_t n = c.args.size();
        int32_t result = 0;
        // Call takes an initializer list, which cannot be built from a vector of run-time length.
        // A case with more than three arguments would lose the rest in the default branch.
        switch (n) {
        case 0:
            result = Call(c.number, {});
            break;
        case 1:
            result = Call(c.number, {a[0]});
            break;
        case 2:
            result = Call(c.number, {a[0], a[1]});
            break;
        default:
            result = Call(c.number, {a[0], a[1], a[2]});
            break;
        }
        EXPECT_EQ(result, c.expected);
    }
    // The close of descriptor 2 was answered with 0, but the host's descriptor has to stay.
    EXPECT_NE(fcntl(STDERR_FILENO, F_GETFD), -1) << "standard error stays open";
    EXPECT_NE(fcntl(host_only, F_GETFD), -1) << "the simulator's own descriptor stays open";
    close(host_only);
}

TEST_F(ZornGnuHostlinkTest, UnimplementedCallIsLogged) {
    StartEmt();
    test::LogCapture capture(log::kLevelError, CoreLogger());
    EXPECT_EQ(Call(999, {}), -1);
    EXPECT_NE(capture.Text().find("*** unimplemented syscall (999) ***"), std::string::npos);
}

TEST_F(ZornGnuHostlinkTest, ReadOfAHugeCountMovesOnlyWhatTheFileHolds) {
    StartEmt();
    const std::string file = folder_.File("small");
    ASSERT_TRUE(TemporaryFolder::Write(file, "0123456789"));
    FillText(kData, file);
    const int32_t fd = Call(kOpen, {kData, O_RDONLY, 0});
    ASSERT_GT(fd, 2);
    Untouched(kData + 0x1000, 0x40);
    // The count of nearly 2 GiB goes far beyond the file, and the call must answer with the 10
    // bytes there are.
    EXPECT_EQ(Call(kRead, {static_cast<uint32_t>(fd), kData + 0x1000, 0x7FFFFFFF}), 10);
    const std::vector<uint8_t> got = Bytes(kData + 0x1000, 0x40);
    EXPECT_EQ(std::string(got.begin(), got.begin() + 10), "0123456789");
    for (uint32_t i = 10; i < 0x40; ++i) {
        ASSERT_EQ(got[i], kUntouched) << "byte " << i;
    }
    // readv into two records: the first filled, the second with what is left.
    EXPECT_EQ(Call(kLseek, {static_cast<uint32_t>(fd), 2, SEEK_SET}), 2);
    const uint32_t vectors = kData + 0x2000, first = kData + 0x3000, second = kData + 0x3100;
    Untouched(first, 0x10);
    Untouched(second, 0x10);
    // Two records of address and length. From position 2 the file has "23456789" left: 3 bytes go
    // to the first record and the remaining 5 to the second, although it has room for 100, so
    // readv returns 8.
    const uint32_t records[4] = {first, 3, second, 100};
    for (uint32_t i = 0; i < 4; ++i) {
        // Records are laid out low byte first, the order of this little-endian core.
        uint8_t word[4] = {static_cast<uint8_t>(records[i]), static_cast<uint8_t>(records[i] >> 8),
                           static_cast<uint8_t>(records[i] >> 16), static_cast<uint8_t>(records[i] >> 24)};
        Fill(vectors + 4 * i, std::vector<uint8_t>(word, word + 4));
    }
    EXPECT_EQ(Call(kReadv, {static_cast<uint32_t>(fd), vectors, 2}), 8);
    const std::vector<uint8_t> a = Bytes(first, 4), b = Bytes(second, 6);
    EXPECT_EQ(std::string(a.begin(), a.begin() + 3), "234");
    // The byte right after the record's 3 bytes shows that its length was respected.
    EXPECT_EQ(a[3], kUntouched);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 5), "56789");
    EXPECT_EQ(b[5], kUntouched);
    EXPECT_EQ(Call(kClose, {static_cast<uint32_t>(fd)}), 0);
}

TEST_F(ZornGnuHostlinkTest, WriteAndWritevReachRedirectedStandardOutput) {
    const std::string out = folder_.File("redirected");
    // The redirection is set through the tweak, as part of starting the core. It concerns the
    // simulation's descriptor in the options, while the test's own standard output stays as it is.
    StartEmt(FamilyNamed("Wren10"), [&](arch::conf::SimOptions& sim, arch::conf::IsaOptions&) {
        ASSERT_TRUE(sim.RedirectStdout(out.c_str()));
    });
    FillText(kData, "hello");
    FillText(kData + 0x10, "world");
    const uint32_t records[4] = {kData, 5, kData + 0x10, 5};
    for (uint32_t i = 0; i < 4; ++i) {
        uint8_t word[4] = {static_cast<uint8_t>(records[i]), static_cast<uint8_t>(records[i] >> 8),
                           static_cast<uint8_t>(records[i] >> 16), static_cast<uint8_t>(records[i] >> 24)};
        Fill(kData + 0x100 + 4 * i, std::vector<uint8_t>(word, word + 4));
    }
    // The write adds "hello" and the writev adds "hello" and "world" from its two records, 5 + 10
    // = 15 bytes in the order of the calls.
    EXPECT_EQ(Call(kWrite, {1, kData, 5}), 5);
    EXPECT_EQ(Call(kWritev, {1, kData + 0x100, 2}), 10);
    fsync(core_->sim_options().stdout_fd);
    EXPECT_EQ(TemporaryFolder::Read(out), "hellohelloworld");
}

TEST_F(ZornGnuHostlinkTest, TimeCountsSimulatedSeconds) {
    StartEmt();
    uint64_t* counters = core_->performance_counters()->counters();
    // Interpreted and translated instructions together; the two moves before swi count too.
    counters[pct::PerformanceCounters::kNativeInstructions] = 500000;
    // A second stands for a million instructions: 500000 + 1499998 + 2 moves = 2000000 gives 2.
    // One fewer below gives 1999999, which is rounded down to 1.
    counters[pct::PerformanceCounters::kInterpretedInstructions] = 1500000 - 2;
    EXPECT_EQ(Call(kTime, {0}), 2);
    counters[pct::PerformanceCounters::kInterpretedInstructions] = 1500000 - 3;
    EXPECT_EQ(Call(kTime, {0}), 1);
}

TEST_F(ZornGnuHostlinkTest, MmapAndMremapHandOutFlatMemory) {
    StartEmt();
    // Mappings are handed out one after another from 0x4000000, and a length is not rounded up:
    // the third block of 6 bytes leaves the pointer at 0x4000116.
    EXPECT_EQ(Call(kMmap, {0, 0x100}), 0x4000000);
    EXPECT_EQ(Call(kMmap, {0, 0x10}), 0x4000100);
    EXPECT_EQ(Call(kMmap, {0, 6}), 0x4000110);
    FillText(0x4000110, "abcde");
    // The mapping pointer is at 0x4000116: the block moves to the next multiple of 4.
    EXPECT_EQ(Call(kMremap, {0x4000110, 6, 0x20}), 0x4000118);
    const std::vector<uint8_t> moved = Bytes(0x4000118, 6);
    EXPECT_EQ(std::string(moved.begin(), moved.end() - 1), "abcde");
    // The moved block takes 0x20 bytes from 0x4000118, so the next mapping starts at 0x4000138.
    EXPECT_EQ(Call(kMmap, {0, 4}), 0x4000138);
    EXPECT_EQ(Call(kMremap, {0x5000, 8, 4}), 0x5000) << "shrinking keeps the block";
}

// One growing mremap: what target memory holds before it, and what the call must answer and
// make. Pages are the core's pages; a range of `pattern` bytes holds Pattern(address).
struct MremapCase {
    // Also becomes part of the test's name, so it has to be unique and made of letters and digits.
    const char* name;
    bool dccm;            // the core has a DCCM at kMremapDccm
    uint32_t mmap_before; // length of an mmap made first (0: none)
    uint32_t pattern_at, pattern_length;
    uint32_t untouched_at, untouched_length; // kUntouched bytes
    // Arguments of the call in r0, r1 and r2.
    uint32_t old_address, old_size, new_size;
    uint32_t r0;
    uint32_t pages_made; // by the call itself
};

void PrintTo(const MremapCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr uint32_t kMremapDccm = 0x80000000;
// Where the first mapping of a fresh core lands.
constexpr uint32_t kMapped = 0x4000000;

// The value depends on the address alone, so the expected contents can be computed again after a
// move. Neighbouring bytes differ by 7, and two addresses share a value exactly when they lie a
// multiple of 256 apart: 0x20000 gives 1 and 0x20001 gives 8.
uint8_t Pattern(uint32_t address) {
    return static_cast<uint8_t>(address * 7 + 1);
}

// Page counts assume pages of 0x2000 bytes. In the first case the mmap of 6 leaves the pointer at
// kMapped + 6, which rounds up to kMapped + 8, and one page is made to hold the copy. Where the
// count is 0, either the destination page already exists because the setup wrote to it, or there
// is nothing to copy.
const MremapCase kMremapCases[] = {
    // The 6 bytes go to the next multiple of 4 at or above the mapping pointer.
    {"SixBytesMoveToTheNextWord", false, 6, HostlinkCoreFixture::kData, 6, 0, 0, HostlinkCoreFixture::kData,
     6, 0x20, kMapped + 8, 1},
    // The first page exists, the two after it were never made: only the first is copied, and
    // only its destination page is made.
    {"StraddlesExistingAndFreshPages", false, 0, 0x100000, 0x2000, 0, 0, 0x100000, 0x6000, 0x8000, kMapped,
     1},
    // A fresh source still overwrites a destination that holds something else; it is read
    // without being made.
    {"FreshSourceClearsAnExistingDestination", false, 0, 0, 0, kMapped, 0x100, 0x300000, 0x100, 0x200,
     kMapped, 0},
    {"DccmSourceIsCopied", true, 0, kMremapDccm + 0x10, 0x40, 0, 0, kMremapDccm + 0x10, 0x40, 0x80, kMapped,
     1},
    // The new place overlaps the old one: the block arrives as it was, not smeared.
    {"OverlappingBlockArrivesWhole", false, 0, kMapped - 0x800, 0x1000, 0, 0, kMapped - 0x800, 0x1000, 0x2000,
     kMapped, 0},
    // 3 GiB of memory never made: answered at once, and nothing is made.
    {"HugeFreshBlockMakesNoPages", false, 0, 0, 0, 0, 0, 0x10000000, 0xC0000000, 0xC0001000, kMapped, 0},
};

// Inherits the whole system call fixture, so StartEmt and Call work here as in the plain tests.
class ZornGnuMremapTest : public ZornGnuHostlinkTest, public ::testing::WithParamInterface<MremapCase> {};

TEST_P(ZornGnuMremapTest, CopiesWhatExistsAndMovesTheMappingPointer) {
    const MremapCase& c = GetParam();
    if (c.dccm) {
        // Has to be set before StartEmt, because the memory is part of the architecture the core
        // is built from.
        arch_tweak_ = [](arch::Configuration& config, arch::CoreArch& core) {
            auto* spad = new arch::SpadArch(arch::SpadArch::KindToString(arch::SpadArch::kDccm), kMremapDccm,
                                            64 * 1024);
            ASSERT_TRUE(config.RegisterInstance(spad));
            core.ccms[arch::SpadArch::kDccm] = spad;
        };
    }
    StartEmt();
    // The expected page counts in the table hold for this page size alone.
    ASSERT_EQ(PageSize(), 0x2000u);
    if (c.mmap_before != 0) {
        ASSERT_EQ(Call(kMmap, {0, c.mmap_before}), static_cast<int32_t>(kMapped));
    }
    std::vector<uint8_t> pattern(c.pattern_length);
    for (uint32_t i = 0; i < c.pattern_length; ++i) {
        pattern[i] = Pattern(c.pattern_at + i);
    }
    // Filling makes the pages it touches, which is how a case decides what exists before the call.
    // A length of 0 leaves the memory unmade.
    if (c.pattern_length != 0) {
        Fill(c.pattern_at, pattern);
    }
    if (c.untouched_length != 0) {
        Untouched(c.untouched_at, c.untouched_length);
    }
    // The call's own program is in place before the pages are counted.
    TargetProgram program(kCode);
    program.Syscall(kMremap, {c.old_address, c.old_size, c.new_size}).Halt();
    Load(program);
    // Taken after the setup and the program load, both of which can make pages, so the difference
    // below belongs to the call.
    const size_t pages = shared_->GetBlockCount();
    ASSERT_TRUE(RunProgram());
    EXPECT_EQ(S().R[0], c.r0);
    EXPECT_EQ(shared_->GetBlockCount() - pages, c.pages_made);
    // The program was run without Call, so the restart that Call would do is done here.
    S().H = 0;
    core_->RestartFromHalted();
    // The next mapping must start right behind the new block. In the 3 GiB case that is 0x4000000
    // + 0xC0001000 = 0xC4001000, which is negative as an int32_t, hence the cast.
    EXPECT_EQ(Call(kMmap, {0, 4}), static_cast<int32_t>(c.r0 + c.new_size)) << "the mapping pointer";

    // Memory that was never made reads as the fill of new pages.
    const uint8_t fresh = Bytes(0x70000000, 1)[0];
    // One unsigned comparison covers both ends of the range: an address below pattern_at wraps
    // around to a large number and counts as outside. With a length of 0 no address is inside.
    const auto expected = [&](uint32_t address) {
        return address - c.pattern_at < c.pattern_length ? Pattern(address) : fresh;
    };
    // The whole block when small, else its two ends.
    const uint32_t window = std::min(c.old_size, 0x1000u);
    // For the 6-byte block both offsets are 0 and the same window is checked twice. For 0x6000
    // bytes the windows start at 0 and 0x5000, so the second lies in the part that was never made.
    for (const uint32_t offset : {0u, c.old_size - window}) {
        const std::vector<uint8_t> moved = Bytes(c.r0 + offset, window);
        for (uint32_t i = 0; i < window; ++i) {
            ASSERT_EQ(moved[i], expected(c.old_address + offset + i)) << "offset " << offset + i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, ZornGnuMremapTest, ::testing::ValuesIn(kMremapCases),
                         [](const ::testing::TestParamInfo<MremapCase>& info) { return info.param.name; });

// write reads memory the target never wrote as what it holds (zeros, or a loaded image's fill)
// without making its pages: the host's work follows the memory that exists, and a count of
// 4 GiB - 1 still writes the most one call writes.
TEST_F(ZornGnuHostlinkTest, WriteOfMemoryNeverMadeMakesNoPages) {
    struct Row {
        const char* name;
        // In the first row the written bytes show up at output offset 0x302000 - 0x300100 =
        // 0x1F00, and in the second the fill covers offsets 2 to 0x1001. In the third, address
        // plus count lies past the top of memory, yet the answer is 0x7FFFF000 and not an error,
        // so the count is cut down before the range is judged.
        uint32_t address, count;
        uint32_t written_at, written_length; // Pattern bytes, written before the call
        uint32_t filled_at, filled_length;   // a fill of 0x5A5A5A5A pages not made yet
        int32_t r0;
        bool compare; // the output is small enough to compare byte by byte
    };
    const Row rows[] = {
        {"ZerosAroundAWrittenPage", 0x300100, 0x5000, 0x302000, 0x100, 0, 0, 0x5000, true},
        {"AFillAndZeros", 0x400ffe, 0x4004, 0, 0, 0x401000, 0x1000, 0x4004, true},
        {"TheMostOneCallWrites", 0x65010002, 0xFFFFFFFF, 0, 0, 0x70000000, 0x10000000, 0x7FFFF000, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string out = folder_.File(std::string("out-") + row.name);
        // A new core for each row, so pages and fills of an earlier row cannot influence the
        // count.
        StartEmt(FamilyNamed("Wren10"), [&](arch::conf::SimOptions& sim, arch::conf::IsaOptions&) {
            // The large row sends almost 2 GiB, which goes to the null device instead of the
            // temporary folder.
            ASSERT_TRUE(sim.RedirectStdout(row.compare ? out.c_str() : "/dev/null"));
        });
        // Starts as zeros, the expected value of memory nobody wrote. It is empty for the row that
        // is not compared, which makes the bounds checks below skip every store.
        std::vector<uint8_t> expected(row.compare ? row.count : 0);
        if (row.written_length != 0) {
            std::vector<uint8_t> pattern(row.written_length);
            for (uint32_t i = 0; i < row.written_length; ++i) {
                pattern[i] = Pattern(row.written_at + i);
                // The subtraction is unsigned, so an address before the start of the output wraps
                // to a large number and fails this test as well.
                if (row.written_at + i - row.address < expected.size()) {
                    expected[row.written_at + i - row.address] = pattern[i];
                }
            }
            Fill(row.written_at, pattern);
        }
        if (row.filled_length != 0) {
            const uint8_t fill[4] = {0x5A, 0x5A, 0x5A, 0x5A};
            // The end is exclusive and computed in 64 bits, so a range reaching up to 4 GiB would
            // not wrap to 0.
            shared_->FillUnmade(row.filled_at, uint64_t{row.filled_at} + row.filled_length, fill);
            for (uint32_t i = 0; i < row.filled_length; ++i) {
                if (row.filled_at + i - row.address < expected.size()) {
                    expected[row.filled_at + i - row.address] = 0x5A;
                }
            }
        }
        // The call's own program is in place before the pages are counted.
        TargetProgram program(kCode);
        program.Syscall(kWrite, {1, row.address, row.count}).Halt();
        Load(program);
        const size_t pages = shared_->GetBlockCount();
        ASSERT_TRUE(RunProgram());
        EXPECT_EQ(static_cast<int32_t>(S().R[0]), row.r0);
        // Reading unmade memory for output must not create it, so the count has to be exactly the
        // same.
        EXPECT_EQ(shared_->GetBlockCount(), pages);
        if (row.compare) {
            fsync(core_->sim_options().stdout_fd);
            const std::string got = TemporaryFolder::Read(out);
            EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), expected);
        }
    }
}

TEST_F(ZornGnuHostlinkTest, LargeFileSeekWritesTheWholePosition) {
    StartEmt();
    FillText(kData, folder_.File("sparse"));
    const int32_t fd = Call(kOpen, {kData, O_CREAT | O_RDWR, 0600});
    ASSERT_GT(fd, 2);
    // _llseek(fd, high 1, low 0, result, SEEK_SET)
    TargetProgram p(kCode);
    // Written out by hand because the call takes five arguments, in r0 to r4. The 64-bit offset is
    // split into a high and a low word, so 1 and 0 mean 4 GiB.
    p.Mov(8, kLlseek)
        .Mov(0, static_cast<uint32_t>(fd))
        .Mov(1, 1)
        .Mov(2, 0)
        .Mov(3, kData + 0x100)
        .Mov(4, SEEK_SET);
    p.Swi().Halt();
    Load(p);
    ASSERT_TRUE(RunProgram());
    EXPECT_EQ(S().R[0], 0u);
    // The 64-bit result is stored low word first: 0 at offset 0 and 1 at offset 4 make
    // 0x100000000.
    EXPECT_EQ(Word(kData + 0x100), 0u);
    EXPECT_EQ(Word(kData + 0x104), 1u);
    S().H = 0;
    core_->RestartFromHalted();
    // Moving by 0 from the current position asks for the position, which is still 4 GiB from the
    // seek above.
    EXPECT_EQ(Call(kLseek, {static_cast<uint32_t>(fd), 0, SEEK_CUR}), -EOVERFLOW)
        << "a position the 32-bit result cannot hold";
    EXPECT_EQ(Call(kClose, {static_cast<uint32_t>(fd)}), 0);
}

TEST_F(ZornGnuHostlinkTest, LimitsAndSignalsStayWithTheCore) {
    StartEmt();
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    const uint32_t limit_at = kData;
    // Two little-endian words, the current limit 1 and the maximum 2.
    Fill(limit_at, {1, 0, 0, 0, 2, 0, 0, 0});
    EXPECT_EQ(Call(kSetrlimit, {RLIMIT_NOFILE, limit_at}), 0);
    Untouched(limit_at + 0x10, 8);
    // Read into a separate, pre-filled place, so the values must come from the limit kept for the
    // core and not from the record just passed in.
    EXPECT_EQ(Call(kGetrlimit, {RLIMIT_NOFILE, limit_at + 0x10}), 0);
    EXPECT_EQ(Word(limit_at + 0x10), 1u);
    EXPECT_EQ(Word(limit_at + 0x14), 2u);
    rlimit after{};
    // A limit of 1 applied to the simulator itself would keep it from opening further files, so
    // the host's values are compared before and after.
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_cur) << "the simulator's own limit is unchanged";
    EXPECT_EQ(after.rlim_max, before.rlim_max);
    Fill(limit_at, {3, 0, 0, 0, 2, 0, 0, 0});
    EXPECT_EQ(Call(kSetrlimit, {RLIMIT_NOFILE, limit_at}), -EINVAL) << "current above maximum";
    EXPECT_EQ(Call(kGetrlimit, {99, limit_at}), -EINVAL);

    // The simulator survives the signal; the core keeps it.
    EXPECT_EQ(Call(kKill, {static_cast<uint32_t>(getpid()), SIGTERM}), 0);
    // Signal n is kept in bit n - 1, so SIGTERM, number 15, sets bit 14.
    EXPECT_EQ(Gnu()->pending_signals(), uint64_t{1} << (SIGTERM - 1));
}

TEST_F(ZornGnuHostlinkTest, StatRecordsUseTheI386Layout) {
    StartEmt();
    const std::string file = folder_.File("sized");
    ASSERT_TRUE(TemporaryFolder::Write(file, std::string(1234, 'z')));
    struct stat host {};
    ASSERT_EQ(stat(file.c_str(), &host), 0);
    FillText(kData, file);
    // The filler makes the later check for zero meaningful: the call has to write the unlisted
    // fields too, up to the end of the 64-byte record.
    Untouched(kData + 0x100, 64);
    EXPECT_EQ(Call(kStat, {kData, kData + 0x100}), 0);
    // The target's field has 32 bits, so a longer host inode number is compared by its low half.
    EXPECT_EQ(Word(kData + 0x100 + 4), static_cast<uint32_t>(host.st_ino));
    EXPECT_EQ(Half(kData + 0x100 + 8), static_cast<uint16_t>(host.st_mode));
    EXPECT_EQ(Half(kData + 0x100 + 10), static_cast<uint16_t>(host.st_nlink));
    EXPECT_EQ(Word(kData + 0x100 + 20), 1234u);
    EXPECT_EQ(Word(kData + 0x100 + 40), static_cast<uint32_t>(host.st_mtime));
    EXPECT_EQ(Word(kData + 0x100 + 60), 0u) << "fields not listed are zero";
    EXPECT_EQ(Call(kFstat, {0x7000, kData + 0x100}), -EBADF) << "a descriptor the target never opened";
}

// A target on a big-endian core reads its records in its own byte order.
TEST_F(ZornGnuHostlinkTest, RecordsFollowTheCoresByteOrder) {
    StartEmt(FamilyNamed("Wren10"),
             [](arch::conf::SimOptions& sim, arch::conf::IsaOptions&) { sim.big_endian = true; });
    const std::string file = folder_.File("sized");
    ASSERT_TRUE(TemporaryFolder::Write(file, std::string(0x102, 'z')));
    FillText(kData, file);
    EXPECT_EQ(Call(kStat, {kData, kData + 0x100}), 0);
    // The size at offset 20 is 0x102, which a little-endian record would hold as 2, 1, 0, 0.
    EXPECT_EQ(Bytes(kData + 0x100 + 20, 4), (std::vector<uint8_t>{0, 0, 1, 2}));
}

// A pseudo-terminal stands in for the console: the queries fill the i386 records, and every
// other request is refused without touching target memory.
TEST_F(ZornGnuHostlinkTest, IoctlAnswersOnlyTerminalQueries) {
    StartEmt();
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        GTEST_SKIP() << "no pseudo-terminal on this host";
    }
    // Copied into a string at once, since ptsname may return a static buffer that a later call
    // overwrites.
    const std::string slave = ptsname(master);
    winsize size{24, 80, 0, 0};
    // The size set on the master is the one the slave side reports.
    ASSERT_EQ(ioctl(master, TIOCSWINSZ, &size), 0);
    {
        DescriptorRedirect in(STDIN_FILENO, slave, false);
        ASSERT_TRUE(in.ok());
        termios host{};
        ASSERT_EQ(tcgetattr(STDIN_FILENO, &host), 0);
        Untouched(kData, 0x40);
        EXPECT_EQ(Call(kIoctl, {0, kTiocgwinsz, kData}), 0);
        EXPECT_EQ(Half(kData), 24u);
        EXPECT_EQ(Half(kData + 2), 80u);
        EXPECT_EQ(Bytes(kData + 8, 1)[0], kUntouched) << "the winsize record is 8 bytes";
        EXPECT_EQ(Call(kIoctl, {0, kTcgets, kData + 0x40}), 0);
        // In the i386 record four 4-byte flag words come first, with the local flags at offset 12.
        // One byte for the line discipline follows at 16, so the control characters start at 17.
        EXPECT_EQ(Word(kData + 0x40 + 12), static_cast<uint32_t>(host.c_lflag));
        EXPECT_EQ(Bytes(kData + 0x40 + 17 + VINTR, 1)[0], host.c_cc[VINTR]);

        struct Case {
            const char* name;
            uint32_t fd;
            uint32_t request;
        };
        const Case refused[] = {
            {"a setting request", 0, kTcsets},
            {"a request with a size field", 0, 0x80045430},
            {"a descriptor beyond the standard ones", 3, kTcgets},
        };
        for (const Case& c : refused) {
            SCOPED_TRACE(c.name);
            // Filled again for each case, so the comparison shows that a refused request left the
            // whole record area alone.
            Untouched(kData + 0x80, 0x40);
            EXPECT_EQ(Call(kIoctl, {c.fd, c.request, kData + 0x80}), -ENOTTY);
            EXPECT_EQ(Bytes(kData + 0x80, 0x40), std::vector<uint8_t>(0x40, kUntouched));
        }
    }
    // Closed after the scope above has taken the slave off standard input.
    close(master);
    // A descriptor that is no terminal answers the host's refusal.
    const std::string file = folder_.File("plain");
    ASSERT_TRUE(TemporaryFolder::Write(file, "x"));
    // Stays in force until the end of the test, so descriptor 0 is a regular file for the last
    // call.
    DescriptorRedirect in(STDIN_FILENO, file, false);
    EXPECT_EQ(Call(kIoctl, {0, kTcgets, kData}), -ENOTTY);
}

} // namespace
} // namespace kestro::sys::cpu::testing::zorn_gnu_hostlink_test
