// The GDB server of the built program, driven over a real loopback TCP connection by a test
// client, on a shared target program.
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/gdb/GdbClient.h"
#include "support/ElfImage.h"
#include "support/Encoder.h"
#include "support/ProgramMemory.h"

namespace kestro::gdb::test {
namespace {

namespace enc = kestro::test;

const std::string kProgs = KESTRO_SHARED_PROGS;
// Register indices of the built-in map.
constexpr uint32_t kPc = 0x40;
constexpr uint32_t kBuiltInEntries = 87;

bool ProgramsPresent() {
    struct stat info {};
    return stat((kProgs + "/elf").c_str(), &info) == 0;
}

std::string ProgramPath(const std::string& dir, const std::string& name) {
    return kProgs + "/" + dir + "/" + name + ".elf";
}

std::vector<std::string> HeronArgs(const std::string& elf) {
    return {"-propsfile", kProgs + "/heron.props", elf, "one", "two"};
}

// The entry address from the ELF header, in the file's byte order.
uint32_t EntryOf(const std::string& path, bool big_endian) {
    std::ifstream in(path, std::ios::binary);
    unsigned char header[28] = {};
    in.read(reinterpret_cast<char*>(header), sizeof(header));
    uint32_t entry = 0;
    for (int i = 0; i < 4; ++i)
        entry |= static_cast<uint32_t>(header[24 + i]) << (8 * (big_endian ? 3 - i : i));
    return entry;
}

uint32_t SymbolAddress(const std::string& path, const std::string& name) {
    kestro::test::ElfImage image;
    std::string error;
    if (!image.Load(path, &error))
        return 0;
    for (const kestro::test::ElfImage::Symbol& symbol : image.symbols())
        if (symbol.name == name)
            return symbol.value;
    return 0;
}

// The bytes of instruction words as the little-endian target holds them.
std::vector<uint8_t> InstructionBytes(uint32_t word, bool wide) {
    kestro::test::ProgramMemory memory;
    if (wide)
        memory.Put32(0, word);
    else
        memory.Put16(0, static_cast<uint16_t>(word >> 16));
    const uint8_t* page = memory.FindPage(0);
    return std::vector<uint8_t>(page, page + (wide ? 4 : 2));
}

uint32_t FromTargetHex(const std::string& digits) {
    uint32_t value = 0;
    for (int i = 0; i < 4 && digits.size() >= 8; ++i)
        value |= static_cast<uint32_t>(std::stoul(digits.substr(2 * i, 2), nullptr, 16)) << (8 * i);
    return value;
}

std::string RegisterCommand(uint32_t index) {
    char text[16];
    std::snprintf(text, sizeof(text), "p%x", index);
    return text;
}

std::string MemoryCommand(char letter, uint32_t address, size_t length) {
    char text[40];
    std::snprintf(text, sizeof(text), "%c%x,%zx", letter, address, length);
    return text;
}

class GdbServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ProgramsPresent())
            GTEST_SKIP() << "shared target programs not found in " << kProgs;
    }

    void StartOn(const std::vector<std::string>& args) {
        ASSERT_TRUE(server_.Start(args, &client_)) << server_.Output();
    }

    void NoAck() {
        ASSERT_EQ(client_.Command("QStartNoAckMode"), "OK");
        client_.set_no_ack(true);
    }

    uint32_t Pc() { return FromTargetHex(client_.Command(RegisterCommand(kPc))); }

    KestroServer server_;
    RspClient client_;
};

