/*
 * Checks the ELF reader and section extractor against a shared object assembled in memory, in
 * little-endian and in big-endian form. An image writer lays out tables, section headers and file
 * headers as bytes, a memory stream serves them as if from disk, and the reader and then the
 * extractor on top of it decode them. The expected values repeat the offsets and indices the
 * builder chose, so the two must change together. Two further tests overwrite single bytes of the
 * little-endian image and expect the damaged table to be reported or refused.
 */
#include "elf/Elf32Extractor.h"
#include "elf/Elf32Reader.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace elf32_dynamic_test {
namespace {

// Serves an image held in memory, so a test can build files of either byte order.
class MemoryStream : public Tools::IRandomStream {
public:
    explicit MemoryStream(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    int32_t read(uint32_t offset, void* buffer, uint32_t length) override {
        // An offset at or past the end reads nothing. The test must come first, because the
        // unsigned subtraction below would wrap for such an offset.
        if (offset >= bytes_.size()) {
            return 0;
        }
        // A read that crosses the end is cut short: 4 bytes asked for 2 before the end give 2, and
        // the return value tells the caller so.
        uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(bytes_.size() - offset));
        std::memcpy(buffer, bytes_.data() + offset, n);
        return static_cast<int32_t>(n);
    }
    const char* getFileName() const override { return "memory"; }
    uint32_t getLength() const override { return static_cast<uint32_t>(bytes_.size()); }

private:
    std::vector<uint8_t> bytes_;
};

// Writes words in the chosen byte order at the end of the image or at a given offset.
class ImageWriter {
public:
    explicit ImageWriter(bool big) : big_(big) {}
    uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }
    // Only ever grows the image, so Put can patch an earlier field without cutting off what
    // follows it.
    void Pad(uint32_t to) { bytes_.resize(std::max<size_t>(bytes_.size(), to), 0); }
    void Align4() { Pad((size() + 3) & ~3u); }
    void W32(uint32_t value) { Put(size(), value, 4); }
    void W16(uint32_t value) { Put(size(), value, 2); }
    void W8(uint32_t value) { Put(size(), value, 1); }
    void Text(const char* text, uint32_t length) { bytes_.insert(bytes_.end(), text, text + length); }
    // Appends when `at` is the current size, overwrites when it lies inside. The shift picks the
    // byte for each position: 0x1234 with width 2 is stored as 12 34 in big-endian order and as 34
    // 12 in little-endian order.
    void Put(uint32_t at, uint32_t value, int width) {
        Pad(at + width);
        for (int i = 0; i < width; ++i) {
            int shift = big_ ? 8 * (width - 1 - i) : 8 * i;
            bytes_[at + i] = static_cast<uint8_t>(value >> shift);
        }
    }
    std::vector<uint8_t>& bytes() { return bytes_; }

private:
    bool big_;
    std::vector<uint8_t> bytes_;
};

constexpr uint32_t kBase = 0x1000;
const char kDynStr[] = "\0libfoo.so\0main\0libc.so\0GLIBC_2.0\0"; // 1 soname, 11 main, 16 libc, 24 version
const char kShStr[] = "\0.dynsym\0.dynstr\0.symtab\0.strtab\0.hash\0.dynamic\0.shstrtab\0.gnu.version_r\0";

