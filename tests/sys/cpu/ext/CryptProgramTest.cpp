// Shared target programs run from encrypted memory: the XOR crypt plug-in loads as an extension
// library (the debugger property kestro_ext, which fills the core option ext=)
// and enciphers code and data of the program's segments, and the program prints what it
// prints from plain memory, whatever the code and data granules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/zorn/KestroZornEx.h"
#include "api/zorn/ZornTestSupport.h"
#include "elf/Elf.h"
#include "elf/Elf32Reader.h"
#include "sys/cpu/ext/cryptplugin/XorCryptNames.h"

namespace kestro::sys::cpu {
namespace {

using kestro::test::crypt::KeyAt;
using zornint::test::FreshId;
using zornint::test::ReadFile;
using zornint::test::SharedProgs;

constexpr uint32_t kKey = 0x3C;

// The range every loaded segment of the program covers.
bool LoadedRange(const std::string& path, uint32_t* begin, uint32_t* end) {
    elf::Elf32Reader reader(path.c_str());
    elf::Elf32_Phdr* headers = reader.error() == 0 ? reader.readProgramHeaders() : nullptr;
    if (headers == nullptr) {
        return false;
    }
    *begin = 0xFFFFFFFF;
    *end = 0;
    for (uint32_t i = 0; i < reader.header().e_phnum; ++i) {
        if (headers[i].p_type == elf::PT_LOAD && headers[i].p_memsz != 0) {
            *begin = std::min(*begin, headers[i].p_vaddr);
            *end = std::max(*end, headers[i].p_vaddr + headers[i].p_memsz);
        }
    }
    delete[] headers;
    return *begin < *end;
}

// Runs the program, its loaded range enciphered when `crypt_spec` names the plug-in; the
// program's output, or why it did not run.
std::string RunProgram(const std::string& progs, const std::string& family, std::string path,
                       const std::string& crypt_spec, uint32_t begin, uint32_t end) {
    KESTRO_ZORN_EX* ex = get_KESTRO_ZORN_EX_interface_ex(static_cast<int>(FreshId() & 0x7FFFFFFF));
    if (ex == nullptr) {
        return "no interface";
    }
    ex->process_property("kestro_sc_mode", "0");
    ex->process_property("kestro_isa_halt_on_reset", "0");
    const std::string props = progs + "/" + family + ".props";
    ::testing::internal::CaptureStdout();
    ex->init(0, props.c_str());
    ::testing::internal::GetCapturedStdout();
    if (!crypt_spec.empty()) {
        ex->process_property("kestro_ext", crypt_spec.c_str());
    }
    std::string out = "not prepared";
    std::vector<char*> argv = {path.data()};
    if (ex->prepare_for_simulation(0) == 1 && ex->download(1, argv.data(), 0, 0) == 1) {
        if (!crypt_spec.empty()) {
            // The loader wrote plaintext; memory of an encrypted system holds ciphertext.
            std::vector<uint8_t> bytes(end - begin);
            ex->read_mem(begin, bytes.data(), end - begin, 0);
            for (uint32_t i = 0; i < bytes.size(); ++i) {
                bytes[i] ^= KeyAt(kKey, begin + i);
            }
            ex->write_mem(begin, bytes.data(), end - begin, 0);
        }
        ::testing::internal::CaptureStdout();
        int halted = 0;
        for (int pass = 0; pass < 100 && halted == 0; ++pass) {
            uint32_t executed = 0;
            halted = ex->simulate(10000000, &executed, 0);
        }
        out = ::testing::internal::GetCapturedStdout();
        if (halted == 0) {
            out += "[did not halt]";
        }
    }
    ex->destroy();
    return out;
}

TEST(CryptProgram, ProgramsRunFromEncryptedMemoryAsFromPlainMemory) {
    const std::string progs = SharedProgs();
    if (progs.empty()) {
        GTEST_SKIP() << "the shared target programs are not available";
    }
    struct Case {
        const char* program;
        const char* family;
        unsigned code_bits, data_bits;
    };
    // Short programs: every fetch from encrypted memory is deciphered and decoded anew, and a long
    // one (primes on Plover, 68 million instructions) held the suite for minutes under the
    // sanitizers without reaching any path the short ones miss.
    const Case cases[] = {
        {"bubble", "wren", 0, 0},     {"bubble", "wren", 32, 8}, {"strings", "heron", 16, 16},
        {"fletcher", "heron", 8, 32}, {"wide", "wren", 32, 32},  {"fletcher", "plover", 0, 0},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.program) + "-" + c.family + "-O2";
        SCOPED_TRACE(name + " code " + std::to_string(c.code_bits) + " data " + std::to_string(c.data_bits));
        const std::string path = progs + "/elf/" + name + ".elf";
        const std::string expected = ReadFile(progs + "/expected/" + c.program + ".out");
        uint32_t begin = 0, end = 0;
        ASSERT_FALSE(expected.empty());
        ASSERT_TRUE(LoadedRange(path, &begin, &end));
        const std::string spec = std::string(KESTRO_TEST_CRYPT_LIBRARY) + "@key=" + std::to_string(kKey) +
                                 "@begin=" + std::to_string(begin) + "@end=" + std::to_string(end) +
                                 "@code=" + std::to_string(c.code_bits) +
                                 "@data=" + std::to_string(c.data_bits);
        EXPECT_EQ(RunProgram(progs, c.family, path, spec, begin, end), expected);
    }
}

} // namespace
} // namespace kestro::sys::cpu
