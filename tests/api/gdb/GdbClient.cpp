/*
 * Lets tests run the program as a GDB server in a child process and talk to it over loopback TCP.
 * KestroServer picks a port, spawns the child and connects an RspClient, which frames payloads as
 * checksummed packets and handles acknowledgements. Incoming bytes pass through ReadByte and its
 * pending_ buffer, from which ReadPacket assembles replies. Running is where the child's exit
 * status is collected, and the waiting and cleanup code builds on it.
 */
#include "api/gdb/GdbClient.h"

#include "drvmain/KestroProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

namespace kestro::gdb::test {

namespace {

constexpr const char* kHexDigits = "0123456789abcdef";

// A steady clock keeps deadlines unaffected by changes to the system time.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

RspClient::~RspClient() {
    Close();
}

bool RspClient::Connect(int port, int deadline_ms) {
    const int64_t end = NowMs() + deadline_ms;
    while (NowMs() < end) {
        // Each try gets a new socket, since one whose connect failed is not reliably reusable.
        // Close also resets the acknowledgement mode and drops buffered bytes, so nothing carries
        // over from an earlier connection.
        Close();
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Close();
    return false;
}

void RspClient::Close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    no_ack_ = false;
    pending_.clear();
}

bool RspClient::SendRaw(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// The checksum is the byte sum modulo 256 in two lowercase digits: "OK" is 0x4F + 0x4B = 0x9A,
// giving "$OK#9a". The payload is not escaped, so a '#' or '$' in it goes out as it is.
std::string RspClient::Frame(const std::string& payload) {
    unsigned sum = 0;
    for (unsigned char c : payload)
        sum += c;
    std::string framed = "$" + payload + "#";
    framed.push_back(kHexDigits[(sum >> 4) & 0xF]);
    framed.push_back(kHexDigits[sum & 0xF]);
    return framed;
}

int RspClient::ReadByte(int timeout_ms) {
    if (!pending_.empty()) {
        const unsigned char c = static_cast<unsigned char>(pending_[0]);
        pending_.erase(0, 1);
        return c;
    }
    pollfd descriptor{fd_, POLLIN, 0};
    if (fd_ < 0 || ::poll(&descriptor, 1, timeout_ms) <= 0)
        return -1;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0)
        return -1;
    // pending_ is empty at this point, so assigning loses nothing. The first byte is returned and
    // the rest serves later calls.
    pending_.assign(buffer + 1, static_cast<size_t>(n - 1));
    // The unsigned conversion keeps a 0xFF byte distinct from the -1 that signals failure.
    return static_cast<unsigned char>(buffer[0]);
}

bool RspClient::ReadPacket(std::string* payload, int timeout_ms, std::string* acks) {
    payload->clear();
    const int64_t end = NowMs() + timeout_ms;
    int c;
    do {
        // One deadline covers the whole search and the payload. Once it has passed the timeout is
        // 0, which still accepts bytes that have already arrived.
        c = ReadByte(static_cast<int>(std::max<int64_t>(0, end - NowMs())));
        if (c < 0)
            return false;
        if (c != '$' && acks != nullptr)
            acks->push_back(static_cast<char>(c));
    } while (c != '$');
    unsigned sum = 0;
    for (;;) {
        c = ReadByte(static_cast<int>(std::max<int64_t>(0, end - NowMs())));
        if (c < 0)
            return false;
        if (c == '#')
            break;
        // The payload is kept as received, without undoing escapes or run-length encoding, because
        // the checksum covers the transmitted bytes.
        payload->push_back(static_cast<char>(c));
        sum += static_cast<unsigned>(c);
    }
    const int high = ReadByte(kTimeoutMs);
    const int low = ReadByte(kTimeoutMs);
    if (high < 0 || low < 0)
        return false;
    const std::string digits{static_cast<char>(high), static_cast<char>(low)};
    const bool ok = std::stoul(digits, nullptr, 16) == (sum & 0xFF);
    if (!no_ack_)
        SendRaw(ok ? "+" : "-");
    return ok;
}

// Failures come back as text in angle brackets, so a test comparing the reply shows the cause. A
// missing acknowledgement, for example, yields "<no acknowledgement: -1>".
std::string RspClient::Command(const std::string& payload) {
    if (!SendRaw(Frame(payload)))
        return "<send failed>";
    if (!no_ack_) {
        // The acknowledgement must be the very next byte; anything left unread from an earlier
        // exchange would be taken for it.
        const int ack = ReadByte();
        if (ack != '+')
            return "<no acknowledgement: " + std::to_string(ack) + ">";
    }
    std::string reply;
    if (!ReadPacket(&reply))
        return "<no reply>";
    return reply;
}

bool RspClient::CommandWithoutReply(const std::string& payload) {
    if (!SendRaw(Frame(payload)))
        return false;
    return no_ack_ || ReadByte() == '+';
}

bool RspClient::Silent(int ms) {
    pollfd descriptor{fd_, POLLIN, 0};
    // Bytes already moved into pending_ are invisible to poll, so both places are checked. A
    // closed connection also counts as readable and gives false.
    return pending_.empty() && ::poll(&descriptor, 1, ms) == 0;
}

KestroServer::~KestroServer() {
    // Running reaps a child that has ended, so the signal is sent only while the process id still
    // belongs to this child.
    if (pid_ > 0 && Running()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (!out_path_.empty())
        ::unlink(out_path_.c_str());
}

bool KestroServer::Start(const std::vector<std::string>& args, RspClient* client) {
    // The process id and object address keep the output files of parallel test processes and of
    // several servers in one test apart.
    out_path_ = ::testing::TempDir() + "kestro-gdb-" + std::to_string(getpid()) + "-" +
                std::to_string(reinterpret_cast<uintptr_t>(this)) + ".out";
    // Another test may take the chosen port between its choice and the bind: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FreePort();
        std::vector<std::string> words{"-gdb", "-port", std::to_string(port_)};
        words.insert(words.end(), args.begin(), args.end());
        pid_ = drvmain::test::SpawnKestro(words, "/dev/null", out_path_, out_path_);
        if (pid_ < 0)
            return false;
        const int64_t end = NowMs() + 20000;
        while (NowMs() < end) {
            if (client->Connect(port_, 100))
                return true;
            if (!Running())
                break;
        }
        if (Running()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    return false;
}

bool KestroServer::Running() {
    // A stored status means the child has been reaped, so waitpid must not be called for that id
    // again.
    if (pid_ <= 0 || status_ >= 0)
        return false;
    int wait_status = 0;
    const pid_t waited = ::waitpid(pid_, &wait_status, WNOHANG);
    if (waited == 0)
        return true;
    // An exit code is kept as it is; an end by signal or a failed waitpid is recorded as 128.
    status_ = waited == pid_ && WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128;
    return false;
}

int KestroServer::WaitForExit(int timeout_ms) {
    const int64_t end = NowMs() + timeout_ms;
    while (Running() && NowMs() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Checks once more after the loop, so an exit right at the deadline still counts and a timeout
    // of 0 works as a single poll.
    return Running() ? -1 : status_;
}

// Can be called while the child runs; it then returns what has reached the file so far.
std::string KestroServer::Output() const {
    std::ifstream in(out_path_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Binding to port 0 makes the system choose a port, which getsockname reads back. Closing the
// socket gives the port up again, so it is free only until someone else binds it. A failure
// returns 0.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

std::string TargetHex(uint32_t value, bool big_endian) {
    std::string out;
    for (int i = 0; i < 4; ++i) {
        // Selects bytes in memory order: 0x12345678 gives "12345678" for big-endian and "78563412"
        // for little-endian.
        const uint32_t byte = (value >> (8 * (big_endian ? 3 - i : i))) & 0xFF;
        out.push_back(kHexDigits[byte >> 4]);
        out.push_back(kHexDigits[byte & 0xF]);
    }
    return out;
}

// Two digits per byte in the given order, leading zeros included: {0x0A, 0xFF} gives "0aff".
std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (uint8_t byte : bytes) {
        out.push_back(kHexDigits[byte >> 4]);
        out.push_back(kHexDigits[byte & 0xF]);
    }
    return out;
}

} // namespace kestro::gdb::test
