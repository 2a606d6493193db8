#ifndef KESTRO_ISA_ZORN_DISASM_H
#define KESTRO_ISA_ZORN_DISASM_H

#include <cstdint>

namespace kestro::arch::conf {
class IsaOptions;
}
namespace kestro::isa::zorn {

class ExtensionLookupInterface;

// The core register names of a core: plain names, or the XY pointer names of registers 32 to 55
// when the core has XY memory (the first-generation or the AGU naming).
const char* const* GetRegNames(const arch::conf::IsaOptions& options);

// The text disassembler: turns one instruction word (and the long immediate that follows it) into
// one line of assembler text. It decodes on its own and never uses the decoded-instruction
// record, so it can name words that the core would refuse to execute.
class Disasm {
public:
    // The pieces of one disassembled instruction. The decoder fills them; ToString renders them.
    // Text pointers never own what they point to: static tables, literals or names owned by the
    // extension manager.
    struct Context {
        Context(const arch::conf::IsaOptions& options, const ExtensionLookupInterface& extensions);

        // Clears every piece, flag and text; the references and the register names stay.
        void Reset();
        // Renders the pieces into `text`, sets `text_len` and `limm_used`, returns `text`.
        const char* ToString();

        // A 32-bit instruction has its first halfword in bits 31..16; a 16-bit one lies there.
        uint32_t inst;
        // Operand format 0 to 42.
        uint8_t format;
        // A printf template, or plain text when `plain_mnemonic` is set.
        const char* mnemonic;
        const char* cond;
        const char* a_name;
        const char* b_name;
        const char* c_name;
        const char* delay_suffix;
        // Load/store-like templates take size, ext, di and wb as their four arguments; enter_s and
        // leave_s carry their register lists in the same four slots.
        const char* wb_suffix;
        const char* di_suffix;
        const char* size_suffix;
        const char* ext_suffix;
        const char* flag_suffix;
        uint32_t limm;
        int32_t imm;
        // Displacements and second immediates; signed values in two's complement.
        uint32_t disp;
        char limm_text[16];
        bool invalid;
        bool limm_used;
        bool is16;
        bool plain_mnemonic;
        const char* const* reg_names;
        const arch::conf::IsaOptions& isa_options;
        const ExtensionLookupInterface& ext_manager;
        // Length of `text`, or -1 when the line was cut.
        int32_t text_len;
        char text[256];
    };

    Disasm(const arch::conf::IsaOptions& options, const ExtensionLookupInterface& extensions);
    // Disassembles `inst` (with `limm`) at once; the text is ready in context().text.
    Disasm(const arch::conf::IsaOptions& options, const ExtensionLookupInterface& extensions, uint32_t inst,
           uint32_t limm);

    // Decodes the context's `inst` and `limm` into its pieces and renders them. The pieces are not
    // cleared first: a caller that reuses the object calls context().Reset() and stores `inst`
    // and `limm` before every instruction.
    const char* Disassemble();

    Context& context() { return context_; }
    const Context& context() const { return context_; }

    // The plain name of core register `number`, "X" for a number above 63.
    static const char* RegToString(unsigned number);

private:
    Context context_;
};

} // namespace kestro::isa::zorn

#endif
