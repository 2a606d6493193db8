/*
 * Checks an ELF32 reader and the section extractor built on it, first on intact sample programs,
 * then on copies damaged at chosen bytes. The fixture loads one sample into memory; a test edits a
 * copy, writes it to the fixture's temporary file, opens a reader on that path and puts an
 * extractor on the reader. Most error codes are read once both exist, so a fault met by either
 * counts: 0 is success, 1 a file that cannot be opened, 2 a failed read and 3 a refused
 * identification. The hash and header tests at the end need no file.
 */
#include "elf/Elf32Reader.h"
#include "elf/Elf32Extractor.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/ElfImage.h"

namespace elf32_reader_test {
namespace {

using Bytes = std::vector<uint8_t>;

// Decodes little-endian bytes on a host of either order, so expected values do not pass through
// the reader under test. The top byte is cast before its shift because a byte promotes to int, and
// 0x80 << 24 would reach the sign bit. Nothing checks bounds: offset + 3 must lie inside b.
uint32_t Le32(const Bytes& b, uint32_t offset) {
    return b[offset] | b[offset + 1] << 8 | b[offset + 2] << 16 | static_cast<uint32_t>(b[offset + 3]) << 24;
}
uint16_t Le16(const Bytes& b, uint32_t offset) {
    return static_cast<uint16_t>(b[offset] | b[offset + 1] << 8);
}
void Put32(Bytes& b, uint32_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        b[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}
void Put16(Bytes& b, uint32_t offset, uint16_t value) {
    b[offset] = static_cast<uint8_t>(value);
    b[offset + 1] = static_cast<uint8_t>(value >> 8);
}

std::string ProgsDir() {
    return std::string(KESTRO_SHARED_PROGS) + "/elf";
}

// A directory that cannot be opened gives an empty list, which SetUp turns into a skipped test.
// The order is that of readdir and is not sorted, so the first element can differ between
// machines.
std::vector<std::string> SamplePrograms() {
    std::vector<std::string> names;
    DIR* dir = opendir(ProgsDir().c_str());
    if (dir == nullptr) {
        return names;
    }
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".elf") == 0) {
            names.push_back(ProgsDir() + "/" + name);
        }
    }
    closedir(dir);
    return names;
}

// A file that cannot be opened gives an empty vector; SetUp relies on that to notice that its
// preferred sample is absent.
Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Damaged copies of a sample program are written to a temporary file per test.
class Elf32ReaderTest : public testing::Test {
protected:
    // A skip or a failed assertion here keeps the test body from running, so tests may count on
    // sample programs and a usable path_. TearDown still runs, and an empty path_ tells it that no
    // file was made.
    void SetUp() override {
        programs_ = SamplePrograms();
        if (programs_.empty()) {
            GTEST_SKIP() << "no sample programs in " << ProgsDir();
        }
        sample_ = ReadAll(ProgsDir() + "/greet-heron-O2.elf");
        if (sample_.size() < elf::kEhdrSize) {
            sample_ = ReadAll(programs_.front());
        }
        // mkstemp writes the final name over the X characters, so the pattern must be a writable
        // array. It also creates the file, which reserves the name; the descriptor can go at once
        // because Write reopens the file by name.
        char pattern[] = "/tmp/kestro-elf-XXXXXX";
        int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = pattern;
    }
    void TearDown() override {
        if (!path_.empty()) {
            std::remove(path_.c_str());
        }
    }
    // Replaces the whole file, so after two calls only the later bytes are on disk. The stream
    // closes on return, which flushes the data before the caller opens the path. The returned
    // pointer belongs to path_.
    const char* Write(const Bytes& bytes) {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path_.c_str();
    }
    // The section header i of the sample, as file offset of its first field.
    uint32_t ShdrOffset(const Bytes& b, uint32_t i) const { return Le32(b, 32) + i * elf::kShdrSize; }

    std::vector<std::string> programs_;
    Bytes sample_;
    std::string path_;
};

