// The "sc_bridge" device: accesses of its range go to the SystemC host's callbacks, chosen by
// the access's kind; without a host the bridge has no range.
#include "mem/mmap/IODeviceSC.h"

#include <gtest/gtest.h>

#include <string>

#include "mem/mmap/SystemCHostsInterface.h"
#include "support/LogCapture.h"
#include "support/ScHost.h"

namespace kestro::mem::mmap {
namespace {

using kestro::test::ScHost;

// A system of one core, 7, whose host is `core_host`, and whose first core's host is
// `first_host`.
class Hosts final : public SystemCHostsInterface {
public:
    // The handle is this object's own address, used only as a value to compare and never read as a
    // simContext__.
    simContext__* GetSystemHandle() override { return reinterpret_cast<simContext__*>(this); }
    uint32_t GetSystemId() const override { return 4; }
    uint32_t GetCoreNumber(cpuContext__*) const override { return 7; }
    KESTRO_SC_callbacks* GetSCCallbacks(cpuContext__* core) const override {
        // A null core asks for the system's callbacks, which are those of the first core.
        return core != nullptr ? core_host : first_host;
    }

    KESTRO_SC_callbacks* first_host = nullptr;
    KESTRO_SC_callbacks* core_host = nullptr;
};

// A made-up address that only has to differ from null; nothing may dereference it.
cpuContext__* const kCore = reinterpret_cast<cpuContext__*>(0x1000);

enum Operation { kRead, kWrite, kFetch };

// Flag 0x1 marks an exchange and 0x2 a debugger's access. The device's result is the reverse of
// the host's answer, so 1 becomes 0 and 0 becomes 1, except that a debugger's access always gives
// 0. A fetch has no exchange form, so with 0x1 it still arrives as a plain fetch.
struct RouteCase {
    Operation operation;
    uint32_t flags;
    int answer;
    const char* call;
    uint32_t result;
};

// The debugger's flag is tested before the exchange's, and a debugger's access succeeds
// whatever the host says.
TEST(IODeviceSC, AccessesGoToTheCallbackOfTheirKind) {
    // clang-format off
    const RouteCase cases[] = {
        {kRead,  0,   1, "read 0x1:00000010 4",           0}, {kRead,  0,   0, "read 0x1:00000010 4",           1},
        {kRead,  0x2, 0, "debug_read 0x1:00000010 4",     0}, {kRead,  0x1, 1, "exchange_read 0x1:00000010 4",  0},
        {kRead,  0x3, 0, "debug_read 0x1:00000010 4",     0}, {kRead,  0x1, 0, "exchange_read 0x1:00000010 4",  1},
        {kWrite, 0,   1, "write 0x1:00000010 4",          0}, {kWrite, 0,   0, "write 0x1:00000010 4",          1},
        {kWrite, 0x2, 0, "debug_write 0x1:00000010 4",    0}, {kWrite, 0x1, 1, "exchange_write 0x1:00000010 4", 0},
        {kWrite, 0x1, 0, "exchange_write 0x1:00000010 4", 1},
        {kFetch, 0,   1, "fetch 0x1:00000010 4",          0}, {kFetch, 0,   0, "fetch 0x1:00000010 4",          1},
        {kFetch, 0x1, 1, "fetch 0x1:00000010 4",          0}, {kFetch, 0x2, 0, "debug_fetch 0x1:00000010 4",    0},
    };
    // clang-format on
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.call);
        ScHost host;
        host.answer = c.answer;
        host.fill = 0xAB;
        Hosts hosts;
        hosts.first_host = &host;
        IODeviceSC device(&hosts);
        // The cast selects the overload for a system. This call must come before any access,
        // because it is where the device picks up its callbacks.
        device.Configure(static_cast<simContext__*>(nullptr));
        uint8_t bytes[4] = {1, 2, 3, 4};
        Transaction<DefaultTransaction> t;
        t.flags = c.flags;
        // The address goes to the host as two 32-bit halves, which is why 0x100000010 is recorded
        // as 0x1:00000010.
        t.address = 0x100000010ull;
        t.size = 4;
        t.data = bytes;
        const uint32_t result = c.operation == kRead    ? device.Read(t)
                                : c.operation == kWrite ? device.Write(t)
                                                        : device.Fetch(t);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(host.Calls(), c.call);
        // Reads and fetches bring in the host's fill byte, even in the rows where the host answers
        // 0; a write leaves the caller's buffer unchanged.
        EXPECT_EQ(bytes[0], c.operation == kWrite ? 1 : 0xAB);
    }
}

TEST(IODeviceSC, MaskedWriteIsAPlainWriteOfItsBytes) {
    ScHost host;
    Hosts hosts;
    hosts.first_host = &host;
    IODeviceSC device(&hosts);
    device.Configure(static_cast<simContext__*>(nullptr));
    uint8_t bytes[2] = {0x12, 0x34};
    Transaction<TransformTransaction> t;
    // On an unmasked write this flag would select debug_write, but a masked write ignores it and
    // reaches the plain write callback.
    t.flags = 0x2;
    t.address = 0x20;
    t.size = 2;
    t.data = bytes;
    t.mask = 0xFF;
    EXPECT_EQ(device.Write(t), 0u);
    EXPECT_EQ(host.Calls(), "write 0x0:00000020 2");
    // The mask is not applied to the data: both bytes arrive as they were given.
    EXPECT_EQ(host.written, (std::vector<uint8_t>{0x12, 0x34}));
}

