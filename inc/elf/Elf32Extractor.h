#ifndef KESTRO_ELF_ELF32EXTRACTOR_H
#define KESTRO_ELF_ELF32EXTRACTOR_H

#include <cstdint>

#include "elf/Elf32Reader.h"

namespace elf {

struct HashInfo {
    uint32_t bucket_count = 0;
    uint32_t chain_count = 0;
    const uint32_t* buckets = nullptr;
    const uint32_t* chains = nullptr;
    uint32_t* table = nullptr; // owned, delete[]

    HashInfo() = default;
    ~HashInfo() { delete[] table; }
    HashInfo(const HashInfo&) = delete;
    HashInfo& operator=(const HashInfo&) = delete;
};

struct ElfGroup {
    uint32_t flags = 0;
    uint32_t member_count = 0;
    uint32_t* members = nullptr; // owned
    char* name = nullptr;        // owned copy
    uint32_t info = 0;
    uint32_t link = 0;

    ElfGroup() = default;
    ~ElfGroup() {
        delete[] members;
        delete[] name;
    }
    ElfGroup(const ElfGroup&) = delete;
    ElfGroup& operator=(const ElfGroup&) = delete;
};

struct VerDef {
    uint16_t version = 0;
    uint16_t flags = 0;
    uint16_t index = 0;
    uint32_t hash = 0;
    uint32_t aux_count = 0;
    char** aux_names = nullptr; // owned, each owned

    VerDef() = default;
    ~VerDef();
    VerDef(const VerDef&) = delete;
    VerDef& operator=(const VerDef&) = delete;
};

struct VerNaux {
    char* name = nullptr; // owned
    uint32_t hash = 0;
    uint16_t other = 0;

    VerNaux() = default;
    ~VerNaux() { delete[] name; }
    VerNaux(const VerNaux&) = delete;
    VerNaux& operator=(const VerNaux&) = delete;
};

struct VerNeed {
    uint16_t version = 0;
    char* file = nullptr; // owned
    uint32_t aux_count = 0;
    VerNaux* aux = nullptr; // owned

    VerNeed() = default;
    ~VerNeed() {
        delete[] file;
        delete[] aux;
    }
    VerNeed(const VerNeed&) = delete;
    VerNeed& operator=(const VerNeed&) = delete;
};

// Sections, string tables, symbols, relocations, versions, groups and hash tables of the file
// a reader has opened. Results are new objects in host order that the caller deletes.
class Elf32Extractor {
public:
    explicit Elf32Extractor(Elf32Reader* reader);
    ~Elf32Extractor();
    Elf32Extractor(const Elf32Extractor&) = delete;
    Elf32Extractor& operator=(const Elf32Extractor&) = delete;

    // The section count; 0 when the headers could not be read (the reader's error is then 2).
    uint32_t getSectionCount() const { return section_headers_ != nullptr ? header_.e_shnum : 0; }
    // Header i, or header 0 when i is out of range (a zero header when there are none).
    const Elf32_Shdr& getSectionHeader(uint32_t index) const;
    const Elf32_Shdr* getSectionHeaders() const { return section_headers_; }

    uint32_t findSection(uint32_t type) const;
    uint32_t findSymtabIndex(bool symtab_only) const;
    uint32_t sectionNumberOf(const Elf32_Shdr& shdr) const;

    StringTable* extractSectionStringTable();
    StringTable* extractStringTable(const Elf32_Shdr& shdr);
    // sh_size / 16 symbols; count receives their number when given.
    Elf32_Sym* extractSymbolTable(const Elf32_Shdr& shdr, uint32_t* count = nullptr);
    Elf32_Sym* extractSymbolTable(bool symtab_only, uint32_t* count = nullptr);
    StringTable* extractSymbolStringTable(bool symtab_only);

    Elf32_Dyn* extractDyn(const Elf32_Shdr& shdr, uint32_t* count);
    Elf32_Rela* extractRela(const Elf32_Shdr& shdr, uint32_t* count);
    Elf32_Rel* extractRel(const Elf32_Shdr& shdr, uint32_t* count);
    HashInfo* extractHashInfo(const Elf32_Shdr& shdr);
    ElfGroup* extractGroup(const char* name, const Elf32_Shdr& shdr);

    uint16_t* extractVerSymArray(const Elf32_Shdr& shdr);
    uint16_t* extractVerSymArray(uint32_t* count);
    // sh_info + 1 definitions (delete[]), the walk ending early at a bad link.
    VerDef* extractVerDefs(const Elf32_Shdr& shdr);
    VerDef* extractVerDefs(uint32_t* count);
    VerNeed* extractVerNeeds(const Elf32_Shdr& shdr, uint32_t* count);

    // Six words for machine 8 only, else null.
    uint32_t* extractRegInfo();

private:
    template <typename T> T* ExtractRecords(const Elf32_Shdr& shdr, uint32_t type, uint32_t* count);

    Elf32Reader* reader_;
    Elf32_Ehdr header_;
    Elf32_Shdr* section_headers_;
    bool owns_headers_;
};

} // namespace elf

#endif
