#include "elf/Elf.h"

#include <cstring>
#include <new>

namespace elf {

namespace {

template <typename T> void Swap(T& field) {
    field = Tools::swapEndian(field);
}

} // namespace

bool checkMagic(const Elf32_Ehdr& header) {
    uint32_t magic = 0;
    std::memcpy(&magic, header.e_ident, sizeof(magic));
    if (!Tools::littleEndianHost) {
        magic = Tools::swapEndian(magic);
    }
    return magic == kElfMagic;
}

bool swapEndianRequired(const Elf32_Ehdr& header) {
    return (header.e_ident[kEiData] == 1) != Tools::littleEndianHost;
}

void swapEndian(Elf32_Ehdr& r) {
    Swap(r.e_type);
    Swap(r.e_machine);
    Swap(r.e_version);
    Swap(r.e_entry);
    Swap(r.e_phoff);
    Swap(r.e_shoff);
    Swap(r.e_flags);
    Swap(r.e_ehsize);
    Swap(r.e_phentsize);
    Swap(r.e_phnum);
    Swap(r.e_shentsize);
    Swap(r.e_shnum);
    Swap(r.e_shstrndx);
}

void swapEndian(Elf32_Shdr& r) {
    Swap(r.sh_name);
    Swap(r.sh_type);
    Swap(r.sh_flags);
    Swap(r.sh_addr);
    Swap(r.sh_offset);
    Swap(r.sh_size);
    Swap(r.sh_link);
    Swap(r.sh_info);
    Swap(r.sh_addralign);
    Swap(r.sh_entsize);
}

void swapEndian(Elf32_Phdr& r) {
    Swap(r.p_type);
    Swap(r.p_offset);
    Swap(r.p_vaddr);
    Swap(r.p_paddr);
    Swap(r.p_filesz);
    Swap(r.p_memsz);
    Swap(r.p_flags);
    Swap(r.p_align);
}

void swapEndian(Elf32_Sym& r) {
    Swap(r.st_name);
    Swap(r.st_value);
    Swap(r.st_size);
    Swap(r.st_shndx);
}

void swapEndian(Elf32_Rel& r) {
    Swap(r.r_offset);
    Swap(r.r_info);
}

void swapEndian(Elf32_Rela& r) {
    Swap(r.r_offset);
    Swap(r.r_info);
    Swap(r.r_addend);
}

void swapEndian(Elf32_Dyn& r) {
    Swap(r.d_tag);
    Swap(r.d_val);
}

void swapEndian(Elf32_Verdef& r) {
    Swap(r.vd_version);
    Swap(r.vd_flags);
    Swap(r.vd_ndx);
    Swap(r.vd_cnt);
    Swap(r.vd_hash);
    Swap(r.vd_aux);
    Swap(r.vd_next);
}

void swapEndian(Elf32_Verdaux& r) {
    Swap(r.vda_name);
    Swap(r.vda_next);
}

void swapEndian(Elf32_Verneed& r) {
    Swap(r.vn_version);
    Swap(r.vn_cnt);
    Swap(r.vn_file);
    Swap(r.vn_aux);
    Swap(r.vn_next);
}

void swapEndian(Elf32_Vernaux& r) {
    Swap(r.vna_hash);
    Swap(r.vna_flags);
    Swap(r.vna_other);
    Swap(r.vna_name);
    Swap(r.vna_next);
}

Elf32_Ehdr initEhdr(int machine, bool little) {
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
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c != 0; ++c) {
        h = (h << 4) + *c;
        uint32_t g = h & 0xF0000000u;
        if (g != 0) {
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
    char* copy = new (std::nothrow) char[length + 1];
    if (copy != nullptr) {
        std::memcpy(copy, text, length + 1);
    }
    return copy;
}

} // namespace Tools