// Compares what the reader reports with bytes picked at fixed ELF32 offsets and with a second
// loader, ElfImage. A failed ASSERT ends the whole test, so the remaining programs are then not
// visited.
TEST_F(Elf32ReaderTest, EverySampleProgramReadsAsItsBytesSay) {
    for (const std::string& path : programs_) {
        SCOPED_TRACE(path);
        Bytes b = ReadAll(path);
        elf::Elf32Reader reader(path.c_str());
        ASSERT_EQ(reader.error(), 0);
        EXPECT_FALSE(reader.swap());
        const elf::Elf32_Ehdr& h = reader.header();
        EXPECT_EQ(h.e_entry, Le32(b, 24));
        EXPECT_EQ(h.e_machine, 0);
        EXPECT_EQ(h.e_flags, 0u);
        EXPECT_EQ(h.e_phnum, Le16(b, 44));
        EXPECT_EQ(h.e_shnum, Le16(b, 48));
        EXPECT_EQ(reader.getFileLength(), b.size());
        ASSERT_EQ(reader.getProgramHeaderCount(), h.e_phnum);
        for (uint32_t i = 0; i < h.e_phnum; ++i) {
            const elf::Elf32_Phdr& p = reader.getProgramHeaders()[i];
            uint32_t at = h.e_phoff + i * elf::kPhdrSize;
            EXPECT_EQ(p.p_type, Le32(b, at));
            EXPECT_EQ(p.p_vaddr, Le32(b, at + 8));
            EXPECT_EQ(p.p_filesz, Le32(b, at + 16));
        }

        elf::Elf32Extractor extractor(&reader);
        ASSERT_EQ(reader.error(), 0);
        ASSERT_EQ(extractor.getSectionCount(), h.e_shnum);
        kestro::test::ElfImage image;
        std::string why;
        ASSERT_TRUE(image.Load(path, &why)) << why;
        elf::StringTable* names = extractor.extractSectionStringTable();
        ASSERT_NE(names, nullptr);
        ASSERT_EQ(image.sections().size(), extractor.getSectionCount());
        bool text = false;
        for (uint32_t i = 0; i < extractor.getSectionCount(); ++i) {
            const elf::Elf32_Shdr& s = extractor.getSectionHeader(i);
            EXPECT_EQ(names->get(s.sh_name), image.sections()[i].name);
            EXPECT_EQ(s.sh_addr, image.sections()[i].addr);
            EXPECT_EQ(s.sh_size, image.sections()[i].size);
            text = text || std::strcmp(names->get(s.sh_name), ".text") == 0;
            // The caller owns the buffer. A SHT_NOBITS section has a size but no bytes in the
            // file, so null is expected there however large sh_size is, and delete[] accepts null.
            uint8_t* data = reader.readSectionData(s);
            if (s.sh_type == elf::SHT_NOBITS) {
                EXPECT_EQ(data, nullptr);
            } else if (s.sh_size > 0) {
                ASSERT_NE(data, nullptr);
                EXPECT_EQ(std::memcmp(data, b.data() + s.sh_offset, s.sh_size), 0);
            }
            delete[] data;
        }
        EXPECT_TRUE(text);
        delete names;

        // Index 0 can stand for "not found" because ELF reserves section 0 as an empty entry.
        uint32_t index = extractor.findSymtabIndex(true);
        ASSERT_NE(index, 0u);
        const elf::Elf32_Shdr& symtab = extractor.getSectionHeader(index);
        uint32_t count = 0;
        elf::Elf32_Sym* symbols = extractor.extractSymbolTable(symtab, &count);
        ASSERT_NE(symbols, nullptr);
        EXPECT_EQ(count, symtab.sh_size / elf::kSymSize);
        elf::StringTable* strings = extractor.extractStringTable(extractor.getSectionHeader(symtab.sh_link));
        ASSERT_NE(strings, nullptr);
        int found = 0;
        // A name the image lacks is passed over, and the check on found asks for at least one of
        // the three. Otherwise the first image symbol of that name sets the expected value and
        // section, and each reader symbol of the same name must match it, so a duplicate with
        // another value fails.
        for (const char* wanted : {"main", "_start", "__stack_top"}) {
            for (const kestro::test::ElfImage::Symbol& expected : image.symbols()) {
                if (expected.name != wanted) {
                    continue;
                }
                bool matched = false;
                for (uint32_t i = 0; i < count; ++i) {
                    if (std::strcmp(strings->get(symbols[i].st_name), wanted) == 0) {
                        matched = true;
                        EXPECT_EQ(symbols[i].st_value, expected.value) << wanted;
                        EXPECT_EQ(symbols[i].st_shndx, expected.section) << wanted;
                    }
                }
                EXPECT_TRUE(matched) << wanted;
                ++found;
                break;
            }
        }
        EXPECT_GE(found, 1);
        delete strings;
        delete[] symbols;
    }
}

