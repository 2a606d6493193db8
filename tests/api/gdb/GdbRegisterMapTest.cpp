// The register maps of the GDB server: built in, and read from target-description files.
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "api/gdb/GdbConnection.h"

namespace kestro::gdb {
namespace {

// Checks what a RegisterMap holds after it is built in code and after it is loaded from an XML
// description. In both, the core registers come first, each numbered by its index, and the
// auxiliary ones follow. The built-in map has 64 core entries and leaves use_gdb68 false, while a
// loaded one has 34 and sets it. The description test rewrites one temporary file for each case,
// then deletes it and loads the same path once more to see the failure for a missing file.
TEST(GdbRegisterMap, BuiltInMapIsTheCoreRegistersThenTwentyThreeAuxiliaryOnes) {
    RegisterMap map;
    BuildBuiltInMap(&map);
    ASSERT_EQ(map.regs.size(), 87u);
    EXPECT_FALSE(map.use_gdb68);
    for (uint32_t i = 0; i < 64; ++i) {
        EXPECT_FALSE(map.regs[i].auxiliary) << i;
        EXPECT_EQ(map.regs[i].number, i);
    }
    // Index and register number part here: index 64 (0x40) holds auxiliary register 0x6, and the
    // last index, 86, holds 0x416.
    EXPECT_TRUE(map.regs[64].auxiliary);
    EXPECT_EQ(map.regs[64].number, 0x6u);
    EXPECT_EQ(map.regs[67].number, 0xAu);
    EXPECT_EQ(map.regs[86].number, 0x416u);
    for (const reg_data& reg : map.regs)
        EXPECT_FALSE(reg.bcr);
}

struct DescriptionCase {
    const char* name;
    const char* text;
    bool ok;
    // The auxiliary entries after the 34 core registers: number, and 'b' for a bcr entry.
    std::vector<std::pair<uint32_t, bool>> aux;
    // A key, not the message: "invalid" or "unreadable" picks one of the two full texts, which
    // contain a path known only at run time.
    const char* error;
};

TEST(GdbRegisterMap, ReadsTargetDescriptionFiles) {
    const std::string path = ::testing::TempDir() + "kestro-regmap-" + std::to_string(getpid()) + ".xml";
    const std::string invalid = "\n" + path + " does not contain valid XML!";
    const std::string unreadable = "\n" + path + " could not be opened or does not contain valid XML!";
    // clang-format off
    const DescriptionCase cases[] = {
        {"registers in file order", "<t><feature><reg name='pc' number='6'/><reg name='lp' number='1F'/></feature></t>",
         true, {{0x6, false}, {0x1F, false}}, ""},
        {"unused skipped, bcr marked", "<t><feature><reg name='unused' number='2'/><bcr name='id' number='4'/></feature></t>",
         true, {{0x4, true}}, ""},
        {"no name is a register", "<t><feature><reg number='a'/></feature></t>", true, {{0xA, false}}, ""},
        {"comments are no registers", "<t><feature><!-- x --><reg name='s' number='b'/></feature></t>", true, {{0xB, false}}, ""},
        {"feature without children", "<t><feature/></t>", true, {}, ""},
        {"no feature", "<t><other/></t>", false, {}, "invalid"},
        {"register without number", "<t><feature><reg name='pc'/></feature></t>", false, {}, "invalid"},
        {"number that is no number", "<t><feature><reg name='pc' number='0x6'/></feature></t>", false, {}, "invalid"},
        {"number beyond 32 bits", "<t><feature><reg name='pc' number='100000000'/></feature></t>", false, {}, "invalid"},
        // The interface numbers auxiliary registers from 64 on in an int.
        {"number beyond the interface", "<t><feature><reg name='x' number='7fffffff'/></feature></t>", false, {}, "invalid"},
        {"number just beyond the interface", "<t><feature><reg name='x' number='7fffffc0'/></feature></t>", false, {}, "invalid"},
        {"largest number the interface takes", "<t><feature><reg name='x' number='7fffffbf'/></feature></t>", true, {{0x7FFFFFBF, false}}, ""},
        {"not XML", "<t><feature>", false, {}, "unreadable"},
    };
    // clang-format on
    for (const DescriptionCase& c : cases) {
        {
            // The inner block closes the stream, so the text is on disk before the load. Opening
            // truncates the file, so nothing of a longer earlier case remains.
            std::ofstream file(path);
            file << c.text;
        }
        RegisterMap map;
        std::string error;
        EXPECT_EQ(LoadTargetDescription(path.c_str(), &map, &error), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(error, std::string(c.error) == "invalid" ? invalid : unreadable) << c.name;
            continue;
        }
        EXPECT_TRUE(map.use_gdb68);
        // Stops the test on a wrong size, because the loops below index up to 34 + aux.size() - 1.
        ASSERT_EQ(map.regs.size(), 34 + c.aux.size()) << c.name;
        for (uint32_t i = 0; i < 34; ++i)
            EXPECT_TRUE(!map.regs[i].auxiliary && map.regs[i].number == i) << c.name;
        for (size_t i = 0; i < c.aux.size(); ++i) {
            const reg_data& reg = map.regs[34 + i];
            EXPECT_TRUE(reg.auxiliary) << c.name;
            // Numbers in the file are hexadecimal without a prefix, so '1F' gives 0x1F. The
            // largest accepted, 7fffffbf, plus 64 is 7fffffff, the largest 32-bit int.
            EXPECT_EQ(reg.number, c.aux[i].first) << c.name;
            EXPECT_EQ(reg.bcr, c.aux[i].second) << c.name;
        }
    }
    std::remove(path.c_str());
    RegisterMap map;
    std::string error;
    // A missing file gives the same message as text that does not parse.
    EXPECT_FALSE(LoadTargetDescription(path.c_str(), &map, &error));
    EXPECT_EQ(error, unreadable);
}

} // namespace
} // namespace kestro::gdb