TEST_F(GdbServer, ServesADebuggingSessionAndTheNextClientAfterReconnect) {
    const std::string elf = ProgramPath("elf", "greet-heron-O2");
    std::vector<std::string> args{"-reconnect"};
    for (const std::string& arg : HeronArgs(elf))
        args.push_back(arg);
    StartOn(args);

    EXPECT_EQ(client_.Command("qSupported:multiprocess+;swbreak+;hwbreak+"), "QStartNoAckMode+");
    NoAck();
    EXPECT_EQ(client_.Command("?"), "S05");

    // Registers travel in the target's byte order; the program counter is both index 0x40 of
    // g and register 0x40 of p.
    const uint32_t entry = EntryOf(elf, false);
    const std::string all = client_.Command("g");
    ASSERT_EQ(all.size(), kBuiltInEntries * 8);
    EXPECT_EQ(all.substr(kPc * 8, 8), TargetHex(entry, false));
    EXPECT_EQ(client_.Command(RegisterCommand(kPc)), TargetHex(entry, false));
    EXPECT_EQ(client_.Command("P5=" + TargetHex(0x12345678, false)), "OK");
    EXPECT_EQ(client_.Command("p5"), "78563412");
    EXPECT_EQ(client_.Command("g").substr(5 * 8, 8), "78563412");

    // Memory: read what M wrote.
    const uint32_t sp = FromTargetHex(client_.Command("p1c"));
    const uint32_t scratch = sp - 0x100;
    EXPECT_EQ(client_.Command(MemoryCommand('M', scratch, 4) + ":deadbeef"), "OK");
    EXPECT_EQ(client_.Command(MemoryCommand('m', scratch, 4)), "deadbeef");
    EXPECT_EQ(client_.Command(MemoryCommand('X', scratch, 2) + ":}]\x01"), "OK");
    EXPECT_EQ(client_.Command(MemoryCommand('m', scratch, 4)), "7d01beef");

    // A breakpoint the way a client without Z packets sets one: brk_s written over main.
    const uint32_t main = SymbolAddress(elf, "main");
    ASSERT_NE(main, 0u);
    const std::string original = client_.Command(MemoryCommand('m', main, 2));
    ASSERT_EQ(original.size(), 4u);
    const std::string brk = Hex(InstructionBytes(enc::Trap16(enc::s16::kSwiBrk, 0x3F), false));
    EXPECT_EQ(client_.Command(MemoryCommand('M', main, 2) + ":" + brk), "OK");
    EXPECT_EQ(client_.Command("c"), "OK");
    std::string stop;
    ASSERT_TRUE(client_.ReadPacket(&stop));
    EXPECT_EQ(stop, "S05");
    EXPECT_EQ(Pc(), main);

    // Back to the program's own instruction, and one step.
    EXPECT_EQ(client_.Command(MemoryCommand('M', main, 2) + ":" + original), "OK");
    ASSERT_TRUE(client_.CommandWithoutReply("s"));
    ASSERT_TRUE(client_.ReadPacket(&stop));
    EXPECT_EQ(stop, "S05");
    const uint32_t stepped = Pc();
    EXPECT_NE(stepped, main);
    EXPECT_LT(stepped - main, 0x1000u) << std::hex << stepped;

    // An endless loop where the core stands, stopped by Ctrl-C with exactly one stop reply.
    const std::string loop = Hex(InstructionBytes(enc::B(0), true));
    EXPECT_EQ(client_.Command(MemoryCommand('M', stepped, 4) + ":" + loop), "OK");
    EXPECT_EQ(client_.Command("c"), "OK");
    EXPECT_TRUE(client_.Silent(200)) << "the loop stopped by itself";
    ASSERT_TRUE(client_.SendRaw("\x03"));
    ASSERT_TRUE(client_.ReadPacket(&stop));
    EXPECT_EQ(stop, "S02");
    EXPECT_TRUE(client_.Silent(300)) << "a second stop reply";
    EXPECT_EQ(Pc(), stepped);

    EXPECT_EQ(client_.Command("D"), "OK");
    EXPECT_EQ(client_.ReadByte(RspClient::kTimeoutMs), -1) << "the connection stays open after D";

    // The next client finds the core where the first left it.
    ASSERT_TRUE(client_.Connect(server_.port(), 20000));
    EXPECT_EQ(client_.Command("?"), "S05");
    EXPECT_EQ(Pc(), stepped);
    client_.Close();
    ASSERT_TRUE(client_.Connect(server_.port(), 20000)) << "a client that left without D";
    EXPECT_EQ(client_.Command("?"), "S05");
    // A client that goes away while the core runs ends its session; the core stays halted.
    EXPECT_EQ(client_.Command("c"), "OK");
    client_.Close();
    ASSERT_TRUE(client_.Connect(server_.port(), 20000)) << "a client that left while the core ran";
    EXPECT_EQ(client_.Command("?"), "S05");
    EXPECT_EQ(Pc(), stepped);
    EXPECT_TRUE(server_.Running());
}

