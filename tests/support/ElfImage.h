#ifndef KESTRO_TESTS_SUPPORT_ELFIMAGE_H
#define KESTRO_TESTS_SUPPORT_ELFIMAGE_H

#include <cstdint>
#include <string>
#include <vector>

namespace kestro::test {

// A minimal reader of little-endian ELF32 files for tests: the section headers and the bytes of
// each section. Every offset and size is checked against the file, so a damaged file gives an
// error, never a read outside the buffer. Not a program loader: no segments, no relocations.
class ElfImage {
public:
    static constexpr uint32_t kShfExecInstr = 0x4;
    static constexpr uint32_t kShtNobits = 8;
    static constexpr uint32_t kShtSymtab = 2;
    static constexpr uint8_t kSttFunc = 2;

    struct Section {
        std::string name;
        uint32_t type = 0;
        uint32_t flags = 0;
        uint32_t addr = 0;
        uint32_t offset = 0;
        uint32_t size = 0;
        uint32_t link = 0;
    };

    struct Symbol {
        std::string name;
        uint32_t value = 0;
        uint32_t size = 0;
        uint8_t type = 0; // STT_* from the low nibble of st_info
        uint16_t section = 0;
    };

    // Reads the whole file; false with a reason in `error` when it is not a readable ELF32 LE file.
    bool Load(const std::string& path, std::string* error);
    // Parses an image already in memory.
    bool Parse(std::vector<uint8_t> bytes, std::string* error);

    const std::vector<Section>& sections() const { return sections_; }
    // Sections with SHF_EXECINSTR that occupy bytes in the file.
    std::vector<const Section*> ExecutableSections() const;
    // The bytes of `section` (its size was checked against the file on loading).
    const uint8_t* Data(const Section& section) const { return bytes_.data() + section.offset; }
    // The entries of every symbol table; names come from the table's linked string table.
    const std::vector<Symbol>& symbols() const { return symbols_; }
    // The STT_FUNC symbols, sorted by address.
    std::vector<Symbol> Functions() const;

private:
    std::vector<uint8_t> bytes_;
    std::vector<Section> sections_;
    std::vector<Symbol> symbols_;
};

} // namespace kestro::test

#endif
