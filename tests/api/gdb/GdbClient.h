#ifndef KESTRO_TESTS_API_GDB_GDBCLIENT_H
#define KESTRO_TESTS_API_GDB_GDBCLIENT_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestro::gdb::test {

// A GDB client over a real loopback TCP connection. Every read has a timeout, so a server that
// stops answering fails the test instead of holding it.
class RspClient {
public:
    static constexpr int kTimeoutMs = 10000;

    RspClient() = default;
    ~RspClient();
    RspClient(const RspClient&) = delete;
    RspClient& operator=(const RspClient&) = delete;

    // Keeps trying until `deadline_ms` has passed (the server may still be starting).
    bool Connect(int port, int deadline_ms);
    void Close();
    bool connected() const { return fd_ >= 0; }

    bool SendRaw(const std::string& bytes);
    // "$payload#cs".
    static std::string Frame(const std::string& payload);
    // The next byte, or -1 after `timeout_ms` or at the end of the stream.
    int ReadByte(int timeout_ms = kTimeoutMs);
    // The payload of the next packet (acknowledged unless in no-ack mode); acknowledgement
    // bytes before it land in `acks`. False on a timeout or a bad checksum.
    bool ReadPacket(std::string* payload, int timeout_ms = kTimeoutMs, std::string* acks = nullptr);
    // Sends a packet, expects its "+" unless in no-ack mode, and reads the reply.
    std::string Command(const std::string& payload);
    // Sends a packet whose only answer is its acknowledgement (or nothing in no-ack mode).
    bool CommandWithoutReply(const std::string& payload);
    // True when nothing arrives within `ms`.
    bool Silent(int ms);
    void set_no_ack(bool no_ack) { no_ack_ = no_ack; }

private:
    int fd_ = -1;
    bool no_ack_ = false;
    std::string pending_;
};

// The built program in GDB server mode on a free loopback port, killed at the end.
class KestroServer {
public:
    ~KestroServer();
    // Starts `kestro -gdb -port N` with `args` after it and connects `client`.
    bool Start(const std::vector<std::string>& args, RspClient* client);
    int port() const { return port_; }
    // The exit status once the process has ended within `timeout_ms`, else -1.
    int WaitForExit(int timeout_ms);
    bool Running();
    std::string Output() const;

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string out_path_;
    int status_ = -1;
};

// A free TCP port of the loopback address, as the system chooses one.
int FreePort();
// 8 hexadecimal digits of `value` in the target's byte order.
std::string TargetHex(uint32_t value, bool big_endian);
std::string Hex(const std::vector<uint8_t>& bytes);

} // namespace kestro::gdb::test

#endif
