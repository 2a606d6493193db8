/*
 * Checks, converts and builds 32-bit ELF records in memory. The magic test and the byte-order test
 * work on a header as read from the file; where the orders differ, the swapEndian overloads
 * reverse a record's multi-byte fields in place. Nothing records that a swap took place, and a
 * second one undoes the first, so the caller must convert each record exactly once.
 */
#include "elf/Elf.h"

#include <cstring>
#include <new>

namespace elf {

namespace {

// Reverses the byte order of every field named, each in its own width.
template <typename... T> void Swap(T&... fields) {
    ((fields = Tools::swapEndian(fields)), ...);
}

} // namespace

bool checkMagic(const Elf32_Ehdr& header) {
    uint32_t magic = 0;
    std::memcpy(&magic, header.e_ident, sizeof(magic));
    // The bytes were loaded in host order; swapping on a big-endian host lets one constant serve
    // both.
    if (!Tools::littleEndianHost) {
        magic = Tools::swapEndian(magic);
    }
    return magic == kElfMagic;
}

bool swapEndianRequired(const Elf32_Ehdr& header) {
    // Data encoding 1 is little-endian, and any other value counts as big-endian. Encoding 2 on a
    // little-endian host gives false != true, so a swap is required.
    return (header.e_ident[kEiData] == 1) != Tools::littleEndianHost;
}

void swapEndian(Elf32_Ehdr& r) {
    // e_ident is single bytes and stays as it is, so swapEndianRequired gives the same answer
    // after the swap.
    Swap(r.e_type, r.e_machine, r.e_version, r.e_entry, r.e_phoff, r.e_shoff, r.e_flags, r.e_ehsize,
         r.e_phentsize, r.e_phnum, r.e_shentsize, r.e_shnum, r.e_shstrndx);
}

void swapEndian(Elf32_Shdr& r) {
    Swap(r.sh_name, r.sh_type, r.sh_flags, r.sh_addr, r.sh_offset, r.sh_size, r.sh_link, r.sh_info,
         r.sh_addralign, r.sh_entsize);
}

void swapEndian(Elf32_Phdr& r) {
    Swap(r.p_type, r.p_offset, r.p_vaddr, r.p_paddr, r.p_filesz, r.p_memsz, r.p_flags, r.p_align);
}

void swapEndian(Elf32_Sym& r) {
    // st_info and st_other are one byte each and have no order to reverse.
    Swap(r.st_name, r.st_value, r.st_size, r.st_shndx);
}

void swapEndian(Elf32_Rel& r) {
    Swap(r.r_offset, r.r_info);
}

void swapEndian(Elf32_Rela& r) {
    Swap(r.r_offset, r.r_info, r.r_addend);
}

void swapEndian(Elf32_Dyn& r) {
    Swap(r.d_tag, r.d_val);
}

void swapEndian(Elf32_Verdef& r) {
    Swap(r.vd_version, r.vd_flags, r.vd_ndx, r.vd_cnt, r.vd_hash, r.vd_aux, r.vd_next);
}

void swapEndian(Elf32_Verdaux& r) {
    Swap(r.vda_name, r.vda_next);
}

void swapEndian(Elf32_Verneed& r) {
    Swap(r.vn_version, r.vn_cnt, r.vn_file, r.vn_aux, r.vn_next);
}

void swapEndian(Elf32_Vernaux& r) {
    Swap(r.vna_hash, r.vna_flags, r.vna_other, r.vna_name, r.vna_next);
}

Elf32_Ehdr initEhdr(int machine, bool little) {
    // Fields are set in host order whatever `little` says; a header for the other order still
    // needs swapEndian before it is written. Entry point, table offsets and counts stay zero for
    // the caller to fill.
    Elf32_Ehdr header;
    std::memset(&header, 0, sizeof(header));
    header.e_ident[0] = 0x7F;
    header.e_ident[1] = 'E';
    header.e_ident[2] = 'L';
    header.e_ident[3] = 'F';
    header.e_ident[kEiClass] = 1;
    header.e_ident[kEiData] = little ? 1 : 2;
    header.e_ident[kEiVersion] = 1;
    header.e_type = 2;
    header.e_machine = static_cast<Elf32_Half>(machine);
    header.e_version = 1;
    header.e_ehsize = kEhdrSize;
    header.e_phentsize = kPhdrSize;
    header.e_shentsize = kShdrSize;
    return header;
}

uint32_t elfHash(const char* name, uint32_t buckets) {
    if (name == nullptr || *name == '\0' || buckets == 0) {
        return 0;
    }
    uint32_t h = 0;
    // Unsigned bytes keep characters above 0x7F from being added as negative numbers.
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c != 0; ++c) {
        h = (h << 4) + *c;
        uint32_t g = h & 0xF0000000u;
        if (g != 0) {
            // Folds the top four bits into bits 4 to 7 before they are cleared, so the next shift
            // loses nothing. "ab" gives 0x61, then 0x610 + 0x62 = 0x672, which is bucket 5 of 7.
            h ^= g >> 24;
        }
        h &= ~g;
    }
    return h % buckets;
}

} // namespace elf

namespace Tools {

char* strdup(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    size_t length = std::strlen(text);
    // The copy must be released with delete[], not free; null means null input or no memory.
    char* copy = new (std::nothrow) char[length + 1];
    if (copy != nullptr) {
        std::memcpy(copy, text, length + 1);
    }
    return copy;
}

} // namespace Tools
