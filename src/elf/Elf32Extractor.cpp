/*
 * Turns the sections of a 32-bit ELF file into arrays and objects in host byte order. The
 * constructor loads the section header table through the reader, and lookups by type or link then
 * choose the header that an extract method works on. Such a method has the reader fetch the raw
 * bytes, copies them into a typed allocation, swaps the fields if the reader asks for it, and
 * hands the result to the caller to delete. Null means the section is absent, unsuitable or
 * unreadable, or that memory ran out, which also sets the reader's error_. The reader is borrowed
 * and must outlive the extractor.
 */
#include "elf/Elf32Extractor.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "elf/Format.h"

namespace elf {

namespace {

// Static, so the reference that getSectionHeader returns when no table was loaded stays valid.
const Elf32_Shdr kNoSection = {};

// A malformed link in a version section: one message on the standard error stream.
void ReportBadLink(const char* format, ...) {
    Tools::StringTransfer message;
    va_list args;
    va_start(args, format);
    Tools::default_format.vprintf(message, format, args);
    va_end(args);
    std::fputs(message.c_str(), stderr);
}

// Works in place, so a second pass would restore the file's order. Callers test the reader's
// swap() first.
void SwapWords(uint32_t* words, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        words[i] = Tools::swapEndian(words[i]);
    }
}

} // namespace

// Frees just the first aux_count names. extractVerDefs leaves the slots beyond that uninitialised,
// so aux_count must never run ahead of the filled slots.
VerDef::~VerDef() {
    if (aux_names != nullptr) {
        for (uint32_t i = 0; i < aux_count; ++i) {
            delete[] aux_names[i];
        }
        delete[] aux_names;
    }
}

Elf32Extractor::Elf32Extractor(Elf32Reader* reader)
    : reader_(reader), header_(reader->header()), section_headers_(nullptr), owns_headers_(true) {
    // kOutOfMemory is let through because the reader can report it after the ELF header itself was
    // read correctly, so the section table may still be loadable. Other errors leave header_
    // without usable values.
    if (header_.e_shnum == 0 ||
        (reader->error() != Elf32Reader::kNoError && reader->error() != Elf32Reader::kOutOfMemory)) {
        return;
    }
    section_headers_ = reader->readSectionHeaders();
    if (section_headers_ == nullptr && reader->error_ == Elf32Reader::kNoError) {
        // The header table does not lie inside the file: report it like any short read.
        reader->error_ = Elf32Reader::kReadError;
    }
}

Elf32Extractor::~Elf32Extractor() {
    if (owns_headers_) {
        delete[] section_headers_;
    }
}

// An index past the end falls back to entry 0, which ELF reserves as the null section, so the
// caller gets a valid reference in each case.
const Elf32_Shdr& Elf32Extractor::getSectionHeader(uint32_t index) const {
    if (section_headers_ == nullptr) {
        return kNoSection;
    }
    return index < header_.e_shnum ? section_headers_[index] : section_headers_[0];
}

// Starts at 1 because entry 0 is the reserved null section, which frees 0 to mean "not found". The
// table is indexed without a null check, so the loop depends on getSectionCount() being 0 when no
// table was loaded.
uint32_t Elf32Extractor::findSection(uint32_t type) const {
    for (uint32_t i = 1; i < getSectionCount(); ++i) {
        if (section_headers_[i].sh_type == type) {
            return i;
        }
    }
    return 0;
}

// Prefers the dynamic symbol table and falls back to the full one. With symtab_only set, the
// dynamic table is not considered, even if it is the only one present.
uint32_t Elf32Extractor::findSymtabIndex(bool symtab_only) const {
    if (!symtab_only) {
        uint32_t index = findSection(SHT_DYNSYM);
        if (index != 0) {
            return index;
        }
    }
    return findSection(SHT_SYMTAB);
}

uint32_t Elf32Extractor::sectionNumberOf(const Elf32_Shdr& shdr) const {
    uint32_t count = getSectionCount();
    if (count == 0) {
        return 0;
    }
    // A reference into our own table gives its index by pointer subtraction. A header that the
    // caller copied lies elsewhere and is matched below by offset, type and size.
    if (&shdr >= section_headers_ && &shdr < section_headers_ + count) {
        return static_cast<uint32_t>(&shdr - section_headers_);
    }
    for (uint32_t i = 1; i < count; ++i) {
        const Elf32_Shdr& s = section_headers_[i];
        if (s.sh_offset == shdr.sh_offset && s.sh_type == shdr.sh_type && s.sh_size == shdr.sh_size) {
            return i;
        }
    }
    return 0;
}

