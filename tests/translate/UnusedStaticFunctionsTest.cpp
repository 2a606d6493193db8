// A module without the static functions nothing in it uses: which definitions go, which stay,
// and that what stays keeps its bytes.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "translate/StateCache.h"

namespace kestro::translate {
namespace {

// A module's head (the declarations every prologue makes), then a prologue, then the function.
constexpr const char* kHead = "typedef unsigned int uint32;\nstruct cpuContext__ { int unused; }; typedef "
                              "struct cpuContext__* cpuContext;\ntypedef struct State { cpuContext ctx; "
                              "uint32 R[64]; } State;\nextern int cpuRead8U(cpuContext);\n";

// One row of the table. The prologue and the kept text both start right after kHead, so each
// carries its own leading newline. The body is pasted between the braces of a function, and the
// closing brace follows it directly, so a body that is not empty ends with a newline. All four
// members are plain strings filled by position: two swapped in a row still compile and only show
// up as a failing comparison.
struct Shape {
    const char* what;
    const char* prologue;
    const char* body;
    // The prologue as it must be left.
    const char* kept;
};

// Googletest finds this by argument-dependent lookup, so it has to stay in the namespace of Shape.
// Without it a failing row would be printed as the raw bytes of four pointers.
void PrintTo(const Shape& shape, std::ostream* out) {
    *out << shape.what;
}

// Holds no state: a row reaches the test through GetParam alone, so rows can run in any order.
class UnusedStaticFunctionsTest : public ::testing::TestWithParam<Shape> {};

// Input and expectation are built from the same head and the same function, so only the prologue
// may differ, and a change to either of the others fails the row too. The comparison is of whole
// strings, blank lines included. In the first row the definition goes from its "static" through
// the newline after its brace, and the newline before it stays, hence a kept text of "\n".
TEST_P(UnusedStaticFunctionsTest, LeavesWhatIsUsedByteForByte) {
    const Shape& shape = GetParam();
    const std::string function = std::string("\nvoid L_0x00001000(State* s) {\n") + shape.body + "}\n";
    EXPECT_EQ(DropUnusedStaticFunctions(kHead + std::string(shape.prologue) + function),
              kHead + std::string(shape.kept) + function)
        << shape.what;
}

// Being named somewhere is not enough to stay; the name must be reached from text that stays. In
// the chain row the body calls A_, which leads to B_ and then C_, while Unused_ goes although it
// calls C_. Odd_ and Even_ name each other, yet both go. Text that is not read as a removable
// definition counts as a user: Commented_ stays, and so Leaf_ does. Tests are named by index,
// Shape0 to Shape10, because the descriptions hold spaces and commas, which test names do not
// allow; a row inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Shapes, UnusedStaticFunctionsTest,
    ::testing::Values(
        Shape{"an unused inline accessor goes",
              "\nstatic inline int RU8_(State* s,uint32 addr,uint32 r)\n\t{\n\treturn "
              "cpuRead8U(s->ctx);\n\t}\n",
              "\ts->R[1] = 0;\n", "\n"},
        Shape{
            "a used accessor stays with the one it calls, an unused one beside it goes",
            "\nstatic inline int RU8_(State* s,uint32 addr,uint32 r)\n\t{\n\treturn cpuRead8U(s->ctx);\n\t}\n"
            "\nstatic int RU8_miss_(State* s,uint32 addr,uint32 r) __attribute__((noinline));\n"
            "static int RU8_miss_(State* s,uint32 addr,uint32 r)\n\t{\n\treturn RU8_(s,addr,r);\n\t}\n"
            "\nstatic inline int RU16_(State* s,uint32 addr,uint32 r)\n\t{\n\treturn 0;\n\t}\n",
            "\tif (!RU8_miss_(s,0x10,1)) return;\n",
            "\nstatic inline int RU8_(State* s,uint32 addr,uint32 r)\n\t{\n\treturn cpuRead8U(s->ctx);\n\t}\n"
            "\nstatic int RU8_miss_(State* s,uint32 addr,uint32 r) __attribute__((noinline));\n"
            "static int RU8_miss_(State* s,uint32 addr,uint32 r)\n\t{\n\treturn RU8_(s,addr,r);\n\t}\n\n"},
        Shape{"a noinline prototype goes with its definition",
              "\nstatic int WU8_miss_(State* s,uint32 addr,uint32 d) __attribute__((noinline));\n"
              "static int WU8_miss_(State* s,uint32 addr,uint32 d)\n\t{\n\treturn 0;\n\t}\n",
              "", "\n"},
        Shape{"a name in a comment, a string or a character literal keeps nothing",
              "\nstatic inline int Probe_(uint32 a) { return a; }\n",
              "\t// Probe_(1)\n\t/* Probe_ */\n\tconst char* m = \"Probe_(\\\"\";\n\tchar c = 'P'; (void)m; "
              "(void)c;\n",
              "\n"},
        Shape{"static data stays, and so does a function only it names",
              "\nstatic const uint32 kMasks_[2] = {1, 2};\nstatic int Hook_(uint32 a) { return a; }\n"
              "static int (*const kHooks_[1])(uint32) = {Hook_};\n",
              "",
              "\nstatic const uint32 kMasks_[2] = {1, 2};\nstatic int Hook_(uint32 a) { return a; }\n"
              "static int (*const kHooks_[1])(uint32) = {Hook_};\n"},
        Shape{
            "a function only a kept function calls stays, through a chain",
            "\nstatic int C_(uint32 a) { return a; }\nstatic int B_(uint32 a) { return C_(a); }\n"
            "static int A_(uint32 a) { return B_(a) + 1; }\nstatic int Unused_(uint32 a) { return C_(a); }\n",
            "\ts->R[0] = A_(s->R[1]);\n",
            "\nstatic int C_(uint32 a) { return a; }\nstatic int B_(uint32 a) { return C_(a); }\n"
            "static int A_(uint32 a) { return B_(a) + 1; }\n"},
        Shape{"functions that only call themselves or each other go",
              "\nstatic int Loop_(uint32 n) { return n ? Loop_(n - 1) : 0; }\n"
              "static int Odd_(uint32 n);\nstatic int Even_(uint32 n) { return n ? Odd_(n - 1) : 1; }\n"
              "static int Odd_(uint32 n) { return n ? Even_(n - 1) : 0; }\n",
              "", "\n"},
        Shape{"definitions of a shape not read stay, with what they call",
              "\nstatic int Leaf_(uint32 a) { return a; }\n"
              "static inline int /* hot */ Commented_(uint32 a) { return Leaf_(a); }\n"
              "static __typeof__(1) Typed_(void) { return 0; }\n",
              "",
              "\nstatic int Leaf_(uint32 a) { return a; }\n"
              "static inline int /* hot */ Commented_(uint32 a) { return Leaf_(a); }\n"
              "static __typeof__(1) Typed_(void) { return 0; }\n"},
        Shape{"a prototype without a definition stays", "\nstatic int Elsewhere_(uint32 a);\n", "",
              "\nstatic int Elsewhere_(uint32 a);\n"},
        Shape{
            "braces and semicolons in literals do not end a definition early",
            "\nstatic int Quote_(void) { return '}' + \";}\"[0]; }\nstatic int After_(void) { return 0; }\n",
            "\ts->R[0] = After_();\n", "\nstatic int After_(void) { return 0; }\n"},
        Shape{"a module without static functions is left as it is", "", "\ts->R[0] = 1;\n", ""}),
    [](const ::testing::TestParamInfo<Shape>& info) { return "Shape" + std::to_string(info.index); });

} // namespace
} // namespace kestro::translate
