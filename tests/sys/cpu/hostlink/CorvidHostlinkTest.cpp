/*
 * Runs a small target program against a core's Corvid hostlink and checks the packets that come
 * back, as well as the host files, descriptors and log lines involved. A test builds typed items,
 * Serve lays them out as a request packet in target memory and runs the program, which posts the
 * packet's address and polls until a reply address appears, and Reply turns the answering packet
 * back into items for comparison. The header block and both packets sit at fixed addresses shared
 * by the program and the helpers. StartCorvid comes first, since it creates the core and records
 * the polling address the hostlink watches.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "HostlinkFixture.h"
#include "arch/conf/SimOptions.h"
#include "support/LogCapture.h"
#include "sys/cpu/hostlink/CorvidHostlink.h"
#include "util/Arguments.h"

namespace kestro::sys::cpu::testing {
namespace {

using hostlink::CorvidHostlink;
using test::FamilyNamed;

enum : uint32_t {
    kOpen = 0,
    kClose = 1,
    kRead = 2,
    kWrite = 3,
    kGetenv = 8,
    kArgc = 12,
    kArgv = 13,
    kRetcode = 14,
    kUserHostlink = 18,
};
// The three areas must not overlap. Reply accepts at most a 20-byte header plus kBufferSize bytes,
// so the reply area ends by 0x38000 + 0x14 + 0x1000 = 0x39014.
constexpr uint32_t kHeaderBlock = 0x30000;
constexpr uint32_t kRequestPacket = 0x31000;
constexpr uint32_t kReplyPacket = 0x38000;
constexpr uint32_t kBufferSize = 0x1000;

// One item of a packet.
struct Item {
    uint16_t type;
    std::vector<uint8_t> data;
    // Needs at least four data bytes. The top byte is widened to unsigned before its shift,
    // because a value of 0x80 or more would otherwise be shifted into the sign bit of an int.
    int32_t Int() const {
        return static_cast<int32_t>(data[0] | data[1] << 8 | data[2] << 16 |
                                    static_cast<uint32_t>(data[3]) << 24);
    }
    std::string Text() const { return std::string(data.begin(), data.end()); }
    bool operator==(const Item& other) const { return type == other.type && data == other.data; }
};
// Stores the value low byte first whatever the target's order, so 0x301 becomes 01 03 00 00. Reply
// brings big-endian integers into the same form, which lets expected and received items be
// compared directly.
Item IntItem(int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    return {CorvidHostlink::kItemInt,
            {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
             static_cast<uint8_t>(u >> 24)}};
}
// The terminating NUL is part of the data and of the item's length: "two" gives 4 bytes.
Item TextItem(const std::string& text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return {CorvidHostlink::kItemString, bytes};
}
// Leaves the NUL out, for file data and for strings that are unterminated on purpose.
Item RawItem(const std::string& bytes) {
    return {CorvidHostlink::kItemString, std::vector<uint8_t>(bytes.begin(), bytes.end())};
}
// GoogleTest finds this by argument-dependent lookup and uses it when a comparison of items fails.
void PrintTo(const Item& item, std::ostream* os) {
    *os << "{type " << item.type << ", " << item.data.size() << " bytes}";
}

// Little-endian request payloads: the request code first, then its arguments.
std::vector<uint8_t> Payload(const std::vector<Item>& items) {
    std::vector<uint8_t> out;
    for (const Item& item : items) {
        out.push_back(static_cast<uint8_t>(item.type));
        out.push_back(static_cast<uint8_t>(item.type >> 8));
        // The length field counts the data without its padding, so a reader has to round up by
        // itself to find the next item.
        out.push_back(static_cast<uint8_t>(item.data.size()));
        out.push_back(static_cast<uint8_t>(item.data.size() >> 8));
        out.insert(out.end(), item.data.begin(), item.data.end());
        // String data is padded to a multiple of 4 so that the next item starts on a word.
        // RawItem("abcdef") takes 4 + 6 = 10 bytes and gets 2 more. Counting from the start of the
        // payload is enough, since the payload begins at offset 20 of the packet, itself a
        // multiple of 4.
        if (item.type == CorvidHostlink::kItemString) {
            while (out.size() % 4 != 0) {
                out.push_back(0);
            }
        }
    }
    return out;
}

class CorvidHostlinkTest : public ::testing::Test, public HostlinkCoreFixture {
protected:
    // The target's request loop: post the request packet, wait in the blocked-peek routine
    // until the reply is ready, then halt with the reply's address in r4.
    void StartCorvid(const test::Family& family = FamilyNamed("Wren10"), const Tweak& tweak = nullptr) {
        Start(family, tweak);
        TargetProgram p(kCode);
        p.Mov(1, kHeaderBlock).Mov(2, kRequestPacket).Mov(3, 0xFFFFFFFF);
        // The reply word at offset 8 is reset before the request word at offset 4 is written. In
        // the other order a reply posted at once could be overwritten by the reset, and the loop
        // below would spin on.
        p.Op(enc::St({}, 3, 1, 8)).Op(enc::St({}, 2, 1, 4));
        // Three 8-byte moves and two 4-byte stores come before this point, so the polling load is
        // at kCode + 32.
        peek_ = p.Here();
        // The branch goes back 4 bytes to the load for as long as r4 still equals the 0xFFFFFFFF
        // in r3.
        p.Op(enc::Ld({}, 4, 1, 8)).Op(enc::Brcc(enc::brcc::kEq, 4, 3, -4)).Halt();
        program_ = p;
        Cpu().hlink = true;
        Cpu().hlink_blocked_peek = static_cast<int32_t>(peek_);
        Cpu().hlink_buf = static_cast<int32_t>(kHeaderBlock);
        // The hostlinks take the switch and both addresses from the options when configured, so
        // the fields have to be set before this call.
        Reconfigure();
    }
    uint32_t Swap(uint32_t v) const { return BigEndian() ? __builtin_bswap32(v) : v; }
    // Builds the 28-byte header block: request address at offset 4, reply address at 8, the
    // address of the reply buffer at 12 and its size at 16. 0xFFFFFFFF in either of the first two
    // means that nothing is there.
    void Header(uint32_t request, uint32_t buffer_size) {
        const uint32_t words[7] = {0, request, 0xFFFFFFFF, kReplyPacket, buffer_size, 0, 0};
        std::vector<uint8_t> bytes;
        for (uint32_t w : words) {
            const uint32_t t = Swap(w);
            bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(&t),
                         reinterpret_cast<const uint8_t*>(&t) + 4);
        }
        Fill(kHeaderBlock, bytes);
    }
    // Leaves the request, runs the target through its request and answers the reply's items.
    std::vector<Item> Serve(const std::vector<uint8_t>& payload, uint32_t total = 0,
                            uint32_t buffer = kBufferSize) {
        // No request is pending yet; the target program posts the packet's address itself.
        Header(0xFFFFFFFF, buffer);
        // Sized once and copied into: growing it by insert trips a false -Warray-bounds in GCC 12.
        std::vector<uint8_t> packet(20 + payload.size(), 0);
        // A nonzero total replaces the real size, which lets a test send a packet whose size field
        // contradicts its contents.
        const uint32_t size = Swap(total != 0 ? total : 20 + static_cast<uint32_t>(payload.size()));
        memcpy(packet.data() + 4, &size, 4);
        std::copy(payload.begin(), payload.end(), packet.begin() + 20);
        Fill(kRequestPacket, packet);
        // Overwrites the previous reply, so that an answer left over from an earlier request
        // cannot pass for a new one.
        Fill(kReplyPacket, std::vector<uint8_t>(64, 0xEE));
        Load(program_);
        // The preceding request left the core halted; without clearing H and restarting, a second
        // Serve in the same test would not run.
        S().H = 0;
        core_->RestartFromHalted();
        EXPECT_TRUE(RunProgram()) << "the target gets its reply";
        EXPECT_EQ(S().R[4], kReplyPacket);
        return Reply();
    }
    std::vector<Item> Serve(const std::vector<Item>& items) { return Serve(Payload(items)); }
    std::vector<Item> Reply() {
        std::vector<Item> items;
        EXPECT_EQ(Word(kReplyPacket), 1u);
        const uint32_t total = Word(kReplyPacket + 4);
        // Bounds the size before it is used: below 20 the subtraction further down would wrap
        // around to a huge length.
        if (total < 20 || total > 20 + kBufferSize) {
            ADD_FAILURE() << "reply size " << total;
            return items;
        }
        const std::vector<uint8_t> payload = Bytes(kReplyPacket + 20, total - 20);
        for (uint32_t at = 0; at + 4 <= payload.size();) {
            // Type and length are 16-bit fields in the target's byte order, so they are assembled
            // from bytes according to the core's setting.
            const uint16_t type = static_cast<uint16_t>(BigEndian() ? payload[at] << 8 | payload[at + 1]
                                                                    : payload[at + 1] << 8 | payload[at]);
            const uint16_t length =
                static_cast<uint16_t>(BigEndian() ? payload[at + 2] << 8 | payload[at + 3]
                                                  : payload[at + 3] << 8 | payload[at + 2]);
            Item item{type,
                      std::vector<uint8_t>(payload.begin() + at + 4, payload.begin() + at + 4 + length)};
            // String bytes have no byte order, so the reversal applies to integers alone.
            if (BigEndian() && type == CorvidHostlink::kItemInt) {
                std::reverse(item.data.begin(), item.data.end());
            }
            items.push_back(item);
            at += 4 + length;
            // Skips the padding that the length leaves out. "value" with its NUL takes 4 + 6 = 10
            // bytes, and the next item would start at 12.
            if (type == CorvidHostlink::kItemString) {
                at = (at + 3) & ~3u;
            }
        }
        return items;
    }
    // The cast is unchecked and relies on the kCorvid slot holding this class.
    CorvidHostlink* Corvid() {
        return static_cast<CorvidHostlink*>(core_->hostlink(hostlink::HostlinkInterface::kCorvid));
    }

    TargetProgram program_{kCode};
    uint32_t peek_ = 0;
};

TEST_F(CorvidHostlinkTest, ConfigureTakesTheAddressesFromTheOptions) {
    StartCorvid();
    EXPECT_EQ(Corvid()->blocked_peek_address(), peek_);
    EXPECT_EQ(Corvid()->hostlink_address(), kHeaderBlock);
}

// A file written, read back and closed through a sequence of requests, as a target's run-time
// library would.
TEST_F(CorvidHostlinkTest, AFileIsCreatedWrittenAndReadBack) {
    StartCorvid();
    const std::string path = folder_.File("corvid.txt");
    ASSERT_TRUE(TemporaryFolder::Write(path, "old contents that get truncated"));
    // Write only, created and truncated.
    std::vector<Item> reply = Serve({IntItem(kOpen), TextItem(path), IntItem(0x301), IntItem(0600)});
    // An open answers with two items, the descriptor or a negative errno, then the errno itself or
    // 0.
    ASSERT_EQ(reply.size(), 2u);
    const int32_t fd = reply[0].Int();
    ASSERT_GT(fd, 2);
    // Asks the host about the descriptor number in the reply, so the target is expected to receive
    // the host's own descriptor.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_WRONLY);
    EXPECT_EQ(reply[1], IntItem(0));
    // Six bytes are sent with a count of 4, so the count decides and "ef" is dropped. The file
    // held a longer text before, so reading back exactly "abcd" also shows that the open truncated
    // it.
    EXPECT_EQ(Serve({IntItem(kWrite), IntItem(fd), RawItem("abcdef"), IntItem(4)}),
              (std::vector<Item>{IntItem(4), IntItem(0)}))
        << "count bytes of the data";
    EXPECT_EQ(Serve({IntItem(kClose), IntItem(fd)}), (std::vector<Item>{IntItem(0), IntItem(0)}));
    EXPECT_EQ(TemporaryFolder::Read(path), "abcd");

    reply = Serve({IntItem(kOpen), TextItem(path), IntItem(0), IntItem(0)});
    const int32_t in = reply[0].Int();
    ASSERT_GT(in, 2);
    // Ten bytes are asked for and four exist: the data item has the length actually read, and it
    // stands between the count and the errno.
    EXPECT_EQ(Serve({IntItem(kRead), IntItem(in), IntItem(10)}),
              (std::vector<Item>{IntItem(4), RawItem("abcd"), IntItem(0)}));
    EXPECT_EQ(Serve({IntItem(kClose), IntItem(in)}), (std::vector<Item>{IntItem(0), IntItem(0)}));
    EXPECT_EQ(Serve({IntItem(kRead), IntItem(in), IntItem(10)}),
              (std::vector<Item>{IntItem(-EBADF), IntItem(EBADF)}))
        << "a closed descriptor, without a data item";
    // Seven requests have been served by now; the check asks for a lower bound only.
    EXPECT_GE(Corvid()->request_count(), 6u);
}

TEST_F(CorvidHostlinkTest, RequestsAnswerFromTheHostAndTheCore) {
    StartCorvid();
    setenv("KESTRO_HOSTLINK_TEST", "value", 1);
    unsetenv("KESTRO_HOSTLINK_UNSET");
    const char* const args[] = {"one", "two"};
    // The program name counts as argument 0, which gives an argc of 3 and makes index 2 "two".
    core_->SetArguments(new util::Arguments("prog", 2, args));
    struct Case {
        const char* name;
        std::vector<Item> request;
        std::vector<Item> reply;
    };
    const Case cases[] = {
        {"close of standard output", {IntItem(kClose), IntItem(1)}, {IntItem(0), IntItem(0)}},
        {"getenv of a set variable",
         {IntItem(kGetenv), TextItem("KESTRO_HOSTLINK_TEST")},
         {TextItem("value")}},
        {"getenv of an unset variable", {IntItem(kGetenv), TextItem("KESTRO_HOSTLINK_UNSET")}, {IntItem(0)}},
        {"argc", {IntItem(kArgc)}, {IntItem(3)}},
        {"argv", {IntItem(kArgv), IntItem(2)}, {TextItem("two")}},
        {"argv beyond the arguments", {IntItem(kArgv), IntItem(5)}, {IntItem(0)}},
        {"retcode", {IntItem(kRetcode), IntItem(42)}, {IntItem(42)}},
        {"a path without its NUL counts as absent",
         {IntItem(kOpen), RawItem("/tmp"), IntItem(0), IntItem(0)},
         {IntItem(-EINVAL), IntItem(EINVAL)}},
        {"user_hostlink of another vendor",
         {IntItem(kUserHostlink), IntItem(0x400), IntItem(1), TextItem("444")},
         {IntItem(0)}},
    };
    // Spans the whole loop, so that the vendor message can be looked up after the last case.
    test::LogCapture quiet(log::kLevelError, CoreLogger());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Serve(c.request), c.reply);
    }
    EXPECT_NE(quiet.Text().find("[HL] unrecognized user hostlink request: vendor=0x00000400"),
              std::string::npos);
    // The close of descriptor 1 was answered with success, yet the host's descriptor must survive
    // it.
    EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1) << "standard output stays open";
    unsetenv("KESTRO_HOSTLINK_TEST");
}

TEST_F(CorvidHostlinkTest, AWriteRequestReachesStandardOutput) {
    // Stepped in the debug engine, and in a run of the fast engine, which watches the
    // blocked-peek address in its own cycle.
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast engine run" : "debug engine steps");
        StartCorvid();
        if (fast) {
            // Has to follow StartCorvid, because Start selects the debug engine again and clears
            // fast_.
            UseFastEngine();
        }
        const std::string out = folder_.File(fast ? "stdout-fast" : "stdout");
        std::vector<Item> reply;
        {
            // The inner scope puts the real standard output back before the results are compared,
            // so failure messages from those checks do not land in the file.
            DescriptorRedirect redirect(STDOUT_FILENO, out, true);
            ASSERT_TRUE(redirect.ok());
            reply = Serve({IntItem(kWrite), IntItem(1), RawItem("hi there\n"), IntItem(9)});
        }
        EXPECT_EQ(reply, (std::vector<Item>{IntItem(9), IntItem(0)}));
        EXPECT_EQ(TemporaryFolder::Read(out), "hi there\n");
    }
}

// A request that cannot be served still gets a reply, so the target never waits forever.
TEST_F(CorvidHostlinkTest, UnservableRequestsGetAnErrorReply) {
    StartCorvid();
    std::vector<uint8_t> overlong = Payload({IntItem(kGetenv)});
    // A string item that claims more bytes than the packet holds.
    const uint8_t claim[] = {CorvidHostlink::kItemString, 0, 0x00, 0x01, 'H', 'O', 'M', 'E', 0, 0, 0, 0};
    // The length bytes 0x00, 0x01 read as 256, while 8 bytes follow. The string would be a valid
    // "HOME" if the length were ignored, so the expected 0, the answer for an unset variable,
    // shows that the item was rejected.
    overlong.insert(overlong.end(), claim, claim + sizeof(claim));
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        uint32_t total;  // 0: the payload's size
        uint32_t buffer; // the header's buffer size
        std::vector<Item> reply;
        const char* logged;
    };
    // The invalid sizes are 0x400001, one above the limit of 4194304, and 20 + 0x2000, which
    // exceeds the 0x1000-byte buffer.
    const Case cases[] = {
        {"invalid request code",
         Payload({IntItem(19)}),
         0,
         kBufferSize,
         {IntItem(-ENOSYS), IntItem(ENOSYS)},
         "[HL] Hostlink failure: invalid request code 19."},
        {"buffer size above the limit",
         Payload({IntItem(kArgc)}),
         0,
         0x400001,
         {IntItem(-EINVAL), IntItem(EINVAL)},
         "[HL] Requested buffer length > 4194304Bytes. Request ignored."},
        {"total size beyond the buffer",
         Payload({IntItem(kArgc)}),
         20 + 0x2000,
         kBufferSize,
         {IntItem(-EINVAL), IntItem(EINVAL)},
         "[HL] PACKET INCONSISTENCY"},
        {"an item longer than the packet is refused", overlong, 0, kBufferSize, {IntItem(0)}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, so a message logged by an earlier case cannot satisfy a
        // later one.
        test::LogCapture capture(log::kLevelError, CoreLogger());
        EXPECT_EQ(Serve(c.payload, c.total, c.buffer), c.reply);
        EXPECT_EQ(Word(kHeaderBlock + 4), 0xFFFFFFFFu) << "the request is taken";
        if (c.logged != nullptr) {
            EXPECT_NE(capture.Text().find(c.logged), std::string::npos) << capture.Text();
        }
    }
}

TEST_F(CorvidHostlinkTest, NothingPendingWritesNothing) {
    StartCorvid();
    Header(0xFFFFFFFF, kBufferSize);
    Fill(kReplyPacket, std::vector<uint8_t>(32, 0xEE));
    // Called directly, without a target program. Having nothing to do counts as success, and
    // neither the reply word nor the reply buffer may change.
    EXPECT_TRUE(Corvid()->ProcessRequest());
    EXPECT_EQ(Word(kHeaderBlock + 8), 0xFFFFFFFFu);
    EXPECT_EQ(Bytes(kReplyPacket, 32), std::vector<uint8_t>(32, 0xEE));
}

TEST_F(CorvidHostlinkTest, WithOnlyTheEarlySwitchTheRunStopsAtTheBlockedPeek) {
    StartCorvid();
    Cpu().hlink = false;
    Cpu().do_early_hostlink = true;
    Reconfigure();
    Header(0xFFFFFFFF, kBufferSize);
    Load(program_);
    // Execute also returns false when the core stops, which ends the loop should the program never
    // reach the address.
    while (S().pc != peek_ && core_->current_engine()->Execute()) {
    }
    EXPECT_EQ(S().pc, peek_);
    EXPECT_FALSE(core_->IsRunning()) << "the run ends at the blocked-peek routine";
    EXPECT_EQ(Word(kHeaderBlock + 4), kRequestPacket) << "the request is left for someone else";

    // A run of the fast engine ends there too, with budget left.
    UseFastEngine();
    Load(program_);
    // The first part left the core not running, so it is set running again before the fast engine
    // starts.
    core_->SetRunning(true);
    // True means that the core did not halt, and the iterations left over show that the budget was
    // not what ended the run.
    EXPECT_TRUE(core_->RunInInterpreter(kBudget));
    EXPECT_EQ(S().pc, peek_);
    EXPECT_FALSE(core_->IsRunning());
    EXPECT_GT(S().iterations, 0);
}

TEST_F(CorvidHostlinkTest, ABigEndianTargetGetsABigEndianReply) {
    StartCorvid(FamilyNamed("Wren10"),
                [](arch::conf::SimOptions& sim, arch::conf::IsaOptions&) { sim.big_endian = true; });
    // The request's items in the target's order too.
    const std::vector<uint8_t> payload = {0, CorvidHostlink::kItemInt, 0, 4, 0, 0, 0, kRetcode,
                                          0, CorvidHostlink::kItemInt, 0, 4, 1, 2, 3, 4};
    EXPECT_EQ(Serve(payload), (std::vector<Item>{IntItem(0x01020304)}));
    // The total of 28 is the 20-byte header plus one integer item of 4 + 4 bytes. Raw bytes are
    // compared here because Reply converts the byte order and would hide it.
    EXPECT_EQ(Bytes(kReplyPacket, 8), (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 28}));
    EXPECT_EQ(Bytes(kReplyPacket + 20, 8), (std::vector<uint8_t>{0, 3, 0, 4, 1, 2, 3, 4}));
}

} // namespace
} // namespace kestro::sys::cpu::testing