struct CutRow {
    const char* name;
    int64_t length; // negative: counted from the end of the file
    int reader_error;
    bool sections; // the section headers are still inside the file
};

TEST_F(Elf32ReaderTest, TruncatedFilesGiveAReadError) {
    uint32_t phoff = Le32(sample_, 28);
    uint32_t shoff = Le32(sample_, 32);
    ASSERT_LT(phoff, shoff);
    const CutRow rows[] = {
        {"empty", 0, 2, false},
        {"ten bytes", 10, 2, false},
        {"one short of the header", 51, 2, false},
        {"header only", 52, 2, false},
        {"inside the program headers", phoff + 5, 2, false},
        {"inside the section headers", shoff + 5, 2, false},
        {"last byte missing", -1, 2, false},
    };
    for (const CutRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The negative length is converted to unsigned and the sum wraps to the wanted result:
        // 5000 bytes and -1 give 4999.
        size_t length = row.length < 0 ? sample_.size() + row.length : static_cast<size_t>(row.length);
        Bytes cut(sample_.begin(), sample_.begin() + static_cast<long>(length));
        elf::Elf32Reader reader(Write(cut));
        elf::Elf32Extractor extractor(&reader);
        EXPECT_EQ(reader.error(), row.reader_error);
        // A failed load must leave the extractor able to answer: no sections, no string table,
        // index 0 for the symbol table, and a header of type 0 for an index that does not exist.
        EXPECT_EQ(extractor.getSectionCount(), 0u);
        EXPECT_EQ(extractor.extractSectionStringTable(), nullptr);
        EXPECT_EQ(extractor.findSymtabIndex(true), 0u);
        EXPECT_EQ(extractor.getSectionHeader(3).sh_type, 0u);
    }
}

TEST_F(Elf32ReaderTest, MissingFileAndForeignMagic) {
    elf::Elf32Reader missing("/nonexistent/kestro/no.elf");
    EXPECT_EQ(missing.error(), 1);
    elf::Elf32Extractor none(&missing);
    EXPECT_EQ(none.getSectionCount(), 0u);

    Bytes other = sample_;
    other[1] = 'X';
    // Queried before the next Write replaces the file it was opened on.
    elf::Elf32Reader foreign(Write(other));
    EXPECT_EQ(foreign.error(), 3);
    EXPECT_EQ(foreign.getProgramHeaders(), nullptr);

    Bytes wide = sample_;
    wide[elf::kEiClass] = 2;
    elf::Elf32Reader sixty_four(Write(wide));
    EXPECT_EQ(sixty_four.error(), 3);
}

struct FieldRow {
    const char* name;
    uint32_t offset;
    uint32_t size; // 2 or 4
    uint32_t value;
    int reader_error;
};

TEST_F(Elf32ReaderTest, CorruptHeaderFieldsGiveAReadError) {
    // The largest offsets catch bounds checks that add in 32 bits: 0xFFFFFFF0 plus one 32-byte
    // program header wraps to 0x10, which looks like a place inside the file. The rows near the
    // end start inside the file but run out, with 8 bytes left for a 32-byte program header and 20
    // for a 40-byte section header. The entry sizes 16 and 20 differ from the 32 and 40 that ELF32
    // uses.
    const FieldRow rows[] = {
        {"e_phoff past the end", 28, 4, 0xFFFFFFF0u, 2},
        {"e_phoff near the end", 28, 4, static_cast<uint32_t>(sample_.size() - 8), 2},
        {"e_phnum huge", 44, 2, 0xFFFF, 2},
        {"e_phentsize wrong", 42, 2, 16, 2},
        {"e_shoff past the end", 32, 4, 0xFFFFFFF0u, 2},
        {"e_shoff near the end", 32, 4, static_cast<uint32_t>(sample_.size() - 20), 2},
        {"e_shnum huge", 48, 2, 0xFFFF, 2},
        {"e_shentsize wrong", 46, 2, 20, 2},
    };
    for (const FieldRow& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes bad = sample_;
        if (row.size == 4) {
            Put32(bad, row.offset, row.value);
        } else {
            Put16(bad, row.offset, static_cast<uint16_t>(row.value));
        }
        elf::Elf32Reader reader(Write(bad));
        elf::Elf32Extractor extractor(&reader);
        EXPECT_EQ(reader.error(), row.reader_error);
        EXPECT_EQ(extractor.getSectionCount(), 0u);
        EXPECT_EQ(extractor.extractSectionStringTable(), nullptr);
    }
}