// A small shared object: dynamic and static symbol tables, a hash table, a dynamic segment
// with a soname and a version-requirement section whose second entry points outside it.
std::vector<uint8_t> BuildSharedObject(bool big) {
    ImageWriter w(big);
    // Keeps room for the 52-byte file header and two 32-byte program headers, which are filled in
    // last because they need offsets known only then.
    w.Pad(52 + 2 * 32);
    uint32_t dynstr = w.size();
    // The length is passed because the text holds embedded NULs. sizeof also counts the literal's
    // own terminator, giving 35 bytes, hence the alignment before the symbols.
    w.Text(kDynStr, sizeof(kDynStr));
    w.Align4();
    uint32_t dynsym = w.size();
    for (int i = 0; i < 2; ++i) { // null symbol, then main
        w.W32(i == 0 ? 0 : 11);
        w.W32(i == 0 ? 0 : 0x1234);
        w.W32(i == 0 ? 0 : 8);
        w.W8(i == 0 ? 0 : 0x12);
        w.W8(0);
        w.W16(i == 0 ? 0 : 1);
    }
    uint32_t symtab = w.size();
    for (int i = 0; i < 3; ++i) { // static table: null, main, and a second symbol
        w.W32(i == 0 ? 0 : 11);
        // The value carries the entry's index, so entry 2 must read back as 0x2002; a wrong record
        // size or start would show.
        w.W32(0x2000u + i);
        w.W32(0);
        w.W8(0);
        w.W8(0);
        w.W16(2);
    }
    // One bucket, two chain entries, bucket 0 pointing at symbol 1, and two zero chain ends. With
    // a single bucket every name falls into bucket 0. The chain count equals the number of dynamic
    // symbols, which the dynamic table itself does not state.
    uint32_t hash = w.size();
    for (uint32_t word : {1u, 2u, 1u, 0u, 0u}) {
        w.W32(word);
    }
    uint32_t dynamic = w.size();
    // Tag and value pairs: hash table, string table, symbol table, string table size, soname at
    // string offset 1, and the terminator. The tables are given as addresses, not file offsets:
    // the hash table at file offset 232 appears as 0x10E8.
    const uint32_t tags[][2] = {
        {4, kBase + hash}, {5, kBase + dynstr}, {6, kBase + dynsym}, {10, sizeof(kDynStr)}, {14, 1}, {0, 0}};
    for (const auto& tag : tags) {
        w.W32(tag[0]);
        w.W32(tag[1]);
    }
    uint32_t verneed = w.size();
    // One requirement with one auxiliary entry, then a vn_next that leaves the section.
    w.W16(1);
    w.W16(1);
    w.W32(16);
    w.W32(16);
    w.W32(0x400);
    w.W32(0x0D696910); // vna_hash
    w.W16(0);
    w.W16(2);
    w.W32(24);
    w.W32(0);
    uint32_t verneed_size = w.size() - verneed;
    uint32_t shstr = w.size();
    w.Text(kShStr, sizeof(kShStr));
    w.Align4();
    uint32_t shoff = w.size();
    // Order matters: the links and the tests name sections by index. Each name is an offset into
    // kShStr, such as 33 for ".hash", so inserting a name there moves all later ones.
    struct {
        uint32_t name, type, offset, size, link, info;
    } sections[] = {
        {0, 0, 0, 0, 0, 0},
        {1, elf::SHT_DYNSYM, dynsym, 32, 2, 1},
        {9, elf::SHT_STRTAB, dynstr, sizeof(kDynStr), 0, 0},
        {17, elf::SHT_SYMTAB, symtab, 48, 4, 1},
        {25, elf::SHT_STRTAB, dynstr, sizeof(kDynStr), 0, 0},
        {33, elf::SHT_HASH, hash, 20, 1, 0},
        {39, elf::SHT_DYNAMIC, dynamic, 48, 2, 0},
        {48, elf::SHT_STRTAB, shstr, sizeof(kShStr), 0, 0},
        {58, elf::SHT_GNU_verneed, verneed, verneed_size, 2, 2},
    };
    for (const auto& s : sections) {
        // Fields in section header order, with flags 0, alignment 4 and entry size 0. The null
        // section keeps address 0; the others get kBase plus their file offset, matching the load
        // segment.
        for (uint32_t field : {s.name, s.type, 0u, s.offset == 0 ? 0u : kBase + s.offset, s.offset, s.size,
                               s.link, s.info, 4u, 0u}) {
            w.W32(field);
        }
    }
    uint32_t end = w.size();
    // File header.
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, static_cast<uint8_t>(big ? 2 : 1), 1};
    std::memcpy(w.bytes().data(), ident, sizeof(ident));
    w.Put(16, 3, 2);
    w.Put(18, 8, 2);
    w.Put(20, 1, 4);
    w.Put(24, kBase + 0x100, 4);
    w.Put(28, 52, 4);
    w.Put(32, shoff, 4);
    w.Put(40, 52, 2);
    w.Put(42, 32, 2);
    w.Put(44, 2, 2);
    w.Put(46, 40, 2);
    w.Put(48, sizeof(sections) / sizeof(sections[0]), 2);
    // Index of the section name table in the array above.
    w.Put(50, 7, 2);
    // PT_LOAD over the whole file, PT_DYNAMIC over the dynamic table.
    const uint32_t phdrs[2][8] = {{1, 0, kBase, kBase, end, end, 5, 0x1000},
                                  {2, dynamic, kBase + dynamic, kBase + dynamic, 48, 48, 6, 4}};
    // The load segment maps file offset 0 to kBase, so an address is always kBase plus the file
    // offset.
    for (int p = 0; p < 2; ++p) {
        for (int f = 0; f < 8; ++f) {
            w.Put(52 + 32 * p + 4 * f, phdrs[p][f], 4);
        }
    }
    return w.bytes();
}

