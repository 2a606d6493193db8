#ifndef KESTRO_ELF_ELF32READER_H
#define KESTRO_ELF_ELF32READER_H

#include <cstdint>

#include "elf/Elf.h"
#include "elf/FileStream.h"

namespace elf {

// A string table. The characters are followed by one extra NUL of our own, so a last string
// that is not terminated in the file still ends inside the buffer.
struct StringTable {
    char* characters = nullptr;
    uint32_t size = 0;
    bool owned = false;

    StringTable() = default;
    ~StringTable();
    StringTable(const StringTable&) = delete;
    StringTable& operator=(const StringTable&) = delete;

    // A table over a copy of size bytes; null when memory runs out.
    static StringTable* copyOf(const void* bytes, uint32_t size);
    // The string at offset, or "???" when the offset is not inside the table.
    const char* get(uint32_t offset) const;
};

// Reads the file header, the program headers and the dynamic data of a 32-bit ELF file of
// either byte order. Every offset and size taken from the file is checked against its length
// before anything is allocated or read.
class Elf32Reader {
public:
    enum Error {
        kNoError = 0,
        kCannotOpen = 1,
        kReadError = 2,
        kNotElf = 3,
        kOutOfMemory = 5,
    };

    explicit Elf32Reader(const char* path);
    explicit Elf32Reader(const Tools::FileName* name);
    // The stream stays the caller's.
    explicit Elf32Reader(Tools::IRandomStream* stream);
    ~Elf32Reader();
    Elf32Reader(const Elf32Reader&) = delete;
    Elf32Reader& operator=(const Elf32Reader&) = delete;

    void init(Tools::IRandomStream* stream);

    int error() const { return error_; }
    bool swap() const { return swap_; }
    const Elf32_Ehdr& header() const { return header_; }
    void readEhdr(Elf32_Ehdr* header) const { *header = header_; }
    const char* getFileName() const;
    uint32_t getFileLength() const;

    // True when all size bytes at offset were read.
    bool readBytesAt(void* buffer, uint32_t offset, uint32_t size);
    // A new buffer (delete[]) of the bytes, or null.
    uint8_t* readBytesAt(uint32_t offset, uint32_t size);

    const Elf32_Phdr* getProgramHeaders() const { return program_headers_; }
    uint32_t getProgramHeaderCount() const { return program_headers_ != nullptr ? header_.e_phnum : 0; }
    // A copy (delete[]) of the program headers, or null.
    Elf32_Phdr* readProgramHeaders();
    // The e_shnum section headers in host order (delete[]), or null.
    Elf32_Shdr* readSectionHeaders();

    // A new buffer (delete[]) of the section's bytes; null for SHT_NOBITS and on failure.
    uint8_t* readSectionData(const Elf32_Shdr& shdr);
    // Reads into buffer from offset in the section; the byte count copied.
    uint32_t readSectionData(const Elf32_Shdr& shdr, void* buffer, uint32_t length, uint32_t offset);

    // The dynamic table of the (last) PT_DYNAMIC segment.
    const Elf32_Dyn* getDyn();
    const Elf32_Dyn* getDyn(uint32_t index);
    uint32_t getDynCount();
    // A copy (delete[]) of the dynamic table, or null.
    Elf32_Dyn* readDynamicTable(uint32_t* count);
    const Elf32_Dyn* findDyn(int32_t tag);

    // The file offset of [address, address + size) through the PT_LOAD segment whose file
    // contents hold the whole range; false (error 2) when none does.
    bool offsetOfAddress(uint32_t address, uint32_t size, uint32_t* offset);
    uint8_t* readData(uint32_t address, uint32_t size);
    bool readData(void* buffer, uint32_t address, uint32_t size);

    const char* readDynString(uint32_t offset);
    uint32_t computeDynSymSize();
    // The dynamic symbols in host order (delete[]), or null.
    Elf32_Sym* readDynSym(uint32_t* count);
    // A copy (delete[]) of the DT_SONAME string, or null.
    char* soname();

private:
    friend class Elf32Extractor;
    void Reset();
    bool InFile(uint64_t offset, uint64_t size) const;

    Tools::IRandomStream* stream_;
    bool swap_;
    Elf32_Ehdr header_;
    int error_;
    Elf32_Phdr* program_headers_;
    Elf32_Dyn* dynamic_;
    uint32_t dynamic_count_;
    bool dynamic_cached_;
    StringTable* dynamic_strings_;
    bool dynamic_strings_cached_;
    bool owns_stream_;
};

} // namespace elf

#endif