StringTable* Elf32Extractor::extractSectionStringTable() {
    uint32_t index = header_.e_shstrndx;
    // Index 0 means the file names no section string table. The upper bound matters because
    // e_shstrndx comes straight from the file.
    if (index == 0 || index >= getSectionCount()) {
        return nullptr;
    }
    return extractStringTable(section_headers_[index]);
}

StringTable* Elf32Extractor::extractStringTable(const Elf32_Shdr& shdr) {
    if (shdr.sh_type != SHT_STRTAB) {
        return nullptr;
    }
    uint8_t* bytes = reader_->readSectionData(shdr);
    if (bytes == nullptr) {
        return nullptr;
    }
    // copyOf makes its own terminated copy, so the raw bytes can be released whether or not it
    // succeeds.
    StringTable* table = StringTable::copyOf(bytes, shdr.sh_size);
    delete[] bytes;
    if (table == nullptr) {
        reader_->error_ = Elf32Reader::kOutOfMemory;
    }
    return table;
}

// Shared path for sections that are plain arrays of one record type. The size is rounded down to
// whole records: a 40-byte section of 16-byte symbols gives 2, and the last 8 bytes are ignored.
// The count is zeroed first, so it is valid on each failure exit too.
template <typename T>
T* Elf32Extractor::ExtractRecords(const Elf32_Shdr& shdr, uint32_t type, uint32_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    if (shdr.sh_type != type) {
        return nullptr;
    }
    uint32_t n = shdr.sh_size / sizeof(T);
    uint8_t* bytes = reader_->readSectionData(shdr);
    if (bytes == nullptr) {
        return nullptr;
    }
    // At least one element is allocated, so an empty section gives a non-null array with count 0,
    // while null is kept for failure.
    T* records = new (std::nothrow) T[n == 0 ? 1 : n];
    if (records == nullptr) {
        delete[] bytes;
        reader_->error_ = Elf32Reader::kOutOfMemory;
        return nullptr;
    }
    std::memcpy(records, bytes, sizeof(T) * n);
    delete[] bytes;
    if (reader_->swap()) {
        for (uint32_t i = 0; i < n; ++i) {
            swapEndian(records[i]);
        }
    }
    if (count != nullptr) {
        *count = n;
    }
    return records;
}

Elf32_Sym* Elf32Extractor::extractSymbolTable(const Elf32_Shdr& shdr, uint32_t* count) {
    // Both symbol table types share one record layout. A header of some other type is compared
    // with SHT_SYMTAB and therefore rejected in ExtractRecords.
    uint32_t type = shdr.sh_type == SHT_DYNSYM ? SHT_DYNSYM : SHT_SYMTAB;
    return ExtractRecords<Elf32_Sym>(shdr, type, count);
}

Elf32_Sym* Elf32Extractor::extractSymbolTable(bool symtab_only, uint32_t* count) {
    uint32_t index = findSymtabIndex(symtab_only);
    if (index == 0) {
        if (count != nullptr) {
            *count = 0;
        }
        return nullptr;
    }
    return extractSymbolTable(section_headers_[index], count);
}

StringTable* Elf32Extractor::extractSymbolStringTable(bool symtab_only) {
    uint32_t index = findSymtabIndex(symtab_only);
    if (index == 0) {
        return nullptr;
    }
    // In a symbol table section, sh_link holds the index of the string table for its names. It is
    // range-checked before use, and extractStringTable then checks the type of the section it
    // leads to.
    uint32_t link = section_headers_[index].sh_link;
    if (link == 0 || link >= getSectionCount()) {
        return nullptr;
    }
    return extractStringTable(section_headers_[link]);
}

Elf32_Dyn* Elf32Extractor::extractDyn(const Elf32_Shdr& shdr, uint32_t* count) {
    return ExtractRecords<Elf32_Dyn>(shdr, SHT_DYNAMIC, count);
}

Elf32_Rela* Elf32Extractor::extractRela(const Elf32_Shdr& shdr, uint32_t* count) {
    return ExtractRecords<Elf32_Rela>(shdr, SHT_RELA, count);
}

