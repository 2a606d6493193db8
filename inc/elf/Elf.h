#ifndef KESTRO_ELF_ELF_H
#define KESTRO_ELF_ELF_H

#include <cstdint>

// The System V records of 32-bit ELF objects. Every record the reader hands out is in host byte
// order, whatever the byte order of the file.
namespace elf {

using Elf32_Addr = uint32_t;
using Elf32_Half = uint16_t;
using Elf32_Off = uint32_t;
using Elf32_Sword = int32_t;
using Elf32_Word = uint32_t;

constexpr uint32_t kEiNident = 16;
constexpr uint32_t kEiClass = 4;
constexpr uint32_t kEiData = 5;
constexpr uint32_t kEiVersion = 6;
// The four bytes 0x7F 'E' 'L' 'F' read as a little-endian word.
constexpr uint32_t kElfMagic = 0x464C457F;

constexpr uint32_t kEhdrSize = 52;
constexpr uint32_t kShdrSize = 40;
constexpr uint32_t kPhdrSize = 32;
constexpr uint32_t kSymSize = 16;
constexpr uint32_t kRelSize = 8;
constexpr uint32_t kRelaSize = 12;
constexpr uint32_t kDynSize = 8;

constexpr uint32_t SHT_NULL = 0;
constexpr uint32_t SHT_SYMTAB = 2;
constexpr uint32_t SHT_STRTAB = 3;
constexpr uint32_t SHT_RELA = 4;
constexpr uint32_t SHT_HASH = 5;
constexpr uint32_t SHT_DYNAMIC = 6;
constexpr uint32_t SHT_NOBITS = 8;
constexpr uint32_t SHT_REL = 9;
constexpr uint32_t SHT_DYNSYM = 11;
constexpr uint32_t SHT_GNU_verdef = 0x6FFFFFFD;
constexpr uint32_t SHT_GNU_verneed = 0x6FFFFFFE;
constexpr uint32_t SHT_GNU_versym = 0x6FFFFFFF;
constexpr uint32_t SHT_REGINFO = 0x70000006;

// Section flags.
constexpr uint32_t SHF_WRITE = 0x1;
constexpr uint32_t SHF_ALLOC = 0x2;

// EI_DATA of a big-endian file.
constexpr uint8_t ELFDATA2MSB = 2;
constexpr uint32_t kRegInfoMachine = 8;

constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t PT_DYNAMIC = 2;

constexpr int32_t DT_NULL = 0;
constexpr int32_t DT_HASH = 4;
constexpr int32_t DT_STRTAB = 5;
constexpr int32_t DT_SYMTAB = 6;
constexpr int32_t DT_STRSZ = 10;
constexpr int32_t DT_SONAME = 14;

struct Elf32_Ehdr {
    unsigned char e_ident[kEiNident];
    Elf32_Half e_type;
    Elf32_Half e_machine;
    Elf32_Word e_version;
    Elf32_Addr e_entry;
    Elf32_Off e_phoff;
    Elf32_Off e_shoff;
    Elf32_Word e_flags;
    Elf32_Half e_ehsize;
    Elf32_Half e_phentsize;
    Elf32_Half e_phnum;
    Elf32_Half e_shentsize;
    Elf32_Half e_shnum;
    Elf32_Half e_shstrndx;
};

struct Elf32_Shdr {
    Elf32_Word sh_name;
    Elf32_Word sh_type;
    Elf32_Word sh_flags;
    Elf32_Addr sh_addr;
    Elf32_Off sh_offset;
    Elf32_Word sh_size;
    Elf32_Word sh_link;
    Elf32_Word sh_info;
    Elf32_Word sh_addralign;
    Elf32_Word sh_entsize;
};

struct Elf32_Phdr {
    Elf32_Word p_type;
    Elf32_Off p_offset;
    Elf32_Addr p_vaddr;
    Elf32_Addr p_paddr;
    Elf32_Word p_filesz;
    Elf32_Word p_memsz;
    Elf32_Word p_flags;
    Elf32_Word p_align;
};

struct Elf32_Sym {
    Elf32_Word st_name;
    Elf32_Addr st_value;
    Elf32_Word st_size;
    unsigned char st_info;
    unsigned char st_other;
    Elf32_Half st_shndx;
};

struct Elf32_Rel {
    Elf32_Addr r_offset;
    Elf32_Word r_info;
};

struct Elf32_Rela {
    Elf32_Addr r_offset;
    Elf32_Word r_info;
    Elf32_Sword r_addend;
};

struct Elf32_Dyn {
    Elf32_Sword d_tag;
    Elf32_Word d_val;
};

struct Elf32_Verdef {
    Elf32_Half vd_version;
    Elf32_Half vd_flags;
    Elf32_Half vd_ndx;
    Elf32_Half vd_cnt;
    Elf32_Word vd_hash;
    Elf32_Word vd_aux;
    Elf32_Word vd_next;
};

struct Elf32_Verdaux {
    Elf32_Word vda_name;
    Elf32_Word vda_next;
};

struct Elf32_Verneed {
    Elf32_Half vn_version;
    Elf32_Half vn_cnt;
    Elf32_Word vn_file;
    Elf32_Word vn_aux;
    Elf32_Word vn_next;
};

struct Elf32_Vernaux {
    Elf32_Word vna_hash;
    Elf32_Half vna_flags;
    Elf32_Half vna_other;
    Elf32_Word vna_name;
    Elf32_Word vna_next;
};

static_assert(sizeof(Elf32_Ehdr) == kEhdrSize);
static_assert(sizeof(Elf32_Shdr) == kShdrSize);
static_assert(sizeof(Elf32_Phdr) == kPhdrSize);
static_assert(sizeof(Elf32_Sym) == kSymSize);
static_assert(sizeof(Elf32_Rel) == kRelSize);
static_assert(sizeof(Elf32_Rela) == kRelaSize);
static_assert(sizeof(Elf32_Dyn) == kDynSize);

// True when the identification starts with 0x7F 'E' 'L' 'F'.
bool checkMagic(const Elf32_Ehdr& header);
// True when the file's byte order (EI_DATA 1 is little-endian) differs from the host's.
bool swapEndianRequired(const Elf32_Ehdr& header);

// Byte-swap every multi-byte field in place.
void swapEndian(Elf32_Ehdr& record);
void swapEndian(Elf32_Shdr& record);
void swapEndian(Elf32_Phdr& record);
void swapEndian(Elf32_Sym& record);
void swapEndian(Elf32_Rel& record);
void swapEndian(Elf32_Rela& record);
void swapEndian(Elf32_Dyn& record);
void swapEndian(Elf32_Verdef& record);
void swapEndian(Elf32_Verdaux& record);
void swapEndian(Elf32_Verneed& record);
void swapEndian(Elf32_Vernaux& record);

// A fresh executable header of class 32-bit for the machine, in host order.
Elf32_Ehdr initEhdr(int machine, bool little);

// The System V hash of the name modulo buckets; 0 for an empty name or no buckets.
uint32_t elfHash(const char* name, uint32_t buckets);

} // namespace elf

namespace Tools {

constexpr bool littleEndianHost = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

inline uint32_t swapEndian(uint32_t value) {
    return __builtin_bswap32(value);
}
inline uint16_t swapEndian(uint16_t value) {
    return __builtin_bswap16(value);
}
inline int32_t swapEndian(int32_t value) {
    return static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(value)));
}

// A copy made with array new; null for null.
char* strdup(const char* text);

} // namespace Tools

#endif
