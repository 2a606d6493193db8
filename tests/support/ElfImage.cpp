/*
 * Turns the bytes of an ELF32 file into section and symbol records that tests can query. Load only
 * fetches the bytes and passes them to Parse, which checks the identification, then the header
 * table, then each section's range, and only then reads names and symbols. That order matters
 * because Read16 and Read32 do no bounds checks of their own. Functions and ExecutableSections
 * filter whatever the latest Parse left in the object.
 */
#include "support/ElfImage.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace kestro::test {

namespace {

constexpr uint32_t kHeaderSize = 52;
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kSymbolSize = 16;

uint32_t Read16(const std::vector<uint8_t>& b, uint32_t at) {
    return b[at] | b[at + 1] << 8;
}
uint32_t Read32(const std::vector<uint8_t>& b, uint32_t at) {
    // The top byte is widened first: as a promoted int, a value of 0x80 or more shifted by 24
    // would not fit the sign bit.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
// True when [offset, offset + size) lies inside a buffer of `total` bytes, without overflow.
bool Fits(uint64_t offset, uint64_t size, uint64_t total) {
    // Subtracting is sound only after the first test has shown offset <= total. With offset 10,
    // size 5 and total 12, the check is 5 <= 2 and fails.
    return offset <= total && size <= total - offset;
}

} // namespace

bool ElfImage::Load(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot open " + path;
        return false;
    }
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Parse(std::move(bytes), error);
}

bool ElfImage::Parse(std::vector<uint8_t> bytes, std::string* error) {
    bytes_ = std::move(bytes);
    // Drops the results of an earlier parse. When a later section fails its check, the sections
    // before it stay in the list although Parse answers false.
    sections_.clear();
    symbols_.clear();
    const uint64_t total = bytes_.size();
    // The size test comes first, so the four magic bytes are read only when a whole header is
    // there.
    if (total < kHeaderSize || bytes_[0] != 0x7F || bytes_[1] != 'E' || bytes_[2] != 'L' ||
        bytes_[3] != 'F') {
        *error = "not an ELF file";
        return false;
    }
    if (bytes_[4] != 1 || bytes_[5] != 1) {
        *error = "not a little-endian ELF32 file";
        return false;
    }
    const uint32_t shoff = Read32(bytes_, 32);
    const uint32_t shentsize = Read16(bytes_, 46);
    const uint32_t shnum = Read16(bytes_, 48);
    const uint32_t shstrndx = Read16(bytes_, 50);
    // A file without section headers is valid and simply yields empty lists.
    if (shnum == 0) {
        return true;
    }
    if (shentsize < kSectionHeaderSize || !Fits(shoff, uint64_t{shentsize} * shnum, total)) {
        *error = "section header table outside the file";
        return false;
    }
    // Name offsets are set aside because the name table may come after the sections that use it.
    std::vector<uint32_t> name_offsets;
    for (uint32_t i = 0; i < shnum; ++i) {
        // Steps by the file's own entry size, so headers longer than 40 bytes work and their extra
        // bytes are skipped.
        const uint32_t at = shoff + i * shentsize;
        Section section;
        section.type = Read32(bytes_, at + 4);
        section.flags = Read32(bytes_, at + 8);
        section.addr = Read32(bytes_, at + 12);
        section.offset = Read32(bytes_, at + 16);
        section.size = Read32(bytes_, at + 20);
        section.link = Read32(bytes_, at + 24);
        // A NOBITS section has no bytes in the file, so its range is not checked, and the steps
        // below must not read through it.
        if (section.type != kShtNobits && !Fits(section.offset, section.size, total)) {
            *error = "section " + std::to_string(i) + " outside the file";
            return false;
        }
        name_offsets.push_back(Read32(bytes_, at));
        sections_.push_back(section);
    }
    if (shstrndx < shnum && sections_[shstrndx].type != kShtNobits) {
        const Section& names = sections_[shstrndx];
        for (uint32_t i = 0; i < shnum; ++i) {
            // Names are NUL-terminated inside the string table; stop at its end otherwise.
            for (uint32_t at = name_offsets[i]; at < names.size && bytes_[names.offset + at] != 0; ++at) {
                sections_[i].name.push_back(static_cast<char>(bytes_[names.offset + at]));
            }
        }
    }
    for (const Section& table : sections_) {
        if (table.type != kShtSymtab) {
            continue;
        }
        // A string table that is missing or not in the file leaves the names empty.
        const Section* strings = table.link < sections_.size() && sections_[table.link].type != kShtNobits
                                     ? &sections_[table.link]
                                     : nullptr;
        // The stride is fixed at 16 bytes and a partial last entry is ignored: a table of 40 bytes
        // gives entries at 0 and 16.
        for (uint32_t at = 0; at + kSymbolSize <= table.size; at += kSymbolSize) {
            const uint32_t entry = table.offset + at;
            Symbol symbol;
            const uint32_t name = Read32(bytes_, entry);
            symbol.value = Read32(bytes_, entry + 4);
            symbol.size = Read32(bytes_, entry + 8);
            // Keeps the type and drops the binding in the high nibble: 0x12 becomes 2, a function.
            symbol.type = bytes_[entry + 12] & 0xF;
            symbol.section = static_cast<uint16_t>(Read16(bytes_, entry + 14));
            for (uint32_t c = name;
                 strings != nullptr && c < strings->size && bytes_[strings->offset + c] != 0; ++c) {
                symbol.name.push_back(static_cast<char>(bytes_[strings->offset + c]));
            }
            symbols_.push_back(symbol);
        }
    }
    return true;
}

std::vector<ElfImage::Symbol> ElfImage::Functions() const {
    std::vector<Symbol> functions;
    for (const Symbol& symbol : symbols_) {
        if (symbol.type == kSttFunc) {
            functions.push_back(symbol);
        }
    }
    // The sort is not stable, so functions that share an address come out in no fixed order.
    std::sort(functions.begin(), functions.end(),
              [](const Symbol& a, const Symbol& b) { return a.value < b.value; });
    return functions;
}

std::vector<const ElfImage::Section*> ElfImage::ExecutableSections() const {
    std::vector<const Section*> result;
    for (const Section& section : sections_) {
        if ((section.flags & kShfExecInstr) != 0 && section.type != kShtNobits) {
            // These pointers lead into sections_ and are valid only until the next Parse or the
            // end of the object.
            result.push_back(&section);
        }
    }
    return result;
}

} // namespace kestro::test