Elf32_Rel* Elf32Extractor::extractRel(const Elf32_Shdr& shdr, uint32_t* count) {
    return ExtractRecords<Elf32_Rel>(shdr, SHT_REL, count);
}

HashInfo* Elf32Extractor::extractHashInfo(const Elf32_Shdr& shdr) {
    if (shdr.sh_type != SHT_HASH) {
        return nullptr;
    }
    uint32_t words = shdr.sh_size / 4;
    // The two leading count words must be present before anything is read, so a section under 8
    // bytes is refused here.
    uint8_t* bytes = words >= 2 ? reader_->readSectionData(shdr) : nullptr;
    if (bytes == nullptr) {
        return nullptr;
    }
    HashInfo* info = new (std::nothrow) HashInfo;
    uint32_t* table = new (std::nothrow) uint32_t[words];
    // The two allocations are tested together. Deleting a null pointer does nothing, so one exit
    // serves whichever of them failed.
    if (info == nullptr || table == nullptr) {
        delete[] bytes;
        delete info;
        delete[] table;
        reader_->error_ = Elf32Reader::kOutOfMemory;
        return nullptr;
    }
    std::memcpy(table, bytes, uint64_t{words} * 4);
    delete[] bytes;
    if (reader_->swap()) {
        SwapWords(table, words);
    }
    // The table is handed to info before the counts are checked, because the reject path below
    // deletes info alone.
    info->table = table;
    // The counts come from the file: both arrays must lie inside the section.
    if (uint64_t{2} + table[0] + table[1] > words) {
        delete info;
        return nullptr;
    }
    info->bucket_count = table[0];
    info->chain_count = table[1];
    info->buckets = table + 2;
    info->chains = table + 2 + table[0];
    return info;
}

ElfGroup* Elf32Extractor::extractGroup(const char* name, const Elf32_Shdr& shdr) {
    uint32_t words = shdr.sh_size / 4;
    // The first word holds the group flags, so a section without even one word is rejected.
    uint8_t* bytes = words >= 1 ? reader_->readSectionData(shdr) : nullptr;
    if (bytes == nullptr) {
        return nullptr;
    }
    ElfGroup* group = new (std::nothrow) ElfGroup;
    uint32_t* members = new (std::nothrow) uint32_t[words];
    if (group == nullptr || members == nullptr) {
        delete[] bytes;
        delete group;
        delete[] members;
        reader_->error_ = Elf32Reader::kOutOfMemory;
        return nullptr;
    }
    std::memcpy(members, bytes, uint64_t{words} * 4);
    delete[] bytes;
    if (reader_->swap()) {
        SwapWords(members, words);
    }
    group->flags = members[0];
    // Closes the gap left by the flags word so that members starts at the first section index. The
    // ranges overlap, which calls for memmove. A 12-byte section has 3 words: one of flags and two
    // members.
    std::memmove(members, members + 1, (uint64_t{words} - 1) * 4);
    group->members = members;
    group->member_count = words - 1;
    group->name = Tools::strdup(name);
    group->info = shdr.sh_info;
    group->link = shdr.sh_link;
    return group;
}

// Gives one 16-bit version per symbol, in symbol order. The length is not returned; the caller
// derives it as sh_size / 2, as the overload below does.
uint16_t* Elf32Extractor::extractVerSymArray(const Elf32_Shdr& shdr) {
    uint32_t n = shdr.sh_size / 2;
    uint8_t* bytes = reader_->readSectionData(shdr);
    if (bytes == nullptr) {
        return nullptr;
    }
    uint16_t* versions = new (std::nothrow) uint16_t[n == 0 ? 1 : n];
    if (versions == nullptr) {
        delete[] bytes;
        reader_->error_ = Elf32Reader::kOutOfMemory;
        return nullptr;
    }
    std::memcpy(versions, bytes, uint64_t{n} * 2);
    delete[] bytes;
    if (reader_->swap()) {
        for (uint32_t i = 0; i < n; ++i) {
            versions[i] = Tools::swapEndian(versions[i]);
        }
    }
    return versions;
}