TEST_F(Elf32ReaderTest, CorruptStringTablesGiveNullOrUnknownNames) {
    uint16_t shstrndx = Le16(sample_, 50);
    uint32_t at = ShdrOffset(sample_, shstrndx);
    // Bytes 16 and 20 of a section header are sh_offset and sh_size. In the last row a size of
    // 0x50 brings the 32-bit sum to 0x4F, so a test of the end alone would accept it.
    struct Row {
        const char* name;
        uint32_t field; // offset inside the section header
        uint32_t value;
    } rows[] = {
        {"sh_offset past the end", 16, 0xFFFFFF00u},
        {"sh_size past the end", 20, 0x7FFFFFFFu},
        {"sh_offset plus sh_size wraps", 16, 0xFFFFFFFFu},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes bad = sample_;
        Put32(bad, at + row.field, row.value);
        elf::Elf32Reader reader(Write(bad));
        elf::Elf32Extractor extractor(&reader);
        // Both header tables are still whole, so opening succeeds; the bad range matters only once
        // the section's bytes are asked for.
        ASSERT_EQ(reader.error(), 0);
        EXPECT_EQ(extractor.extractSectionStringTable(), nullptr);
        EXPECT_EQ(reader.readSectionData(extractor.getSectionHeader(shstrndx)), nullptr);
    }

    Bytes bad = sample_;
    Put16(bad, 50, 0xFFF0);
    elf::Elf32Reader reader(Write(bad));
    elf::Elf32Extractor extractor(&reader);
    EXPECT_EQ(extractor.extractSectionStringTable(), nullptr);
}

TEST_F(Elf32ReaderTest, NamesOutsideOrUnterminatedStayInsideTheTable) {
    elf::Elf32Reader reader(Write(sample_));
    elf::Elf32Extractor extractor(&reader);
    elf::StringTable* names = extractor.extractSectionStringTable();
    ASSERT_NE(names, nullptr);
    // The table's size is the first offset outside it and must already give the placeholder.
    EXPECT_STREQ(names->get(names->size), "???");
    EXPECT_STREQ(names->get(0xFFFFFFFFu), "???");
    delete names;

    // The last byte of the table is no longer a NUL: the last name still ends in the buffer.
    uint16_t shstrndx = Le16(sample_, 50);
    uint32_t at = ShdrOffset(sample_, shstrndx);
    Bytes bad = sample_;
    uint32_t end = Le32(bad, at + 16) + Le32(bad, at + 20) - 1;
    bad[end] = 'Z';
    elf::Elf32Reader damaged(Write(bad));
    elf::Elf32Extractor damaged_sections(&damaged);
    names = damaged_sections.extractSectionStringTable();
    ASSERT_NE(names, nullptr);
    // Getting exactly "Z" needs a terminator stored behind the bytes taken from the file, and a
    // size that does not count it.
    const char* last = names->get(names->size - 1);
    EXPECT_STREQ(last, "Z");
    delete names;
}

