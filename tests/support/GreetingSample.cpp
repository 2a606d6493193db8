/*
 * Builds an ELF image of a small program and the text it prints. The code embeds the text's
 * address, which itself depends on where the code ends, so the code is generated twice: first with
 * address 0 to measure it, then with the real address. Sections, symbols and entry point share
 * these addresses.
 */
#include "support/GreetingSample.h"

#include <string>

#include "support/ElfImageWriter.h"
#include "support/Encoder.h"

namespace kestro::test {

namespace {

// System-call numbers of the emulation (the Linux i386 numbers).
constexpr uint32_t kSysExit = 1;
constexpr uint32_t kSysWrite = 4;
constexpr uint32_t kStdout = 1;
constexpr uint32_t kLongImmediate = 62;

TargetCode GreetingCode(uint32_t text_address, uint32_t text_length) {
    TargetCode code;
    code.Word(Rs12(op::kMov, 0, kStdout));
    // Register code 62 in the c field makes the next word the operand, so text_address must follow
    // directly.
    code.Word(Rrr(op::kMov, 0, 1, kLongImmediate));
    code.Word(text_address);
    // The length travels as a signed 12-bit immediate, so the text can be at most 2047 bytes.
    code.Word(Rs12(op::kMov, 2, static_cast<int32_t>(text_length)));
    code.Word(Rs12(op::kMov, 8, kSysWrite));
    code.Short(Trap16(s16::kTrap, 0));
    // Fills the other half of the trap's word, keeping later instructions word-aligned.
    code.Short(Zop16(s16::kNop));
    code.Word(Rs12(op::kMov, 0, 0));
    code.Word(Rs12(op::kMov, 8, kSysExit));
    code.Short(Trap16(s16::kTrap, 0));
    code.Short(Zop16(s16::kNop));
    // exit halts the core; should emulation be off, flag 1 halts it all the same.
    code.Word(Rru6(op::kFlag, 0, 0, 1));
    return code;
}

} // namespace

std::vector<uint8_t> BuildGreetingElf() {
    const std::string text = kGreetingText;
    const auto length = static_cast<uint32_t>(text.size());
    // The code's size does not depend on the addresses in it.
    const uint32_t code_size = GreetingCode(0, length).size();
    // Rounds up to a word boundary: 40 bytes of code put the text at 0x10028.
    const uint32_t text_address = kGreetingBase + ((code_size + 3) & ~3u);
    const TargetCode code = GreetingCode(text_address, length);
    TargetCode data;
    data.Text(text);

    ElfImageWriter elf;
    elf.SetEntry(kGreetingBase);
    const uint16_t text_section = elf.AddSection(".text", ElfImageWriter::kShtProgbits,
                                                 ElfImageWriter::kShfExecInstr, kGreetingBase, code.bytes());
    const uint16_t data_section =
        elf.AddSection(".rodata", ElfImageWriter::kShtProgbits, 0, text_address, data.bytes());
    elf.AddSymbol("_start", kGreetingBase, code.size(), ElfImageWriter::kSttFunc, text_section);
    elf.AddSymbol("greeting", text_address, length, ElfImageWriter::kSttObject, data_section);
    return elf.Build();
}

} // namespace kestro::test
