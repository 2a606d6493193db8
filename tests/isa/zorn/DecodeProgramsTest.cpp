/*
 * Walks the code of the ELF programs in the shared folder and checks that no word decodes to the
 * illegal-instruction exception. The family part of a file name picks a row of options; that row
 * and its core configure a bench, and each function is decoded from its start address to its end.
 * Refused words are gathered across the files with their address and decoder path, so one run
 * reports them together. A missing folder skips the test, but a folder without ELF files fails it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "DecodeFixture.h"
#include "support/ElfImage.h"

namespace decode_programs_test {
namespace {

using kestro::arch::conf::IsaOptions;
using kestro::isa::zorn::Dcode;
using namespace kestro::isa::zorn::testing;
namespace test = kestro::test;

// The instruction groups of each family's properties file, as ISA options.
struct FamilyOptions {
    const char* name;
    Core core;
    uint32_t mpy_options;
    uint8_t div_rem;
    uint32_t code_density;
    bool ll64;
    bool atomic;
};

// clang-format off
constexpr FamilyOptions kFamilies[] = {
    // finch: no multiplier
    {"finch",  kFinch,   0,                                      0, 0, false, false},
    // plover: mpy32
    {"plover", kPlover,  IsaOptions::kMpy16 | IsaOptions::kMpy32, 0, 0, false, false},
    // wren10: mpy_option wlh1, div_rem, code density 2 (swap, bitscan and shift 3 are the defaults)
    {"wren",   kWren10,  IsaOptions::kMpy16 | IsaOptions::kMpy32, 1, 2, false, false},
    // heron10: mpy_option wlh1, div_rem, ll64, atomic
    {"heron",  kHeron1,  IsaOptions::kMpy16 | IsaOptions::kMpy32, 1, 0, true,  true},
};
// clang-format on

const FamilyOptions* FamilyOf(const std::string& file) {
    // The name must hold the family between two hyphens, as in sort-wren-O2, which finds the wren
    // row. A null result makes the test fail rather than fall back to some core.
    for (const FamilyOptions& family : kFamilies) {
        if (file.find(std::string("-") + family.name + "-") != std::string::npos) {
            return &family;
        }
    }
    return nullptr;
}

void Configure(DecodeBench& bench, const FamilyOptions& family) {
    IsaOptions& isa = bench.isa;
    isa.mpy_options = family.mpy_options;
    isa.div_rem_option = family.div_rem;
    isa.code_density_option = family.code_density;
    isa.ll64_option = family.ll64;
    isa.atomic_option = family.atomic;
    // SanitizeOptions comes last so that it works on the complete set of options, after both the
    // family's own values and the ones shared by the four rows are in place.
    isa.swap_option = isa.norm = isa.ffs_fls = isa.shift_assist = isa.barrel_shifter = true;
    isa.SanitizeOptions();
}

// Where the decoder dispatched the word: the major and the fields that select the task.
std::string DecoderPath(const Dcode& d) {
    const uint32_t w = d.inst;
    // A 16-bit instruction sits in the upper half of the word, so the top five bits are the major
    // for both lengths.
    const uint32_t major = w >> 27;
    char text[96];
    if ((d.flags & Dcode::kFlag16Bit) != 0) {
        std::snprintf(text, sizeof text, "16-bit major %u, bits 26..16 0x%03x", major, (w >> 16) & 0x7FF);
    } else if (major == 4 || major == 5 || major == 6) {
        // For 0x264a7000 this gives major 4, sub-op 0x0a, mode 1 and a-field 0x00.
        std::snprintf(text, sizeof text, "major %u sub-op 0x%02x mode %u a-field 0x%02x", major,
                      (w >> 16) & 0x3F, (w >> 22) & 3, w & 0x3F);
    } else {
        std::snprintf(text, sizeof text, "major %u", major);
    }
    return text;
}

struct Finding {
    std::string where;
    uint32_t address;
    uint32_t word;
    std::string path;
};

// Reads a little-endian halfword; the caller must make sure that two bytes are there.
uint32_t Halfword(const uint8_t* bytes, uint32_t at) {
    return bytes[at] | bytes[at + 1] << 8;
}

// Decodes every instruction of every function of `image`, walking linearly from each function
// symbol to its end (its size, or the next function, or the section end).
void DecodeFunctions(const test::ElfImage& image, const FamilyOptions& family, const std::string& file,
                     std::vector<Finding>* errors, size_t* decoded) {
    const std::vector<test::ElfImage::Symbol> functions = image.Functions();
    for (size_t f = 0; f < functions.size(); ++f) {
        const test::ElfImage::Symbol& function = functions[f];
        const test::ElfImage::Section* section = nullptr;
        for (const test::ElfImage::Section* candidate : image.ExecutableSections()) {
            if (function.value >= candidate->addr && function.value < candidate->addr + candidate->size) {
                section = candidate;
            }
        }
        if (section == nullptr) {
            continue;
        }
        uint32_t end = section->addr + section->size;
        // A symbol without a size ends at the next symbol in the list, provided that one starts
        // higher; otherwise the section end stays the limit.
        if (function.size != 0) {
            end = std::min(end, function.value + function.size);
        } else if (f + 1 < functions.size() && functions[f + 1].value > function.value) {
            end = std::min(end, functions[f + 1].value);
        }
        const uint8_t* bytes = image.Data(*section);
        DecodeBench bench(family.core);
        Configure(bench, family);
        for (uint32_t pc = function.value; pc + 2 <= end;) {
            const uint32_t at = pc - section->addr;
            // The second halfword may lie beyond the function but not beyond the section; with
            // just two bytes left it is zero.
            const uint32_t second = pc + 4 <= section->addr + section->size ? Halfword(bytes, at + 2) : 0;
            Dcode d;
            bench.Decode(d, Halfword(bytes, at) << 16 | second, pc);
            ++*decoded;
            // Other exception records are accepted: just the illegal-instruction code counts as a
            // finding.
            if (d.IsException() && d.imm2 == bench.IllegalInstructionEcr()) {
                errors->push_back({file + ":" + function.name, pc, d.inst, DecoderPath(d)});
            }
            // The decoder's own sizes drive the walk, so a 4-byte instruction with a 4-byte long
            // immediate moves pc by 8, and a wrong size would misplace the words after it.
            pc += d.size + d.limm_size;
        }
    }
}

std::string Describe(const std::vector<Finding>& findings, size_t limit) {
    std::ostringstream out;
    for (size_t i = 0; i < findings.size() && i < limit; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, " 0x%08x word 0x%08x ", findings[i].address, findings[i].word);
        out << "  " << findings[i].where << line << findings[i].path << "\n";
    }
    return out.str();
}

TEST(DecodePrograms, EveryFunctionOfTheSharedProgramsDecodes) {
    const std::filesystem::path folder = std::filesystem::path(KESTRO_SHARED_PROGS) / "elf";
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        GTEST_SKIP() << "no shared programs at " << folder.string();
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.path().extension() == ".elf") {
            files.push_back(entry.path());
        }
    }
    // Directory order is unspecified; sorting keeps the first 25 reported findings the same from
    // run to run.
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << "no ELF files in " << folder.string();
    std::vector<Finding> errors;
    size_t decoded = 0;
    for (const std::filesystem::path& path : files) {
        const std::string file = path.filename().string();
        const FamilyOptions* family = FamilyOf(file);
        ASSERT_NE(family, nullptr) << "no family in the name " << file;
        test::ElfImage image;
        std::string error;
        ASSERT_TRUE(image.Load(path.string(), &error)) << file << ": " << error;
        ASSERT_FALSE(image.Functions().empty()) << file << " has no function symbols";
        DecodeFunctions(image, *family, file, &errors, &decoded);
    }
    EXPECT_GT(decoded, 0u);
    EXPECT_TRUE(errors.empty()) << errors.size() << " of " << decoded
                                << " instructions decode as instruction errors; the first:\n"
                                << Describe(errors, 25);
}

} // namespace

} // namespace decode_programs_test
