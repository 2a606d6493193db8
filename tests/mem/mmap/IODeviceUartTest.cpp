// The UART's channel registers and interrupts, driven as a core drives them; the console
// itself (terminal, reader thread, CTRL-]) is exercised end to end by the driver's tests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mem/mmap/IODeviceUart.h"
#include "support/LogCapture.h"

namespace kestro::mem::mmap {
namespace {

// The window's default start: RegistersAfterInit finds the range here without setting "base", and
// the last test moves it with that property.
constexpr uint32_t kBase = 0xc0fc1000;

// Records the lines the device drives.
class RecordedInterrupts : public DeviceInterruptsInterface {
public:
    explicit RecordedInterrupts(bool interconnect) : interconnect_(interconnect) {}
    bool HasInterconnect() const override { return interconnect_; }
    bool AssertExternalInterrupt(uint32_t line) override { return Note("external+", line); }
    bool RescindExternalInterrupt(uint32_t line) override { return Note("external-", line); }
    bool AssertInterrupt(uint32_t line) override { return Note("core+", line); }
    bool RescindInterrupt(uint32_t line) override { return Note("core-", line); }
    std::vector<std::string> calls;

private:
    // Joins the kind of call and the line number into one string, so AssertInterrupt(5) becomes
    // "core+5". Answering true tells the device that the call succeeded.
    bool Note(const char* what, uint32_t line) {
        calls.push_back(what + std::to_string(line));
        return true;
    }
    bool interconnect_;
};

class UartTest : public ::testing::Test {
protected:
    // Replaces both recorder and device, so a test may call it in a loop and start each round with
    // an empty call list. Properties go in after the interrupts are attached and before Init.
    void Make(bool interconnect = false, std::vector<std::pair<const char*, const char*>> properties = {}) {
        interrupts_ = std::make_unique<RecordedInterrupts>(interconnect);
        uart_ = std::make_unique<IODeviceUart>();
        uart_->Configure(nullptr);
        uart_->AttachInterrupts(interrupts_.get());
        for (const auto& [name, value] : properties) {
            // Zero means the property was accepted; an unknown name such as "colour" gets a
            // non-zero answer.
            EXPECT_EQ(uart_->ProcessProperty(name, value), 0) << name;
        }
        uart_->Init(0);
    }
    uint32_t Read(uint32_t offset, uint32_t size = 4, uint32_t* status = nullptr) {
        // The fill pattern shows which bytes the device wrote: a one-byte read of 0xFD leaves
        // 0x5A5A5AFD, and a read that delivers nothing leaves the pattern whole.
        uint32_t value = 0x5A5A5A5A;
        Transaction<DefaultTransaction> t;
        t.address = kBase + offset;
        t.size = size;
        t.data = reinterpret_cast<uint8_t*>(&value);
        const uint32_t result = uart_->Read(t);
        if (status != nullptr) {
            *status = result;
        }
        return value;
    }
    uint32_t Write(uint32_t offset, uint32_t value) {
        Transaction<DefaultTransaction> t;
        t.address = kBase + offset;
        t.size = 4;
        t.data = reinterpret_cast<uint8_t*>(&value);
        return uart_->Write(t);
    }
    // A channel takes 0x100 bytes and a register four, so channel 1, register 5 is 0x100 | 0x14 =
    // 0x114.
    static uint32_t Reg(uint32_t channel, uint32_t reg) { return channel << 8 | reg << 2; }