// On a core with XY memory, r32 to r55 stand for the XY memory words their pointers address:
// p and g read the word, P writes it, and no pointer moves (the second read sees the same word).
TEST_F(GdbServer, XyRegistersReadAndWriteTheWordTheyAddress) {
    constexpr uint32_t kXBase = 0xF80000; // the first generation's XMEM, pointer 0 at its start
    StartOn({"-propsfile", kProgs + "/plover.props", "-p", "kestro_isa_xy=1",
             ProgramPath("elf", "exitcode-plover-O2")});
    NoAck();
    EXPECT_EQ(client_.Command(MemoryCommand('M', kXBase, 4) + ":78563412"), "OK");
    EXPECT_EQ(client_.Command("p20"), "78563412");
    EXPECT_EQ(client_.Command("p20"), "78563412");
    EXPECT_EQ(client_.Command("g").substr(0x20 * 8, 8), "78563412");
    EXPECT_EQ(client_.Command("P20=efbeadde"), "OK");
    EXPECT_EQ(client_.Command(MemoryCommand('m', kXBase, 4)), "efbeadde");
    EXPECT_EQ(client_.Command("p20"), "efbeadde");
}

TEST_F(GdbServer, SendsRegistersOfABigEndianTargetMostSignificantByteFirst) {
    const std::string elf = ProgramPath("elf-be", "greet-heron-O2");
    StartOn(HeronArgs(elf));
    const uint32_t entry = EntryOf(elf, true);
    EXPECT_EQ(client_.Command(RegisterCommand(kPc)), TargetHex(entry, true));
    EXPECT_EQ(client_.Command("P2=00000001"), "OK");
    EXPECT_EQ(client_.Command("g").substr(2 * 8, 8), "00000001");
    EXPECT_EQ(client_.Command("D"), "OK");
    EXPECT_EQ(server_.WaitForExit(RspClient::kTimeoutMs), 0);
}

TEST_F(GdbServer, TakesTheRegisterMapOfATargetDescription) {
    const std::string path = ::testing::TempDir() + "kestro-gdb-target-" + std::to_string(getpid()) + ".xml";
    {
        std::ofstream xml(path);
        xml << "<target><feature name=\"zorn\">"
               "<reg name=\"pc\" number=\"6\"/>"
               "<reg name=\"unused\" number=\"7\"/>"
               "<bcr name=\"identity\" number=\"4\"/>"
               "<reg name=\"status32\" number=\"a\"/>"
               "</feature></target>";
    }
    const std::string elf = ProgramPath("elf", "greet-heron-O2");
    std::vector<std::string> args{"-target", path};
    for (const std::string& arg : HeronArgs(elf))
        args.push_back(arg);
    StartOn(args);
    const std::string entry = TargetHex(EntryOf(elf, false), false);
    const std::string all = client_.Command("g");
    ASSERT_EQ(all.size(), (34u + 3u) * 8);
    // Index 34 is the description's first register, read as an auxiliary register.
    EXPECT_EQ(all.substr(34 * 8, 8), entry);
    EXPECT_EQ(client_.Command("p22"), entry);
    EXPECT_EQ(client_.Command("p25"), "E01");
    // In this numbering register 0x27 is the program counter.
    const std::string moved = TargetHex(EntryOf(elf, false) + 4, false);
    EXPECT_EQ(client_.Command("P27=" + moved), "OK");
    EXPECT_EQ(client_.Command("p22"), moved);
    EXPECT_EQ(client_.Command("D"), "OK");
    std::remove(path.c_str());
}

