/*
 * Builds small ELF, hex and binary inputs, writes them to one temporary file and hands that file
 * to a System's loaders. The checks then read back shared memory, core memory, registers, per-core
 * options, return codes and captured log text. ElfBuilder produces the ELF images, and the fixture
 * owns the configuration, the system and the file's path. A test first calls Build, may then fill
 * memory with a marker value, loads, and reads back. A further Build replaces the system, so
 * table-driven tests start each row with fresh memory and options.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "arch/Components.h"
#include "arch/Configuration.h"
#include "arch/conf/CpuOptions.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "elf/Elf.h"
#include "log/Logger.h"
#include "support/ElfImage.h"
#include "support/LogCapture.h"
#include "sys/System.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/aux/AuxRegisterTable.h"
#include "sys/mem/Memory.h"
#include "util/Arguments.h"

namespace kestro::sys {
namespace {

using arch::conf::IsaOptions;
using test::LogCapture;
using Bytes = std::vector<uint8_t>;

// Section types as numbered by the ELF standard. The tests need the array types because a loader
// that accepted PROGBITS alone would leave initialisation arrays out of memory.
constexpr uint32_t kShtProgbits = 1;
constexpr uint32_t kShtInitArray = 14;
constexpr uint32_t kShtFiniArray = 15;
constexpr uint32_t kShtPreinitArray = 16;
// SHF_ALLOC marks a section that occupies memory at run time. A section without it stays in the
// file and must not be loaded.
constexpr uint32_t kAlloc = elf::SHF_ALLOC;
constexpr uint32_t kWriteAlloc = elf::SHF_ALLOC | elf::SHF_WRITE;

// Builds small ELF32 executables of either byte order: the file header, the sections' bytes,
// the section-name table, an optional symbol table with its names, then the section headers.
class ElfBuilder {
public:
    // The flag picks the byte order of each multi-byte field and also the data-encoding byte in
    // the ELF identification, so the two always agree.
    explicit ElfBuilder(bool big = false) : big_(big) {}

    // A builder whose Entry is not called keeps entry 0, which some tests rely on when the start
    // address does not matter.
    ElfBuilder& Entry(uint32_t entry) {
        entry_ = entry;
        return *this;
    }
    // The order of calls is the order in the file. The first section added gets header index 1,
    // because index 0 is the null header.
    ElfBuilder& Section(const std::string& name, uint32_t type, uint32_t flags, uint32_t addr, Bytes data) {
        // The members are initialised from left to right, so the size is read before the data is
        // moved away.
        sections_.push_back({name, type, flags, addr, static_cast<uint32_t>(data.size()), std::move(data)});
        return *this;
    }
    // A NOBITS section has a size in memory but no bytes in the file, so its data stays empty and
    // its size is passed in. Build still gives it an offset, at which nothing of its own is
    // stored.
    ElfBuilder& Nobits(const std::string& name, uint32_t addr, uint32_t size, uint32_t flags = kWriteAlloc) {
        sections_.push_back({name, elf::SHT_NOBITS, flags, addr, size, {}});
        return *this;
    }
    // Symbols keep the order in which they are added. SpecialSymbols depends on this, since
    // __stack_top before __reset has a different effect from __stack_top after it.
    ElfBuilder& Symbol(const std::string& name, uint32_t value) {
        symbols_.push_back({name, value});
        return *this;
    }

    // Lays the file out from front to back and remembers each offset, then writes the section
    // headers and last the ELF header. The ELF header must wait because it holds the position and
    // number of the section headers, which are known only once all else is placed. The result has
    // no program headers, so a loader has to work from the sections.
    Bytes Build() const {
        Bytes out(elf::kEhdrSize, 0);
        std::vector<uint32_t> offsets;
        for (const Spec& s : sections_) {
            // Padding comes before the offset is taken, so the recorded offset is where the bytes
            // really start. After a 6-byte section, the next one begins 8 bytes further on.
            Align(out);
            offsets.push_back(static_cast<uint32_t>(out.size()));
            out.insert(out.end(), s.data.begin(), s.data.end());
        }
        // ELF string tables begin with a NUL, so name offset 0 means an empty name. The all-zero
        // null header thereby gets a valid name.
        std::string names(1, '\0');
        std::vector<uint32_t> name_at;
        for (const Spec& s : sections_) {
            name_at.push_back(Add(names, s.name));
        }
        // These names go in before the table is appended to the file, since a later addition would
        // not reach the copy in the output. The two symbol-related names are present even when
        // there are no symbols.
        const uint32_t shstrtab_name = Add(names, ".shstrtab");
        const uint32_t symtab_name = Add(names, ".symtab");
        const uint32_t strtab_name = Add(names, ".strtab");
        const uint32_t shstrtab_at = Append(out, names);

        uint32_t symtab_at = 0;
        uint32_t strtab_at = 0;
        // Symbol index 0 is reserved in ELF, so the table starts with one zeroed entry and real
        // symbols begin at index 1.
        Bytes symtab(elf::kSymSize, 0);
        std::string strings(1, '\0');
        for (const Sym& sym : symbols_) {
            Bytes entry(elf::kSymSize, 0);
            Put32(entry, 0, Add(strings, sym.name));
            Put32(entry, 4, sym.value);
            // Offset 14 is the section index of the symbol. The value 1 ties it to the first
            // section added; 0 would mark it as undefined. The tests with symbols therefore add a
            // .text section as well.
            Put16(entry, 14, 1);
            symtab.insert(symtab.end(), entry.begin(), entry.end());
        }
        if (!symbols_.empty()) {
            Align(out);
            symtab_at = static_cast<uint32_t>(out.size());
            out.insert(out.end(), symtab.begin(), symtab.end());
            strtab_at = Append(out, strings);
        }

        Align(out);
        const uint32_t shoff = static_cast<uint32_t>(out.size());
        // The 2 stands for the null header and .shstrtab, and symbols add .symtab and .strtab. Two
        // sections without symbols give 4 headers; with symbols they give 6.
        const uint32_t count = static_cast<uint32_t>(sections_.size()) + 2 + (symbols_.empty() ? 0 : 2);
        // The new room is zero-filled, so header 0 becomes the null header without being written.
        out.resize(out.size() + count * elf::kShdrSize, 0);
        for (size_t i = 0; i < sections_.size(); ++i) {
            const Spec& s = sections_[i];
            // The header index is one above the position in sections_, because of the null header.
            Header(out, shoff, static_cast<uint32_t>(i + 1), name_at[i], s.type, s.flags, s.addr, offsets[i],
                   s.size, 0);
        }
        // .shstrtab follows the caller's sections. With two sections it is header 3, and .symtab
        // and .strtab, if present, are 4 and 5.
        const uint32_t shstrndx = static_cast<uint32_t>(sections_.size()) + 1;
        Header(out, shoff, shstrndx, shstrtab_name, elf::SHT_STRTAB, 0, 0, shstrtab_at,
               static_cast<uint32_t>(names.size()), 0);
        if (!symbols_.empty()) {
            // A symbol table's link field holds the index of the string table with its names, here
            // .strtab. Without the right index a reader would look up the symbol names in the
            // wrong table.
            Header(out, shoff, shstrndx + 1, symtab_name, elf::SHT_SYMTAB, 0, 0, symtab_at,
                   static_cast<uint32_t>(symtab.size()), shstrndx + 2);
            Header(out, shoff, shstrndx + 2, strtab_name, elf::SHT_STRTAB, 0, 0, strtab_at,
                   static_cast<uint32_t>(strings.size()), 0);
        }

        // The file header goes into the bytes reserved at the start of the output. Fields not
        // written here stay zero, among them the machine type and the position and number of
        // program headers.
        out[0] = 0x7F;
        out[1] = 'E';
        out[2] = 'L';
        out[3] = 'F';
        out[elf::kEiClass] = 1;
        // Data encoding 1 means least significant byte first and 2 most significant first. It must
        // match what Put16 and Put32 do with big_.
        out[elf::kEiData] = big_ ? 2 : 1;
        out[elf::kEiVersion] = 1;
        // File type 2 is an executable. The offsets used from here on are those of the ELF32
        // header: entry at 24, section header position at 32, header count at 48, name table index
        // at 50.
        Put16(out, 16, 2);
        Put32(out, 20, 1);
        Put32(out, 24, entry_);
        Put32(out, 32, shoff);
        Put16(out, 40, elf::kEhdrSize);
        Put16(out, 42, elf::kPhdrSize);
        Put16(out, 46, elf::kShdrSize);
        Put16(out, 48, static_cast<uint16_t>(count));
        Put16(out, 50, static_cast<uint16_t>(shstrndx));
        return out;
    }

    // The file offset of section header `index` in a built image.
    uint32_t ShdrOffset(const Bytes& image, uint32_t index) const {
        // Reads the section header position from offset 32 of the image, in this builder's own
        // byte order. The image must have been built with the same order. Adding 12, 16 or 20 to
        // the result reaches the header's address, file offset or size.
        return Get32(image, 32) + index * elf::kShdrSize;
    }
    // Overwrites four bytes that must already exist; the vector is not grown. For 0x12345678 a
    // big-endian builder shifts by 24 first and stores 12 34 56 78, while a little-endian one
    // stores 78 56 34 12. It is public so that tests can damage a finished image.
    void Put32(Bytes& b, uint32_t at, uint32_t v) const {
        for (int i = 0; i < 4; ++i) {
            b[at + i] = static_cast<uint8_t>(v >> (big_ ? 24 - 8 * i : 8 * i));
        }
    }

private:
    // The size is kept apart from the data because the two differ for NOBITS sections: 0x200 bytes
    // in memory can go with an empty vector.
    struct Spec {
        std::string name;
        uint32_t type;
        uint32_t flags;
        uint32_t addr;
        uint32_t size;
        Bytes data;
    };
    struct Sym {
        std::string name;
        uint32_t value;
    };

    // Rounds the length up to a multiple of four with zero bytes. 6 becomes (6 + 3) & ~3 = 8, and
    // 8 stays 8.
    static void Align(Bytes& b) { b.resize((b.size() + 3) & ~size_t{3}, 0); }
    // Returns where the name starts, which is the table's length before the name is added. In a
    // table holding just the leading NUL, ".text" gets 1 and the next name gets 7. Equal names are
    // not shared.
    static uint32_t Add(std::string& table, const std::string& name) {
        const uint32_t at = static_cast<uint32_t>(table.size());
        table += name;
        table.push_back('\0');
        return at;
    }
    // The returned offset is taken after the padding, so it can go straight into a section header.
    static uint32_t Append(Bytes& b, const std::string& text) {
        Align(b);
        const uint32_t at = static_cast<uint32_t>(b.size());
        b.insert(b.end(), text.begin(), text.end());
        return at;
    }
    // The inverse of Put32. Each byte is widened to unsigned before the shift, so a top byte of
    // 0x80 or more does not run into a sign bit.
    uint32_t Get32(const Bytes& b, uint32_t at) const {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v |= static_cast<uint32_t>(b[at + i]) << (big_ ? 24 - 8 * i : 8 * i);
        }
        return v;
    }
    void Put16(Bytes& b, uint32_t at, uint16_t v) const {
        b[at] = static_cast<uint8_t>(big_ ? v >> 8 : v);
        b[at + 1] = static_cast<uint8_t>(big_ ? v : v >> 8);
    }
    // Fills one 40-byte ELF32 section header inside room that Build has already added. The fields
    // at offsets 28 and 36 stay zero, and the alignment field at 32 is 4, matching Align.
    void Header(Bytes& b, uint32_t shoff, uint32_t index, uint32_t name, uint32_t type, uint32_t flags,
                uint32_t addr, uint32_t offset, uint32_t size, uint32_t link) const {
        const uint32_t at = shoff + index * elf::kShdrSize;
        Put32(b, at, name);
        Put32(b, at + 4, type);
        Put32(b, at + 8, flags);
        Put32(b, at + 12, addr);
        Put32(b, at + 16, offset);
        Put32(b, at + 20, size);
        Put32(b, at + 24, link);
        Put32(b, at + 32, 4);
    }

    bool big_;
    uint32_t entry_ = 0;
    std::vector<Spec> sections_;
    std::vector<Sym> symbols_;
};

std::string ProgsDir() {
    return KESTRO_SHARED_PROGS;
}

// A file that cannot be opened gives an empty vector rather than an error, so a caller that needs
// contents has to check for that.
Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lists a directory without its subdirectories, in the order the system returns the entries, which
// is not sorted. A directory that cannot be opened gives an empty list, and the tests then skip
// themselves.
std::vector<std::string> FilesIn(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d)) {
            const std::string name = entry->d_name;
            // The strict comparison leaves out a file whose whole name is the suffix, and it keeps
            // the subtraction below from wrapping for shorter names.
            if (name.size() > suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                names.push_back(dir + "/" + name);
            }
        }
        closedir(d);
    }
    return names;
}

// Looks for the family's tag anywhere in the path, directories included. The tags are tried in
// order and the first match wins; a path with none of them counts as Heron.
uint32_t FamilyOf(const std::string& path) {
    if (path.find("-finch-") != std::string::npos) {
        return IsaOptions::kFamilyFinch;
    }
    if (path.find("-plover-") != std::string::npos) {
        return IsaOptions::kFamilyPlover;
    }
    if (path.find("-wren-") != std::string::npos) {
        return IsaOptions::kFamilyWren;
    }
    return IsaOptions::kFamilyHeron;
}

// A system of the default architecture (or of `arch`) with one core per ADD_CORE, created and
// ready for a load; files written by the test go to one temporary path.
class SystemLoadTest : public ::testing::Test {
protected:
    using Tweak = std::function<void(arch::conf::SimOptions&, arch::conf::CpuOptions&)>;

    void SetUp() override {
        // mkstemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/kestro-load-XXXXXX";
        const int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        // The created file reserves a unique name, and that name is all the fixture needs. The
        // descriptor is closed because Write opens the path anew.
        close(fd);
        path_ = pattern;
    }
    void TearDown() override {
        // The system goes before the configuration it was built from. The same order is kept at
        // the start of Build.
        system_.reset();
        config_.reset();
        std::remove(path_.c_str());
    }

    // Replaces any earlier system with one made from new options. The order matters: options are
    // set first, then the description is parsed, then the system is created. With no arguments
    // this gives a Heron system of the default architecture.
    void Build(uint32_t family = IsaOptions::kFamilyHeron, const Tweak& tweak = nullptr,
               const std::string& arch = arch::Configuration::GetDefaultConfiguration(0)) {
        system_.reset();
        config_ = std::make_unique<arch::Configuration>(
            new arch::conf::SimOptions(), new arch::conf::CpuOptions(), new arch::conf::IsaOptions(), true);
        config_->isa_options->family = family;
        config_->isa_options->version = 1;
        // The tweak runs before the architecture is parsed, so parsing and creation see its
        // values. It cannot change the description, which is assigned after it.
        if (tweak) {
            tweak(*config_->sim_options, *config_->cpu_options);
        }
        config_->sim_options->default_architecture = arch;
        ASSERT_TRUE(config_->ParseArchitecture());
        system_ = std::make_unique<System>(*config_);
        system_->Create();
        ASSERT_NE(system_->core(0), nullptr);
    }

    // Replaces the whole file, so one test can load several programs in turn. The pointer returned
    // is that of path_, the same for each call, and stays usable while path_ is unchanged. The
    // stream is closed on return, so the bytes are in the file before the caller loads it.
    const char* Write(const Bytes& bytes) {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path_.c_str();
    }
    const char* Write(const std::string& text) { return Write(Bytes(text.begin(), text.end())); }

    // Reads shared memory directly and not through a core. Data that went to a core's closely
    // coupled memory is therefore not seen here, which the CCM tests use to tell the two apart.
    Bytes Shared(uint64_t address, uint32_t n) {
        Bytes out(n);
        EXPECT_TRUE(system_->shared_memory()->ReadBlock(address, n, out.data()));
        return out;
    }
    // Puts a marker into memory before a load. Without it, memory that already reads as zero could
    // not show whether the loader cleared it.
    void Fill(uint64_t address, uint32_t n, uint8_t value) {
        const Bytes b(n, value);
        ASSERT_TRUE(system_->shared_memory()->WriteBlock(address, n, b.data()));
    }
    // These are the live options of core 0. Loads and the stack setup change them, so tests read
    // their effects here.
    arch::conf::CpuOptions& Cpu() { return *config_->GetCpuOptionsForCoreId(0); }

    std::unique_ptr<arch::Configuration> config_;
    std::unique_ptr<System> system_;
    std::string path_;
};

// Every shared program loads: the entry point reaches the options and the PC, every allocated
// section with contents is in memory as the file has it, and .bss reads as zero.
TEST_F(SystemLoadTest, EverySharedProgramLoads) {
    const std::vector<std::string> programs = FilesIn(ProgsDir() + "/elf", ".elf");
    if (programs.empty()) {
        GTEST_SKIP() << "no shared programs in " << ProgsDir() << "/elf";
    }
    for (const std::string& path : programs) {
        SCOPED_TRACE(path);
        // Fresh memory reads 0xEE, so that a section left unloaded or uncleared shows.
        Build(FamilyOf(path), [](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
            sim.mem_init = true;
            sim.mem_init_value = 0xEEEEEEEE;
        });
        test::ElfImage image;
        std::string why;
        // A separate ELF reader supplies the expected sections, so the loader is not compared with
        // itself.
        ASSERT_TRUE(image.Load(path, &why)) << why;
        ASSERT_EQ(system_->LoadElfBinary(path.c_str()), 0);
        const Bytes file = ReadAll(path);
        // The entry address is at offset 24 of the ELF header and is assembled least significant
        // byte first, so the shared programs are taken as little-endian. The top byte is cast to
        // unsigned before it is shifted by 24, to stay clear of the sign bit of int.
        const uint32_t entry =
            file[24] | file[25] << 8 | file[26] << 16 | static_cast<uint32_t>(file[27]) << 24;
        EXPECT_EQ(system_->GetEntryPoint(0), entry);
        EXPECT_EQ(system_->core(0)->state().pc, entry);
        bool saw_bss = false;
        for (const test::ElfImage::Section& s : image.sections()) {
            // Sections that take no memory, or have no bytes, leave nothing to compare.
            if ((s.flags & kAlloc) == 0 || s.size == 0) {
                continue;
            }
            if (s.type == test::ElfImage::kShtNobits) {
                saw_bss = saw_bss || s.name == ".bss";
                // Up to 64 bytes are checked at each end of a cleared section, which catches a
                // clear that starts late or stops early without reading a large .bss in full. For
                // 100 bytes the windows are 0 to 63 and 36 to 99; for 6 bytes they are the same.
                const uint32_t n = s.size < 64 ? s.size : 64;
                EXPECT_EQ(Shared(s.addr, n), Bytes(n, 0)) << s.name;
                EXPECT_EQ(Shared(s.addr + s.size - n, n), Bytes(n, 0)) << s.name;
                continue;
            }
            EXPECT_EQ(Shared(s.addr, s.size), Bytes(image.Data(s), image.Data(s) + s.size)) << s.name;
        }
        // Guards against a test that passes because it found nothing to check: each program must
        // have an allocated .bss that is not empty.
        EXPECT_TRUE(saw_bss);
    }
}

// Allocated sections with file contents are loaded whatever their type: the start-up code calls
// the addresses in the initialisation arrays. NOBITS sections are cleared exactly, byte for
// byte at unaligned ends, and heap and stack sections are left alone.
TEST_F(SystemLoadTest, SectionsLoadedOrClearedByKind) {
    Build();
    const Bytes table = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    const Bytes data6 = {1, 2, 3, 4, 5, 6};
    const char* path =
        Write(ElfBuilder()
                  .Entry(0x1000)
                  .Section(".text", kShtProgbits, kAlloc | 0x4, 0x1000, {0xAA, 0xBB, 0xCC, 0xDD})
                  .Section(".preinit_array", kShtPreinitArray, kWriteAlloc, 0x2000, table)
                  .Section(".init_array", kShtInitArray, kWriteAlloc, 0x2010, table)
                  .Section(".fini_array", kShtFiniArray, kWriteAlloc, 0x2020, table)
                  .Section(".comment", kShtProgbits, 0, 0x2030, {9, 9, 9, 9})
                  .Section(".data", kShtProgbits, kWriteAlloc, 0x3000, data6)
                  .Nobits(".bss", 0x3006, 6)
                  .Nobits(".stack", 0x4000, 0x20)
                  .Nobits("my_heap_area", 0x5000, 0x20)
                  .Build());
    // The marker must be in place before the load. This range runs to 0x203F and so covers the
    // three arrays and the address of .comment.
    Fill(0x2000, 0x40, 0xEE);
    Fill(0x3000, 0x10, 0xEE);
    Fill(0x4000, 0x20, 0xEE);
    Fill(0x5000, 0x20, 0xEE);
    ASSERT_EQ(system_->LoadElfBinary(path), 0);
    EXPECT_EQ(Shared(0x1000, 4), Bytes({0xAA, 0xBB, 0xCC, 0xDD}));
    EXPECT_EQ(Shared(0x2000, 8), table);
    EXPECT_EQ(Shared(0x2010, 8), table);
    EXPECT_EQ(Shared(0x2020, 8), table);
    // Not allocated: not loaded.
    EXPECT_EQ(Shared(0x2030, 4), Bytes(4, 0xEE));
    // .data keeps its last two bytes; .bss is cleared and not a byte beyond.
    EXPECT_EQ(Shared(0x3000, 14), Bytes({1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0xEE, 0xEE}));
    EXPECT_EQ(Shared(0x4000, 0x20), Bytes(0x20, 0xEE));
    EXPECT_EQ(Shared(0x5000, 0x20), Bytes(0x20, 0xEE));
    EXPECT_EQ(system_->GetEntryPoint(0), 0x1000u);
}

// A damaged file is refused with a message before anything is written, never a wrap, a hang or
// an abort.
TEST_F(SystemLoadTest, MalformedElfIsALoadError) {
    // This builder makes no image. It lends its little-endian Put32 and ShdrOffset to the edits
    // below, which matches the order of the valid file.
    const ElfBuilder builder;
    auto valid = [] {
        return ElfBuilder()
            .Entry(0x1000)
            .Section(".text", kShtProgbits, kAlloc, 0x1000, {1, 2, 3, 4})
            .Section(".data", kShtProgbits, kWriteAlloc, 0x2000, {5, 6, 7, 8})
            .Build();
    };
    // The header of .data is section 2.
    struct Row {
        const char* name;
        // Edits the valid file (or replaces it).
        std::function<void(Bytes&)> edit;
        const char* message;
    };
    // Each edit breaks one rule. A size of 0xDFFFFFF0 at 0x2000 ends at 0xE0001FF0, still below 4
    // GiB, so it is the end of the file that is exceeded. An address of 0xFFFFFFFE plus 4 bytes
    // passes 4 GiB, and so does 0xFFFFFF00 plus 0x200, for which no file bytes are involved.
    const Row rows[] = {
        {"truncated header", [&](Bytes& b) { b.resize(30); }, "': not an ELF32 file"},
        {"not an ELF file", [&](Bytes& b) { b[1] = 'X'; }, "': not an ELF32 file"},
        {"section headers past the file", [&](Bytes& b) { builder.Put32(b, 32, 0x7FFFFF00); },
         "section headers cannot be read"},
        {"section offset past the file",
         [&](Bytes& b) { builder.Put32(b, builder.ShdrOffset(b, 2) + 16, 0x00F00000); },
         "runs past the end of the file"},
        {"huge section size", [&](Bytes& b) { builder.Put32(b, builder.ShdrOffset(b, 2) + 20, 0xDFFFFFF0); },
         "runs past the end of the file"},
        {"section past 4 GiB", [&](Bytes& b) { builder.Put32(b, builder.ShdrOffset(b, 2) + 12, 0xFFFFFFFE); },
         "runs past the 32-bit address space"},
        {"NOBITS past 4 GiB",
         [](Bytes& b) {
             b = ElfBuilder()
                     .Section(".text", kShtProgbits, kAlloc, 0x1000, {1, 2, 3, 4})
                     .Nobits(".bss", 0xFFFFFF00, 0x200)
                     .Build();
         },
         "runs past the 32-bit address space"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new system for each row, so that bytes or an entry point from one row cannot hide or
        // fake a result in the next.
        Build();
        Bytes file = valid();
        row.edit(file);
        const char* path = Write(file);
        LogCapture log(log::kLevelError);
        EXPECT_EQ(system_->LoadElfBinary(path), 3);
        const std::string text = log.Take();
        EXPECT_NE(text.find(row.message), std::string::npos) << text;
        // Where just section 2 is damaged, .text is sound and comes first in the file. That its
        // address still reads zero shows that the sections are checked before the first one is
        // written.
        EXPECT_EQ(Shared(0x1000, 4), Bytes(4, 0));
        EXPECT_EQ(system_->GetEntryPoint(0), 0u);
    }
    Build();
    // A missing file gives the same code as a damaged one; the log text tells them apart.
    EXPECT_EQ(system_->LoadElfBinary((path_ + ".missing").c_str()), 3);
}

// __stack_top and __start_heap count from __reset on; hostlink symbols set the addresses and
// the hostlink-symbols switch; __MEMSIZE__ receives the application memory size.
TEST_F(SystemLoadTest, SpecialSymbols) {
    // One row gives the symbols in file order, the memory size option, and the state expected
    // after the load.
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, uint32_t>> symbols;
        int32_t app_mem_size;
        uint32_t stack_top;
        uint32_t start_heap;
        int32_t blocked_peek;
        int32_t hostlink_buffer;
        bool hostlink_symbols;
        uint32_t memsize; // stored at 0x6000
    };
    // 0x3FFFFF8 and 0x4000000 are the values left when no symbol replaces them, and -1 marks a
    // hostlink address that was not set. In the first row __stack_top comes before __reset, so
    // 0x8000 is ignored. The cvcall row shows that the switch can go on without either address. A
    // memory size of -1 is stored as 0xFFFFFFFF. The last row shows that a longer name containing
    // a special one does not count.
    const Row rows[] = {
        {"before __reset",
         {{"__stack_top", 0x8000}, {"__start_heap", 0x9000}, {"__reset", 0x100}},
         -1,
         0x3FFFFF8,
         0x4000000,
         -1,
         -1,
         false,
         0},
        {"from __reset on",
         {{"__reset", 0x100}, {"__stack_top", 0x8000}, {"__start_heap", 0x9000}},
         -1,
         0x8000,
         0x9000,
         -1,
         -1,
         false,
         0},
        {"hostlink",
         {{"_hl_blockedPeek", 0x1234}, {"__HOSTLINK__", 0x5678}},
         -1,
         0x3FFFFF8,
         0x4000000,
         0x1234,
         0x5678,
         true,
         0},
        {"cvcall", {{"_cvcall_main", 0x1000}}, -1, 0x3FFFFF8, 0x4000000, -1, -1, true, 0},
        {"memsize unset", {{"__MEMSIZE__", 0x6000}}, -1, 0x3FFFFF8, 0x4000000, -1, -1, false, 0xFFFFFFFF},
        {"memsize", {{"__MEMSIZE__", 0x6000}}, 0x100000, 0x3FFFFF8, 0x4000000, -1, -1, false, 0x100000},
        {"similar names",
         {{"__reset_", 0x1}, {"__stack_top2", 0x2}, {"x__MEMSIZE__", 0x6000}},
         -1,
         0x3FFFFF8,
         0x4000000,
         -1,
         -1,
         false,
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Build(IsaOptions::kFamilyHeron, [&](arch::conf::SimOptions&, arch::conf::CpuOptions& cpu) {
            cpu.app_mem_size = row.app_mem_size;
        });
        ElfBuilder b;
        b.Entry(0x1000).Section(".text", kShtProgbits, kAlloc, 0x1000, {1, 2, 3, 4});
        // The symbols go in as listed, so the row decides whether __reset comes first.
        for (const auto& [name, value] : row.symbols) {
            b.Symbol(name, value);
        }
        ASSERT_EQ(system_->LoadElfBinary(Write(b.Build())), 0);
        EXPECT_EQ(Cpu().stack_top, row.stack_top);
        EXPECT_EQ(Cpu().start_heap, row.start_heap);
        EXPECT_EQ(Cpu().hlink_blocked_peek, row.blocked_peek);
        EXPECT_EQ(Cpu().hlink_buf, row.hostlink_buffer);
        EXPECT_EQ(Cpu().corvid_hostlink, row.hostlink_symbols);
        const Bytes m = Shared(0x6000, 4);
        // No section covers 0x6000, so a value other than zero there can come just from the
        // __MEMSIZE__ symbol. The bytes are joined least significant first, as the file is
        // little-endian.
        EXPECT_EQ(m[0] | m[1] << 8 | m[2] << 16 | static_cast<uint32_t>(m[3]) << 24, row.memsize);
    }
}

// With system-call emulation the core starts at the entry point with the stack pointer at the
// stack top.
TEST_F(SystemLoadTest, EmulationStartsAtTheEntryWithTheStack) {
    // The entry 0x1004 differs from __reset at 0x1000, so the check on the PC shows that the file
    // header decides and not the symbol. __reset is added first because otherwise __stack_top
    // would not count.
    Build(IsaOptions::kFamilyHeron,
          [](arch::conf::SimOptions&, arch::conf::CpuOptions& cpu) { cpu.emt = true; });
    const char* path = Write(ElfBuilder()
                                 .Entry(0x1004)
                                 .Section(".text", kShtProgbits, kAlloc, 0x1000, {1, 2, 3, 4, 5, 6, 7, 8})
                                 .Symbol("__reset", 0x1000)
                                 .Symbol("__stack_top", 0x7FF0)
                                 .Build());
    ASSERT_EQ(system_->LoadElfBinary(path), 0);
    EXPECT_EQ(system_->core(0)->state().pc, 0x1004u);
    EXPECT_EQ(system_->core(0)->state().R[28], 0x7FF0u);
}

// A big-endian file switches the simulation to big-endian ordering before anything is loaded,
// its bytes land as in the file, and __MEMSIZE__ is stored most significant byte first. A
// little-endian file loaded afterwards keeps the ordering.
TEST_F(SystemLoadTest, BigEndianElfSwitchesOrdering) {
    // The four bytes of this size all differ, so any swap would show in the stored word.
    Build(IsaOptions::kFamilyHeron,
          [](arch::conf::SimOptions&, arch::conf::CpuOptions& cpu) { cpu.app_mem_size = 0x00123456; });
    ASSERT_FALSE(system_->sim_options().big_endian);
    // Five bytes of .text cannot be split into whole words, which also covers a tail that is left
    // over after word-sized steps.
    const char* path = Write(ElfBuilder(true)
                                 .Entry(0x1000)
                                 .Section(".text", kShtProgbits, kAlloc, 0x1000, {1, 2, 3, 4, 5})
                                 .Nobits(".bss", 0x2000, 8)
                                 .Symbol("__MEMSIZE__", 0x6000)
                                 .Build());
    Fill(0x2000, 8, 0xEE);
    ASSERT_EQ(system_->LoadElfBinary(path), 0);
    EXPECT_TRUE(system_->sim_options().big_endian);
    EXPECT_TRUE(system_->core(0)->big_endian()) << "the core built little-endian follows the file";
    EXPECT_EQ(system_->GetEntryPoint(0), 0x1000u);
    EXPECT_EQ(Shared(0x1000, 5), Bytes({1, 2, 3, 4, 5}));
    EXPECT_EQ(Shared(0x2000, 8), Bytes(8, 0));
    EXPECT_EQ(Shared(0x6000, 4), Bytes({0x00, 0x12, 0x34, 0x56}));

    // A little-endian program loaded next switches the simulation back.
    ASSERT_EQ(system_->LoadElfBinary(Write(ElfBuilder()
                                               .Section(".text", kShtProgbits, kAlloc, 0x1000, {9})
                                               .Symbol("__MEMSIZE__", 0x6000)
                                               .Build())),
              0);
    EXPECT_FALSE(system_->sim_options().big_endian);
    EXPECT_FALSE(system_->core(0)->big_endian());
    // The same symbol and size now give the reversed bytes, so the stored word follows the
    // ordering of the latest load and not that of the first.
    EXPECT_EQ(Shared(0x6000, 4), Bytes({0x56, 0x34, 0x12, 0x00}));
}

// Which ordering a load leaves: a big-endian ELF file always switches to big-endian; a
// little-endian file or an image (which carries no byte order) returns to the configured
// ordering, so a configured big-endian simulation stays big-endian.
TEST_F(SystemLoadTest, LoadsLeaveTheFilesOrderingOrTheConfiguredOne) {
    enum Load { kBigElf, kLittleElf, kHex, kBin };
    struct Row {
        bool configured;
        std::vector<Load> loads;
        bool big_endian;
    };
    // A row gives the configured ordering, the loads in turn, and the ordering after the last one.
    // Configured little-endian, a big-endian ELF followed by a hex file ends little-endian.
    // Configured big-endian, a little-endian ELF alone leaves big-endian.
    const Row rows[] = {
        {false, {kBigElf}, true},
        {false, {kBigElf, kLittleElf}, false},
        {false, {kBigElf, kHex}, false},
        {false, {kBigElf, kBin}, false},
        {false, {kLittleElf, kHex}, false},
        {true, {kLittleElf}, true},
        {true, {kBigElf, kLittleElf}, true},
        {true, {kBigElf, kBin}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "configured " << row.configured << ", " << row.loads.size()
                                          << " loads ending with " << row.loads.back());
        Build(IsaOptions::kFamilyWren,
              [&](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) { sim.big_endian = row.configured; });
        for (Load load : row.loads) {
            const Bytes text = {1, 2, 3, 4};
            switch (load) {
            case kBigElf:
            case kLittleElf:
                ASSERT_EQ(
                    system_->LoadElfBinary(Write(ElfBuilder(load == kBigElf)
                                                     .Section(".text", kShtProgbits, kAlloc, 0x1000, text)
                                                     .Build())),
                    0);
                break;
            case kHex:
                ASSERT_EQ(system_->LoadHexBinary(Write(std::string("10/12345678;\n"))), 0);
                break;
            case kBin:
                ASSERT_EQ(system_->LoadImgBinary(Write(text)), 0);
                break;
            }
        }
        // The ordering is held in three places: the simulation options, the core, and a bit of the
        // core's ISA_CONFIG register that programs can read. A switch that missed one would leave
        // them in disagreement.
        EXPECT_EQ(system_->sim_options().big_endian, row.big_endian);
        EXPECT_EQ(system_->core(0)->big_endian(), row.big_endian);
        EXPECT_EQ((system_->core(0)->state().auxs[cpu::aux::ISA_CONFIG] & cpu::aux::kIsaConfigBigEndian) != 0,
                  row.big_endian);
    }
}

// Data for a closely coupled memory lands in the core's memory, not in shared memory.
TEST_F(SystemLoadTest, SectionsForACcmLandInTheCore) {
    // The CCM starts at 2147483648, which is 0x80000000, and has 65536 bytes, so it ends at
    // 0x8000FFFF. The .text section at 0x1000 lies outside it and goes to shared memory.
    Build(IsaOptions::kFamilyWren, nullptr,
          "CCM d 2147483648 65536 32 1\nCORE c 1 32 ZV2 0\nADD_CCM d D\nMODULE m\nADD_CORE c 1\n"
          "SYSTEM s 250 0 4294967292 32 5 1\nADD_MODULE m 1\n");
    const char* path = Write(ElfBuilder()
                                 .Section(".text", kShtProgbits, kAlloc, 0x1000, {1, 2, 3, 4})
                                 .Section(".dccm", kShtProgbits, kWriteAlloc, 0x80000000, {5, 6, 7, 8})
                                 .Nobits(".dbss", 0x80000010, 8)
                                 .Symbol("__MEMSIZE__", 0x80000020)
                                 .Build());
    ASSERT_EQ(system_->LoadElfBinary(path), 0);
    // 0x24 bytes reach from the start of .dccm to the end of the __MEMSIZE__ word at offset 0x20.
    // That word reads as all ones, since no memory size was set.
    Bytes in_core(0x24);
    ASSERT_TRUE(system_->core(0)->ReadBlock(0x80000000, 0x24, in_core.data()));
    EXPECT_EQ(Bytes(in_core.begin(), in_core.begin() + 4), Bytes({5, 6, 7, 8}));
    EXPECT_EQ(Bytes(in_core.begin() + 0x20, in_core.end()), Bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    // The same addresses in shared memory stay zero, so the data was not written to both places.
    EXPECT_EQ(Shared(0x80000000, 4), Bytes(4, 0));
    EXPECT_EQ(Shared(0x80000020, 4), Bytes(4, 0));
    EXPECT_EQ(Shared(0x1000, 4), Bytes({1, 2, 3, 4}));
}

// Hex lines of one word or a range of words; format errors report the number of data lines
// read before the bad one, keep what was stored, and never drop the rest of a file silently.
TEST_F(SystemLoadTest, HexLinesAndFormatErrors) {
    // The address and bytes say what shared memory must hold afterwards, for failed loads too,
    // since words stored before an error are kept.
    struct Row {
        const char* name;
        std::string text;
        int result;
        const char* message;
        uint64_t address;
        Bytes bytes;
    };
    // The data on the first line is complete, but 300 spaces follow it. Its word is stored and
    // counted, the load then fails with one line read, and the second line's word is not stored.
    const std::string long_line = "0/00000001;" + std::string(300, ' ') + "\n1/00000002;\n";
    // Addresses in a hex file count words, so 10 means 0x10 * 4 = 0x40. Range ends are inclusive:
    // 0-3 fills 16 bytes, and the two zeros after them show that it stops there. Comments and
    // blank lines are not counted, hence LINE:2 for the fifth line of text. Word address
    // 0x4000000000000000 times 4 is 2^64, which would wrap to 0, so address 0 is checked to be
    // untouched.
    const Row rows[] = {
        {"one word", "10/12345678;\n", 0, "", 0x40, {0x12, 0x34, 0x56, 0x78}},
        {"range", "0-3:ff;\n", 0, "", 0, {0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0}},
        {"comments and blank lines", "# a comment\n\n  4/a1b2c3d4;\n", 0, "", 0x10, {0xA1, 0xB2, 0xC3, 0xD4}},
        {"bad third line",
         "# c\n1/11111111;\n\n2/22222222;\nzz/3;\n4/44444444;\n",
         1,
         "HEX file format incorrect - LINE:2",
         4,
         {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22, 0, 0, 0, 0}},
        {"bad separator", "1*5;\n", 1, "HEX file format incorrect - LINE:0", 4, {0, 0, 0, 0}},
        {"value too wide", "1/123456789;\n", 1, "HEX file format incorrect - LINE:0", 4, {0, 0, 0, 0}},
        {"word address without a byte address",
         "4000000000000000/1;\n",
         1,
         "HEX file format incorrect - LINE:0",
         0,
         {0, 0, 0, 0}},
        {"line too long", long_line, 1, "HEX file format incorrect - LINE:1", 0, {0, 0, 0, 1, 0, 0, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Build();
        LogCapture log(log::kLevelError);
        EXPECT_EQ(system_->LoadHexBinary(Write(row.text)), row.result);
        const std::string text = log.Take();
        // An empty message means that the load must log nothing at error level.
        if (*row.message != '\0') {
            EXPECT_NE(text.find(row.message), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, "");
        }
        EXPECT_EQ(Shared(row.address, static_cast<uint32_t>(row.bytes.size())), row.bytes);
    }
    Build();
    // A file that cannot be opened gives 3, whereas a format error gives 1.
    EXPECT_EQ(system_->LoadHexBinary((path_ + ".missing").c_str()), 3);
}

// A fill runs over shared memory, a core's DCCM and shared memory again, starting and ending
// inside pages; each word lands where it belongs and nothing outside the range changes. A zero
// fill of most of the address space makes no pages and so finishes at once.
TEST_F(SystemLoadTest, HexFillsCrossPagesAndCoreMemories) {
    const Tweak fresh_memory_reads_ee = [](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
        sim.mem_init = true;
        sim.mem_init_value = 0xEEEEEEEE;
    };
    const std::string dccm_arch = "CCM d 2147483648 65536 32 1\nCORE c 1 32 ZV2 0\nADD_CCM d D\nMODULE m\n"
                                  "ADD_CORE c 1\nSYSTEM s 250 0 4294967292 32 5 1\nADD_MODULE m 1\n";
    Build(IsaOptions::kFamilyWren, fresh_memory_reads_ee, dccm_arch);
    // The CCM covers 0x80000000 to 0x8000FFFF, so the range starts in shared memory below it and
    // ends in shared memory above it. Neither end is on a 4 KiB boundary.
    const uint64_t first = 0x7FFFF008;
    const uint64_t last = 0x80012004; // the last word's address
    char line[64];
    // The byte addresses are divided by four for the file: 0x7FFFF008 becomes 1ffffc02 and
    // 0x80012004 becomes 20004801. Both bounds belong to the range.
    snprintf(line, sizeof(line), "%llx-%llx:a1b2c3d4;\n", static_cast<unsigned long long>(first / 4),
             static_cast<unsigned long long>(last / 4));
    ASSERT_EQ(system_->LoadHexBinary(Write(std::string(line))), 0);
    const Bytes word = {0xA1, 0xB2, 0xC3, 0xD4};
    auto repeated = [&](uint32_t words) {
        Bytes out;
        for (uint32_t i = 0; i < words; ++i) {
            out.insert(out.end(), word.begin(), word.end());
        }
        return out;
    };
    // The eight bytes before the first word, and below those after the last, must keep the
    // fresh-memory value, which catches a fill that is rounded out to whole pages.
    EXPECT_EQ(Shared(first - 8, 8), Bytes(8, 0xEE));
    // 0x80000000 - 0x7FFFF008 is 0xFF8 bytes, or 1022 words, up to the start of the core's memory.
    EXPECT_EQ(Shared(first, 0x80000000 - first), repeated((0x80000000 - first) / 4));
    Bytes in_core(0x10000);
    ASSERT_TRUE(system_->core(0)->ReadBlock(0x80000000, 0x10000, in_core.data()));
    // All 0x10000 bytes of the core's memory are filled, which is 0x4000 words.
    EXPECT_EQ(in_core, repeated(0x4000));
    // The end is last + 4 because last is the address of a word that is itself filled. That gives
    // 0x2008 bytes, or 0x802 words.
    EXPECT_EQ(Shared(0x80010000, static_cast<uint32_t>(last + 4 - 0x80010000)),
              repeated(static_cast<uint32_t>(last + 4 - 0x80010000) / 4));
    EXPECT_EQ(Shared(last + 4, 8), Bytes(8, 0xEE));

    Build();
    // The zero range starts at byte address 4 and its last word is at 0x26AF37BC. It also covers
    // the word at 0x40 set by the line before it, so memory that exists must be cleared while
    // missing pages stay missing.
    ASSERT_EQ(system_->LoadHexBinary(Write(std::string("10/12345678;\n1-9abcdef:0;\n"))), 0);
    EXPECT_EQ(Shared(0x40, 4), Bytes(4, 0));
    // Lookup comes before any read near this address, so it reports what the load itself left
    // behind.
    EXPECT_EQ(system_->shared_memory()->Lookup(0x10000000), nullptr);
    EXPECT_EQ(Shared(0x26AF37B8, 4), Bytes(4, 0));
}

// A nonzero fill of 256 MiB costs a record, not its memory: no page is made, and the memory
// reads as the fill through shared memory and the core, also in pages made after the load (a
// store, a direct pointer). A later line replaces an earlier fill where they overlap.
TEST_F(SystemLoadTest, LargeHexFillsMakeNoPagesAndReadAsTheirValue) {
    Build();
    // Counted after Build, so pages made while the system is created do not count against the
    // load.
    const size_t pages = system_->shared_memory()->GetBlockCount();
    // In bytes the first fill covers 0x10000000 to 0x1FFFFFFF, the zero fill 0x14000000 to
    // 0x14FFFFFF, and the last one 0x18000000 to 0x180000FF. The order of the lines matters, since
    // the later two cut into the first.
    ASSERT_EQ(system_->LoadHexBinary(Write(std::string("4000000-7ffffff/a1b2c3d4;\n5000000-53fffff/0;\n"
                                                       "6000000-600003f/11223344;\n"))),
              0);
    EXPECT_EQ(system_->shared_memory()->GetBlockCount(), pages);
    const Bytes a = {0xA1, 0xB2, 0xC3, 0xD4}, zero(4, 0), c = {0x11, 0x22, 0x33, 0x44};
    struct Row {
        uint32_t address;
        Bytes expected;
    };
    // The addresses lie on both sides of each fill's edges. The one at 0x13FFFFFE straddles two
    // fills: it takes the last two bytes of a1b2c3d4 and then two bytes of the zero fill.
    const Row rows[] = {
        {0x0FFFFFFC, zero}, {0x10000000, a}, {0x13FFFFFC, a},    {0x14000000, zero},
        {0x14FFFFFC, zero}, {0x15000000, a}, {0x18000000, c},    {0x180000FC, c},
        {0x18000100, a},    {0x1FFFFFFC, a}, {0x20000000, zero}, {0x13FFFFFE, {0xC3, 0xD4, 0, 0}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Shared(row.address, 4), row.expected) << std::hex << row.address;
        // The core's read path is checked as well as the direct one, since a fill known to one of
        // them alone would give a program other data than the tests see.
        Bytes through_core(4);
        ASSERT_TRUE(system_->core(0)->ReadBlock(row.address, 4, through_core.data()));
        EXPECT_EQ(through_core, row.expected) << std::hex << row.address;
    }
    // A byte stored into a page of the fill leaves the rest of the page filled.
    const uint8_t byte = 0x99;
    ASSERT_TRUE(system_->core(0)->WriteBlock(0x18000104, 1, &byte));
    EXPECT_EQ(Shared(0x18000100, 12),
              Bytes({0xA1, 0xB2, 0xC3, 0xD4, 0x99, 0xB2, 0xC3, 0xD4, 0xA1, 0xB2, 0xC3, 0xD4}));
    // No earlier step touches this address. A raw pointer bypasses the fill record, so the bytes
    // behind it must hold the fill already when the pointer is handed out.
    const uint8_t* direct = system_->shared_memory()->GetBlockDataRawPtr(0x1C000000);
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(Bytes(direct, direct + 8), Bytes({0xA1, 0xB2, 0xC3, 0xD4, 0xA1, 0xB2, 0xC3, 0xD4}));
}

// With big-endian ordering a hex word is stored byte by byte, most significant first, as well.
TEST_F(SystemLoadTest, HexWordsAreMostSignificantFirstInEitherOrdering) {
    Build(IsaOptions::kFamilyHeron,
          [](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) { sim.big_endian = true; });
    ASSERT_EQ(system_->LoadHexBinary(Write(std::string("10/12345678;\n"))), 0);
    // These are the same bytes that the "one word" row expects without the big-endian option.
    EXPECT_EQ(Shared(0x40, 4), Bytes({0x12, 0x34, 0x56, 0x78}));
}

// The shared images load at address 0: the binary as its bytes, the hex text to the same bytes.
TEST_F(SystemLoadTest, SharedImagesLoadAtZero) {
    const std::vector<std::string> images = FilesIn(ProgsDir() + "/image", ".bin");
    if (images.empty()) {
        GTEST_SKIP() << "no shared images in " << ProgsDir() << "/image";
    }
    for (const std::string& bin : images) {
        SCOPED_TRACE(bin);
        const Bytes file = ReadAll(bin);
        ASSERT_FALSE(file.empty());
        Build(FamilyOf(bin));
        ASSERT_EQ(system_->LoadImgBinary(bin.c_str()), 0);
        EXPECT_EQ(Shared(0, static_cast<uint32_t>(file.size())), file);

        // ".bin" has four characters, so cutting four and adding ".hex" names the matching text
        // file, which has to lie beside the binary.
        const std::string hex = bin.substr(0, bin.size() - 4) + ".hex";
        // A new system, since the bytes left by the binary load would otherwise make the hex check
        // pass by themselves.
        Build(FamilyOf(bin));
        ASSERT_EQ(system_->LoadHexBinary(hex.c_str()), 0);
        const Bytes loaded = Shared(0, static_cast<uint32_t>(file.size()));
        EXPECT_EQ(loaded, file);
    }
    Build();
    LogCapture log(log::kLevelError);
    EXPECT_EQ(system_->LoadImgBinary((path_ + ".missing").c_str()), 3);
    EXPECT_NE(log.Take().find("Can't open binary image file"), std::string::npos);
}

// The argument block below the stack top: argc, the argv pointers, the address past the
// strings, then the strings.
TEST_F(SystemLoadTest, SimulatedStackHoldsTheArguments) {
    // The block needs 4 bytes for argc, 12 for three pointers and 4 for the end address, which is
    // 20. The strings with their NULs take 2 + 3 + 4 = 9 more. These 29 bytes are padded to 32 and
    // taken off the default stack top.
    const uint32_t t3 = 0x3FFFFF8 - 32;
    Build(IsaOptions::kFamilyHeron, [](arch::conf::SimOptions&, arch::conf::CpuOptions& cpu) {
        cpu.disable_stack_setup = false;
        cpu.emt = true;
    });
    const char* argv[] = {"a", "bb", "ccc"};
    system_->SetupSimulatedStack(util::Arguments(3, argv));
    EXPECT_EQ(Cpu().stack_top, t3);
    EXPECT_EQ(system_->core(0)->state().R[28], t3);
    auto word = [](uint32_t v) {
        return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                     static_cast<uint8_t>(v >> 24)};
    };
    Bytes expected;
    // The strings start at offset 20, right after the five words. "bb" follows the two bytes of
    // "a" at 22, "ccc" follows three bytes later at 25, and 29 is the address past the last NUL.
    for (uint32_t v : {3u, t3 + 20, t3 + 22, t3 + 25, t3 + 29}) {
        const Bytes w = word(v);
        expected.insert(expected.end(), w.begin(), w.end());
    }
    for (const char* s : {"a", "bb", "ccc"}) {
        // The + 1 takes the terminating NUL along with each string.
        expected.insert(expected.end(), s, s + strlen(s) + 1);
    }
    expected.resize(32, 0);
    EXPECT_EQ(Shared(t3, 32), expected);

    // No arguments: 0 and a pointer just past the block's header.
    system_->SetupSimulatedStack(util::Arguments(0, nullptr));
    // The second call starts from the stack top that the first one lowered. With no arguments the
    // block is just argc and the end address, 8 bytes in all, so it lies directly below the
    // earlier block.
    const uint32_t t0 = t3 - 8;
    EXPECT_EQ(Cpu().stack_top, t0);
    Bytes empty = word(0);
    const Bytes past = word(t0 + 8);
    empty.insert(empty.end(), past.begin(), past.end());
    EXPECT_EQ(Shared(t0, 8), empty);
}

// A big-endian program reads its argument words in its own byte order.
TEST_F(SystemLoadTest, SimulatedStackWordsFollowTheTargetOrder) {
    Build(IsaOptions::kFamilyHeron, [](arch::conf::SimOptions& sim, arch::conf::CpuOptions& cpu) {
        sim.big_endian = true;
        cpu.disable_stack_setup = false;
    });
    const char* argv[] = {"x"};
    system_->SetupSimulatedStack(util::Arguments(1, argv));
    const uint32_t t = Cpu().stack_top;
    // Here argc, one pointer and the end address take 12 bytes and "x" with its NUL takes 2. The
    // 14 bytes are padded to 16, which puts the string at t + 12 and the end address at t + 14.
    EXPECT_EQ(t, 0x3FFFFF8u - 16);
    const uint32_t past = t + 14;
    EXPECT_EQ(Shared(t, 16),
              Bytes({0, 0, 0, 1, static_cast<uint8_t>((t + 12) >> 24), static_cast<uint8_t>((t + 12) >> 16),
                     static_cast<uint8_t>((t + 12) >> 8), static_cast<uint8_t>(t + 12),
                     static_cast<uint8_t>(past >> 24), static_cast<uint8_t>(past >> 16),
                     static_cast<uint8_t>(past >> 8), static_cast<uint8_t>(past), 'x', 0, 0, 0}));
}

// Nothing is written while stack setup is disabled or the program uses the Corvid hostlink, and
// arguments that do not fit below the stack top are refused.
TEST_F(SystemLoadTest, SimulatedStackSkippedOrRefused) {
    const char* argv[] = {"a"};
    Build();
    {
        // The inner scope ends this capture before the next system is built. Info level is needed
        // because the message is a notice and not an error.
        LogCapture log(log::kLevelInfo);
        system_->SetupSimulatedStack(util::Arguments(1, argv));
        EXPECT_NE(log.Take().find("Simulated application stack setup disabled."), std::string::npos);
        EXPECT_EQ(Cpu().stack_top, 0x3FFFFF8u);
    }
    Build(IsaOptions::kFamilyHeron, [](arch::conf::SimOptions&, arch::conf::CpuOptions& cpu) {
        cpu.disable_stack_setup = false;
        cpu.corvid_hostlink = true;
    });
    system_->SetupSimulatedStack(util::Arguments(1, argv));
    // An unchanged stack top shows that no block was reserved.
    EXPECT_EQ(Cpu().stack_top, 0x3FFFFF8u);

    Build(IsaOptions::kFamilyHeron, [](arch::conf::SimOptions&, arch::conf::CpuOptions& cpu) {
        cpu.disable_stack_setup = false;
        // A stack top of 8 leaves 8 bytes above address 0, but a block for "a" needs 14.
        // Subtracting without a check would wrap to the top of the address space.
        cpu.stack_top = 8;
    });
    LogCapture log(log::kLevelError);
    system_->SetupSimulatedStack(util::Arguments(1, argv));
    EXPECT_NE(log.Take().find("do not fit below the stack top"), std::string::npos);
    EXPECT_EQ(Cpu().stack_top, 8u);
}

TEST_F(SystemLoadTest, EntryPointOfAnUnknownCore) {
    Build();
    LogCapture log(log::kLevelError);
    // An unknown core yields entry 0, the same value as a core with nothing loaded, so the logged
    // error is what tells the two apart.
    EXPECT_EQ(system_->GetEntryPoint(5), 0u);
    EXPECT_NE(log.Take().find("[SYSTEM] CORE with ID-5 not configured."), std::string::npos);
    EXPECT_EQ(system_->LoadElfBinary(5, path_.c_str()), 3);
}

// Every loader says which file it cannot load and why: missing, a directory, or (for an ELF)
// not an ELF32 file.
TEST_F(SystemLoadTest, UnloadableFilesSayWhy) {
    Build();
    const std::string dir = ::testing::TempDir();
    const std::string missing = path_ + ".missing";
    const char* text_file = Write(Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
    // Holding each loader in a function object lets one loop check all three. The expected text
    // includes the full path, so a message that names no file or the wrong one fails.
    const struct {
        std::function<int(const char*)> load;
        std::string path;
        std::string message;
    } cases[] = {
        {[&](const char* p) { return system_->LoadElfBinary(p); }, missing,
         "Can't open object file '" + missing + "': no such file"},
        {[&](const char* p) { return system_->LoadElfBinary(p); }, dir,
         "Can't open object file '" + dir + "': a directory"},
        {[&](const char* p) { return system_->LoadElfBinary(p); }, text_file,
         "Can't open object file '" + std::string(text_file) + "': not an ELF32 file"},
        {[&](const char* p) { return system_->LoadHexBinary(p); }, missing,
         "Can't open object file '" + missing + "': no such file"},
        {[&](const char* p) { return system_->LoadHexBinary(p); }, dir,
         "Can't open object file '" + dir + "': a directory"},
        {[&](const char* p) { return system_->LoadImgBinary(p); }, missing,
         "Can't open binary image file '" + missing + "': no such file"},
        {[&](const char* p) { return system_->LoadImgBinary(p); }, dir,
         "Can't open binary image file '" + dir + "': a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        LogCapture log(log::kLevelError);
        EXPECT_EQ(c.load(c.path.c_str()), 3);
        const std::string text = log.Take();
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
}

// A .bss of almost 4 GiB loads at once: pages that were never made read as zeros when they are
// made, so only the memory that exists is cleared, and no page is made for the rest.
TEST_F(SystemLoadTest, HugeBssClearsOnlyTheMemoryThatExists) {
    // The section runs from 0x10000 to 0xFFFF0000, so it stays within the 32-bit space and is a
    // valid load. The bytes written at 0x20000 lie inside it and create the memory that has to be
    // cleared.
    Build();
    ASSERT_TRUE(system_->shared_memory()->WriteBlock(0x20000, 4, Bytes{1, 2, 3, 4}.data()));
    const size_t pages_before = system_->shared_memory()->GetBlockCount();
    const char* path = Write(ElfBuilder()
                                 .Section(".text", kShtProgbits, kAlloc, 0x1000, {1, 2, 3, 4})
                                 .Nobits(".bss", 0x10000, 0xFFFE0000)
                                 .Build());
    ASSERT_EQ(system_->LoadElfBinary(path), 0);
    EXPECT_EQ(Shared(0x20000, 4), Bytes(4, 0));
    // One more page is allowed because .text at 0x1000 may need one that did not exist before.
    EXPECT_LE(system_->shared_memory()->GetBlockCount(), pages_before + 1);
}

// A closely coupled memory over the stack holds the argument block: the program reads its
// argc there, not the memory's fill.
TEST_F(SystemLoadTest, SimulatedStackInACcmReachesTheProgram) {
    // The CCM starts at 0 and has 67108864 bytes, which is 0x4000000, so it covers the default
    // stack top at 0x3FFFFF8.
    Build(
        IsaOptions::kFamilyWren,
        [](arch::conf::SimOptions&, arch::conf::CpuOptions& cpu) {
            cpu.disable_stack_setup = false;
            cpu.emt = true;
        },
        "CCM big 0 67108864 32 1\nCORE c 1 32 ZV2 0\nADD_CCM big D\nMODULE m\nADD_CORE c 1\n"
        "SYSTEM s 250 0 4294967292 32 5 1\nADD_MODULE m 1\n");
    const char* argv[] = {"prog", "x"};
    system_->SetupSimulatedStack(util::Arguments(2, argv));
    const uint32_t top = Cpu().stack_top;
    // Confirms that the block lies inside the CCM. Outside it, the read through the core would
    // come from shared memory and prove nothing.
    ASSERT_LT(top, 0x4000000u);
    Bytes argc(4);
    ASSERT_TRUE(system_->core(0)->ReadBlock(top, 4, argc.data()));
    EXPECT_EQ(argc, Bytes({2, 0, 0, 0}));
}

// A copy into a direct-device page whose memory ends inside the page fails; it must not run
// past the memory's host bytes.
TEST_F(SystemLoadTest, BlockCopyPastTheEndOfACcmFails) {
    // 12288 bytes from 0x80000000 end at 0x80002FFF. A copy of 8192 bytes to 0x80002000 would
    // reach 0x80003FFF, so its first half fits and its second half does not.
    Build(IsaOptions::kFamilyWren, nullptr,
          "CCM d 2147483648 12288 32 1\nCORE c 1 32 ZV2 0\nADD_CCM d D\nMODULE m\nADD_CORE c 1\n"
          "SYSTEM s 250 0 4294967292 32 5 1\nADD_MODULE m 1\n");
    const Bytes page(8192, 0x5A);
    // A section that does not fit is a load error, not a program cut short without a word.
    const char* path =
        Write(ElfBuilder().Section(".dccm", kShtProgbits, kWriteAlloc, 0x80002000, page).Build());
    LogCapture log(log::kLevelError);
    EXPECT_EQ(system_->LoadElfBinary(path), 3);
    const std::string text = log.Take();
    EXPECT_NE(text.find("section .dccm at 0x80002000 of 0x00002000 bytes does not fit the memory of core 0"),
              std::string::npos)
        << text;
    EXPECT_FALSE(system_->core(0)->WriteBlock(0x80002000, 8192, page.data(), 0));
    // 4096 bytes end exactly at the end of the memory and must be accepted, so the limit is not
    // one step too strict. The word read afterwards is the last one in the memory.
    EXPECT_TRUE(system_->core(0)->WriteBlock(0x80002000, 4096, page.data(), 0));
    Bytes back(4);
    ASSERT_TRUE(system_->core(0)->ReadBlock(0x80002FFC, 4, back.data()));
    EXPECT_EQ(back, Bytes(4, 0x5A));
}

// A load for one core sets that core's entry point, PC and symbols only; a load for all cores
// sets every core's.
TEST_F(SystemLoadTest, LoadForOneCoreOrForAll) {
    // The configuration is put together by hand because core 1 needs options of its own before the
    // architecture is parsed, a step that Build has no place for.
    config_ = std::make_unique<arch::Configuration>(
        new arch::conf::SimOptions(), new arch::conf::CpuOptions(), new arch::conf::IsaOptions(), true);
    config_->isa_options->family = IsaOptions::kFamilyHeron;
    config_->isa_options->version = 1;
    arch::conf::CpuOptions* second = config_->GetOrCreateCpuOptionsForCoreId(1);
    config_->sim_options->default_architecture =
        "CORE a 1 32 ZV2 0\nCORE b 1 32 ZV2 0\nMODULE m\nADD_CORE a 1\n"
        "ADD_CORE b 1\nSYSTEM s 250 0 4294967292 32 5 1\nADD_MODULE m 1\n";
    ASSERT_TRUE(config_->ParseArchitecture());
    system_ = std::make_unique<System>(*config_);
    system_->Create();
    ASSERT_NE(system_->core(1), nullptr);
    // The two cores must not share one options object. If they did, a load for core 1 would change
    // core 0's stack top too.
    ASSERT_NE(&Cpu(), second);

    const char* path = Write(ElfBuilder()
                                 .Entry(0x1008)
                                 .Section(".text", kShtProgbits, kAlloc, 0x1000, {1, 2, 3, 4})
                                 .Symbol("__reset", 0x1000)
                                 .Symbol("__stack_top", 0x9000)
                                 .Build());
    ASSERT_EQ(system_->LoadElfBinary(1, path), 0);
    EXPECT_EQ(system_->GetEntryPoint(1), 0x1008u);
    EXPECT_EQ(system_->core(1)->state().pc, 0x1008u);
    EXPECT_EQ(second->stack_top, 0x9000u);
    // Core 0 keeps entry 0 and the default stack top, although the sections themselves went into
    // the memory that both cores share.
    EXPECT_EQ(system_->GetEntryPoint(0), 0u);
    EXPECT_EQ(Cpu().stack_top, 0x3FFFFF8u);
    EXPECT_EQ(Shared(0x1000, 4), Bytes({1, 2, 3, 4}));

    // Loading the same file without a core number now gives core 0 the values that core 1 already
    // had.
    ASSERT_EQ(system_->LoadElfBinary(path), 0);
    EXPECT_EQ(system_->GetEntryPoint(0), 0x1008u);
    EXPECT_EQ(system_->core(0)->state().pc, 0x1008u);
    EXPECT_EQ(Cpu().stack_top, 0x9000u);
}

} // namespace
} // namespace kestro::sys
