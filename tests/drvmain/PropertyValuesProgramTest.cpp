// Property values at the edges, through the built program on the shared greeting: a restated
// hostlink switch keeps the program's arguments, a value that is no number for a number or a flag
// is refused with exit status 1, and an NVM store beyond its largest size is refused with the
// property's message while the run goes on.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drvmain/KestroProcess.h"

namespace kestro::drvmain::test::property_values_program_test {
namespace {

const std::string kProgs = KESTRO_SHARED_PROGS;

struct ValueRun {
    const char* name;
    const char* family;
    std::vector<std::string> properties;
    // 0: the greeting as expected; 1: refused before the run.
    int status;
    // A line the standard error stream must hold, or empty.
    const char* message;
};

class PropertyValuesRun : public ::testing::TestWithParam<ValueRun> {};

TEST_P(PropertyValuesRun, EndsAsTheValueSays) {
    const ValueRun& run = GetParam();
    const std::string elf = kProgs + "/elf/greet-" + run.family + "-O2.elf";
    struct stat info {};
    if (stat(elf.c_str(), &info) != 0)
        GTEST_SKIP() << "shared target program not found: " << elf;
    std::vector<std::string> args{"-propsfile", kProgs + "/" + run.family + ".props"};
    for (const std::string& property : run.properties) {
        args.push_back("-p");
        args.push_back(property);
    }
    for (const char* word : {"-sim", "200000000"})
        args.push_back(word);
    args.push_back(elf);
    args.push_back("one");
    args.push_back("two");
    const ProcessResult result = RunKestro(args, std::string("values-") + run.name);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, run.status) << result.err;
    if (run.status == 0) {
        EXPECT_EQ(result.out, ReadWholeFile(kProgs + "/expected/greet.out")) << result.err;
    } else {
        EXPECT_EQ(result.out.find("Hello"), std::string::npos);
    }
    if (run.message[0] != '\0') {
        EXPECT_NE(result.err.find(run.message), std::string::npos) << result.err;
    }
}

// clang-format off
const ValueRun kValueRuns[] = {
    {"hostlink_restated_heron",  "heron",  {"kestro_hostlink=1"}, 0, ""},
    {"hostlink_restated_wren",   "wren",   {"kestro_hostlink=1"}, 0, ""},
    {"hostlink_restated_finch",  "finch",  {"kestro_hostlink=1"}, 0, ""},
    {"hostlink_restated_plover", "plover", {"kestro_hostlink=1"}, 0, ""},
    {"hostlink_off_then_on",     "heron",  {"kestro_hostlink=0", "kestro_hostlink=1"}, 0, ""},
    {"number_spellings",         "heron",  {"kestro_emt=0x1", "kestro_hlink_stack_setup=0_1", "kestro_isa_atomic_option=01"}, 0, ""},
    {"emt_yes",                  "heron",  {"kestro_emt=yes"}, 1, "Invalid value for property kestro_emt: 'yes'"},
    {"stack_setup_true",         "wren",   {"kestro_hlink_stack_setup=true"}, 1, "Invalid value for property kestro_hlink_stack_setup: 'true'"},
    {"isa_flag_trailing_text",   "heron",  {"kestro_isa_ll64_option=1x"}, 1, "Invalid value for property kestro_isa_ll64_option: '1x'"},
    {"size_with_unknown_suffix", "heron",  {"kestro_instr_history_size=4G"}, 1, "Invalid value for property kestro_instr_history_size: '4G'"},
    {"key_store_all_ones",       "heron",  {"kestro_isa_key_store_size=0xFFFFFFFF"}, 0, "[OPTIONS] Key store size must be in the range 0..256."},
    {"cal_store_minus_one",      "heron",  {"kestro_isa_cal_store_size=-1"}, 0, "[OPTIONS] Calibration store size must be in the range 0..256."},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Rows, PropertyValuesRun, ::testing::ValuesIn(kValueRuns),
                         [](const ::testing::TestParamInfo<ValueRun>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace kestro::drvmain::test::property_values_program_test
