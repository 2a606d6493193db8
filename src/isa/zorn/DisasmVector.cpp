// Vector instructions of majors 18 and 19 on cores with the vector option.
//
// Not disassembled yet: these words print "???" until the vector tables are filled in here.

#include "DisasmTables.h"

namespace kestro::isa::zorn::disasm {

void DisassembleVector(Disasm::Context& c) {
    c.invalid = true;
}

} // namespace kestro::isa::zorn::disasm
