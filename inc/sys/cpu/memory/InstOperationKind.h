#ifndef KESTRO_SYS_CPU_MEMORY_INSTOPERATIONKIND_H
#define KESTRO_SYS_CPU_MEMORY_INSTOPERATIONKIND_H

#include <cstdint>

namespace kestro::sys::cpu {

// Who makes an access or an exchange: an instruction of the program (its own load, store or
// AEX) or the core itself (stack pushes and pops of exception and interrupt entry and exit,
// operand accesses of extensions).
enum InstOperationKind : uint8_t {
    kInstOperation = 0,
    kInternalOperation = 1,
};

} // namespace kestro::sys::cpu

#endif