TEST_F(GdbServer, FramesEveryPacketOfOneReadAndKeepsAPartialOne) {
    StartOn(HeronArgs(ProgramPath("elf", "greet-heron-O2")));
    std::string reply;
    std::string acks;
    // An acknowledgement and two packets in one read, then a packet in three pieces.
    ASSERT_TRUE(client_.SendRaw("+" + RspClient::Frame("?") + RspClient::Frame("qC")));
    ASSERT_TRUE(client_.ReadPacket(&reply, RspClient::kTimeoutMs, &acks));
    EXPECT_EQ(reply, "S05");
    ASSERT_TRUE(client_.ReadPacket(&reply, RspClient::kTimeoutMs, &acks));
    EXPECT_EQ(reply, "QC00");
    EXPECT_EQ(acks, "++");
    const std::string framed = RspClient::Frame("qSymbol::");
    ASSERT_TRUE(client_.SendRaw(framed.substr(0, 3)));
    EXPECT_TRUE(client_.Silent(100));
    ASSERT_TRUE(client_.SendRaw(framed.substr(3, framed.size() - 4)));
    EXPECT_TRUE(client_.Silent(100));
    ASSERT_TRUE(client_.SendRaw(framed.substr(framed.size() - 1)));
    acks.clear();
    ASSERT_TRUE(client_.ReadPacket(&reply, RspClient::kTimeoutMs, &acks));
    EXPECT_EQ(reply, "OK");
    EXPECT_EQ(acks, "+");
    // The wrong checksum gets "-", the packet after it its reply.
    acks.clear();
    ASSERT_TRUE(client_.SendRaw("$?#00" + RspClient::Frame("?")));
    ASSERT_TRUE(client_.ReadPacket(&reply, RspClient::kTimeoutMs, &acks));
    EXPECT_EQ(reply, "S05");
    EXPECT_EQ(acks, "-+");
    // A reply that is not acknowledged is sent again.
    ASSERT_TRUE(client_.SendRaw(RspClient::Frame("?")));
    EXPECT_EQ(client_.ReadByte(), '+');
    client_.set_no_ack(true);
    ASSERT_TRUE(client_.ReadPacket(&reply));
    ASSERT_TRUE(client_.SendRaw("-"));
    ASSERT_TRUE(client_.ReadPacket(&reply));
    EXPECT_EQ(reply, "S05");
    ASSERT_TRUE(client_.SendRaw("+"));
    client_.set_no_ack(false);
    EXPECT_EQ(client_.Command("D"), "OK");
}

// Ctrl-C stops the core wherever it arrives: in the same read as the continue packet, and while
// the server waits for the acknowledgement of its reply to it.
TEST_F(GdbServer, CtrlCInTheContinueReadOrBeforeTheAcknowledgementStopsTheCore) {
    StartOn(HeronArgs(ProgramPath("elf", "greet-heron-O2")));
    const uint32_t pc = Pc();
    const std::string loop = Hex(InstructionBytes(enc::B(0), true));
    ASSERT_EQ(client_.Command(MemoryCommand('M', pc, 4) + ":" + loop), "OK");
    std::string reply;
    std::string acks;

    // "$c#63" and 0x03 in one write.
    ASSERT_TRUE(client_.SendRaw(RspClient::Frame("c") + "\x03"));
    ASSERT_TRUE(client_.ReadPacket(&reply, RspClient::kTimeoutMs, &acks));
    EXPECT_EQ(reply, "OK");
    ASSERT_TRUE(client_.ReadPacket(&reply, RspClient::kTimeoutMs, &acks));
    EXPECT_EQ(reply, "S02");
    EXPECT_TRUE(client_.Silent(200)) << "a second stop reply";
    EXPECT_EQ(Pc(), pc);

    // 0x03 where the acknowledgement of "OK" would come.
    ASSERT_TRUE(client_.SendRaw(RspClient::Frame("c")));
    client_.set_no_ack(true);
    ASSERT_TRUE(client_.ReadPacket(&reply));
    EXPECT_EQ(reply, "OK");
    ASSERT_TRUE(client_.SendRaw("\x03"));
    client_.set_no_ack(false);
    ASSERT_TRUE(client_.ReadPacket(&reply));
    EXPECT_EQ(reply, "S02");
    EXPECT_EQ(Pc(), pc);
    EXPECT_EQ(client_.Command("D"), "OK");
}

