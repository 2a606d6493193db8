// The in-process compiler plug-in refuses a simulator whose records it was not built with.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "translate/InProcessJit.h"
#include "util/SharedLibrary.h"

namespace kestro::translate::in_process_jit_interface_test {
namespace {

using Factory = InProcessJit* (*)(const InProcessJitConfig*, std::string*);

// Resolves no name at all; that is enough here because the test only creates the compiler and
// never gives it a module.
void* NoSymbol(const char*) {
    return nullptr;
}

TEST(InProcessJitInterfaceTest, APlugInOfAnotherBuildRefusesTheSimulatorsRecords) {
    void* handle = nullptr;
    void* symbol = nullptr;
    // Both steps are asserted, since the factory pointer below is only callable once the library
    // is open and the symbol found.
    ASSERT_TRUE(util::system::SharedLibrary::Open(&handle, KESTRO_IN_PROCESS_JIT_LIBRARY, false));
    ASSERT_TRUE(util::system::SharedLibrary::Lookup(&symbol, handle, KESTRO_IN_PROCESS_JIT_FACTORY));
    const auto factory = reinterpret_cast<Factory>(symbol);
    // Another kind count, another record size, nothing at all.
    for (const uint64_t other : {kInProcessJitInterface ^ (uint64_t{1} << 36),
                                 kInProcessJitInterface ^ (uint64_t{8} << 20), uint64_t{0}}) {
        // Flipping one bit with the exclusive or gives a value that differs from the simulator's
        // own, whatever that is; the other fields match the accepted config below, so only this
        // value can cause the refusal.
        const InProcessJitConfig config{other, &NoSymbol, 0, nullptr};
        // Fresh in each round, so a message left by an earlier refusal cannot satisfy the check.
        std::string error;
        EXPECT_EQ(factory(&config, &error), nullptr) << std::hex << other;
        EXPECT_EQ(error, "the in-process compiler was built for another build of the simulator");
    }
    const InProcessJitConfig config{kInProcessJitInterface, &NoSymbol, 0, nullptr};
    std::string error;
    // Takes ownership of the raw pointer, so the compiler is destroyed when the test returns.
    const std::unique_ptr<InProcessJit> jit(factory(&config, &error));
    EXPECT_NE(jit, nullptr) << error;
}

} // namespace
} // namespace kestro::translate::in_process_jit_interface_test
