#ifndef KESTRO_TESTS_SUPPORT_ELFIMAGEWRITER_H
#define KESTRO_TESTS_SUPPORT_ELFIMAGEWRITER_H

#include <cstdint>
#include <string>
#include <vector>

namespace kestro::test {

// Target bytes of a program, filled in the order the core fetches them: a 32-bit instruction
// word (or long immediate) is two 16-bit parcels, the high parcel first, each parcel
// little-endian.
class TargetCode {
public:
    void Word(uint32_t word) {
        Parcel(static_cast<uint16_t>(word >> 16));
        Parcel(static_cast<uint16_t>(word));
    }
    // A 16-bit instruction built in bits 31..16 of `word`, as the encoder builds them.
    void Short(uint32_t word) { Parcel(static_cast<uint16_t>(word >> 16)); }
    void Parcel(uint16_t parcel) {
        bytes_.push_back(static_cast<uint8_t>(parcel));
        bytes_.push_back(static_cast<uint8_t>(parcel >> 8));
    }
    void Text(const std::string& text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }
    uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// Writes a little-endian ELF32 executable: the header, one loadable segment per allocated
// section, the section headers with their name table, and a symbol table when symbols are
// added. The output depends only on what was added, so a written file can be compared byte for
// byte with a fresh build.
class ElfImageWriter {
public:
    static constexpr uint32_t kShtProgbits = 1;
    static constexpr uint32_t kShtNobits = 8;
    static constexpr uint32_t kShfWrite = 0x1;
    static constexpr uint32_t kShfAlloc = 0x2;
    static constexpr uint32_t kShfExecInstr = 0x4;
    static constexpr uint8_t kSttFunc = 2;
    static constexpr uint8_t kSttObject = 1;

    void SetEntry(uint32_t entry) { entry_ = entry; }
    // Adds an allocated section and answers its section index. A NOBITS section takes
    // `nobits_size` bytes of memory and none of the file.
    uint16_t AddSection(const std::string& name, uint32_t type, uint32_t flags, uint32_t address,
                        const std::vector<uint8_t>& bytes, uint32_t nobits_size = 0);
    // A global symbol defined in section `section`.
    void AddSymbol(const std::string& name, uint32_t value, uint32_t size, uint8_t type, uint16_t section);

    std::vector<uint8_t> Build() const;
    // Builds and writes the file; false with a reason in `error` when it cannot be written.
    bool Write(const std::string& path, std::string* error) const;

private:
    struct Section {
        std::string name;
        uint32_t type;
        uint32_t flags;
        uint32_t address;
        std::vector<uint8_t> bytes;
        uint32_t nobits_size;
    };
    struct Symbol {
        std::string name;
        uint32_t value;
        uint32_t size;
        uint8_t type;
        uint16_t section;
    };

    uint32_t entry_ = 0;
    std::vector<Section> sections_;
    std::vector<Symbol> symbols_;
};

} // namespace kestro::test

#endif
