#ifndef KESTRO_TESTS_SUPPORT_VECTORCORE_H
#define KESTRO_TESTS_SUPPORT_VECTORCORE_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "arch/Components.h"
#include "support/TestCore.h"

namespace kestro::test {

// A Heron core with the vector option: eight vector registers of kVlen bytes, the predicate
// file, and a vector memory of two pages at kVecmem (a direct-access memory unless `plain`
// asks for the device kind served by transactions).
class VectorCore : public TestCore {
public:
    static constexpr uint32_t kVlen = 16;
    static constexpr uint32_t kVecmem = 0xE0000000;

    void StartVector(bool plain = false, const Tweak& tweak = nullptr) {
        arch_tweak_ = [this](arch::Configuration& config, arch::CoreArch& core) {
            vecmem_size_ = 2u << core.page.page_size_log2;
            auto* spad = new arch::SpadArch(arch::SpadArch::KindToString(arch::SpadArch::kVecmem), kVecmem,
                                            vecmem_size_);
            ASSERT_TRUE(config.RegisterInstance(spad));
            core.ccms[arch::SpadArch::kVecmem] = spad;
        };
        Start(FamilyNamed("Heron10"), [&](arch::conf::SimOptions& sim, arch::conf::IsaOptions& isa) {
            isa.vec_option = true;
            isa.vec_fpu_option = 1;
            isa.vec_rf_width = kVlen;
            isa.vec_rf_regs = 8;
            isa.ccm_enable_debug = plain;
            if (tweak) {
                tweak(sim, isa);
            }
        });
    }

    uint8_t* VectorRegister(uint32_t n) { return S().VR + n * kVlen; }
    uint8_t* PredicateRegister(uint32_t n) { return S().PR + n * kVlen; }
    template <typename T> std::vector<T> Lanes(const uint8_t* reg) {
        std::vector<T> lanes(kVlen / sizeof(T));
        std::memcpy(lanes.data(), reg, kVlen);
        return lanes;
    }
    template <typename T> void SetLanes(uint8_t* reg, const std::vector<T>& lanes) {
        std::memcpy(reg, lanes.data(), lanes.size() * sizeof(T));
    }
    uint32_t vecmem_size() const { return vecmem_size_; }

private:
    uint32_t vecmem_size_ = 0;
};

} // namespace kestro::test

#endif