// Registers the core derives itself refuse a debugger's write with E01, in P and within G, and
// the session goes on (the prioritised interrupt unit's cause register, index 0x4e of the
// built-in map).
TEST_F(GdbServer, WritesOfRegistersTheCoreRefusesAnswerAndTheSessionGoesOn) {
    StartOn(HeronArgs(ProgramPath("elf", "greet-heron-O2")));
    NoAck();
    EXPECT_EQ(client_.Command("P4e=" + TargetHex(5, false)), "E01");
    const std::string all = client_.Command("g");
    ASSERT_EQ(all.size(), kBuiltInEntries * 8);
    EXPECT_EQ(client_.Command("G" + all), "OK");
    std::string ones(kBuiltInEntries * 8, 'f');
    // The program counter keeps its value, so that the session can go on where it was.
    ones.replace(kPc * 8, 8, all.substr(kPc * 8, 8));
    EXPECT_EQ(client_.Command("G" + ones), "OK");
    EXPECT_EQ(client_.Command("p4e").size(), 8u);
    EXPECT_EQ(client_.Command("?"), "S05");
    EXPECT_EQ(client_.Command("D"), "OK");
    // Detached, the core runs on from the registers written and may end the program at once:
    // the server must end by itself, never through a signal or an assertion.
    EXPECT_NE(server_.WaitForExit(RspClient::kTimeoutMs), 128);
}

// Commands whose numbers, lengths or data do not fit get "E01" or an empty reply.
TEST_F(GdbServer, RefusesNumbersLengthsAndDataThatDoNotFit) {
    StartOn(HeronArgs(ProgramPath("elf", "greet-heron-O2")));
    NoAck();
    const uint32_t sp = FromTargetHex(client_.Command("p1c"));
    const uint32_t scratch = sp - 0x100;
    EXPECT_EQ(client_.Command(MemoryCommand('M', scratch, 4) + ":01020304"), "OK");
    const struct {
        std::string command;
        std::string reply;
    } cases[] = {
        {"p57", "E01"},
        {"pffffffff", "E01"},
        {"p123456789abcdef", "E01"},
        {"P57=00000000", "E01"},
        {"P5=0000", "E01"},
        {"pzz", "E01"},
        {MemoryCommand('m', scratch, 0x100000), "E01"},
        {"m" + std::to_string(scratch) + ",ffffffffffff", "E01"},
        {"mffffffff,2", "E01"},
        {"m10000", ""},
        {MemoryCommand('m', scratch, 0), ""},
        {MemoryCommand('M', scratch, 4) + ":aabb", "E01"},
        {MemoryCommand('M', scratch, 4) + ":aabbzz00", "E01"},
        {MemoryCommand('M', scratch, 0x7fffffff) + ":aa", "E01"},
        {MemoryCommand('M', scratch, 4), "E01"},
        {MemoryCommand('X', scratch, 4) + ":ab", "E01"},
        {MemoryCommand('X', scratch, 2) + ":a}", "E01"},
        {MemoryCommand('X', scratch, 0) + ":", "OK"},
        {"G00", ""},
        {"vMustReplyEmpty", ""},
        {"qOffsets", ""},
    };
    for (const auto& row : cases)
        EXPECT_EQ(client_.Command(row.command), row.reply) << row.command;
    // None of the refused writes touched the memory.
    EXPECT_EQ(client_.Command(MemoryCommand('m', scratch, 4)), "01020304");
    EXPECT_EQ(client_.Command("D"), "OK");
}

