/*
 * Checks three utilities through their public calls: the flag registry, the owning copy of an
 * argument vector, and the version banner. The flags are registered by the initialisers of
 * namespace-scope variables, so they exist before gtest runs a test, and FlagsTest then finds them
 * again by name. The other tests build their own inputs and share no state with the flags.
 */
#include "util/Arguments.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "util/Flags.h"
#include "util/Version.h"

namespace arguments_test {
namespace {

using kestro::util::Arguments;
using kestro::util::Flags;

// Registered during static initialisation, as the global flags of the simulator are.
bool FLAG_test_switch = Flags::register_bool("test_switch", "a switch", &FLAG_test_switch, true);
// The returned default initialises the variable, while the address lets the registry entry point
// at that same variable; the flag test checks both sides.
int32_t FLAG_test_count = Flags::register_int("test_count", "a count", &FLAG_test_count, 42);
const char* FLAG_test_name = Flags::register_string("test_name", "a name", &FLAG_test_name, "zorn");

TEST(FlagsTest, RegistrationInitialisesTheVariableAndRecordsIt) {
    EXPECT_TRUE(FLAG_test_switch);
    EXPECT_EQ(FLAG_test_count, 42);
    EXPECT_STREQ(FLAG_test_name, "zorn");

    struct Case {
        const char* name;
        Flags::Kind kind;
        void* pointer;
        const char* help;
    };
    const Case cases[] = {{"test_switch", Flags::kBool, &FLAG_test_switch, "a switch"},
                          {"test_count", Flags::kInt, &FLAG_test_count, "a count"},
                          {"test_name", Flags::kString, static_cast<void*>(&FLAG_test_name), "a name"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Flags* flag = Flags::lookup(c.name);
        ASSERT_NE(flag, nullptr);
        EXPECT_EQ(flag->kind, c.kind);
        EXPECT_EQ(flag->pointer, c.pointer);
        EXPECT_STREQ(flag->help, c.help);
    }
    // An unknown name and a null name both give a null result, so neither needs a check before the
    // call.
    EXPECT_EQ(Flags::lookup("test_missing"), nullptr);
    EXPECT_EQ(Flags::lookup(nullptr), nullptr);
}

TEST(ArgumentsTest, CopiesAreOwned) {
    char first[] = "--arch";
    char second[] = "file.arch";
    char* argv[] = {first, second};
    Arguments plain(2, argv);
    Arguments named("kestro", 2, argv);
    // Changing the source after construction exposes an object that kept the pointer: plain[0]
    // would then read "X-arch".
    first[0] = 'X';

    EXPECT_EQ(plain.Size(), 2);
    EXPECT_STREQ(plain[0], "--arch");
    EXPECT_STREQ(plain[1], "file.arch");
    // The program name takes index 0 and shifts the vector up by one, so two arguments give a size
    // of three.
    EXPECT_EQ(named.Size(), 3);
    EXPECT_STREQ(named[0], "kestro");
    EXPECT_STREQ(named[1], "--arch");
    EXPECT_STREQ(named[2], "file.arch");
    EXPECT_NE(plain[1], second);
}

TEST(ArgumentsTest, OutOfRangeAndDegenerateVectors) {
    const char* argv[] = {"a", nullptr};
    Arguments arguments(2, argv);
    EXPECT_STREQ(arguments[0], "a");
    // Index 1 is a null entry inside the vector, while 2 and -1 lie outside it. All three read as
    // null, so only Size() tells them apart.
    EXPECT_EQ(arguments[1], nullptr);
    EXPECT_EQ(arguments[2], nullptr);
    EXPECT_EQ(arguments[-1], nullptr);

    Arguments negative(-3, argv);
    EXPECT_EQ(negative.Size(), 0);
    EXPECT_EQ(negative[0], nullptr);
    Arguments missing(4, nullptr);
    EXPECT_EQ(missing.Size(), 0);
    Arguments only_program("prog", 0, nullptr);
    EXPECT_EQ(only_program.Size(), 1);
    EXPECT_STREQ(only_program[0], "prog");
}

TEST(VersionTest, BannerIsMadeOnceInTheFixedFormat) {
    const char* banner = kestro::util::version::GetCopyrightMessage();
    ASSERT_NE(banner, nullptr);
    std::string text(banner);
    EXPECT_EQ(text.rfind("Kestro, Version: ", 0), 0u) << text;
    size_t build = text.find(" (Build: ");
    ASSERT_NE(build, std::string::npos) << text;
    // The prefix is 17 characters long and an empty version would put the build part exactly at
    // 17, so a greater index proves that some version text is present.
    EXPECT_GT(build, strlen("Kestro, Version: "));
    EXPECT_EQ(text.back(), ')');
    // This compares addresses, not text: a second call must return the same buffer.
    EXPECT_EQ(kestro::util::version::GetCopyrightMessage(), banner);
}

} // namespace

} // namespace arguments_test
