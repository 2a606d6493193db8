/*
 * Turns the decoded fields of a context into one line of text. Decoders leave a mnemonic template,
 * register names, suffixes, numbers and a format index in the context; ToString expands the
 * template into a name, resolves the format's operands into typed pieces and prints them through
 * the format's layout into the context's own buffer. Reset has to run between instructions,
 * because printing reads fields that a decoder may not have set. Printing can also change
 * limm_used, so that flag should be read after ToString.
 */
#include <cstring>

#include "DisasmTables.h"
#include "arch/conf/IsaOptions.h"
#include "util/Assertion.h"
#include "util/Os.h"
#include "util/Vector.h"

namespace kestro::isa::zorn {

namespace {

using disasm::limm_reg;

// What one operand of a format prints. Source forms print the long-immediate marker as the long
// immediate, destination forms as "0", raw forms as the marker's own name.
enum class Arg : uint8_t {
    kNone,
    kASrc,
    kADst,
    kBSrc,
    kBDst,
    // Prints the name untouched and does not count as a source, so formats 14 and 17 leave
    // limm_used as it was.
    kBRaw,
    kCSrc,
    kCDst,
    kImmHex,
    kImmDec,
    kDispHex,
    kDispDec,
};

struct OperandFormat {
    // Formatted with the mnemonic text first, then the three arguments in order.
    const char* layout;
    // Order and kinds must match the conversions that follow the name in the layout: text for %s,
    // hex for %x, decimal for %d. A mismatch would hand the formatter the wrong C type.
    Arg args[3];
};

using enum Arg;

// The 43 operand formats, indexed by `Context::format`.
// clang-format off
constexpr OperandFormat kOperandFormats[disasm::kFormatCount] = {
    /*  0 */ {"%-15s[%s]",          {kBSrc,    kNone,    kNone}},
    /*  1 */ {"%-15s[%s]",          {kCSrc,    kNone,    kNone}},
    /*  2 */ {"%-15s0x%x",          {kImmHex,  kNone,    kNone}},
    /*  3 */ {"%-15s%s",            {kBSrc,    kNone,    kNone}},
    /*  4 */ {"%-15s%s,%s",         {kBDst,    kCSrc,    kNone}},
    /*  5 */ {"%-15s%s,%s",         {kBSrc,    kCSrc,    kNone}},
    /*  6 */ {"%-15s%s,0x%x",       {kBDst,    kImmHex,  kNone}},
    /*  7 */ {"%-15s%s,0x%x",       {kBSrc,    kImmHex,  kNone}},
    /*  8 */ {"%-15s%s,%s,0x%x",    {kBDst,    kBSrc,    kImmHex}},
    /*  9 */ {"%-15s%s,%s,%s",      {kADst,    kBSrc,    kCSrc}},
    /* 10 */ {"%-15s%s,%s,0x%x",    {kADst,    kBSrc,    kImmHex}},
    /* 11 */ {"%-15s%s,0x%x,%s",    {kADst,    kImmHex,  kCSrc}},
    /* 12 */ {"%-15s%s,0x%x,0x%x",  {kADst,    kDispHex, kImmHex}},
    /* 13 */ {"%-15s%s,%s,%s",      {kBDst,    kBSrc,    kCSrc}},
    /* 14 */ {"%-15s%s,%s,%s",      {kBRaw,    kBRaw,    kBRaw}},
    /* 15 */ {"%-15s%s,0x%x,0x%x",  {kBSrc,    kImmHex,  kDispHex}},
    /* 16 */ {"%-15s%s,%s,0x%x",    {kBSrc,    kCSrc,    kDispHex}},
    /* 17 */ {"%-15s%s,0,0x%x",     {kBRaw,    kDispHex, kNone}},
    /* 18 */ {"%-15s%s,%s",         {kCDst,    kBSrc,    kNone}},
    /* 19 */ {"%-15s%s,%s",         {kCSrc,    kBSrc,    kNone}},
    /* 20 */ {"%-15s0x%x",          {kDispHex, kNone,    kNone}},
    /* 21 */ {"%-15s%s,%s,0x%x",    {kCDst,    kBSrc,    kImmHex}},
    /* 22 */ {"%-15s%s,[%s]",       {kBDst,    kCSrc,    kNone}},
    /* 23 */ {"%-15s%s,[0x%x]",     {kBDst,    kImmHex,  kNone}},
    /* 24 */ {"%-15s",              {kNone,    kNone,    kNone}},
    /* 25 */ {"%-15s%s",            {kCSrc,    kNone,    kNone}},
    /* 26 */ {"%-15s%s,[%s,%s]",    {kADst,    kBSrc,    kCSrc}},
    /* 27 */ {"%-15s%s,[%s,0x%x]",  {kADst,    kBSrc,    kDispHex}},
    /* 28 */ {"%-15s%s,[%s]",       {kADst,    kBSrc,    kNone}},
    /* 29 */ {"%-15s%s,[%s,0x%x]",  {kBDst,    kCSrc,    kDispHex}},
    /* 30 */ {"%-15s%s,[%s,0x%x]",  {kCDst,    kBSrc,    kImmHex}},
    /* 31 */ {"%-15s%s,[%s]",       {kCDst,    kBSrc,    kNone}},
    /* 32 */ {"%-15s[%s,%s]",       {kBSrc,    kCSrc,    kNone}},
    /* 33 */ {"%-15s[%s]",          {kBSrc,    kNone,    kNone}},
    /* 34 */ {"%-15s[%s,0x%x]",     {kBSrc,    kDispHex, kNone}},
    /* 35 */ {"%-15s%s,[%s,0x%x]",  {kBSrc,    kCSrc,    kDispHex}},
    /* 36 */ {"%-15s%s,[%s,0x%x]",  {kCSrc,    kBSrc,    kDispHex}},
    /* 37 */ {"%-15s%s,[%s]",       {kCSrc,    kBSrc,    kNone}},
    /* 38 */ {"%-15s%d,[%s,0x%x]",  {kImmDec,  kBSrc,    kDispHex}},
    /* 39 */ {"%s",                 {kNone,    kNone,    kNone}},
    /* 40 */ {"%-15s%s,%s,%d",      {kCDst,    kCSrc,    kDispDec}},
    /* 41 */ {"%-15s%s,%d",         {kCDst,    kDispDec, kNone}},
    /* 42 */ {"%-15s%s,%d",         {kCSrc,    kDispDec, kNone}},
};
// clang-format on

// Formats 26 and above print load/store-like mnemonics, whose templates take four suffixes.
constexpr uint8_t kFirstFourSuffixFormat = 26;

// One resolved argument of a layout: a text or a number printed as unsigned hex or signed decimal.
struct Piece {
    enum Kind : uint8_t { kText, kHex, kDec } kind;
    const char* text;
    uint32_t value;
};

// Passes the resolved pieces to the formatter with the C types their conversions expect.
template <typename... Args>
int Emit(util::Vector<char> out, const char* layout, const Piece* pieces, int count, Args... args) {
    // Each step moves one piece from the run-time array into the argument pack, so a text and a
    // hex piece end in a call with a const char* and an unsigned. The limit of four, the name and
    // three operands, also ends the template recursion, which the run-time count could not do
    // during compilation.
    if constexpr (sizeof...(Args) < 4) {
        if (count > 0) {
            switch (pieces->kind) {
            case Piece::kText:
                return Emit(out, layout, pieces + 1, count - 1, args..., pieces->text);
            case Piece::kHex:
                return Emit(out, layout, pieces + 1, count - 1, args...,
                            static_cast<unsigned>(pieces->value));
            case Piece::kDec:
                return Emit(out, layout, pieces + 1, count - 1, args..., static_cast<int>(pieces->value));
            }
        }
    }
    return util::Os::SNPrintF(out, layout, args...);
}

} // namespace

Disasm::Context::Context(const arch::conf::IsaOptions& options, const ExtensionLookupInterface& extensions)
    : reg_names(GetRegNames(options)), isa_options(options), ext_manager(extensions) {
    Reset();
}

// Goes back to a blank, valid state but keeps the register names, options and extension lookup,
// which do not change from one instruction to the next.
void Disasm::Context::Reset() {
    inst = 0;
    format = 0;
    limm = 0;
    imm = 0;
    disp = 0;
    text_len = 0;
    disasm::ClearPieces(*this);
    invalid = false;
    limm_used = false;
    is16 = false;
    plain_mnemonic = false;
    limm_text[0] = '\0';
    text[0] = '\0';
}

const char* Disasm::Context::ToString() {
    const util::Vector<char> out(text, sizeof(text));
    if (invalid) {
        text_len = util::Os::SNPrintF(out, "%s", "???");
        return text;
    }
    if (format >= disasm::kFormatCount) {
        KESTRO_UNREACHABLE_MSG("Disasm: Illegal Operand Format");
    }

    // A plain mnemonic (an extension's own name) is never used as a template, whatever it holds.
    char name[128];
    const util::Vector<char> name_out(name, sizeof(name));
    // Names of these formats get no cond, flag or delay suffix, and a plain one gets none of the
    // four load and store suffixes either.
    if (format >= kFirstFourSuffixFormat) {
        if (plain_mnemonic) {
            util::Os::SNPrintF(name_out, "%s", mnemonic);
        } else {
            util::Os::SNPrintF(name_out, mnemonic, size_suffix, ext_suffix, di_suffix, wb_suffix);
        }
    } else {
        // One suffix is printed, the first non-empty of flag, delay and di, so ".f" would hide
        // ".d". The first characters are read here, so an unset suffix must be an empty text, not
        // null.
        const char* suffix = *flag_suffix != '\0'    ? flag_suffix
                             : *delay_suffix != '\0' ? delay_suffix
                                                     : di_suffix;
        if (plain_mnemonic) {
            util::Os::SNPrintF(name_out, "%s%s%s", mnemonic, cond, suffix);
        } else {
            // Two-argument templates ignore the trailing empty texts; they only make sure that no
            // template reads an argument that was not passed.
            util::Os::SNPrintF(name_out, mnemonic, cond, suffix, "", "");
        }
    }

    const OperandFormat& layout = kOperandFormats[format];
    // Slot 0 is the expanded name; a format with three operands fills the array exactly.
    Piece pieces[4] = {{Piece::kText, name, 0}};
    int count = 1;
    bool has_source = false;
    bool source_limm = false;
    for (const Arg arg : layout.args) {
        const char* reg = nullptr;
        bool source = false;
        switch (arg) {
        case kNone:
            continue;
        case kImmHex:
            pieces[count++] = {Piece::kHex, nullptr, static_cast<uint32_t>(imm)};
            continue;
        case kImmDec:
            pieces[count++] = {Piece::kDec, nullptr, static_cast<uint32_t>(imm)};
            continue;
        case kDispHex:
            pieces[count++] = {Piece::kHex, nullptr, disp};
            continue;
        case kDispDec:
            pieces[count++] = {Piece::kDec, nullptr, disp};
            continue;
        case kASrc:
        case kADst:
            reg = a_name;
            source = arg == kASrc;
            break;
        case kBSrc:
        case kBDst:
        case kBRaw:
            reg = b_name;
            source = arg == kBSrc;
            break;
        case kCSrc:
        case kCDst:
            reg = c_name;
            source = arg == kCSrc;
            break;
        }
        const bool raw = arg == kBRaw;
        // This compares addresses, not characters: a name counts as the marker only if it is the
        // very pointer limm_reg.
        const bool marker = reg == limm_reg;
        if (source) {
            has_source = true;
            source_limm = source_limm || marker;
        }
        // A source marker prints limm_text, so that text must be filled in before this call; a raw
        // operand shows the marker's own name.
        const char* shown = raw || !marker ? reg : source ? limm_text : "0";
        pieces[count++] = {Piece::kText, shown, 0};
    }
    // A format with a source operand decides limm_used anew and overrides the decoder; others,
    // such as 20, keep the earlier value. Format 9 with the marker only in a_name prints "0" there
    // and gives false.
    if (has_source) {
        limm_used = source_limm;
    }
    text_len = Emit(out, layout.layout, pieces, count);
    return text;
}

} // namespace kestro::isa::zorn
