/*
 * Opens a 32-bit ELF file, checks and byte-swaps its header, and gives bounds-checked access to
 * its program headers, sections and dynamic data. The constructors lead to init, which leaves its
 * outcome in error_; later calls go through InFile before they touch the stream. Dynamic entries
 * and strings are loaded on first use and kept until Reset, and pointers to them belong to the
 * reader. The read methods that return non-const arrays give the caller a copy to delete.
 */
#include "elf/Elf32Reader.h"

#include <cstring>
#include <new>

namespace elf {

namespace {

const char kUnknownName[] = "???";

} // namespace

// Adds a terminator beyond the given bytes, so a last string that the file leaves open still ends
// inside the allocation. size does not count that extra byte.
StringTable* StringTable::copyOf(const void* bytes, uint32_t size) {
    StringTable* table = new (std::nothrow) StringTable;
    char* characters = new (std::nothrow) char[static_cast<size_t>(size) + 1];
    if (table == nullptr || characters == nullptr) {
        delete table;
        delete[] characters;
        return nullptr;
    }
    std::memcpy(characters, bytes, size);
    characters[size] = '\0';
    table->characters = characters;
    table->size = size;
    table->owned = true;
    return table;
}

StringTable::~StringTable() {
    if (owned) {
        delete[] characters;
    }
}

// An offset outside the table yields the shared placeholder and never null. soname compares
// against that very pointer to detect a failed lookup, so it must not be replaced by a copy.
const char* StringTable::get(uint32_t offset) const {
    if (characters == nullptr || offset >= size) {
        return kUnknownName;
    }
    return characters + offset;
}

Elf32Reader::Elf32Reader(const char* path)
    : stream_(nullptr), swap_(false), header_(), error_(kNoError), program_headers_(nullptr),
      dynamic_(nullptr), dynamic_count_(0), dynamic_cached_(false), dynamic_strings_(nullptr),
      dynamic_strings_cached_(false), owns_stream_(true) {
    // stream_ is still null here. On failure the file is deleted at once and stream_ stays null,
    // which makes later range checks fail instead of reading.
    Tools::InputFile* file = new (std::nothrow) Tools::InputFile(path, nullptr);
    if (file == nullptr || file->error() != 0) {
        delete file;
        error_ = kCannotOpen;
        return;
    }
    init(file);
}

Elf32Reader::Elf32Reader(const Tools::FileName* name)
    : stream_(nullptr), swap_(false), header_(), error_(kNoError), program_headers_(nullptr),
      dynamic_(nullptr), dynamic_count_(0), dynamic_cached_(false), dynamic_strings_(nullptr),
      dynamic_strings_cached_(false), owns_stream_(true) {
    Tools::InputFile* file = new (std::nothrow) Tools::InputFile(name, nullptr);
    if (file == nullptr || file->error() != 0) {
        delete file;
        error_ = kCannotOpen;
        return;
    }
    init(file);
}

// The stream is borrowed: owns_stream_ is false, so the destructor leaves it alone and the caller
// must keep it alive as long as the reader.
Elf32Reader::Elf32Reader(Tools::IRandomStream* stream)
    : stream_(nullptr), swap_(false), header_(), error_(kNoError), program_headers_(nullptr),
      dynamic_(nullptr), dynamic_count_(0), dynamic_cached_(false), dynamic_strings_(nullptr),
      dynamic_strings_cached_(false), owns_stream_(false) {
    if (stream == nullptr) {
        error_ = kCannotOpen;
        return;
    }
    init(stream);
}

Elf32Reader::~Elf32Reader() {
    Reset();
    if (owns_stream_) {
        delete stream_;
    }
}

// Drops what was loaded from the current stream. The cached flags are cleared with the pointers;
// otherwise getDyn and readDynString would go on answering from the old state and never reload.
void Elf32Reader::Reset() {
    delete[] program_headers_;
    program_headers_ = nullptr;
    delete[] dynamic_;
    dynamic_ = nullptr;
    dynamic_count_ = 0;
    dynamic_cached_ = false;
    delete dynamic_strings_;
    dynamic_strings_ = nullptr;
    dynamic_strings_cached_ = false;
}

void Elf32Reader::init(Tools::IRandomStream* stream) {
    Reset();
    // An owned stream is released when another one replaces it. Passing the same stream again
    // reloads the file without deleting it.
    if (stream_ != stream && owns_stream_) {
        delete stream_;
    }
    stream_ = stream;
    error_ = kNoError;
    swap_ = false;
    std::memset(&header_, 0, sizeof(header_));
    if (stream_ == nullptr) {
        error_ = kCannotOpen;
        return;
    }
    if (!readBytesAt(&header_, 0, kEhdrSize)) {
        std::memset(&header_, 0, sizeof(header_));
        error_ = kReadError;
        return;
    }
    // A 64-bit file has other record layouts; reading it with these would give wrong values.
    if (!checkMagic(header_) || header_.e_ident[kEiClass] != 1) {
        error_ = kNotElf;
        return;
    }
    // The magic and class tests above use single bytes, which have no byte order. From here on
    // multi-byte fields are read, so the header has to be swapped before e_phnum is used.
    swap_ = swapEndianRequired(header_);
    if (swap_) {
        swapEndian(header_);
    }
    // Having no program headers is normal, for instance in relocatable object files, so it is not
    // an error.
    if (header_.e_phnum == 0) {
        return;
    }
    // The table is read as one array, which works just when the file's entry size equals ours.
    // Checking the range first also keeps the allocation within the file's size.
    if (header_.e_phentsize != kPhdrSize || !InFile(header_.e_phoff, uint64_t{header_.e_phnum} * kPhdrSize)) {
        error_ = kReadError;
        return;
    }
    program_headers_ = new (std::nothrow) Elf32_Phdr[header_.e_phnum];
    if (program_headers_ == nullptr) {
        error_ = kOutOfMemory;
        return;
    }
    if (!readBytesAt(program_headers_, header_.e_phoff, uint32_t{header_.e_phnum} * kPhdrSize)) {
        delete[] program_headers_;
        program_headers_ = nullptr;
        error_ = kReadError;
        return;
    }
    if (swap_) {
        for (uint32_t i = 0; i < header_.e_phnum; ++i) {
            swapEndian(program_headers_[i]);
        }
    }
}

const char* Elf32Reader::getFileName() const {
    return stream_ != nullptr ? stream_->getFileName() : "";
}

uint32_t Elf32Reader::getFileLength() const {
    return stream_ != nullptr ? stream_->getLength() : 0;
}

// The sum is done in 64 bits. An offset of 0xFFFFFFF0 with size 0x20 gives 0x100000010 and fails,
// where 32-bit arithmetic would wrap to 0x10 and pass.
bool Elf32Reader::InFile(uint64_t offset, uint64_t size) const {
    return stream_ != nullptr && offset + size <= getFileLength();
}

// All or nothing: a read that returns fewer bytes than asked counts as failure, though the buffer
// may already be partly overwritten.
bool Elf32Reader::readBytesAt(void* buffer, uint32_t offset, uint32_t size) {
    if (!InFile(offset, size)) {
        return false;
    }
    if (size == 0) {
        return true;
    }
    int32_t got = stream_->read(offset, buffer, size);
    return got >= 0 && static_cast<uint32_t>(got) == size;
}

// The caller owns the buffer. A range outside the file or a short read returns null without
// touching error_; a failed allocation sets kOutOfMemory.
uint8_t* Elf32Reader::readBytesAt(uint32_t offset, uint32_t size) {
    // Checked before allocating, so a corrupt size never asks for more memory than the file has.
    if (!InFile(offset, size)) {
        return nullptr;
    }
    // One byte is allocated for a zero size, so an empty range succeeds with a non-null buffer.
    uint8_t* buffer = new (std::nothrow) uint8_t[size == 0 ? 1 : size];
    if (buffer == nullptr) {
        error_ = kOutOfMemory;
        return nullptr;
    }
    if (!readBytesAt(buffer, offset, size)) {
        delete[] buffer;
        return nullptr;
    }
    return buffer;
}

// Returns a copy that the caller may change and must delete. The reader's own table stays intact
// for address lookups.
Elf32_Phdr* Elf32Reader::readProgramHeaders() {
    if (program_headers_ == nullptr) {
        return nullptr;
    }
    Elf32_Phdr* copy = new (std::nothrow) Elf32_Phdr[header_.e_phnum];
    if (copy == nullptr) {
        error_ = kOutOfMemory;
        return nullptr;
    }
    std::memcpy(copy, program_headers_, sizeof(Elf32_Phdr) * header_.e_phnum);
    return copy;
}

Elf32_Shdr* Elf32Reader::readSectionHeaders() {
    // An earlier kOutOfMemory does not rule this out, since the ELF header may have been read in
    // full. The remaining errors mean the header cannot be relied on.
    if (error_ != kNoError && error_ != kOutOfMemory) {
        return nullptr;
    }
    if (header_.e_shnum == 0 || header_.e_shentsize != kShdrSize ||
        !InFile(header_.e_shoff, uint64_t{header_.e_shnum} * kShdrSize)) {
        return nullptr;
    }
    Elf32_Shdr* headers = new (std::nothrow) Elf32_Shdr[header_.e_shnum];
    if (headers == nullptr) {
        error_ = kOutOfMemory;
        return nullptr;
    }
    if (!readBytesAt(headers, header_.e_shoff, uint32_t{header_.e_shnum} * kShdrSize)) {
        delete[] headers;
        return nullptr;
    }
    if (swap_) {
        for (uint32_t i = 0; i < header_.e_shnum; ++i) {
            swapEndian(headers[i]);
        }
    }
    return headers;
}

uint8_t* Elf32Reader::readSectionData(const Elf32_Shdr& shdr) {
    // A section of this type takes up no space in the file, so its offset and size do not describe
    // bytes that could be read.
    if (shdr.sh_type == SHT_NOBITS) {
        return nullptr;
    }
    return readBytesAt(shdr.sh_offset, shdr.sh_size);
}

// Copies part of a section into the caller's buffer and returns the number of bytes stored, 0 on
// failure. The length is cut at the section's end: with sh_size 100, offset 90 and length 24, 10
// bytes are read.
uint32_t Elf32Reader::readSectionData(const Elf32_Shdr& shdr, void* buffer, uint32_t length,
                                      uint32_t offset) {
    if (shdr.sh_type == SHT_NOBITS) {
        uint32_t n = length < shdr.sh_size ? length : shdr.sh_size;
        std::memset(buffer, 0, n);
        return n;
    }
    if (offset >= shdr.sh_size) {
        return 0;
    }
    uint32_t n = shdr.sh_size - offset;
    if (length < n) {
        n = length;
    }
    // Added in 64 bits because both parts can be large. A start beyond 32 bits is refused before
    // the cast could turn it into a wrong but plausible offset.
    uint64_t start = uint64_t{shdr.sh_offset} + offset;
    if (start > 0xFFFFFFFFu || !readBytesAt(buffer, static_cast<uint32_t>(start), n)) {
        return 0;
    }
    return n;
}

const Elf32_Dyn* Elf32Reader::getDyn() {
    if (dynamic_cached_) {
        return dynamic_;
    }
    // Set before the work starts, so a missing or unreadable table is looked for once and later
    // calls return null directly.
    dynamic_cached_ = true;
    const Elf32_Phdr* segment = nullptr;
    for (uint32_t i = 0; i < getProgramHeaderCount(); ++i) {
        // The loop does not stop at a match, so the last dynamic segment wins if there are
        // several.
        if (program_headers_[i].p_type == PT_DYNAMIC) {
            segment = &program_headers_[i];
        }
    }
    if (segment == nullptr || segment->p_filesz / kDynSize == 0) {
        return nullptr;
    }
    // Rounded down to whole entries: with 8-byte entries, 100 bytes hold 12 and the last 4 bytes
    // are dropped.
    uint32_t count = segment->p_filesz / kDynSize;
    uint8_t* bytes = readBytesAt(segment->p_offset, count * kDynSize);
    if (bytes == nullptr) {
        return nullptr;
    }
    dynamic_ = new (std::nothrow) Elf32_Dyn[count];
    if (dynamic_ == nullptr) {
        delete[] bytes;
        error_ = kOutOfMemory;
        return nullptr;
    }
    std::memcpy(dynamic_, bytes, count * kDynSize);
    delete[] bytes;
    dynamic_count_ = count;
    if (swap_) {
        for (uint32_t i = 0; i < count; ++i) {
            swapEndian(dynamic_[i]);
            // Entries after the terminator carry no meaning and keep the file's byte order.
            // findDyn stops at the same place, so it does not see them.
            if (dynamic_[i].d_tag == DT_NULL) {
                break;
            }
        }
    }
    return dynamic_;
}

const Elf32_Dyn* Elf32Reader::getDyn(uint32_t index) {
    const Elf32_Dyn* table = getDyn();
    return table != nullptr && index < dynamic_count_ ? &table[index] : nullptr;
}

uint32_t Elf32Reader::getDynCount() {
    getDyn();
    return dynamic_count_;
}

// Copies the whole cached table, including the terminator and whatever follows it. The caller must
// delete the copy.
Elf32_Dyn* Elf32Reader::readDynamicTable(uint32_t* count) {
    const Elf32_Dyn* table = getDyn();
    if (count != nullptr) {
        *count = 0;
    }
    if (table == nullptr) {
        return nullptr;
    }
    Elf32_Dyn* copy = new (std::nothrow) Elf32_Dyn[dynamic_count_];
    if (copy == nullptr) {
        error_ = kOutOfMemory;
        return nullptr;
    }
    std::memcpy(copy, table, sizeof(Elf32_Dyn) * dynamic_count_);
    if (count != nullptr) {
        *count = dynamic_count_;
    }
    return copy;
}

// Returns the first entry with the tag, as a pointer into the cached table that is valid until
// Reset. Searching for DT_NULL itself finds nothing, because the loop ends there.
const Elf32_Dyn* Elf32Reader::findDyn(int32_t tag) {
    const Elf32_Dyn* table = getDyn();
    for (uint32_t i = 0; table != nullptr && i < dynamic_count_ && table[i].d_tag != DT_NULL; ++i) {
        if (table[i].d_tag == tag) {
            return &table[i];
        }
    }
    return nullptr;
}

// Maps a load address to a file offset through the first loadable segment that holds the whole
// range. For a segment at address 0x10000 with offset 0x1000, address 0x10040 gives 0x1040. The
// limit is p_filesz because memory beyond it has no bytes in the file. No match sets kReadError.
bool Elf32Reader::offsetOfAddress(uint32_t address, uint32_t size, uint32_t* offset) {
    for (uint32_t i = 0; i < getProgramHeaderCount(); ++i) {
        const Elf32_Phdr& p = program_headers_[i];
        if (p.p_type != PT_LOAD || address < p.p_vaddr ||
            uint64_t{address} + size > uint64_t{p.p_vaddr} + p.p_filesz) {
            continue;
        }
        uint64_t file_offset = uint64_t{address} - p.p_vaddr + p.p_offset;
        if (!InFile(file_offset, size)) {
            continue;
        }
        *offset = static_cast<uint32_t>(file_offset);
        return true;
    }
    error_ = kReadError;
    return false;
}

uint8_t* Elf32Reader::readData(uint32_t address, uint32_t size) {
    uint32_t offset = 0;
    return offsetOfAddress(address, size, &offset) ? readBytesAt(offset, size) : nullptr;
}

bool Elf32Reader::readData(void* buffer, uint32_t address, uint32_t size) {
    uint32_t offset = 0;
    return offsetOfAddress(address, size, &offset) && readBytesAt(buffer, offset, size);
}

const char* Elf32Reader::readDynString(uint32_t offset) {
    if (!dynamic_strings_cached_) {
        // As in getDyn, the attempt is marked before it is made, so a failed load is not repeated
        // and each later lookup gives the placeholder.
        dynamic_strings_cached_ = true;
        const Elf32_Dyn* table = findDyn(DT_STRTAB);
        const Elf32_Dyn* size = findDyn(DT_STRSZ);
        if (table != nullptr && size != nullptr) {
            // DT_STRTAB holds an address rather than a file offset, so the table is fetched
            // through the segment mapping.
            uint8_t* bytes = readData(table->d_val, size->d_val);
            if (bytes != nullptr) {
                dynamic_strings_ = StringTable::copyOf(bytes, size->d_val);
                delete[] bytes;
            }
        }
    }
    return dynamic_strings_ != nullptr ? dynamic_strings_->get(offset) : kUnknownName;
}

// The dynamic section does not state how many symbols there are. The second word of the hash table
// is its chain count, which equals the number of symbols, so that word is read at 4 bytes past the
// table's address. 0 means unknown.
uint32_t Elf32Reader::computeDynSymSize() {
    const Elf32_Dyn* hash = findDyn(DT_HASH);
    uint32_t chains = 0;
    if (hash == nullptr || !readData(&chains, hash->d_val + 4, 4)) {
        return 0;
    }
    return swap_ ? Tools::swapEndian(chains) : chains;
}

Elf32_Sym* Elf32Reader::readDynSym(uint32_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    const Elf32_Dyn* symtab = findDyn(DT_SYMTAB);
    uint32_t n = computeDynSymSize();
    // Keeps a corrupt count from causing a huge allocation. Since the byte size cannot exceed the
    // 32-bit file length, the 32-bit product passed to readData below cannot wrap either.
    if (symtab == nullptr || n == 0 || uint64_t{n} * kSymSize > getFileLength()) {
        return nullptr;
    }
    Elf32_Sym* symbols = new (std::nothrow) Elf32_Sym[n];
    if (symbols == nullptr) {
        error_ = kOutOfMemory;
        return nullptr;
    }
    if (!readData(symbols, symtab->d_val, n * kSymSize)) {
        delete[] symbols;
        return nullptr;
    }
    if (swap_) {
        for (uint32_t i = 0; i < n; ++i) {
            swapEndian(symbols[i]);
        }
    }
    if (count != nullptr) {
        *count = n;
    }
    return symbols;
}

// Null if there is no such entry or its string cannot be found; otherwise a copy that the caller
// must free.
char* Elf32Reader::soname() {
    const Elf32_Dyn* entry = findDyn(DT_SONAME);
    if (entry == nullptr) {
        return nullptr;
    }
    const char* name = readDynString(entry->d_val);
    if (name == kUnknownName) {
        return nullptr;
    }
    return Tools::strdup(name);
}

} // namespace elf