// A null start means that neither property is given. The field last is inclusive, and size is last
// minus begin, so 0x1000 to 0x1fff gives 0xfff.
struct RangeCase {
    const char* label;
    bool host;
    const char* start;
    const char* end;
    uint64_t begin;
    uint64_t last;
    uint32_t size;
};

// Without a host the range is empty, so registration skips the bridge.
TEST(IODeviceSC, RangeComesFromThePropertiesOnlyWithAHost) {
    // clang-format off
    const RangeCase cases[] = {
        {"host, whole range",  true,  nullptr,  nullptr,  0,      ~uint64_t{0}, 0xFFFFFFFF},
        {"host, narrowed",     true,  "0x1000", "0x1fff", 0x1000, 0x1fff,       0xfff},
        {"host, no values",    true,  "",       "",       0,      ~uint64_t{0}, 0xFFFFFFFF},
        {"no host",            false, nullptr,  nullptr,  0,      0,            0},
        {"no host, narrowed",  false, "0x1000", "0x1fff", 0,      0,            0},
    };
    // clang-format on
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.label);
        ScHost host;
        Hosts hosts;
        // The host must be in place, or absent, before Configure runs, since the range depends on
        // what is found there.
        hosts.first_host = c.host ? &host : nullptr;
        IODeviceSC device(&hosts);
        device.Configure(static_cast<simContext__*>(nullptr));
        if (c.start != nullptr) {
            // A value without characters is passed on as null, which the device accepts and which
            // leaves its range as it was.
            EXPECT_EQ(device.ProcessProperty("start", c.start[0] != '\0' ? c.start : nullptr), 0);
            EXPECT_EQ(device.ProcessProperty("end", c.end[0] != '\0' ? c.end : nullptr), 0);
        }
        EXPECT_EQ(device.GetRangeBegin(), c.begin);
        EXPECT_EQ(device.GetRangeEnd(), c.last);
        EXPECT_EQ(device.GetSize(), c.size);
    }
    // A bridge made without any hosts object can still refuse an unknown property and give its
    // name.
    IODeviceSC device(nullptr);
    EXPECT_EQ(device.ProcessProperty("size", "4"), -1);
    EXPECT_EQ(device.GetId(), "sc_bridge");
}

// The callbacks are taken when the bridge is configured: the system's from its first core, a
// core's own from that core; a host installed later is not seen.
TEST(IODeviceSC, ConfigurationTakesTheHostOfItsLevelOnce) {
    // Two distinct hosts, so that the checks can tell which level's callbacks were taken.
    ScHost first;
    ScHost own;
    Hosts hosts;
    hosts.first_host = &first;
    hosts.core_host = &own;
    {
        // The capture lasts for this block only, and its level lets debug messages through. In the
        // argument, log before the double colon still names the namespace, because such a lookup
        // ignores variables.
        kestro::test::LogCapture log(log::kLevelDebug0);
        IODeviceSC system_level(&hosts);
        // The handle is only stored and compared, so any distinct value will do.
        system_level.Configure(reinterpret_cast<simContext__*>(0x10));
        EXPECT_EQ(system_level.callbacks(), &first);
        EXPECT_EQ(system_level.system(), reinterpret_cast<simContext__*>(0x10));
        IODeviceSC core_level(&hosts);
        core_level.Configure(kCore);
        EXPECT_EQ(core_level.callbacks(), &own);
        // A bridge configured for a core is given no system handle, so it asks the hosts object
        // for one.
        EXPECT_EQ(core_level.system(), hosts.GetSystemHandle());
        const std::string text = log.Text();
        EXPECT_NE(text.find("Configuring System level IODeviceSC for System 4"), std::string::npos) << text;
        EXPECT_NE(text.find("Configuring CPU level IODeviceSC for System 4, CPU 7"), std::string::npos)
            << text;
    }
    hosts.first_host = nullptr;
    IODeviceSC late(&hosts);
    // There is no host at this moment. Installing one on the next line changes nothing for this
    // bridge, which would have to be configured again to find it.
    late.Configure(static_cast<simContext__*>(nullptr));
    hosts.first_host = &first;
    EXPECT_EQ(late.callbacks(), nullptr);
    EXPECT_EQ(late.GetRangeEnd(), 0u);
    uint8_t byte = 0;
    Transaction<DefaultTransaction> t;
    t.size = 1;
    t.data = &byte;
    // Without callbacks the read fails, and the empty call list shows that the host installed
    // later was not reached.
    EXPECT_NE(late.Read(t), 0u);
    EXPECT_TRUE(first.calls.empty());
}

} // namespace
} // namespace kestro::mem::mmap
