// The UART console as a user meets it: the built program runs in a terminal of its own (a tmux
// pane), a target program writes through the UART and echoes the keys it receives, and CTRL-]
// gives the terminal back in the mode it had.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "drvmain/KestroProcess.h"
#include "support/ElfImageWriter.h"
#include "support/Encoder.h"

namespace kestro::drvmain::test::uart_console_test {
namespace {

namespace enc = kestro::test;
using enc::ElfImageWriter;
using enc::TargetCode;

constexpr uint32_t kBase = 0x10000;
constexpr uint32_t kLongImmediate = 62;
constexpr uint32_t kUart = 0xc0fc1000;
// Channel 0's transmit/receive and status registers.
constexpr int32_t kData = 0x10;
constexpr int32_t kStatus = 0x14;
constexpr uint32_t kReceiveEmpty = 0x20;

// The standard output of a shell command.
std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[512];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out.append(buffer, n);
    }
    pclose(pipe);
    return out;
}

// Writes "UART says hi", then echoes every received byte as "got:<byte>" until it receives
// "q", and halts.
TargetCode EchoProgram() {
    TargetCode code;
    auto print = [&code](const std::string& text) {
        for (char c : text) {
            code.Word(enc::Rs12(enc::op::kMov, 2, c));
            code.Word(enc::St({}, 2, 1, kData));
        }
    };
    code.Word(enc::Rrr(enc::op::kMov, 0, 1, kLongImmediate));
    code.Word(kUart);
    code.Word(enc::Rs12(enc::op::kMov, 5, 'q'));
    print("UART says hi\r\n");
    const uint32_t wait = code.size();
    code.Word(enc::Ld({}, 2, 1, kStatus));
    code.Word(enc::Rru6(enc::op::kAnd, 3, 2, kReceiveEmpty));
    code.Word(enc::BrccU6(enc::brcc::kNe, 3, 0, static_cast<int32_t>(wait - code.size())));
    code.Word(enc::Ld({}, 4, 1, kData));
    print("got:");
    code.Word(enc::St({}, 4, 1, kData));
    print("\r\n");
    // To the halt after the branch back when the byte is "q".
    code.Word(enc::Brcc(enc::brcc::kEq, 4, 5, 8));
    code.Word(enc::B(static_cast<int32_t>(wait - code.size())));
    code.Word(enc::Rru6(enc::op::kFlag, 0, 0, 1));
    return code;
}

class UartConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Shell("command -v tmux").empty()) {
            GTEST_SKIP() << "tmux is not installed: the console test needs a terminal of its own";
        }
        char pattern[] = "/tmp/kestro-uart-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        socket_ = "kestro-uart-" + std::to_string(getpid());
    }
    void TearDown() override {
        if (!socket_.empty()) {
            Tmux("kill-server");
        }
        if (!dir_.empty()) {
            Shell("rm -rf '" + dir_ + "'");
        }
    }
    // A tmux command on the test's own server, which shares nothing with the user's.
    std::string Tmux(const std::string& args) {
        return Shell("tmux -L " + socket_ + " -f /dev/null " + args);
    }
    std::string Screen() { return Tmux("capture-pane -p -J -t console -S -200"); }
    // Waits until the pane shows `text` after `from` (its position in the screen) and answers
    // where it ends; npos after 30 s.
    size_t WaitFor(const std::string& text, size_t from = 0) {
        for (int i = 0; i < 300; ++i) {
            const std::string screen = Screen();
            const size_t at = screen.find(text, from);
            if (at != std::string::npos) {
                return at + text.size();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "no \"" << text << "\" in:\n" << Screen();
        return std::string::npos;
    }
    std::string TerminalMode() { return Shell("stty -g -F " + tty_); }

    std::string dir_;
    std::string socket_;
    std::string tty_;
};

TEST_F(UartConsoleTest, ConsoleShowsTheProgramTakesKeysAndCtrlBracketGivesTheTerminalBack) {
    ElfImageWriter elf;
    elf.SetEntry(kBase);
    elf.AddSection(".text", ElfImageWriter::kShtProgbits, ElfImageWriter::kShfExecInstr, kBase,
                   EchoProgram().bytes());
    std::string error;
    ASSERT_TRUE(elf.Write(dir_ + "/echo.elf", &error)) << error;
    FILE* script = fopen((dir_ + "/run.sh").c_str(), "w");
    ASSERT_NE(script, nullptr);
    fprintf(script,
            "stty -g > %1$s/before\n"
            "%2$s -p kestro_isa_heron10=1 -p kestro_mem-dev=uart0 %1$s/echo.elf\n"
            "status=$?\n"
            // The mode is saved before the line the test waits for, so that it finds it written.
            "stty -g > %1$s/after\n"
            "echo \"kestro exit $status\"\n"
            "exec sleep 120\n",
            dir_.c_str(), KESTRO_EXECUTABLE);
    fclose(script);
    Tmux("new-session -d -s console -x 120 -y 40 'sh " + dir_ + "/run.sh'");
    tty_ = Tmux("display-message -p -t console '#{pane_tty}'");
    tty_.erase(tty_.find_last_not_of('\n') + 1);
    ASSERT_FALSE(tty_.empty());

    size_t at = WaitFor("Console now belongs to UART, hit CRTL-] to return to simulator.");
    ASSERT_NE(at, std::string::npos);
    at = WaitFor("UART says hi", at);
    ASSERT_NE(at, std::string::npos);
    const std::string before = ReadWholeFile(dir_ + "/before");
    ASSERT_FALSE(before.empty());
    EXPECT_NE(TerminalMode(), before) << "raw while the UART holds the console";

    Tmux("send-keys -t console x");
    at = WaitFor("got:x", at);
    ASSERT_NE(at, std::string::npos);

    Tmux("send-keys -t console C-]");
    at = WaitFor("Console now belongs to simulator.", at);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(TerminalMode(), before) << "CTRL-] restores the original mode";
    EXPECT_EQ(Screen().find("got:\x1d"), std::string::npos) << "the program never sees CTRL-]";

    // The terminal is line-buffered again: the key arrives with its line.
    Tmux("send-keys -t console q Enter");
    at = WaitFor("got:q", at);
    ASSERT_NE(at, std::string::npos);
    at = WaitFor("kestro exit 0", at);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(ReadWholeFile(dir_ + "/after"), before);
}

} // namespace
} // namespace kestro::drvmain::test::uart_console_test
