/*
 * Collects sections and symbols and lays them out as one ELF32 image. Build starts with zeroed
 * room for the file header and program headers, appends the section bytes, then the optional
 * symbol and string tables, the section name table and last the section headers. The file header
 * is filled at the end, since it needs offsets and counts known only then. Build changes no
 * member, so it can be repeated, and Write just stores its result in a file.
 */
#include "support/ElfImageWriter.h"

#include <cstdio>

namespace kestro::test {

namespace {

constexpr uint32_t kHeaderSize = 52;
constexpr uint32_t kProgramHeaderSize = 32;
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kSymbolSize = 16;
constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kShtStrtab = 3;
constexpr uint32_t kPtLoad = 1;
// Segment access bits differ from the section flags: write is 2 here but 1 there, execute 1 here
// but 4 there. Build therefore translates them instead of copying.
constexpr uint32_t kPfX = 1, kPfW = 2, kPfR = 4;
constexpr uint8_t kStbGlobal = 1;

// Stores the low 16 bits and drops the rest, which Put32 relies on for its first half. The buffer
// must already reach past at + 1.
void Put16(std::vector<uint8_t>& out, uint32_t at, uint32_t value) {
    out[at] = static_cast<uint8_t>(value);
    out[at + 1] = static_cast<uint8_t>(value >> 8);
}
void Put32(std::vector<uint8_t>& out, uint32_t at, uint32_t value) {
    Put16(out, at, value);
    Put16(out, at + 2, value >> 16);
}
void Align(std::vector<uint8_t>& out, uint32_t alignment) {
    while (out.size() % alignment != 0)
        out.push_back(0);
}
// Appends `name` with its terminating zero and answers its offset in the table.
uint32_t AddName(std::vector<uint8_t>& table, const std::string& name) {
    // Taken before the append, so it points at the first letter. In a table holding just its zero
    // byte, ".text" gets 1 and the next name 7.
    const auto offset = static_cast<uint32_t>(table.size());
    table.insert(table.end(), name.begin(), name.end());
    table.push_back(0);
    return offset;
}

struct SectionHeader {
    uint32_t name, type, flags, address, offset, size, link, info, alignment, entry_size;
};

} // namespace

uint16_t ElfImageWriter::AddSection(const std::string& name, uint32_t type, uint32_t flags, uint32_t address,
                                    const std::vector<uint8_t>& bytes, uint32_t nobits_size) {
    // The alloc flag is added to whatever the caller passes, and bytes handed in for a NOBITS
    // section are dropped.
    sections_.push_back({name, type, flags | kShfAlloc, address,
                         type == kShtNobits ? std::vector<uint8_t>{} : bytes, nobits_size});
    // Read after the push because header 0 is the null entry: the first section added is number 1.
    return static_cast<uint16_t>(sections_.size());
}

void ElfImageWriter::AddSymbol(const std::string& name, uint32_t value, uint32_t size, uint8_t type,
                               uint16_t section) {
    symbols_.push_back({name, value, size, type, section});
}

std::vector<uint8_t> ElfImageWriter::Build() const {
    const auto segments = static_cast<uint32_t>(sections_.size());
    // Room for the program headers is fixed up front so that section offsets are final at once;
    // two sections give 52 + 2 * 32 = 116 bytes.
    std::vector<uint8_t> out(kHeaderSize + segments * kProgramHeaderSize, 0);
    // The leading zero byte makes offset 0 the empty name, which the null header uses.
    std::vector<uint8_t> section_names(1, 0);
    std::vector<SectionHeader> headers(1, SectionHeader{});

    for (uint32_t i = 0; i < segments; ++i) {
        const Section& s = sections_[i];
        Align(out, 4);
        const auto offset = static_cast<uint32_t>(out.size());
        out.insert(out.end(), s.bytes.begin(), s.bytes.end());
        const uint32_t file_size = static_cast<uint32_t>(s.bytes.size());
        // For NOBITS the two sizes part: with a nobits_size of 256 the segment has 0 bytes in the
        // file and 256 in memory.
        const uint32_t memory_size = s.type == kShtNobits ? s.nobits_size : file_size;
        headers.push_back(
            {AddName(section_names, s.name), s.type, s.flags, s.address, offset, memory_size, 0, 0, 4, 0});

        const uint32_t ph = kHeaderSize + i * kProgramHeaderSize;
        // Each segment is readable; write and execute are added from the flags, so a section with
        // only the execute flag gets 4 | 1 = 5.
        const uint32_t access =
            kPfR | ((s.flags & kShfWrite) != 0 ? kPfW : 0) | ((s.flags & kShfExecInstr) != 0 ? kPfX : 0);
        Put32(out, ph, kPtLoad);
        Put32(out, ph + 4, offset);
        Put32(out, ph + 8, s.address);
        // The physical address repeats the virtual one.
        Put32(out, ph + 12, s.address);
        Put32(out, ph + 16, file_size);
        Put32(out, ph + 20, memory_size);
        Put32(out, ph + 24, access);
        Put32(out, ph + 28, 4);
    }

    if (!symbols_.empty()) {
        std::vector<uint8_t> names(1, 0);
        std::vector<uint8_t> table(kSymbolSize, 0); // entry 0 is the null symbol
        for (const Symbol& symbol : symbols_) {
            const auto at = static_cast<uint32_t>(table.size());
            table.resize(at + kSymbolSize, 0);
            Put32(table, at, AddName(names, symbol.name));
            Put32(table, at + 4, symbol.value);
            Put32(table, at + 8, symbol.size);
            // Binding goes in the high nibble and type in the low one, so a function is stored as
            // 0x12.
            table[at + 12] = static_cast<uint8_t>(kStbGlobal << 4 | symbol.type);
            Put16(table, at + 14, symbol.section);
        }
        Align(out, 4);
        const auto symtab_index = static_cast<uint32_t>(headers.size());
        // The link is symtab_index + 1 because the .strtab header is pushed right after this one;
        // keep them adjacent. The info value 1 is the first non-local symbol, only the null entry
        // being local.
        headers.push_back({AddName(section_names, ".symtab"), kShtSymtab, 0, 0,
                           static_cast<uint32_t>(out.size()), static_cast<uint32_t>(table.size()),
                           symtab_index + 1, 1, 4, kSymbolSize});
        out.insert(out.end(), table.begin(), table.end());
        headers.push_back({AddName(section_names, ".strtab"), kShtStrtab, 0, 0,
                           static_cast<uint32_t>(out.size()), static_cast<uint32_t>(names.size()), 0, 0, 1,
                           0});
        out.insert(out.end(), names.begin(), names.end());
    }

    const auto shstrtab_index = static_cast<uint32_t>(headers.size());
    // The name must join the table before the header below takes the table's size, or that size
    // would miss these ten bytes.
    const uint32_t shstrtab_name = AddName(section_names, ".shstrtab");
    headers.push_back({shstrtab_name, kShtStrtab, 0, 0, static_cast<uint32_t>(out.size()),
                       static_cast<uint32_t>(section_names.size()), 0, 0, 1, 0});
    out.insert(out.end(), section_names.begin(), section_names.end());

    Align(out, 4);
    // No header may be pushed after this point, since the table is written out here and its count
    // goes into the file header.
    const auto shoff = static_cast<uint32_t>(out.size());
    for (const SectionHeader& h : headers) {
        const auto at = static_cast<uint32_t>(out.size());
        out.resize(at + kSectionHeaderSize, 0);
        // The array order is the field order of an ELF32 section header.
        const uint32_t fields[] = {h.name, h.type, h.flags, h.address,   h.offset,
                                   h.size, h.link, h.info,  h.alignment, h.entry_size};
        for (uint32_t f = 0; f < 10; ++f)
            Put32(out, at + 4 * f, fields[f]);
    }

    // The identification: ELF32, little-endian, version 1; an executable of machine 0, as the
    // shared target programs are.
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    for (uint32_t i = 0; i < sizeof(ident); ++i)
        out[i] = ident[i];
    Put16(out, 16, 2);
    Put16(out, 18, 0);
    Put32(out, 20, 1);
    Put32(out, 24, entry_);
    // Without segments there is no program header table, so its offset is zero.
    Put32(out, 28, segments != 0 ? kHeaderSize : 0);
    Put32(out, 32, shoff);
    Put32(out, 36, 0);
    Put16(out, 40, kHeaderSize);
    Put16(out, 42, kProgramHeaderSize);
    Put16(out, 44, segments);
    Put16(out, 46, kSectionHeaderSize);
    Put16(out, 48, static_cast<uint32_t>(headers.size()));
    Put16(out, 50, shstrtab_index);
    return out;
}

bool ElfImageWriter::Write(const std::string& path, std::string* error) const {
    const std::vector<uint8_t> bytes = Build();
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        *error = "cannot create " + path;
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // The file is closed even after a short write, and the result counts because buffered bytes
    // may fail only on closing. A failure can leave a partial file behind.
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

} // namespace kestro::test
