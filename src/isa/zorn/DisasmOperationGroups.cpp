// Built-in operation groups of majors 5 and 6 and the alternative wait of major 7.
//
// Not disassembled yet: these words print "???" until the group tables are filled in here. The
// shared operand and mnemonic tasks they need (regs_*_task, fpu_cmp_task, norm_task and the
// *_wren_task family) are declared in DisasmTables.h.

#include "DisasmTables.h"

namespace kestro::isa::zorn::disasm {

void DisassembleOperationGroup(Disasm::Context& c, uint32_t /*major*/) {
    c.invalid = true;
}

bool DisassembleAlternativeWait(Disasm::Context& /*c*/) {
    return false;
}

} // namespace kestro::isa::zorn::disasm