uint16_t* Elf32Extractor::extractVerSymArray(uint32_t* count) {
    *count = 0;
    // Looks for the version array whose sh_link names the symbol table that findSymtabIndex(false)
    // picks, so that entry i of both arrays describes the same symbol. The count stays 0 if no
    // such section exists or reading it fails.
    uint32_t symbols = findSymtabIndex(false);
    for (uint32_t i = 1; symbols != 0 && i < getSectionCount(); ++i) {
        const Elf32_Shdr& s = section_headers_[i];
        if (s.sh_type == SHT_GNU_versym && s.sh_link == symbols) {
            uint16_t* versions = extractVerSymArray(s);
            if (versions != nullptr) {
                *count = s.sh_size / 2;
            }
            return versions;
        }
    }
    return nullptr;
}

VerDef* Elf32Extractor::extractVerDefs(const Elf32_Shdr& shdr) {
    uint8_t* bytes = reader_->readSectionData(shdr);
    if (bytes == nullptr) {
        return nullptr;
    }
    // A definition takes at least 20 bytes, so a count beyond that cannot be genuine.
    uint32_t count = shdr.sh_info;
    if (count > shdr.sh_size / sizeof(Elf32_Verdef)) {
        count = shdr.sh_size / sizeof(Elf32_Verdef);
    }
    // One slot more than the count, since slot 0 stays in its default state. With sh_info 3 there
    // are four slots, and definitions go into 1 to 3. The addition is widened so it cannot wrap.
    VerDef* defs = new (std::nothrow) VerDef[uint64_t{count} + 1];
    if (defs == nullptr) {
        delete[] bytes;
        reader_->error_ = Elf32Reader::kOutOfMemory;
        return nullptr;
    }
    StringTable* strings =
        shdr.sh_link < getSectionCount() ? extractStringTable(section_headers_[shdr.sh_link]) : nullptr;
    uint64_t offset = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // The offset follows links taken from the file, so each record is checked to lie wholly
        // inside the section before it is copied. The copy also avoids reading a record at an
        // unaligned address.
        if (offset + sizeof(Elf32_Verdef) > shdr.sh_size) {
            break;
        }
        Elf32_Verdef def;
        std::memcpy(&def, bytes + offset, sizeof(def));
        if (reader_->swap()) {
            swapEndian(def);
        }
        // Definitions are indexed from 1, as the version-symbol array refers to them.
        VerDef& out = defs[i + 1];
        out.version = def.vd_version;
        out.flags = def.vd_flags;
        out.index = def.vd_ndx;
        out.hash = def.vd_hash;
        out.aux_names = new (std::nothrow) char*[def.vd_cnt == 0 ? 1 : def.vd_cnt];
        // vd_aux counts from the start of its definition, while vda_next counts from the current
        // name entry. For a definition at 28 with vd_aux 20, the first name is at 48, and a
        // vda_next of 8 leads to 56.
        uint64_t aux = offset + def.vd_aux;
        for (uint32_t j = 0; out.aux_names != nullptr && j < def.vd_cnt; ++j) {
            if (aux + sizeof(Elf32_Verdaux) > shdr.sh_size) {
                break;
            }
            Elf32_Verdaux name;
            std::memcpy(&name, bytes + aux, sizeof(name));
            if (reader_->swap()) {
                swapEndian(name);
            }
            out.aux_names[j] = Tools::strdup(strings != nullptr ? strings->get(name.vda_name) : "???");
            // Raised once the slot is filled, so that stopping early still leaves the destructor a
            // correct number of names to free.
            out.aux_count = j + 1;
            if (name.vda_next == 0) {
                break;
            }
            aux += name.vda_next;
        }
        // A zero link ends the chain even if sh_info promised more. The remaining slots keep their
        // default state.
        if (def.vd_next == 0) {
            break;
        }
        offset += def.vd_next;
    }
    delete strings;
    delete[] bytes;
    return defs;
}

VerDef* Elf32Extractor::extractVerDefs(uint32_t* count) {
    *count = 0;
    uint32_t index = findSection(SHT_GNU_verdef);
    if (index == 0) {
        return nullptr;
    }
    const Elf32_Shdr& shdr = section_headers_[index];
    VerDef* defs = extractVerDefs(shdr);
    if (defs != nullptr) {
        // Repeats the limit used by the other overload, so the two must change together. The
        // result is the number of slots, including the unused slot 0, and not the number of
        // definitions found.
        uint32_t n = shdr.sh_info;
        if (n > shdr.sh_size / sizeof(Elf32_Verdef)) {
            n = shdr.sh_size / sizeof(Elf32_Verdef);
        }
        *count = n + 1;
    }
    return defs;
}