// The parameter is true for a big-endian image.
class Elf32DynamicTest : public testing::TestWithParam<bool> {};

TEST_P(Elf32DynamicTest, DynamicDataOfEitherByteOrder) {
    MemoryStream stream(BuildSharedObject(GetParam()));
    elf::Elf32Reader reader(&stream);
    ASSERT_EQ(reader.error(), 0);
    // Swapping is needed only when file and host differ: a big-endian image on a little-endian
    // host swaps, a little-endian one there does not.
    EXPECT_EQ(reader.swap(), GetParam() == Tools::littleEndianHost);
    EXPECT_EQ(reader.header().e_machine, 8);
    EXPECT_EQ(reader.header().e_entry, kBase + 0x100);
    // The terminating null entry is counted.
    EXPECT_EQ(reader.getDynCount(), 6u);
    ASSERT_NE(reader.findDyn(elf::DT_STRSZ), nullptr);
    EXPECT_EQ(reader.findDyn(elf::DT_STRSZ)->d_val, sizeof(kDynStr));
    EXPECT_EQ(reader.findDyn(99), nullptr);
    char* soname = reader.soname();
    ASSERT_NE(soname, nullptr);
    EXPECT_STREQ(soname, "libfoo.so");
    delete[] soname;
    EXPECT_STREQ(reader.readDynString(11), "main");
    // Offset 1000 lies beyond the 35-byte table and yields a placeholder instead of a null
    // pointer.
    EXPECT_STREQ(reader.readDynString(1000), "???");
    EXPECT_EQ(reader.computeDynSymSize(), 2u);
    uint32_t count = 0;
    elf::Elf32_Sym* dynsyms = reader.readDynSym(&count);
    ASSERT_NE(dynsyms, nullptr);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(dynsyms[1].st_value, 0x1234u);
    EXPECT_EQ(dynsyms[1].st_shndx, 1);
    delete[] dynsyms;

    elf::Elf32Extractor extractor(&reader);
    ASSERT_EQ(extractor.getSectionCount(), 9u);
    EXPECT_EQ(extractor.findSymtabIndex(false), 1u);
    EXPECT_EQ(extractor.findSymtabIndex(true), 3u);
    elf::Elf32_Sym* symbols = extractor.extractSymbolTable(true, &count);
    ASSERT_NE(symbols, nullptr);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(symbols[2].st_value, 0x2002u);
    EXPECT_EQ(symbols[2].st_shndx, 2);
    delete[] symbols;
    elf::StringTable* strings = extractor.extractSymbolStringTable(false);
    ASSERT_NE(strings, nullptr);
    EXPECT_STREQ(strings->get(11), "main");
    delete strings;
    elf::StringTable* names = extractor.extractSectionStringTable();
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names->get(extractor.getSectionHeader(5).sh_name), ".hash");
    delete names;

    elf::HashInfo* info = extractor.extractHashInfo(extractor.getSectionHeader(5));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->bucket_count, 1u);
    EXPECT_EQ(info->chain_count, 2u);
    EXPECT_EQ(info->buckets[elf::elfHash("main", info->bucket_count)], 1u);
    delete info;
    EXPECT_EQ(extractor.extractHashInfo(extractor.getSectionHeader(6)), nullptr);

    elf::Elf32_Dyn* dyn = extractor.extractDyn(extractor.getSectionHeader(6), &count);
    ASSERT_NE(dyn, nullptr);
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(dyn[4].d_tag, elf::DT_SONAME);
    delete[] dyn;

    uint8_t word[4];
    ASSERT_TRUE(reader.readData(word, kBase + 52, 4));
    // Starts inside the segment but needs two bytes past its end, so the whole read fails.
    EXPECT_FALSE(reader.readData(word, kBase + stream.getLength() - 2, 4));

    testing::internal::CaptureStderr();
    elf::VerNeed* needs = extractor.extractVerNeeds(extractor.getSectionHeader(8), &count);
    std::string errors = testing::internal::GetCapturedStderr();
    ASSERT_NE(needs, nullptr);
    // The next-entry offset 0x400 leaves the 32-byte section; the requirement already read is kept
    // and only the walk stops, with one message.
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(needs[0].file, "libc.so");
    ASSERT_EQ(needs[0].aux_count, 1u);
    EXPECT_STREQ(needs[0].aux[0].name, "GLIBC_2.0");
    EXPECT_EQ(needs[0].aux[0].other, 2);
    EXPECT_EQ(errors, "Bad vn_next field in .verneed section #8: 400\n");
    delete[] needs;
    EXPECT_EQ(extractor.extractRegInfo(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, Elf32DynamicTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Big" : "Little";
                         });

