// The co-simulation API's access to the vector register file and the predicate registers.
#include <cstring>

#include "cosim/api/CosimRuntimeApi.h"
#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/Registers.h"

namespace kestro::cosim::CosimRuntimeApi {
namespace {

// The register file supplies its vector count itself, but the number of predicate registers is
// fixed here and bounds n in Bytes.
constexpr uint32_t kPredicateCount = 8;

enum class File { kVector, kPredicate };

// The bytes [offset, offset + length) of register n of a file, or null (logged) when the core
// has no vector file or they do not lie inside the register.
uint8_t* Bytes(cpuContext__* cpu, File file, int n, int64_t offset, int64_t length, const uint8_t* buffer,
               const char* function) {
    sys::cpu::Processor* core = Handles::Core(cpu, function);
    // The caller's buffer is checked here as well, so the read and write calls need no test of
    // their own before Copy.
    if (core == nullptr || !Handles::Buffer(buffer, function)) {
        return nullptr;
    }
    const sys::cpu::Registers& registers = core->registers();
    if (!registers.has_vector_file()) {
        KLOG_ERROR("[COSIM] '%s': core %u has no vector registers.", function, core->core_number());
        return nullptr;
    }
    const uint32_t width = registers.vector_width();
    const uint32_t count = file == File::kVector ? registers.vector_count() : kPredicateCount;
    // The cast turns a negative n into a huge number, so one comparison catches both ends. The sum
    // is formed in 64 bits and cannot wrap. With 16-byte registers, element 3 of width 4 ends at
    // 16 and passes, while element 4 ends at 20 and is refused.
    if (static_cast<uint32_t>(n) >= count || length <= 0 || offset < 0 || offset + length > width) {
        KLOG_ERROR("[COSIM] '%s': %s register %d has no bytes %lld to %lld.", function,
                   file == File::kVector ? "vector" : "predicate", n, static_cast<long long>(offset),
                   static_cast<long long>(offset + length - 1));
        return nullptr;
    }
    uint8_t* base = file == File::kVector ? registers.vector_storage() : registers.predicate_storage();
    // Registers lie back to back, one vector width apart, and the predicate file uses the same
    // stride. With 64-byte registers, offset 8 of register 2 is byte 136.
    return base + size_t{width} * static_cast<uint32_t>(n) + offset;
}

bool IsElementWidth(int width) {
    return width == 1 || width == 2 || width == 4 || width == 8;
}

// A null on either side means that Bytes has refused the access, so nothing is copied and the API
// answers 0. The length needs no check because Bytes returns null for one that is zero or
// negative.
int Copy(uint8_t* to, const uint8_t* from, int length) {
    if (to == nullptr || from == nullptr) {
        return 0;
    }
    memcpy(to, from, static_cast<size_t>(length));
    return 1;
}

} // namespace

int Vdsp::VdspDebugReadVecReg(cpuContext__* cpu, int n, int length, uint8_t* buffer) {
    // A length shorter than the register reads its lowest bytes; a longer one is refused as a
    // whole, not cut short.
    return Copy(buffer, Bytes(cpu, File::kVector, n, 0, length, buffer, "VdspDebugReadVecReg"), length);
}

int Vdsp::VdspDebugWriteVecReg(cpuContext__* cpu, int n, int length, uint8_t* buffer) {
    // A short write replaces the first bytes and leaves the rest of the register unchanged.
    return Copy(Bytes(cpu, File::kVector, n, 0, length, buffer, "VdspDebugWriteVecReg"), buffer, length);
}

int Vdsp::VdspDebugReadVecElem(cpuContext__* cpu, int n, int index, int width, uint8_t* buffer) {
    // Bytes would accept other widths, such as 3, as long as they fit, so the element size has to
    // be checked here.
    if (!IsElementWidth(width)) {
        KLOG_ERROR("[COSIM] 'VdspDebugReadVecElem': elements are 1, 2, 4 or 8 bytes wide, not %d.", width);
        return 0;
    }
    // The index is widened before the multiplication. An index of 0x40000000 with width 8 would
    // overflow an int, but here it gives a large offset that Bytes rejects.
    return Copy(buffer,
                Bytes(cpu, File::kVector, n, int64_t{index} * width, width, buffer, "VdspDebugReadVecElem"),
                width);
}

int Vdsp::VdspDebugWriteVecElem(cpuContext__* cpu, int n, int index, int width, uint8_t* buffer) {
    if (!IsElementWidth(width)) {
        KLOG_ERROR("[COSIM] 'VdspDebugWriteVecElem': elements are 1, 2, 4 or 8 bytes wide, not %d.", width);
        return 0;
    }
    // Source and destination change places compared with the read. The bounds check still runs
    // first, because Bytes is evaluated as an argument of Copy.
    return Copy(Bytes(cpu, File::kVector, n, int64_t{index} * width, width, buffer, "VdspDebugWriteVecElem"),
                buffer, width);
}

int Vdsp::VdspDebugReadPredReg(cpuContext__* cpu, int n, int length, uint8_t* buffer) {
    return Copy(buffer, Bytes(cpu, File::kPredicate, n, 0, length, buffer, "VdspDebugReadPredReg"), length);
}

int Vdsp::VdspDebugWritePredReg(cpuContext__* cpu, int n, int length, uint8_t* buffer) {
    // The predicate file goes through the same checks as the vector file, so a core without vector
    // registers refuses this call too.
    return Copy(Bytes(cpu, File::kPredicate, n, 0, length, buffer, "VdspDebugWritePredReg"), buffer, length);
}

} // namespace kestro::cosim::CosimRuntimeApi
