// The start-up probe of fast mode: generated code must see State exactly as the simulator
// lays it out.
#include "translate/StateLayoutProbe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "log/Logger.h"
#include "sys/cpu/State.h"

namespace kestro::translate {
namespace {

// The shell's status is 0 only when it finds gcc on the path. The tests that need a real compile
// skip when this is false, so a host without gcc doesn't count as a failure.
bool HaveCompiler() {
    return std::system("command -v gcc > /dev/null 2>&1") == 0;
}

// Field table, count and record size always come from the host build, so a test varies just the
// compiler and the declaration text, and a failure can be traced to one of those two.
bool Probe(const std::string& compiler, const std::string& declaration, std::string* error) {
    return ProbeStateLayout(compiler, {}, declaration.c_str(), sys::cpu::kStateFields,
                            sys::cpu::kStateFieldCount, sizeof(sys::cpu::State), error);
}

TEST(StateLayoutProbeTest, TheSimulatorsRecordMatchesItsDeclaration) {
    if (!HaveCompiler()) {
        GTEST_SKIP() << "no host C compiler";
    }
    std::string error;
    // The vector type is spelled out because another overload takes a StateLayoutReader in the
    // same position.
    EXPECT_TRUE(CheckStateLayout("gcc", std::vector<std::string>{}, &error)) << error;
    EXPECT_TRUE(error.empty());
}

TEST(StateLayoutProbeTest, ADifferenceIsNamed) {
    if (!HaveCompiler()) {
        GTEST_SKIP() << "no host C compiler";
    }
    const std::string declaration = sys::cpu::GetStateDeclarationText();
    // Each row edits the declaration text while the host's table stays as it is. Widening pc
    // leaves pc's own offset alone and shifts what follows, so next_pc is the field reported.
    // Growing the last member moves no offset, so only the total size can give it away; two extra
    // uint32 add 8 bytes, more than tail padding of up to 7 bytes could hide.
    const struct {
        const char* name;
        const char* from;
        const char* to;
        const char* reported;
    } rows[] = {
        {"a wider field moves the next ones", " vaddr_t pc;", " uint64 pc;", "field 'next_pc'"},
        {"a longer last array changes the size", " uint32 br_commit_count;", " uint32 br_commit_count[3];",
         "State has"},
    };
    for (const auto& row : rows) {
        std::string changed = declaration;
        const size_t at = changed.find(row.from);
        // If the declaration is reworded and the pattern no longer occurs, the row stops here;
        // replace() called with npos would throw.
        ASSERT_NE(at, std::string::npos) << row.name;
        changed.replace(at, std::string(row.from).size(), row.to);
        std::string error;
        EXPECT_FALSE(Probe("gcc", changed, &error)) << row.name;
        EXPECT_NE(error.find(row.reported), std::string::npos) << row.name << ": " << error;
    }
}

// No skip is needed here, because neither name is a program that can be run, with or without gcc
// on the host.
TEST(StateLayoutProbeTest, ACompilerThatCannotRunIsAnErrorNotACommand) {
    // The process id keeps test processes running at the same time from seeing each other's
    // marker.
    const std::string marker = "/tmp/kestro-probe-marker-" + std::to_string(getpid());
    std::string error;
    // The name is one argument: nothing of it reaches a shell.
    EXPECT_FALSE(Probe("gcc; touch " + marker, sys::cpu::GetStateDeclarationText(), &error));
    EXPECT_NE(error.find("C compiler"), std::string::npos) << error;
    // Had a shell parsed the name, it would have run touch after the semicolon and the marker
    // would exist. A nonzero result from access() shows that it doesn't.
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    EXPECT_FALSE(Probe("/nonexistent/cc", sys::cpu::GetStateDeclarationText(), &error));
}

TEST(StateLayoutProbeTest, TextThatDoesNotCompileIsAnError) {
    if (!HaveCompiler()) {
        GTEST_SKIP() << "no host C compiler";
    }
    std::string error;
    EXPECT_FALSE(Probe("gcc", "typedef struct State { int broken } State;\n", &error));
    // The word sets this case apart from a compiler that could not be started and from one that
    // built a different layout.
    EXPECT_NE(error.find("rejected"), std::string::npos) << error;
}

// A compiler that answers success but leaves something the loader refuses (here a shell script
// that writes text where the object should be): the probe fails, and the loader's reason
// reaches the log, as for every library the process opens.
TEST(StateLayoutProbeTest, AnObjectTheLoaderRefusesIsLoggedWithItsReason) {
    // The logger is fetched before stderr is captured, so that any first-use set-up stays out of
    // the captured text.
    log::Logger::GetInstance();
    // This must be a writable array: mkdtemp replaces the six X characters in place.
    char folder[] = "/tmp/kestro-probe-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string compiler = std::string(folder) + "/cc";
    {
        // The inner scope closes the stream, which flushes the script. Running a file that is
        // still open for writing can fail with "text file busy".
        std::ofstream script(compiler);
        // The script walks its arguments and, on reaching -o, writes plain text to the path that
        // follows. The last command of the loop is a successful shift, so it exits with 0 like a
        // compiler that did its work.
        script << "#!/bin/sh\n"
                  "while [ $# -gt 0 ]; do\n"
                  "  if [ \"$1\" = -o ]; then echo 'not an object' > \"$2\"; fi\n"
                  "  shift\n"
                  "done\n";
    }
    // A file made by ofstream has no execute permission. Without this the probe would fail on
    // starting the compiler and never reach the loader.
    ASSERT_EQ(chmod(compiler.c_str(), 0700), 0);
    std::string error;
    ::testing::internal::CaptureStderr();
    // An ASSERT here could leave the test with stderr still captured.
    EXPECT_FALSE(Probe(compiler, sys::cpu::GetStateDeclarationText(), &error));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(error.find("cannot be loaded"), std::string::npos) << error;
    // The path is matched by its beginning and its end, since the part between them isn't known to
    // the test.
    EXPECT_NE(log.find("ERROR:Opening dynamic library '/tmp/kestro-probe-"), std::string::npos) << log;
    EXPECT_NE(log.find("/probe.so' failed: '"), std::string::npos) << log;
    const std::string command = std::string("rm -rf ") + folder;
    ASSERT_EQ(std::system(command.c_str()), 0);
}

// Whatever compiler builds the probe, its words are held to the host's layout: a reader that
// fails is a failure with its reason, and words that differ name the first field that moved.
TEST(StateLayoutProbeTest, EveryReaderIsHeldToTheHostsLayout) {
    using sys::cpu::kStateFieldCount;
    using sys::cpu::kStateFields;
    // The expected words are one offset per field in table order, followed by the record's size,
    // which makes kStateFieldCount + 1 in all.
    std::vector<unsigned long long> host;
    for (size_t i = 0; i < kStateFieldCount; ++i) {
        host.push_back(kStateFields[i].offset);
    }
    host.push_back(sizeof(sys::cpu::State));
    std::vector<unsigned long long> moved = host;
    // Index 3 picks both the word and the expected name, kStateFields[3]. The words before it
    // still agree, so this is the first difference.
    moved[3] += 4;
    std::vector<unsigned long long> larger = host;
    // Every offset still matches, so only the size comparison can fail.
    larger.back() += 8;
    const struct {
        const char* name;
        bool read;
        std::vector<unsigned long long> words;
        bool ok;
        std::string reported;
    } rows[] = {
        {"the host's words", true, host, true, ""},
        {"a field moved", true, moved, false, std::string("field '") + kStateFields[3].name + "'"},
        {"a larger record", true, larger, false, "State has"},
        {"too few words", true, {0, 0}, false, "no layout"},
        {"a reader that fails", false, host, false, "no compiler here"},
    };
    for (const auto& row : rows) {
        std::string source;
        // This reader fills in words and a reason whatever it returns. The failing row carries
        // correct words and must still fail, and a row with wrong words must report the difference
        // although the reader left a reason behind.
        const StateLayoutReader read = [&](const std::string& text, size_t words,
                                           std::vector<unsigned long long>* layout, std::string* error) {
            source = text;
            EXPECT_EQ(words, kStateFieldCount + 1) << row.name;
            *layout = row.words;
            *error = "no compiler here";
            return row.read;
        };
        std::string error;
        EXPECT_EQ(ProbeStateLayout(read, sys::cpu::GetStateDeclarationText(), kStateFields, kStateFieldCount,
                                   sizeof(sys::cpu::State), &error),
                  row.ok)
            << row.name;
        EXPECT_NE(error.find(row.reported), std::string::npos) << row.name << ": " << error;
        EXPECT_NE(source.find(kStateLayoutSymbol), std::string::npos) << row.name;
        EXPECT_EQ(source.find("#include"), std::string::npos) << "the probe needs no system header";
    }
}

// The process keeps each compiler's outcome, whatever it was, but not a probe whose reader gave
// up (no words and no reason: its worker was stopping): that one is asked again next time.
TEST(StateLayoutProbeTest, AnOutcomeIsKeptUnlessTheReaderGaveUp) {
    using sys::cpu::kStateFieldCount;
    using sys::cpu::kStateFields;
    std::vector<unsigned long long> host;
    for (size_t i = 0; i < kStateFieldCount; ++i) {
        host.push_back(kStateFields[i].offset);
    }
    host.push_back(sizeof(sys::cpu::State));
    // kGivesUp and kFails both return false; only kFails leaves a reason, and that decides whether
    // the outcome is kept.
    enum Answer { kGivesUp, kHostsWords, kFails };
    const struct {
        const char* name;
        // One answer is used per read, not per check. In the first row, check 0 reads kGivesUp and
        // keeps nothing, check 1 reads kHostsWords and keeps success, and check 2 is served from
        // that, so kFails is never reached and the reads total 2.
        std::vector<Answer> answers;
        // Outcome and reason of each check, and the reads made in all.
        std::vector<bool> ok;
        std::string reported;
        int reads;
    } rows[] = {
        {"gives up, then answers", {kGivesUp, kHostsWords, kFails}, {false, true, true}, "", 2},
        {"gives up twice", {kGivesUp, kGivesUp, kHostsWords}, {false, false, true}, "", 3},
        {"fails at once", {kFails, kHostsWords}, {false, false}, "no compiler here", 1},
        {"answers at once", {kHostsWords, kGivesUp}, {true, true}, "", 1},
    };
    for (const auto& row : rows) {
        // Outcomes last as long as the process, so each row needs its own key; the prefix keeps it
        // apart from a key such as "gcc".
        const std::string key = std::string("test: ") + row.name;
        int reads = 0;
        const StateLayoutReader read = [&](const std::string&, size_t,
                                           std::vector<unsigned long long>* layout, std::string* error) {
            // A read beyond the listed answers reports its own reason instead of indexing past the
            // end.
            if (static_cast<size_t>(reads) == row.answers.size()) {
                *error = "read too often";
                return false;
            }
            const Answer answer = row.answers[static_cast<size_t>(reads++)];
            if (answer == kHostsWords) {
                *layout = host;
                return true;
            }
            if (answer == kFails) {
                *error = "no compiler here";
            }
            return false;
        };
        for (size_t i = 0; i < row.ok.size(); ++i) {
            // The preset text shows that a check clears the error on success and when the reader
            // gives up.
            std::string error = "unchanged";
            EXPECT_EQ(CheckStateLayout(key, read, &error), row.ok[i]) << row.name << ", check " << i;
            bool known_ok = false;
            std::string known_error;
            const bool known = KnownStateLayout(key, &known_ok, &known_error);
            // An outcome is known exactly when the check succeeded or failed with a reason.
            EXPECT_EQ(known, row.ok[i] || !error.empty()) << row.name << ", check " << i;
            if (row.ok[i]) {
                EXPECT_TRUE(error.empty()) << row.name << ": " << error;
            } else if (error.empty()) {
                EXPECT_FALSE(known) << row.name << ": a reader that gave up decided nothing";
            } else {
                EXPECT_NE(error.find(row.reported), std::string::npos) << row.name << ": " << error;
                EXPECT_EQ(known_error, error) << row.name;
            }
        }
        // The count proves that kept outcomes were reused: "fails at once" makes two checks with a
        // single read.
        EXPECT_EQ(reads, row.reads) << row.name;
    }
}

} // namespace
} // namespace kestro::translate
