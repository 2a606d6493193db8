#ifndef KESTRO_SYS_CPU_HOSTLINK_CORVIDHOSTLINK_H
#define KESTRO_SYS_CPU_HOSTLINK_CORVIDHOSTLINK_H

#include <cstdint>
#include <string>
#include <vector>

#include "sys/cpu/hostlink/HostlinkInterface.h"

namespace kestro::log {
class Logger;
}

namespace kestro::sys::cpu::hostlink {

// The Corvid hostlink: the target's run-time library leaves a request packet in target memory,
// names it in the header block at `__HOSTLINK__` and runs into its blocked-peek routine; the
// core then calls ProcessRequest, which performs the request on the host and writes the reply
// packet back.
//
// Header block (seven 32-bit words in the target's byte order): 1 the pending request packet
// (0xFFFFFFFF none), 2 reply ready (0xFFFFFFFF while serving, then the reply's address), 3
// where the reply goes, 4 the packet capacity. A packet is a 20-byte header (word 0 kind, word
// 1 total size) and a payload of items: a 16-bit type (1 char, 2 short, 3 int, 4 string), a
// 16-bit length and the data; a string is padded to a multiple of 4 from the payload start.
//
// Every request gets a reply, an error reply (-errno and errno) when it cannot be served, so
// the target never waits for an answer that does not come.
class CorvidHostlink final : public HostlinkInterface {
public:
    // The agent of the hostlink's debug accesses to target memory.
    static constexpr uint32_t kAgent = 0xdeadbeef;
    static constexpr uint32_t kUnset = 0xFFFFFFFF;
    static constexpr uint32_t kMaxBufferSize = 0x400000;
    static constexpr uint32_t kHeaderBlockSize = 28;
    static constexpr uint32_t kPacketHeaderSize = 20;
    static constexpr uint32_t kRequestCount = 19;
    // The GNU I/O extension of "user_hostlink".
    static constexpr uint32_t kGnuIoVendor = 0x401;

    enum ItemType : uint16_t {
        kItemChar = 1,
        kItemShort = 2,
        kItemInt = 3,
        kItemString = 4,
    };

    using Request = void (CorvidHostlink::*)();
    // The request names and their handlers, by request code.
    static const char* const hlname[kRequestCount];
    static const Request hlfuncs[kRequestCount];

    CorvidHostlink();

    void Configure(Processor* core) override;
    uint32_t DoAction(uint32_t) override { return 0; }
    bool ProcessRequest() override;

    uint32_t blocked_peek_address() const { return blocked_peek_; }
    uint32_t hostlink_address() const { return hostlink_address_; }
    uint32_t request_count() const { return request_count_; }

private:
    // An item of the request payload; `valid` is false when there is none at the cursor.
    struct Item {
        bool valid = false;
        uint16_t type = 0;
        uint16_t length = 0;
        uint32_t data = 0; // offset of the data in the payload
    };
    // A value of "user_hostlink": an int or a buffer.
    struct Value {
        int64_t number = 0;
        std::vector<uint8_t> bytes;
    };

    bool BigEndian() const;
    bool ReadMemory(uint32_t address, uint32_t length, uint8_t* bytes);
    bool WriteMemory(uint32_t address, uint32_t length, const uint8_t* bytes);
    bool WriteWord(uint32_t address, uint32_t value);
    // Writes the reply packet and marks it ready.
    void SendReply();
    // Ends a request that cannot be served: the request is taken and answered with -error.
    void SendErrorReply(int error);

    // Request items.
    Item PeekItem() const;
    int32_t ReadScalar();
    // A string item's bytes; false (not consumed) without one.
    bool ReadBytes(std::vector<uint8_t>* bytes);
    // A text: a string item that holds its terminating NUL. An item without one is consumed
    // and counts as absent.
    bool ReadText(std::string* text);
    // Reply items; an item that does not fit the buffer is cut (a text) or left out.
    void ReplyInt(int32_t value);
    void ReplyText(const char* text);
    void ReplyBytes(const uint8_t* bytes, uint32_t length);
    void ReplyResult(int32_t result, int error);
    uint32_t ReplyRoom() const;

    void Open();
    void Close();
    void Read();
    void Write();
    void Seek();
    void Delete();
    void Isatty();
    void Tmpnam();
    void Getenv();
    void Clock();
    void Time();
    void Rename();
    void Argc();
    void Argv();
    void Retcode();
    void Access();
    void Getpid();
    void Getcwd();
    void UserHostlink();
    int32_t ServiceGnuIOExtenstion(uint32_t operation, const std::string& format,
                                   const std::vector<Value>& inputs, const std::string& output_format,
                                   std::vector<Value>* outputs);

    uint32_t blocked_peek_ = kUnset;
    uint32_t hostlink_address_ = kUnset;
    uint32_t request_count_ = 0;
    uint32_t request_code_ = 0;
    Processor* core_ = nullptr;
    log::Logger* logger_;
    uint32_t header_[7] = {};
    uint32_t packet_[5] = {};
    // The request payload and the reply payload; both grow to the header's buffer size and stay
    // allocated between requests.
    std::vector<uint8_t> buffer_;
    uint32_t cursor_ = 0;
    uint32_t length_ = 0;
    std::vector<uint8_t> reply_;
    uint32_t reply_length_ = 0;
    uint32_t capacity_ = 0;
};

} // namespace kestro::sys::cpu::hostlink

#endif
