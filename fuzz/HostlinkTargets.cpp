// The two hostlink services, each serving requests that a target program left in its memory
// and registers. The file calls they make on the host stay in the scratch folder.

#include <cstring>
#include <string>

#include "FuzzTargets.h"
#include "SystemTarget.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/hostlink/HostlinkInterface.h"
#include "sys/mem/Memory.h"

namespace kestro::fuzz {

namespace {

const char kDescription[] = "CORE c 1 32 ZV2 0\n"
                            "MODULE m\n"
                            "ADD_CORE c 1\n"
                            "SYSTEM s 250 0 4294967292 32 5 1\n"
                            "ADD_MODULE m 1\n";

// Where the input's memory bytes go, and where the Corvid request block is.
constexpr uint32_t kMemory = 0x10000;
// The target memory an input may fill.
constexpr size_t kMaxMemory = 0x10000;

uint32_t Word(const uint8_t* p) {
    uint32_t w;
    memcpy(&w, p, 4);
    return w;
}

} // namespace

// The input: a call count (its low 3 bits, plus one), that many records of six words (r8, the
// call number, then r0 to r4), and the target memory from kMemory on.
int RunGnuHostlink(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint32_t calls = (data[0] & 7u) + 1;
    const size_t records = 1 + size_t{calls} * 24;
    if (size < records) {
        return 0;
    }
    SystemTarget target(kDescription, [](arch::conf::SimOptions& sim, arch::conf::CpuOptions& cpu) {
        DiscardTargetOutput(sim);
        cpu.emt = true;
    });
    if (target.system == nullptr || target.system->core(0) == nullptr) {
        return 0;
    }
    sys::cpu::Processor& core = *target.system->core(0);
    const size_t memory = size - records < kMaxMemory ? size - records : kMaxMemory;
    if (memory != 0) {
        target.system->shared_memory()->WriteBlock(kMemory, static_cast<uint32_t>(memory), data + records);
    }
    auto* hostlink = core.hostlink(sys::cpu::hostlink::HostlinkInterface::kGnu);
    hostlink->Configure(&core);
    for (uint32_t call = 0; call < calls; ++call) {
        const uint8_t* r = data + 1 + size_t{call} * 24;
        core.state().R[8] = Word(r);
        for (uint32_t i = 0; i < 5; ++i) {
            core.state().R[i] = Word(r + 4 + 4 * i);
        }
        hostlink->ProcessRequest();
    }
    return 0;
}

// The input: the target memory from kMemory on, where the hostlink block lies. Up to four
// requests are served from it, the target's side of the hand-shake left as the input gives it.
int RunCorvidHostlink(const uint8_t* data, size_t size) {
    SystemTarget target(kDescription, [](arch::conf::SimOptions& sim, arch::conf::CpuOptions& cpu) {
        DiscardTargetOutput(sim);
        cpu.hlink = true;
        cpu.corvid_hostlink = true;
        cpu.hlink_buf = static_cast<int32_t>(kMemory);
    });
    if (target.system == nullptr || target.system->core(0) == nullptr) {
        return 0;
    }
    sys::cpu::Processor& core = *target.system->core(0);
    const size_t memory = size < kMaxMemory ? size : kMaxMemory;
    if (memory != 0) {
        target.system->shared_memory()->WriteBlock(kMemory, static_cast<uint32_t>(memory), data);
    }
    auto* hostlink = core.hostlink(sys::cpu::hostlink::HostlinkInterface::kCorvid);
    hostlink->Configure(&core);
    for (int request = 0; request < 4; ++request) {
        hostlink->ProcessRequest();
    }
    return 0;
}

} // namespace kestro::fuzz
