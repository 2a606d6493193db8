/*
 * Checks the fatal-error output, the allocation helpers and the object factories. The fatal paths
 * run as death tests, where gtest executes the statement in a child process and matches its stderr
 * against a pattern, so the parent carries on after the abort. The factory tests use a small Shape
 * hierarchy and creator functions defined here, and their missing-kind case ends in the same
 * assertion output that the first tests check.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/Allocation.h"
#include "util/Assertion.h"
#include "util/Factory.h"

namespace assertion_test {
namespace {

using kestro::Assertion;

TEST(AssertionDeathTest, FailPrintsOneLineWithHeaderThenAborts) {
    EXPECT_DEATH(Assertion({"src/sys/cpu/Foo.cpp", 42}).Fail("%s", "UNREACHABLE CODE"),
                 "^src/sys/cpu/Foo.cpp:42: error: UNREACHABLE CODE\n$");
    EXPECT_DEATH(Assertion({"a.cpp", 7}).Fail("UNREACHABLE CODE: %s", "ILLEGAL DVI STATE"),
                 "^a.cpp:7: error: UNREACHABLE CODE: ILLEGAL DVI STATE\n$");
}

TEST(AssertionDeathTest, LongMessageIsCutTo1023Characters) {
    std::string message(1500, 'm');
    // Of the 1500 characters 1023 remain, and the newline still follows, so it is written outside
    // the cut.
    std::string expected = "^x.cpp:1: error: " + std::string(1023, 'm') + "\n$";
    EXPECT_DEATH(Assertion({"x.cpp", 1}).Fail("%s", message.c_str()), expected);
}

TEST(AssertionDeathTest, LongPathCutsHeaderAndMessageStillFollows) {
    std::string path(1100, 'p');
    // The path alone exceeds the limit, so the line number and the "error:" label are lost with
    // its tail, and the message follows the last kept character directly.
    std::string expected = "^" + std::string(1023, 'p') + "tail\n$";
    EXPECT_DEATH(Assertion({path.c_str(), 1}).Fail("%s", "tail"), expected);
}

TEST(AssertionDeathTest, MacroNamesRelativeSourcePath) {
    // The line number is left open so that edits to this file don't break the pattern, while the
    // leading anchor rejects an absolute path.
    EXPECT_DEATH(KESTRO_UNREACHABLE(), "^tests/util/AssertionTest.cpp:[0-9]+: error: UNREACHABLE CODE\n$");
    EXPECT_DEATH(KESTRO_UNIMPLEMENTED("no such thing"),
                 "^tests/util/AssertionTest.cpp:[0-9]+: error: UNIMPLEMENTED CODE: no such thing\n$");
}

TEST(AllocationDeathTest, OutOfMemoryLineHasNoNewline) {
    EXPECT_DEATH(kestro::util::Malloced::FatalProcessOutOfMemory("here"),
                 "^Allocation failed - process out of memory: here$");
}

TEST(AllocationDeathTest, OverflowingArrayCountIsFatal) {
    // With eight-byte elements the byte count is about twice SIZE_MAX, so it can't be represented
    // and the request must fail rather than wrap to a small block.
    EXPECT_DEATH(kestro::util::NewArray<uint64_t>(SIZE_MAX / 4),
                 "^Allocation failed - process out of memory: NewArray failed$");
}

TEST(AllocationTest, MallocedAndNewArrayGiveUsableMemory) {
    void* block = kestro::util::Malloced::New(64);
    ASSERT_NE(block, nullptr);
    kestro::util::Malloced::Delete(block);
    unsigned* array = kestro::util::NewArray<unsigned>(16);
    array[15] = 1;
    // Each block goes back the way it came: NewArray pairs with delete[], Malloced::New with
    // Malloced::Delete.
    delete[] array;
}

struct Shape {
    // The factory test deletes a Triangle through a Shape pointer, which is undefined without a
    // virtual destructor.
    virtual ~Shape() = default;
    virtual int sides() const = 0;
};
struct Triangle : Shape {
    int sides() const override { return 3; }
};
enum class ShapeKind { kTriangle = 3, kSquare = 4 };
using ShapeFactory = kestro::util::Factory<Shape, ShapeKind>;
using ParametricShapeFactory = kestro::util::ParametricFactory<Shape, ShapeKind, int>;

Shape* MakeTriangle() {
    return new Triangle;
}
// Returns null so that a second registration replacing the first would show up as a failed
// creation.
Shape* MakeOtherTriangle() {
    return nullptr;
}
Shape* MakeTriangleFrom(int*) {
    return new Triangle;
}

TEST(FactoryTest, FirstRegistrationOfAKindWins) {
    ShapeFactory factory;
    EXPECT_TRUE(factory.Register(ShapeKind::kTriangle, &MakeTriangle));
    EXPECT_FALSE(factory.Register(ShapeKind::kTriangle, &MakeOtherTriangle));
    Shape* shape = factory.CreateObject(ShapeKind::kTriangle);
    ASSERT_NE(shape, nullptr);
    EXPECT_EQ(shape->sides(), 3);
    // The created object belongs to the caller.
    delete shape;
}

TEST(FactoryTest, SingletonIsOnePerFactoryType) {
    EXPECT_EQ(kestro::util::Singleton<ShapeFactory>::Instance(),
              kestro::util::Singleton<ShapeFactory>::Instance());
}

TEST(FactoryDeathTest, MissingKindNamesTheFactoryHeader) {
    ShapeFactory factory;
    EXPECT_DEATH(factory.CreateObject(ShapeKind::kSquare),
                 "^inc/util/Factory.h:55: error: UNREACHABLE CODE\n$");
    ParametricShapeFactory parametric;
    parametric.Register(ShapeKind::kTriangle, &MakeTriangleFrom);
    int param = 0;
    EXPECT_DEATH(parametric.CreateObject(ShapeKind::kSquare, &param),
                 "^inc/util/Factory.h:88: error: UNREACHABLE CODE\n$");
}

} // namespace

} // namespace assertion_test
