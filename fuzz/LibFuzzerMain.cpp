// The libFuzzer entry of one target, chosen by KESTRO_FUZZ_TARGET when the target is built.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "FuzzTargets.h"

namespace {

const kestro::fuzz::Target* target = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kestro::fuzz::SetUpProcess();
    target = kestro::fuzz::FindTarget(KESTRO_FUZZ_TARGET);
    if (target == nullptr) {
        fprintf(stderr, "no fuzz target named %s\n", KESTRO_FUZZ_TARGET);
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return target->run(data, size);
}