    std::unique_ptr<RecordedInterrupts> interrupts_;
    std::unique_ptr<IODeviceUart> uart_;
};

TEST_F(UartTest, RegistersAfterInit) {
    Make();
    struct Row {
        uint32_t channel, reg, value;
    };
    // In these rows register 0 holds the channel number and register 1 its one-byte complement: 2
    // gives 0xFD, 7 gives 0xF8. Registers 9 and 63 read zero.
    const Row rows[] = {
        {2, 0, 2}, {2, 1, 0xFD}, {2, 2, 1}, {2, 3, 0}, {2, 5, 0xA0}, {7, 1, 0xF8}, {0, 9, 0}, {0, 63, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "channel " << r.channel << " register " << r.reg);
        EXPECT_EQ(Read(Reg(r.channel, r.reg)), r.value);
    }
    EXPECT_EQ(uart_->GetRangeBegin(), kBase);
    // The end is the last address of an 8 KiB window, although channels 0 to 7 fill only its first
    // 0x800 bytes.
    EXPECT_EQ(uart_->GetRangeEnd(), kBase + 8191);
    EXPECT_EQ(Read(0x114), 0xA0u) << "channel 1's status";
    EXPECT_EQ(Read(Reg(2, 1), 1), 0x5A5A5AFDu) << "a byte read fills one byte";
}

TEST_F(UartTest, TransmitPrintsTheByteAndRaisesTheEnabledInterrupt) {
    Make();
    EXPECT_EQ(Write(Reg(0, 5), 0x40), 0u);
    // Comparing the whole list also proves that Make() drove no line before the enable was
    // written.
    EXPECT_EQ(interrupts_->calls, std::vector<std::string>{"core+5"}) << "the transmitter is empty";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Write(Reg(0, 4), 0x41), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "A");
    EXPECT_EQ(Read(Reg(0, 5)) & 0x80, 0x80u);
    EXPECT_EQ(interrupts_->calls.back(), "core+5") << "evaluated again, also when nothing changed";
    // Dropping the enable must release the line even though the status still shows 0x80.
    Write(Reg(0, 5), 0x00);
    EXPECT_EQ(interrupts_->calls.back(), "core-5");
}

TEST_F(UartTest, OnlyTheInterruptEnablesAreWritable) {
    Make();
    Write(Reg(3, 5), 0xFF);
    // Of the 0xFF written only 0x44 sticks, on top of the fixed 0xA0: 0xA0 | 0x44 = 0xE4.
    EXPECT_EQ(Read(Reg(3, 5)), 0xE4u);
    Write(Reg(3, 5), 0x00);
    EXPECT_EQ(Read(Reg(3, 5)), 0xA0u);
    Write(Reg(3, 6), 0x1234);
    Write(Reg(3, 7), 0x99);
    EXPECT_EQ(Read(Reg(3, 6)), 0x34u) << "scratch registers keep one byte";
    EXPECT_EQ(Read(Reg(3, 7)), 0x99u);
}

TEST_F(UartTest, EmptyRingReadsTheSameByteAndChangesNothing) {
    Make();
    // The second round would expose a first read that had altered the data or the status.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(Read(Reg(0, 4)), 0u);
        EXPECT_EQ(Read(Reg(0, 5)), 0xA0u);
    }
}

TEST_F(UartTest, ChannelsBeyondSevenAndMisalignedAccesses) {
    Make();
    uint32_t status = 1;
    EXPECT_EQ(Read(0x800, 4, &status), 0x5A5A5A5Au) << "channel 8 reads nothing";
    EXPECT_EQ(status, 0u);
    // Alignment counts beyond channel 7 too: 0x805 is refused with 1, while the aligned 0x804 is
    // accepted and ignored.
    EXPECT_EQ(Write(0x805, 0), 1u);
    EXPECT_EQ(Write(0x804, 0x77), 0u);
    for (bool write : {false, true}) {
        SCOPED_TRACE(write);
        // A fresh capture for each direction keeps the read's message from satisfying the check on
        // the write.
        test::LogCapture log;
        status = 0;
        if (write) {
            status = Write(2, 0);
        } else {
            Read(2, 4, &status);
        }
        EXPECT_NE(status, 0u);
        EXPECT_NE(log.Text().find("[UART-READ] INVALID ADDRESS - 0xc0fc1002"), std::string::npos);
    }
}

TEST_F(UartTest, InterruptsGoThroughZornLinkOnlyWhenTheSystemHasIt) {
    struct Row {
        const char* name;
        bool interconnect;
        const char* value;
        const char* expected;
    };
    const Row rows[] = {
        {"no ZornLink: ignored", false, "1", "core+9"},
        {"ZornLink", true, "1", "external+9"},
        {"ZornLink switched off", true, "0", "core+9"},
        {"no value", true, nullptr, "core+9"},
    };
    // Only the row with both the interconnect and the value "1" takes the external path. Without
    // an interconnect the property is still accepted but has no effect.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Make(r.interconnect, {{"irq", "9"}, {"use_connect", r.value}});
        Write(Reg(0, 5), 0x40);
        // Must stop the test here, because back() on an empty vector is undefined.
        ASSERT_FALSE(interrupts_->calls.empty());
        EXPECT_EQ(interrupts_->calls.back(), r.expected);
    }
    Make();
    EXPECT_NE(uart_->ProcessProperty("colour", "blue"), 0);
    // Given after Init, the new base still shows up in the range at once.
    EXPECT_EQ(uart_->ProcessProperty("base", "0x80000000"), 0);
    EXPECT_EQ(uart_->GetRangeBegin(), 0x80000000u);
}

} // namespace
} // namespace kestro::mem::mmap
