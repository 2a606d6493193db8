#ifndef KESTRO_TESTS_SUPPORT_INPROCESSBACKEND_H
#define KESTRO_TESTS_SUPPORT_INPROCESSBACKEND_H

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "arch/conf/SimOptions.h"
#include "translate/CompilerBackend.h"

namespace kestro::test {

// Worker 0's in-process back end, its compiler's State layout checked against the simulator's:
// modules it compiles may then be run. Null, with the test failed, when either step fails.
inline std::unique_ptr<translate::CompilerBackend>
CheckedInProcessBackend(const arch::conf::SimOptions& options, const std::atomic<bool>* stop) {
    std::unique_ptr<translate::CompilerBackend> backend =
        translate::CreateCompilerBackend(translate::BackendKind::InProcess, 0, options, stop);
    std::string error;
    if (backend == nullptr || !backend->CheckStateLayout(&error)) {
        ADD_FAILURE() << "no in-process back end: " << error;
        return nullptr;
    }
    return backend;
}

// A parameterised test with that back end, for fast mode: its options, the stop flag the back
// end watches, and the back end, made before each case.
template <typename Param> class InProcessBackendTest : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        options.fast = true;
        options.default_jit = true;
        backend = CheckedInProcessBackend(options, &stop);
        ASSERT_NE(backend, nullptr);
    }

    arch::conf::SimOptions options;
    std::atomic<bool> stop{false};
    // Last: it watches `stop` and is gone first.
    std::unique_ptr<translate::CompilerBackend> backend;
};

} // namespace kestro::test

#endif // KESTRO_TESTS_SUPPORT_INPROCESSBACKEND_H
