// The ELF reader and the three program loaders.

#include <cstring>
#include <memory>
#include <string>

#include "FuzzTargets.h"
#include "SystemTarget.h"
#include "elf/Elf32Extractor.h"
#include "elf/Elf32Reader.h"
#include "sys/System.h"

namespace kestro::fuzz {

namespace {

// Reads everything the reader offers about every section, as a tool that lists a file would.
void ReadWholeFile(elf::Elf32Reader& reader) {
    // A reader that already holds an error offers nothing to read, so no extractor is built on it.
    if (reader.error() != elf::Elf32Reader::kNoError) {
        return;
    }
    // The results here and below are not looked at: the call itself is what gets exercised, and
    // the array form of unique_ptr releases each array with delete[].
    std::unique_ptr<elf::Elf32_Phdr[]> program_headers(reader.readProgramHeaders());
    elf::Elf32Extractor extractor(&reader);
    // Asked again because reading the program headers or building the extractor may have recorded
    // an error since the first check.
    if (reader.error() != elf::Elf32Reader::kNoError) {
        return;
    }
    // May be null; the loop then skips the name lookups but still reads each section.
    std::unique_ptr<elf::StringTable> names(extractor.extractSectionStringTable());
    for (uint32_t i = 0; i < extractor.getSectionCount(); ++i) {
        const elf::Elf32_Shdr& shdr = extractor.getSectionHeader(i);
        if (names != nullptr) {
            names->get(shdr.sh_name);
        }
        uint32_t count = 0;
        switch (shdr.sh_type) {
        // Both kinds of symbol table hold names as offsets into the string table whose section
        // index is in sh_link.
        case elf::SHT_SYMTAB:
        case elf::SHT_DYNSYM: {
            std::unique_ptr<elf::Elf32_Sym[]> symbols(extractor.extractSymbolTable(shdr, &count));
            // sh_link comes from the input, so it is checked before it is used as an index: with 5
            // sections, a link of 5 gives null strings and the name loop below does not run.
            std::unique_ptr<elf::StringTable> strings(
                shdr.sh_link < extractor.getSectionCount()
                    ? extractor.extractStringTable(extractor.getSectionHeader(shdr.sh_link))
                    : nullptr);
            for (uint32_t k = 0; symbols != nullptr && strings != nullptr && k < count; ++k) {
                strings->get(symbols[k].st_name);
            }
            break;
        }
        case elf::SHT_STRTAB:
            // The temporary owner frees the result at the end of the statement; the cases below
            // work the same way.
            std::unique_ptr<elf::StringTable>(extractor.extractStringTable(shdr));
            break;
        case elf::SHT_DYNAMIC:
            std::unique_ptr<elf::Elf32_Dyn[]>(extractor.extractDyn(shdr, &count));
            break;
        case elf::SHT_RELA:
            std::unique_ptr<elf::Elf32_Rela[]>(extractor.extractRela(shdr, &count));
            break;
        case elf::SHT_REL:
            std::unique_ptr<elf::Elf32_Rel[]>(extractor.extractRel(shdr, &count));
            break;
        case elf::SHT_HASH:
            std::unique_ptr<elf::HashInfo>(extractor.extractHashInfo(shdr));
            break;
        case elf::SHT_GNU_verneed:
            std::unique_ptr<elf::VerNeed[]>(extractor.extractVerNeeds(shdr, &count));
            break;
        default:
            // Types without a case are read as raw bytes, the version symbols and version
            // definitions among them; those two are decoded after the loop.
            std::unique_ptr<uint8_t[]>(reader.readSectionData(shdr));
            break;
        }
    }
    // These three calls take no section header, so they run once for the file and not for each
    // section.
    uint32_t count = 0;
    std::unique_ptr<uint16_t[]>(extractor.extractVerSymArray(&count));
    std::unique_ptr<elf::VerDef[]>(extractor.extractVerDefs(&count));
    std::unique_ptr<uint32_t[]>(extractor.extractRegInfo());
}

// One core with a DCCM and an ICCM beside shared memory, so that loads reach both.
const char kLoadDescription[] = "CCM iccm 0 65536 32 1\n"
                                "CCM dccm 2147483648 65536 32 1\n"
                                "CORE c 1 32 ZV2 0\n"
                                "ADD_CCM iccm I 0\n"
                                "ADD_CCM dccm D\n"
                                "MODULE m\n"
                                "ADD_CORE c 1\n"
                                "SYSTEM s 250 0 4294967292 32 5 1\n"
                                "ADD_MODULE m 1\n";

} // namespace

// The reader takes a path, so the input goes through a scratch file. An input it rejects is still
// a normal run and returns 0.
int RunElfReader(const uint8_t* data, size_t size) {
    const std::string path = WriteInput("input.elf", data, size);
    elf::Elf32Reader reader(path.c_str());
    ReadWholeFile(reader);
    return 0;
}

namespace {

// One load of the input, kept in a file of the loader's usual name, into a new system.
int Load(const char* name, int (sys::System::*load)(const char*), const uint8_t* data, size_t size) {
    // Each run overwrites the same file, so inputs do not pile up in the scratch folder.
    const std::string path = WriteInput(name, data, size);
    SystemTarget target(kLoadDescription);
    // The system stays null when the description does not parse; the input is then written but not
    // loaded.
    if (target.system != nullptr) {
        (target.system.get()->*load)(path.c_str());
    }
    return 0;
}

} // namespace

// The three loader targets differ only in the file name and the System member function they pass
// to Load.
int RunElfLoader(const uint8_t* data, size_t size) {
    return Load("input.elf", &sys::System::LoadElfBinary, data, size);
}

int RunHexLoader(const uint8_t* data, size_t size) {
    return Load("input.hex", &sys::System::LoadHexBinary, data, size);
}

int RunBinaryLoader(const uint8_t* data, size_t size) {
    return Load("input.bin", &sys::System::LoadImgBinary, data, size);
}

} // namespace kestro::fuzz
