#ifndef KESTRO_API_GDB_GDBCONNECTION_H
#define KESTRO_API_GDB_GDBCONNECTION_H

#include <cstdint>
#include <string>
#include <vector>

#include "api/gdb/GdbRsp.h"
#include "api/gdb/Socket.h"
#include "api/zorn/ZornInterface.h"
#include "api/zorn/ipts/SubscriptionIpts.h"

namespace kestro::sys::cpu {
class Processor;
}

namespace kestro::gdb {

// One entry of the register map that the client's register numbers index.
struct reg_data {
    // Read-only (a build-configuration register): writing all registers skips it.
    bool bcr;
    bool auxiliary;
    uint32_t number;
};

struct RegisterMap {
    std::vector<reg_data> regs;
    // Built from a target-description file (GDB 6.8 numbering): register 0x27 is then the
    // program counter.
    bool use_gdb68 = false;
};

// The built-in map: core registers 0 to 63, then the auxiliary registers GDB knows.
void BuildBuiltInMap(RegisterMap* map);
// Core registers 0 to 33, then one auxiliary register per element of the file's "feature"
// element. False with the message in `error` when the file is unusable.
bool LoadTargetDescription(const char* path, RegisterMap* map, std::string* error);

// One client connection: the packet framing, the acknowledgements and the commands.
class Gdb_Socket : public ServerSocket {
public:
    static constexpr int kReceiveSize = 0x8000;
    // The most bytes one m, M or X packet moves: the hex data of an M packet of this length
    // fits the receive buffer with its header.
    static constexpr uint32_t kMaxTransfer = 0x3000;
    // Instructions per run while continuing: a Ctrl-C is noticed between two runs.
    static constexpr uint32_t kContinuePass = 0x100000;

    explicit Gdb_Socket(ZORN_intf* zorn);
    ~Gdb_Socket() override;

    // False without a built simulation: nothing can be served then.
    bool HasCore() const { return core_ != nullptr; }
    bool sc_mode() const { return context_->sc_mode != 0; }
    void set_register_map(const RegisterMap* map) { map_ = map; }
    // Makes room for a reply payload of `length` bytes.
    bool ReserveReply(int length);

    // Reads what arrived and processes every complete packet in it; a partial packet is kept
    // for the next step. False when the session ends.
    bool ReceiveStep();
    // Sends framed bytes and waits for the acknowledgement (in no-ack mode it counts as given).
    bool Transmit(const unsigned char* data, int length);
    // The stop reply of a halted core, unless the server halts the core itself and answers
    // with a reply of its own.
    int HandleHaltEvent();

private:
    // Processes the held bytes from the front; false when the session ends.
    bool ProcessHeld();
    bool Execute(const std::string& payload);
    bool Reply(const char* payload, int length);
    bool Reply(const std::string& payload) { return Reply(payload.data(), static_cast<int>(payload.size())); }
    bool SendByte(unsigned char byte);
    bool Acknowledge(unsigned char byte);
    // Waits for the acknowledgement of a sent packet: 1 acknowledged, 0 send again, -1 failed.
    int AwaitAcknowledgement();
    // Reads more bytes after the held ones; false when nothing can be read any more.
    int ReadMore();
    void Consume(int count);
    bool CtrlC();
    bool Continue();
    void AppendRegister(std::string* out, uint32_t value) const;
    bool ParseRegister(const char* text, size_t length, uint32_t* value) const;

    bool ReadAllRegisters();
    bool WriteAllRegisters(const std::string& payload);
    bool ReadRegister(const std::string& payload);
    bool WriteRegister(const std::string& payload);
    bool ReadMemory(const std::string& payload);
    bool WriteMemory(const std::string& payload, bool binary);
    bool Query(const std::string& payload);

    unsigned char* reply_ = nullptr;
    unsigned char* reply_data_ = nullptr;
    int reply_capacity_ = 0;
    unsigned char receive_[kReceiveSize];
    // Held bytes are receive_[head_, received_).
    int received_ = 0;
    int head_ = 0;
    bool no_ack_ = false;
    bool big_endian_ = false;
    ZORN_intf* zorn_;
    ZornExIntContext* context_;
    sys::cpu::Processor* core_ = nullptr;
    const RegisterMap* map_ = nullptr;
    // Set while the server halts the core itself.
    bool quiet_halt_ = false;
};

// Sends the stop reply S05 when the served core halts.
class KESTRO_EventSubscriber_impl final : public KESTRO_EventSubscriber {
public:
    static constexpr const char* kEvent = "CoreHalted";
    static constexpr const char* kSCEvent = "SCCoreHalted";

    KESTRO_EventSubscriber_impl(Gdb_Socket* client, const char* event) : client_(client), event_(event) {}

    int version() override { return 1; }
    void destroy() override { delete this; }
    int handleEvent(const char*) override { return client_->HandleHaltEvent(); }
    int isSubscriberOfEvent(const char* event) override;
    const char* getEvent() override { return event_; }

private:
    ~KESTRO_EventSubscriber_impl() = default;

    Gdb_Socket* client_;
    const char* event_;
};

class GDB_RSP final : public GDB_RSP_api {
public:
    int version() override { return 1; }
    void destroy() override {}
    int process_property(const char*, const char*) override { return 0; }
    int start(KESTRO_ZORN_EX* extended, unsigned port, const char* target_description_path) override;
};

} // namespace kestro::gdb

#endif