TEST_F(Elf32ReaderTest, SectionQueriesAtTheEdges) {
    elf::Elf32Reader reader(Write(sample_));
    elf::Elf32Extractor extractor(&reader);
    ASSERT_GT(extractor.getSectionCount(), 1u);
    // Addresses are compared, not contents: an index equal to the count must return a reference to
    // entry 0 itself.
    EXPECT_EQ(&extractor.getSectionHeader(extractor.getSectionCount()), &extractor.getSectionHeader(0));
    elf::Elf32_Shdr nobits = extractor.getSectionHeader(1);
    nobits.sh_type = elf::SHT_NOBITS;
    nobits.sh_size = 64;
    EXPECT_EQ(reader.readSectionData(nobits), nullptr);
    uint8_t zeros[16];
    std::memset(zeros, 0xAA, sizeof(zeros));
    // The form that fills a caller's buffer supplies zeros for SHT_NOBITS where the allocating
    // form returns null. The count is 16, the smaller of the buffer and the section's 64 bytes;
    // the 0xAA fill shows that the zeros were really written.
    EXPECT_EQ(reader.readSectionData(nobits, zeros, sizeof(zeros), 0), 16u);
    EXPECT_EQ(zeros[15], 0);
    // The wrong type gives null, whatever the bytes.
    EXPECT_EQ(extractor.extractSymbolTable(extractor.getSectionHeader(0)), nullptr);
    EXPECT_EQ(extractor.extractStringTable(extractor.getSectionHeader(0)), nullptr);
    EXPECT_EQ(extractor.sectionNumberOf(extractor.getSectionHeader(2)), 2u);
    elf::Elf32_Shdr copy = extractor.getSectionHeader(2);
    // The copy lives at another address, so its number has to be found from the header's contents.
    EXPECT_EQ(extractor.sectionNumberOf(copy), 2u);
    // A plain executable has no dynamic data.
    EXPECT_EQ(reader.getDyn(), nullptr);
    EXPECT_EQ(reader.soname(), nullptr);
    EXPECT_EQ(reader.computeDynSymSize(), 0u);
    // Addresses map to the file through the loadable segments only.
    uint32_t offset = 0;
    const elf::Elf32_Phdr* p = reader.getProgramHeaders();
    ASSERT_NE(p, nullptr);
    for (uint32_t i = 0; i < reader.getProgramHeaderCount(); ++i) {
        if (p[i].p_type == elf::PT_LOAD && p[i].p_filesz >= 4) {
            ASSERT_TRUE(reader.offsetOfAddress(p[i].p_vaddr, 4, &offset));
            EXPECT_EQ(offset, p[i].p_offset);
            // The range starts 2 bytes before the end of the segment's file part and is 4 long.
            // With p_vaddr 0x1000 and p_filesz 0x200 it runs from 0x11FE to 0x1201, past the last
            // byte at 0x11FF.
            EXPECT_FALSE(reader.offsetOfAddress(p[i].p_vaddr + p[i].p_filesz - 2, 4, &offset));
            break;
        }
    }
    // In 32 bits 0xFFFFFFFE + 4 wraps to 2, so a comparison of the end alone could accept this
    // range.
    EXPECT_FALSE(reader.offsetOfAddress(0xFFFFFFFEu, 4, &offset));
    // A refused query leaves its code in the reader, so after queries error() no longer speaks of
    // opening alone.
    EXPECT_EQ(reader.error(), 2);
}

