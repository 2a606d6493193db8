// The built stand-alone program with -tether, started from installations in the build tree:
// one whose lib folder holds the test handler library, one whose library has no entry point,
// one without a library.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drvmain/KestroProcess.h"
#include "support/GreetingSample.h"

namespace kestro::drvmain::test::tether_program_test {
namespace {

namespace enc = kestro::test;

const std::string kSample = std::string(KESTRO_SAMPLES) + "/greeting.elf";
const std::string kSampleProps = std::string(KESTRO_SAMPLES) + "/greeting.props";

struct TetherRunCase {
    const char* installation;
    int status;
    // The standard output, and texts the standard error stream must hold in this order.
    std::string out;
    std::vector<std::string> err;
};

TEST(TetherProgram, HandlerOfTheInstallationDrivesTheProgramOrItsAbsenceEndsTheRun) {
#ifndef KESTRO_TEST_TETHER_INSTALLATIONS
    GTEST_SKIP() << "the test installations were not made";
#else
    const std::string root = KESTRO_TEST_TETHER_INSTALLATIONS;
    // clang-format off
    const TetherRunCase cases[] = {
        {"handler", 0, enc::kGreetingText, {"tether stub: 1 of 1 cores halted after "}},
        {"no-handler", 1, "",
         {"Kestro TETHER Interface: ERROR: failed to find handler function in DLL \"" + root + "/no-handler/lib/zornhand.so\"\n",
          "Kestro TETHER Interface: ERROR: could not load TETHER handler\n"}},
        {"missing", 1, "",
         {"Kestro TETHER Interface: ERROR: could not open DLL \"" + root + "/missing/lib/zornhand.so\"\n"}},
    };
    // clang-format on
    for (const TetherRunCase& c : cases) {
        SCOPED_TRACE(c.installation);
        const ProcessResult result =
            RunKestro({"-tether", "-propsfile", kSampleProps, "-sim", "100000", kSample},
                      std::string("tether-") + c.installation, "/dev/null",
                      root + "/" + c.installation + "/bin/kestro");
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.out, c.out);
        size_t at = 0;
        for (const std::string& text : c.err) {
            at = result.err.find(text, at);
            EXPECT_NE(at, std::string::npos) << text << "\nin:\n" << result.err;
        }
    }
#endif
}

} // namespace
} // namespace kestro::drvmain::test::tether_program_test