// Walks the chain of needed files and, for each, its list of required versions. count must not be
// null. It receives the number of entries filled, which is below sh_info when the chain ends early
// or a link leaves the section.
VerNeed* Elf32Extractor::extractVerNeeds(const Elf32_Shdr& shdr, uint32_t* count) {
    *count = 0;
    uint8_t* bytes = reader_->readSectionData(shdr);
    if (bytes == nullptr) {
        return nullptr;
    }
    uint32_t n = shdr.sh_info;
    if (n > shdr.sh_size / sizeof(Elf32_Verneed)) {
        n = shdr.sh_size / sizeof(Elf32_Verneed);
    }
    VerNeed* needs = new (std::nothrow) VerNeed[n == 0 ? 1 : n];
    if (needs == nullptr) {
        delete[] bytes;
        reader_->error_ = Elf32Reader::kOutOfMemory;
        return nullptr;
    }
    StringTable* strings =
        shdr.sh_link < getSectionCount() ? extractStringTable(section_headers_[shdr.sh_link]) : nullptr;
    // Used just for the messages, which name the section by number.
    int section = static_cast<int>(sectionNumberOf(shdr));
    uint64_t offset = 0;
    uint32_t done = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (offset + sizeof(Elf32_Verneed) > shdr.sh_size) {
            ReportBadLink("Bad vn_next field in .verneed section #%d: %lx\n", section,
                          static_cast<unsigned long>(offset));
            break;
        }
        Elf32_Verneed need;
        std::memcpy(&need, bytes + offset, sizeof(need));
        if (reader_->swap()) {
            swapEndian(need);
        }
        VerNeed& out = needs[i];
        out.version = need.vn_version;
        // Without a usable string table the entry is still kept, under a placeholder name, so
        // hashes and version numbers are not lost.
        out.file = Tools::strdup(strings != nullptr ? strings->get(need.vn_file) : "???");
        out.aux = new (std::nothrow) VerNaux[need.vn_cnt == 0 ? 1 : need.vn_cnt];
        // Counted before the version list is walked, so an entry whose list breaks off is still
        // reported to the caller with the versions read so far.
        done = i + 1;
        uint64_t aux = offset + need.vn_aux;
        for (uint32_t j = 0; out.aux != nullptr && j < need.vn_cnt; ++j) {
            if (aux + sizeof(Elf32_Vernaux) > shdr.sh_size) {
                ReportBadLink("Bad vn_naux field in .verneed section #%d, naux #%d: %lx+%lx\n", section,
                              static_cast<int>(j), static_cast<unsigned long>(offset),
                              static_cast<unsigned long>(aux - offset));
                break;
            }
            Elf32_Vernaux item;
            std::memcpy(&item, bytes + aux, sizeof(item));
            if (reader_->swap()) {
                swapEndian(item);
            }
            out.aux[j].name = Tools::strdup(strings != nullptr ? strings->get(item.vna_name) : "???");
            out.aux[j].hash = item.vna_hash;
            out.aux[j].other = item.vna_other;
            out.aux_count = j + 1;
            aux += item.vna_next;
        }
        if (need.vn_next == 0) {
            break;
        }
        offset += need.vn_next;
    }
    std::fflush(stderr);
    delete strings;
    delete[] bytes;
    *count = done;
    return needs;
}

uint32_t* Elf32Extractor::extractRegInfo() {
    constexpr uint32_t kWords = 6;
    if (header_.e_machine != kRegInfoMachine) {
        return nullptr;
    }
    uint32_t index = findSection(SHT_REGINFO);
    if (index == 0) {
        return nullptr;
    }
    uint32_t* words = new (std::nothrow) uint32_t[kWords];
    if (words == nullptr) {
        reader_->error_ = Elf32Reader::kOutOfMemory;
        return nullptr;
    }
    // Asks for exactly 24 bytes. A shorter section makes the reader return a smaller number, which
    // is treated as failure, so the caller never gets a partly filled array.
    if (reader_->readSectionData(section_headers_[index], words, kWords * 4, 0) != kWords * 4) {
        delete[] words;
        return nullptr;
    }
    if (reader_->swap()) {
        SwapWords(words, kWords);
    }
    return words;
}

} // namespace elf