// A big-endian copy: every header and symbol field swapped, EI_DATA 2. It must read the same.
TEST_F(Elf32ReaderTest, BigEndianImageReadsTheSame) {
    elf::Elf32Reader little(Write(sample_));
    elf::Elf32Extractor little_sections(&little);
    ASSERT_EQ(little.error(), 0);
    Bytes big = sample_;
    // Both helpers work in little-endian, so swapping the value between them reverses the bytes in
    // place: 34 12 00 00 becomes 00 00 12 34.
    auto swap32 = [&big](uint32_t at) { Put32(big, at, __builtin_bswap32(Le32(big, at))); };
    auto swap16 = [&big](uint32_t at) { Put16(big, at, __builtin_bswap16(Le16(big, at))); };
    // Loop counts and offsets come from the little-endian reader, because the same fields in big
    // are already reversed when the loops need them.
    const elf::Elf32_Ehdr& h = little.header();
    big[elf::kEiData] = 2;
    for (uint32_t at : {16u, 18u, 40u, 42u, 44u, 46u, 48u, 50u}) {
        swap16(at);
    }
    for (uint32_t at : {20u, 24u, 28u, 32u, 36u}) {
        swap32(at);
    }
    for (uint32_t i = 0; i < h.e_phnum; ++i) {
        // Program headers are 8 words and section headers 10, with no narrower fields, so both can
        // be swapped word by word.
        for (uint32_t w = 0; w < 8; ++w) {
            swap32(h.e_phoff + i * elf::kPhdrSize + w * 4);
        }
    }
    for (uint32_t i = 0; i < h.e_shnum; ++i) {
        for (uint32_t w = 0; w < 10; ++w) {
            swap32(h.e_shoff + i * elf::kShdrSize + w * 4);
        }
        const elf::Elf32_Shdr& s = little_sections.getSectionHeader(i);
        if (s.sh_type == elf::SHT_SYMTAB) {
            for (uint32_t k = 0; k < s.sh_size / elf::kSymSize; ++k) {
                uint32_t at = s.sh_offset + k * elf::kSymSize;
                swap32(at);
                swap32(at + 4);
                swap32(at + 8);
                // Bytes 12 and 13 are the single-byte st_info and st_other and have no order to
                // swap.
                swap16(at + 14);
            }
        }
    }
    elf::Elf32Reader reader(Write(big));
    ASSERT_EQ(reader.error(), 0);
    EXPECT_TRUE(reader.swap());
    // Starts at e_type because e_ident differs in its data encoding byte.
    EXPECT_EQ(std::memcmp(&reader.header().e_type, &h.e_type, sizeof(h) - elf::kEiNident), 0);
    ASSERT_EQ(reader.getProgramHeaderCount(), little.getProgramHeaderCount());
    EXPECT_EQ(std::memcmp(reader.getProgramHeaders(), little.getProgramHeaders(),
                          sizeof(elf::Elf32_Phdr) * h.e_phnum),
              0);
    elf::Elf32Extractor sections(&reader);
    ASSERT_EQ(sections.getSectionCount(), little_sections.getSectionCount());
    EXPECT_EQ(std::memcmp(sections.getSectionHeaders(), little_sections.getSectionHeaders(),
                          sizeof(elf::Elf32_Shdr) * h.e_shnum),
              0);
    uint32_t n_big = 0;
    uint32_t n_little = 0;
    elf::Elf32_Sym* s_big = sections.extractSymbolTable(true, &n_big);
    elf::Elf32_Sym* s_little = little_sections.extractSymbolTable(true, &n_little);
    ASSERT_NE(s_big, nullptr);
    ASSERT_EQ(n_big, n_little);
    EXPECT_EQ(std::memcmp(s_big, s_little, sizeof(elf::Elf32_Sym) * n_big), 0);
    elf::StringTable* names = sections.extractSymbolStringTable(true);
    ASSERT_NE(names, nullptr);
    bool has_main = false;
    for (uint32_t i = 0; i < n_big; ++i) {
        has_main = has_main || std::strcmp(names->get(s_big[i].st_name), "main") == 0;
    }
    EXPECT_TRUE(has_main);
    delete names;
    delete[] s_big;
    delete[] s_little;
}

TEST(ElfHash, KnownValues) {
    // The hash is reduced modulo the bucket count; 0xFFFFFFFF buckets leave these values whole.
    // For "exit" each step multiplies by 16 and adds the next character: 0x65, 0x6C8, 0x6CE9,
    // 0x6CF04.
    struct Row {
        const char* name;
        uint32_t buckets;
        uint32_t hash;
    } rows[] = {
        {"", 1, 0},
        {"", 17, 0},
        {"printf", 0xFFFFFFFFu, 0x077905A6u},
        {"printf", 7, 0x077905A6u % 7},
        {"a", 1000, 97},
        {"exit", 0xFFFFFFFFu, 0x0006CF04u},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(elf::elfHash(row.name, row.buckets), row.hash) << row.name;
    }
}

TEST(ElfHeader, InitEhdrFields) {
    for (bool little : {true, false}) {
        elf::Elf32_Ehdr h = elf::initEhdr(8, little);
        EXPECT_TRUE(elf::checkMagic(h));
        EXPECT_EQ(h.e_ident[elf::kEiClass], 1);
        EXPECT_EQ(h.e_ident[elf::kEiData], little ? 1 : 2);
        EXPECT_EQ(h.e_type, 2);
        EXPECT_EQ(h.e_machine, 8);
        EXPECT_EQ(h.e_ehsize, 52);
        EXPECT_EQ(h.e_phentsize, 32);
        EXPECT_EQ(h.e_shentsize, 40);
        EXPECT_EQ(h.e_entry, 0u);
        // Swapping is needed when the header's order differs from the host's, so exactly one of
        // the two passes expects true.
        EXPECT_EQ(elf::swapEndianRequired(h), little != Tools::littleEndianHost);
    }
}

} // namespace

} // namespace elf32_reader_test