TEST(Elf32VersionTest, AnAuxiliaryOutsideTheSectionIsReported) {
    std::vector<uint8_t> bytes = BuildSharedObject(false);
    MemoryStream good(bytes);
    elf::Elf32Reader probe(&good);
    elf::Elf32Extractor probe_sections(&probe);
    // A first pass over the intact image finds the file offset to patch, so the test does not
    // depend on the layout.
    uint32_t verneed = probe_sections.getSectionHeader(8).sh_offset;
    bytes[verneed + 8] = 0x00; // vn_aux = 0x100
    bytes[verneed + 9] = 0x01;
    MemoryStream bad(bytes);
    elf::Elf32Reader reader(&bad);
    elf::Elf32Extractor extractor(&reader);
    uint32_t count = 0;
    testing::internal::CaptureStderr();
    elf::VerNeed* needs = extractor.extractVerNeeds(extractor.getSectionHeader(8), &count);
    std::string errors = testing::internal::GetCapturedStderr();
    ASSERT_NE(needs, nullptr);
    EXPECT_EQ(count, 1u);
    EXPECT_STREQ(needs[0].file, "libc.so");
    // The bad auxiliary is dropped while its requirement survives, and the walk still goes on to
    // report the bad next offset.
    EXPECT_EQ(needs[0].aux_count, 0u);
    EXPECT_EQ(errors, "Bad vn_naux field in .verneed section #8, naux #0: 0+100\n"
                      "Bad vn_next field in .verneed section #8: 400\n");
    delete[] needs;
}

TEST(Elf32HashTest, CountsBeyondTheSectionAreRefused) {
    std::vector<uint8_t> bytes = BuildSharedObject(false);
    MemoryStream good(bytes);
    elf::Elf32Reader probe(&good);
    elf::Elf32Extractor probe_sections(&probe);
    uint32_t hash = probe_sections.getSectionHeader(5).sh_offset;
    // Little-endian bytes FF 00 00 7F make the count 0x7F0000FF, where the 20-byte section has
    // room for two chain entries.
    bytes[hash + 4] = 0xFF; // nchain
    bytes[hash + 7] = 0x7F;
    MemoryStream bad(bytes);
    elf::Elf32Reader reader(&bad);
    elf::Elf32Extractor extractor(&reader);
    EXPECT_EQ(extractor.extractHashInfo(extractor.getSectionHeader(5)), nullptr);
    // The dynamic symbol count now exceeds the file: no symbols, no huge allocation.
    uint32_t count = 7;
    // The count starts at 7 to prove that the failing call itself resets it to 0.
    EXPECT_EQ(reader.readDynSym(&count), nullptr);
    EXPECT_EQ(count, 0u);
}

} // namespace

} // namespace elf32_dynamic_test