// Random and mutated packets, in both acknowledgement modes: every one gets "-", "E01", an
// empty reply or its proper answer, and the server still serves afterwards.
class GdbServerFuzz : public GdbServer, public ::testing::WithParamInterface<bool> {};

TEST_P(GdbServerFuzz, SurvivesRandomAndMutatedPackets) {
    const bool no_ack = GetParam();
    StartOn(HeronArgs(ProgramPath("elf", "greet-heron-O2")));
    if (no_ack)
        NoAck();
    const std::vector<std::string> seeds = {
        "g",
        "p40",
        "p1f",
        "P3=01020304",
        "m10130,40",
        "M12000,4:00112233",
        "X12000,3:a}]b",
        "qSupported:x",
        "qC",
        "Hg0",
        "?",
        "!",
        "qSymbol::",
        "G",
        "m1,1",
        "Mffffffff,ffffffff:",
        "X0,7fffffff:",
        "s",
    };
    std::mt19937 random(no_ack ? 7 : 11);
    auto byte = [&](int low, int high) {
        return static_cast<char>(std::uniform_int_distribution<int>(low, high)(random));
    };
    const std::string sync = "xx" + RspClient::Frame("qC");
    for (int round = 0; round < 1500; ++round) {
        std::string packet;
        switch (round % 4) {
        case 0: { // random bytes
            const int length = std::uniform_int_distribution<int>(0, 80)(random);
            for (int i = 0; i < length; ++i)
                packet.push_back(byte(0, 255));
            break;
        }
        case 1: { // a seed with a random payload tail, well framed
            std::string payload = seeds[random() % seeds.size()];
            const int length = std::uniform_int_distribution<int>(0, 12)(random);
            for (int i = 0; i < length; ++i)
                payload.push_back(byte(32, 126));
            packet = RspClient::Frame(payload);
            break;
        }
        case 2: { // a framed seed with bytes flipped, cut or doubled
            packet = RspClient::Frame(seeds[random() % seeds.size()]);
            const int edits = std::uniform_int_distribution<int>(1, 4)(random);
            for (int i = 0; i < edits && !packet.empty(); ++i) {
                const size_t at = random() % packet.size();
                switch (random() % 3) {
                case 0:
                    packet[at] = byte(0, 255);
                    break;
                case 1:
                    packet.erase(at);
                    break;
                default:
                    packet.insert(at, packet.substr(at));
                    break;
                }
            }
            break;
        }
        default: { // huge numbers
            const char letters[] = {'m', 'M', 'X', 'p', 'P'};
            char text[64];
            std::snprintf(text, sizeof(text), "%c%llx,%llx:%s", letters[random() % 5],
                          static_cast<unsigned long long>(random()) << (random() % 40),
                          static_cast<unsigned long long>(random()) << (random() % 40), "00ff");
            packet = RspClient::Frame(text);
            break;
        }
        }
        // Neither leaving, nor continuing, nor resetting: the session must go on.
        for (char& c : packet)
            if (c == 'D' || c == 'c' || c == 'k')
                c = 'x';
        ASSERT_TRUE(client_.SendRaw(packet + sync)) << "round " << round;
        std::string reply;
        bool synced = false;
        for (int replies = 0; replies < 64 && !synced; ++replies) {
            ASSERT_TRUE(client_.ReadPacket(&reply)) << "round " << round << ": no reply";
            synced = reply == "QC00";
        }
        ASSERT_TRUE(synced) << "round " << round;
    }
    // A mutated packet may have asked for a reply of the sync's kind itself: what is still
    // under way belongs to the last rounds.
    std::string late;
    while (client_.ReadPacket(&late, 300)) {
    }
    EXPECT_EQ(client_.Command("?"), "S05");
    EXPECT_EQ(client_.Command("D"), "OK");
    EXPECT_EQ(server_.WaitForExit(RspClient::kTimeoutMs), 0);
}

INSTANTIATE_TEST_SUITE_P(Acknowledged, GdbServerFuzz, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(NoAck, GdbServerFuzz, ::testing::Values(true));

} // namespace
} // namespace kestro::gdb::test
