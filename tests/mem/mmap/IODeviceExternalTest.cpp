// The "external" device: host memory over the range its properties give, and nothing without
// one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../sys/SystemFixture.h"
#include "arch/conf/DefaultArchitecture.h"
#include "mem/mmap/IODeviceExternal.h"
#include "support/LogCapture.h"

namespace kestro::mem::mmap {
namespace {

// Runs one access in either direction and returns the device's status, where 0 means success. The
// address is absolute, not an offset into the range, and data must have room for size bytes.
uint32_t Access(IODeviceExternal& device, bool write, uint64_t address, uint32_t size, void* data) {
    Transaction<DefaultTransaction> t;
    t.address = address;
    t.size = size;
    t.data = static_cast<uint8_t*>(data);
    return write ? device.Write(t) : device.Read(t);
}

TEST(IODeviceExternal, HoldsBytesOverItsRangeAndRefusesWhatRunsPastIt) {
    IODeviceExternal device;
    EXPECT_EQ(device.ProcessProperty("start", "0x1000"), 0);
    EXPECT_EQ(device.ProcessProperty("end", "0x1fff"), 0);
    EXPECT_EQ(device.ProcessProperty("end", nullptr), 0) << "no value changes nothing";
    // A property the device does not know is refused with a nonzero result.
    EXPECT_NE(device.ProcessProperty("size", "4"), 0);
    EXPECT_EQ(device.GetRangeBegin(), 0x1000u);
    // The end is inclusive: 0x1fff is the last address that belongs to the device.
    EXPECT_EQ(device.GetRangeEnd(), 0x1fffu);
    // Both properties have to be set before this call, since a device without a range refuses to
    // start.
    ASSERT_EQ(device.DeviceStart(), 0);

    struct Row {
        uint64_t address;
        uint32_t size;
    };
    // Two rows end exactly on the last byte: 0x1ffc + 4 and 0x1f00 + 256 both give 0x2000, one
    // past the end.
    for (const Row& r : {Row{0x1000, 1}, Row{0x1ffc, 4}, Row{0x1800, 2}, Row{0x1f00, 256}}) {
        SCOPED_TRACE(r.address);
        std::string bytes(r.size, '\0');
        for (uint32_t i = 0; i < r.size; ++i) {
            // As 7 is odd, the 256 bytes of the longest row all differ, so a shifted or repeated
            // byte would show up in the comparison.
            bytes[i] = static_cast<char>(i * 7 + 1);
        }
        std::string back(r.size, '\0');
        EXPECT_EQ(Access(device, true, r.address, r.size, bytes.data()), 0u);
        EXPECT_EQ(Access(device, false, r.address, r.size, back.data()), 0u);
        EXPECT_EQ(back, bytes);
    }
    // Each row passes the end: 0x1f01 + 256 by a single byte, 0x1ffe + 4 by two, and 0x2000 lies
    // wholly outside. An access that starts inside the range is refused too if its tail does not
    // fit.
    for (const Row& r : {Row{0x1ffe, 4}, Row{0x1f01, 256}, Row{0x2000, 1}}) {
        SCOPED_TRACE(r.address);
        // A new capture for each row keeps a message from an earlier row from satisfying the
        // check.
        test::LogCapture log;
        std::string bytes(r.size, 'x');
        EXPECT_NE(Access(device, true, r.address, r.size, bytes.data()), 0u);
        EXPECT_NE(Access(device, false, r.address, r.size, bytes.data()), 0u);
        EXPECT_NE(log.Text().find("runs past the end 0x00001fff"), std::string::npos) << log.Text();
    }
}

TEST(IODeviceExternal, WithoutStartAndEndItHasNoRangeAndDoesNotStart) {
    struct Row {
        const char* name;
        const char* start;
        const char* end;
    };
    for (const Row& r : {Row{"neither", nullptr, nullptr}, Row{"start only", "0x1000", nullptr},
                         Row{"end below start", "0x2000", "0x1000"}}) {
        SCOPED_TRACE(r.name);
        IODeviceExternal device;
        // A null in the row means the property is never given, which differs from giving it
        // without a value.
        if (r.start != nullptr) {
            device.ProcessProperty("start", r.start);
        }
        if (r.end != nullptr) {
            device.ProcessProperty("end", r.end);
        }
        // An end of 0 is how a device without a usable range reports itself, also when only the
        // start is known or the two are reversed.
        EXPECT_EQ(device.GetRangeEnd(), 0u) << "never registered";
        test::LogCapture log;
        EXPECT_NE(device.DeviceStart(), 0);
        EXPECT_NE(log.Text().find("[EXTDEV] Not started: the device needs \"start\" and \"end\""),
                  std::string::npos);
        uint32_t word = 0;
        // The access fails even at 0x1000, the very start given in the second row.
        EXPECT_NE(Access(device, false, 0x1000, 4, &word), 0u);
    }
}

// From specifications: the ranged device backs its range for the cores; the one without a range
// is made but never registered, and says why it does not start.
TEST(IODeviceExternal, SpecificationsMakeMemoryTheCoresReach) {
    // The capture has to exist before Build, because the message about the device that does not
    // start is logged while the system is built.
    test::LogCapture log;
    sys::testing::SystemFixture fixture;
    fixture.Build(arch::conf::kDefaultArchitectureText,
                  [](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
                      sim.mem_devs = {"external,start=0x200000,end=0x200fff", "external"};
                  });
    // The device without a range is still counted, although it is not registered.
    EXPECT_EQ(fixture.system_->device_manager().devices().size(), 2u);
    EXPECT_NE(log.Text().find("[EXTDEV] Not started"), std::string::npos);
    sys::mem::Memory* memory = fixture.system_->shared_memory();
    const uint32_t word = 0x12345678;
    uint32_t back = 0;
    // The four bytes at 0x200ffc are the last ones of the range. They go through the shared memory
    // and not through the device object, which shows that the range is really mapped.
    EXPECT_TRUE(memory->WriteBlock(0x200ffc, 4, reinterpret_cast<const uint8_t*>(&word)));
    EXPECT_TRUE(memory->ReadBlock(0x200ffc, 4, reinterpret_cast<uint8_t*>(&back)));
    EXPECT_EQ(back, word);
}

} // namespace
} // namespace kestro::mem::mmap
