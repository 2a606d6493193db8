// One GDB client connection: framing, acknowledgements, the commands and the stop replies.
#include "api/gdb/GdbConnection.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arch/conf/SimOptions.h"
#include "sys/System.h"
#include "sys/cpu/Processor.h"

namespace kestro::gdb {

namespace {

constexpr unsigned char kCtrlC = 0x03;
constexpr unsigned char kEscape = '}';
// One first send plus at most five repeats, each asked for by a "-" from the client. After the
// sixth "-" Transmit gives up and returns false.
constexpr int kMaxSends = 6;
constexpr int kAuxProgramCounter = 6;
// The program counter's number in GDB 6.8 numbering.
constexpr uint32_t kGdb68ProgramCounter = 0x27;
// Framed by hand, so the checksum must be changed along with the text: 'S' 0x53 + '0' 0x30 + '5'
// 0x35 = 0xB8. The array also holds a terminating zero, which is not sent.
constexpr unsigned char kStopReply[] = "$S05#b8";
constexpr const char* kHexDigits = "0123456789abcdef";

// Gives -1 for anything that is no hexadecimal digit, the terminating zero included, so callers
// test the sign before they combine two digits.
int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A hexadecimal number of at most 32 bits at `*text`, followed by `end` (0 for the end of the
// text); `*text` moves past the separator.
bool ReadHex(const char** text, char end, uint32_t* value) {
    const char* start = *text;
    char* stop = nullptr;
    // strtoull would skip leading blanks and accept a sign; asking for a digit first rules out
    // both, and empty text as well.
    if (HexValue(static_cast<unsigned char>(*start)) < 0)
        return false;
    errno = 0;
    const unsigned long long number = std::strtoull(start, &stop, 16);
    // On failure neither `*value` nor `*text` changes. With `end` ',' the text "1000,4" gives
    // 0x1000 and leaves `*text` at "4"; "100000000" is refused because it needs 33 bits.
    if (errno != 0 || number > 0xFFFFFFFFull || *stop != end)
        return false;
    *value = static_cast<uint32_t>(number);
    *text = end != '\0' ? stop + 1 : stop;
    return true;
}

} // namespace

// The early returns leave core_ null, which HasCore reports. The commands use core_ without
// testing it, so a connection is served only when HasCore is true.
Gdb_Socket::Gdb_Socket(ZORN_intf* zorn) : zorn_(zorn), context_(new ZornExIntContext{}) {
    std::memset(receive_, 0, sizeof(receive_));
    zorn_->GetContext(context_);
    sys::System* system = context_->system;
    if (system == nullptr || context_->core_index >= system->core_count())
        return;
    core_ = system->core(context_->core_index);
    if (core_ == nullptr)
        return;
    big_endian_ = system->sim_options().big_endian;
    // Bounds each run() to kContinuePass instructions, so that Continue gets control back between
    // runs to look for an interrupt. The longest 32-bit decimal has ten digits and fits the buffer
    // with its terminator.
    if (context_->sc_mode == 0) {
        char pass[12];
        std::snprintf(pass, sizeof(pass), "%u", kContinuePass);
        zorn_->process_property("run_cycles", pass);
    }
    core_->Halt(false);
}

Gdb_Socket::~Gdb_Socket() {
    // reply_data_ points into the block of reply_ and is not freed on its own.
    std::free(reply_);
    delete context_;
    close();
}

// Four bytes frame a payload: '$', '#' and two checksum digits. The block is kept between replies
// and replaced only when too small: "OK" allocates 6 bytes, which a payload of 2 reuses (5 < 6)
// and one of 3 does not. The old contents are not carried over, so the payload is filled in
// afterwards.
bool Gdb_Socket::ReserveReply(int length) {
    if (reply_ != nullptr && length + 3 < reply_capacity_)
        return true;
    std::free(reply_);
    reply_capacity_ = 0;
    reply_data_ = nullptr;
    reply_ = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(length) + 4));
    if (reply_ == nullptr)
        return false;
    // Written once per block; Reply fills in only what follows and relies on this byte staying in
    // place.
    reply_[0] = '$';
    reply_data_ = reply_ + 1;
    reply_capacity_ = length + 4;
    return true;
}

bool Gdb_Socket::SendByte(unsigned char byte) {
    return write(&byte, 1) == 1;
}

// True without sending anything in no-ack mode, so callers need no case of their own for it.
bool Gdb_Socket::Acknowledge(unsigned char byte) {
    return no_ack_ || SendByte(byte);
}

// May move the held bytes to the front of receive_, so offsets and pointers into the buffer do not
// survive a call. They are moved only when the free space at the end is used up.
int Gdb_Socket::ReadMore() {
    if (head_ == received_) {
        head_ = received_ = 0;
    } else if (received_ == kReceiveSize && head_ > 0) {
        std::memmove(receive_, receive_ + head_, static_cast<size_t>(received_ - head_));
        received_ -= head_;
        head_ = 0;
    }
    // Still full after the move means that nothing has been consumed. A result of 0 therefore does
    // not prove the connection lost; callers check get_sock() as well.
    if (received_ == kReceiveSize)
        return 0;
    const int n = read(receive_ + received_, kReceiveSize - received_);
    received_ += n;
    return n;
}

// Going back to offset 0 once everything is consumed gives the next read the whole buffer. head_
// may thus become smaller here, so distances from it are computed before the call.
void Gdb_Socket::Consume(int count) {
    head_ += count;
    if (head_ == received_)
        head_ = received_ = 0;
}

// Works on the same buffer as ProcessHeld and looks at the byte at head_, so the packet being
// answered must already be consumed. From "+$g#67" it takes only the '+' and leaves the packet for
// ProcessHeld.
int Gdb_Socket::AwaitAcknowledgement() {
    for (;;) {
        while (head_ == received_) {
            if (ReadMore() == 0 && get_sock() < 0)
                return -1;
        }
        const unsigned char c = receive_[head_];
        if (c == '+') {
            Consume(1);
            return 1;
        }
        if (c == '$' || c == kCtrlC) {
            // The client has moved on to its next request without a word about this reply:
            // what it sent stays for the receive step.
            return 1;
        }
        Consume(1);
        // Only "-" asks for the packet again: line noise would otherwise use up the sends
        // and end the session.
        if (c == '-')
            return 0;
    }
}

bool Gdb_Socket::Transmit(const unsigned char* data, int length) {
    for (int send = 0; send < kMaxSends; ++send) {
        if (write(data, length) != length)
            return false;
        if (no_ack_)
            return true;
        const int acknowledged = AwaitAcknowledgement();
        // 1 means delivered and -1 a lost connection; only 0 goes round the loop to send the same
        // bytes again.
        if (acknowledged != 0)
            return acknowledged > 0;
    }
    return false;
}

// The checksum is the sum of the payload bytes modulo 256: "OK" is 0x4F + 0x4B = 0x9A and goes out
// as "$OK#9a". An empty payload becomes "$#00", the protocol's answer to an unsupported command.
// Nothing is escaped, so payloads must not contain '$', '#' or '}'.
bool Gdb_Socket::Reply(const char* payload, int length) {
    if (!ReserveReply(length))
        return false;
    unsigned sum = 0;
    for (int i = 0; i < length; ++i) {
        reply_data_[i] = static_cast<unsigned char>(payload[i]);
        sum += static_cast<unsigned char>(payload[i]);
    }
    reply_data_[length] = '#';
    reply_data_[length + 1] = static_cast<unsigned char>(kHexDigits[(sum >> 4) & 0xF]);
    reply_data_[length + 2] = static_cast<unsigned char>(kHexDigits[sum & 0xF]);
    return Transmit(reply_, length + 4);
}

int Gdb_Socket::HandleHaltEvent() {
    if (!quiet_halt_)
        Transmit(kStopReply, static_cast<int>(sizeof(kStopReply) - 1));
    return 1;
}

// The result of the read is not needed: bytes held from before are processed either way, and
// get_sock() tells whether the connection still stands.
bool Gdb_Socket::ReceiveStep() {
    ReadMore();
    return ProcessHeld() && get_sock() >= 0;
}

// Each turn decides by the byte at head_ and consumes what it handles before it answers, because
// waiting for an acknowledgement reads from the same position.
bool Gdb_Socket::ProcessHeld() {
    while (head_ < received_) {
        const unsigned char c = receive_[head_];
        // Acknowledgements that no Transmit is waiting for carry no request and are dropped.
        if (c == '+' || c == '-') {
            Consume(1);
            continue;
        }
        if (c == kCtrlC) {
            Consume(1);
            if (!CtrlC())
                return false;
            continue;
        }
        if (c != '$') {
            // Garbage outside a packet: one "-" for the whole run of it.
            int end = head_ + 1;
            while (end < received_ && receive_[end] != '$' && receive_[end] != kCtrlC &&
                   receive_[end] != '+' && receive_[end] != '-')
                ++end;
            Consume(end - head_);
            if (!Acknowledge('-'))
                return false;
            continue;
        }
        int hash = head_ + 1;
        // A raw '#' or '$' can end the search even in binary data, since the protocol has the
        // client escape both inside an X packet.
        while (hash < received_ && receive_[hash] != '#' && receive_[hash] != '$')
            ++hash;
        if (hash < received_ && receive_[hash] == '$') {
            // A packet cut short by the start of the next one.
            Consume(hash - head_);
            if (!Acknowledge('-'))
                return false;
            continue;
        }
        // Both checksum digits must have arrived. For "$g#6" at offset 0, hash is 2 and received_
        // is 4, so 2 + 2 >= 4 and the packet waits. The test also covers a packet whose '#' has
        // not come yet, as hash then equals received_.
        if (hash + 2 >= received_) {
            // Incomplete: kept for the next read, unless it can never fit.
            if (head_ == 0 && received_ == kReceiveSize) {
                Consume(received_ - head_);
                if (!Acknowledge('-'))
                    return false;
            }
            return true;
        }
        const int digits_high = HexValue(receive_[hash + 1]);
        const int digits_low = HexValue(receive_[hash + 2]);
        unsigned sum = 0;
        for (int i = head_ + 1; i < hash; ++i)
            sum += receive_[i];
        const bool checksum_ok = digits_high >= 0 && digits_low >= 0 &&
                                 static_cast<unsigned>(digits_high * 16 + digits_low) == (sum & 0xFF);
        // A copy, because a reply sent by Execute may read more bytes and overwrite or move this
        // part of the buffer.
        std::string payload(reinterpret_cast<const char*>(receive_ + head_ + 1),
                            static_cast<size_t>(hash - head_ - 1));
        Consume(hash + 3 - head_);
        // In no-ack mode a wrong checksum does not hold the packet back, as there is no "-" to ask
        // for it again.
        if (!no_ack_ && !checksum_ok) {
            if (!SendByte('-'))
                return false;
            continue;
        }
        // Acknowledged before it is carried out, so the client does not have to wait for a long
        // command such as 'c' to know that the packet arrived.
        if (!Acknowledge('+'))
            return false;
        if (!Execute(payload))
            return false;
    }
    return true;
}

// Both callers have consumed the interrupt byte already. Left at head_, it would pass for the
// client's next request in AwaitAcknowledgement and then be handled a second time.
bool Gdb_Socket::CtrlC() {
    if (!Acknowledge('+'))
        return false;
    // Halting reports the halt event; the reply to a Ctrl-C is S02 alone.
    quiet_halt_ = true;
    core_->Halt(true);
    quiet_halt_ = false;
    return Reply("S02", 3);
}

// Bytes go out in the target's memory order: 0x12345678 becomes "78563412" on a little-endian core
// and "12345678" on a big-endian one.
void Gdb_Socket::AppendRegister(std::string* out, uint32_t value) const {
    for (int i = 0; i < 4; ++i) {
        const int shift = 8 * (big_endian_ ? 3 - i : i);
        const uint32_t byte = (value >> shift) & 0xFF;
        out->push_back(kHexDigits[byte >> 4]);
        out->push_back(kHexDigits[byte & 0xF]);
    }
}

// The reverse of AppendRegister. Only the first eight digits are read, and `*value` changes only
// when all of them are valid.
bool Gdb_Socket::ParseRegister(const char* text, size_t length, uint32_t* value) const {
    if (length < 8)
        return false;
    uint32_t result = 0;
    for (int i = 0; i < 4; ++i) {
        const int high = HexValue(static_cast<unsigned char>(text[2 * i]));
        const int low = HexValue(static_cast<unsigned char>(text[2 * i + 1]));
        if (high < 0 || low < 0)
            return false;
        const int shift = 8 * (big_endian_ ? 3 - i : i);
        result |= static_cast<uint32_t>(high * 16 + low) << shift;
    }
    *value = result;
    return true;
}

// The result says whether the session goes on, not whether the command worked: a refused command
// sends an error or empty reply and still returns true.
bool Gdb_Socket::Execute(const std::string& payload) {
    if (payload.empty())
        return true;
    switch (payload[0]) {
    case '?':
        return Reply("S05", 3);
    case '!':
    case 'H':
        return Reply("OK", 2);
    // Detaching ends the session whether or not the reply gets through.
    case 'D':
        Reply("OK", 2);
        return false;
    case 'R':
        return true;
    case 'k':
        core_->ResetToInitialState(true);
        core_->Halt(true);
        return true;
    // No reply is written here; the stop reply comes from HandleHaltEvent when the core reports
    // its halt.
    case 's':
        zorn_->step();
        return get_sock() >= 0;
    case 'c':
        return Continue();
    case 'g':
        return ReadAllRegisters();
    case 'G':
        return WriteAllRegisters(payload);
    case 'p':
        return ReadRegister(payload);
    case 'P':
        return WriteRegister(payload);
    case 'm':
        return ReadMemory(payload);
    case 'M':
        return WriteMemory(payload, false);
    case 'X':
        return WriteMemory(payload, true);
    case 'q':
        return Query(payload);
    case 'Q':
        if (payload.compare(0, 15, "QStartNoAckMode") == 0) {
            // The reply itself is still acknowledged.
            if (!Reply("OK", 2))
                return false;
            no_ack_ = true;
            return true;
        }
        return Reply("", 0);
    default:
        return Reply("", 0);
    }
}

// Runs the core in passes and looks for an interrupt after each one. With sc_mode() set there is a
// single run() and no polling here.
bool Gdb_Socket::Continue() {
    if (!Reply("OK", 2))
        return false;
    if (sc_mode()) {
        zorn_->run();
        return true;
    }
    for (;;) {
        zorn_->run();
        // The halt event has its reply from HandleHaltEvent, so only the state of the connection
        // is left to report.
        if (core_->state().H != 0)
            return get_sock() >= 0;
        // Without this the read would wait for the client and hold up the simulation. Blocking
        // mode is restored before any reply, since AwaitAcknowledgement would otherwise spin while
        // it waits.
        if (!set_non_blocking(true))
            return false;
        ReadMore();
        const bool open = get_sock() >= 0;
        if (open && !set_non_blocking(false))
            return false;
        if (!open) {
            // Nobody is left to stop the core: it stays halted for the next client.
            quiet_halt_ = true;
            core_->Halt(true);
            quiet_halt_ = false;
            return false;
        }
        // Everything held counts, not only what this read brought: the interrupt may have come
        // in the read that brought the continue packet, or while the reply waited for its
        // acknowledgement.
        for (int i = head_; i < received_; ++i) {
            if (receive_[i] == kCtrlC) {
                // What came before the interrupt is dropped with it; what follows stays.
                Consume(i + 1 - head_);
                return CtrlC();
            }
        }
        // A full buffer without an interrupt is emptied, or ReadMore could find no room and a
        // later Ctrl-C would never be seen.
        if (received_ == kReceiveSize)
            Consume(received_ - head_);
    }
}

// Registers go out in map order, eight digits each and without separators: the built-in map of 87
// entries gives 696 digits. The map must have been set before any register command. A read that
// stores nothing is sent as zero.
bool Gdb_Socket::ReadAllRegisters() {
    std::string out;
    out.reserve(map_->regs.size() * 8);
    for (const reg_data& reg : map_->regs) {
        unsigned long value = 0;
        zorn_->read_banked_reg(reg.auxiliary ? 1 : 0, static_cast<int>(reg.number), &value);
        AppendRegister(&out, static_cast<uint32_t>(value));
    }
    return Reply(out);
}

bool Gdb_Socket::WriteAllRegisters(const std::string& payload) {
    if (payload.size() != map_->regs.size() * 8 + 1) {
        std::fprintf(stderr, "\nError in CMD_WRITE_ALLREGS");
        return Reply("", 0);
    }
    // All values are parsed before the first write, so one bad digit leaves every register as it
    // was.
    std::vector<uint32_t> values(map_->regs.size());
    for (size_t i = 0; i < values.size(); ++i)
        if (!ParseRegister(payload.data() + 1 + 8 * i, 8, &values[i]))
            return Reply("E01", 3);
    for (size_t i = 0; i < values.size(); ++i) {
        const reg_data& reg = map_->regs[i];
        unsigned long wide = values[i];
        if (!reg.auxiliary)
            zorn_->write_reg(static_cast<int>(reg.number), wide);
        else if (!reg.bcr)
            zorn_->write_banked_reg(1, static_cast<int>(reg.number), &wide);
    }
    return Reply("OK", 2);
}

// The client's number is an index into the map, not the register's own number: with the built-in
// map "p40" is entry 64, the first auxiliary register, 0x6.
bool Gdb_Socket::ReadRegister(const std::string& payload) {
    const char* text = payload.c_str() + 1;
    uint32_t n = 0;
    if (!ReadHex(&text, '\0', &n) || n >= map_->regs.size())
        return Reply("E01", 3);
    const reg_data& reg = map_->regs[n];
    unsigned long value = 0;
    zorn_->read_banked_reg(reg.auxiliary ? 1 : 0, static_cast<int>(reg.number), &value);
    std::string out;
    AppendRegister(&out, static_cast<uint32_t>(value));
    return Reply(out);
}

bool Gdb_Socket::WriteRegister(const std::string& payload) {
    const char* text = payload.c_str() + 1;
    uint32_t n = 0;
    if (std::strchr(text, '=') == nullptr) {
        if (!ReadHex(&text, '\0', &n) || n >= map_->regs.size())
            return Reply("E01", 3);
        return Reply("OK", 2);
    }
    uint32_t value = 0;
    // ReadHex has moved text past the '=' by the time the length is computed: "P10=78563412" has
    // 12 characters, 4 of them before text, which leaves the 8 digits.
    if (!ReadHex(&text, '=', &n) ||
        !ParseRegister(text, payload.size() - static_cast<size_t>(text - payload.c_str()), &value))
        return Reply("E01", 3);
    // Tested before the range check because this number is valid even when the map has fewer
    // entries, and it takes precedence over whatever entry 39 holds.
    const bool program_counter = map_->use_gdb68 && n == kGdb68ProgramCounter;
    if (!program_counter && n >= map_->regs.size())
        return Reply("E01", 3);
    unsigned long wide = value;
    int written;
    if (program_counter) {
        written = zorn_->write_banked_reg(1, kAuxProgramCounter, &wide);
    } else {
        const reg_data& reg = map_->regs[n];
        written = zorn_->write_banked_reg(reg.auxiliary ? 1 : 0, static_cast<int>(reg.number), &wide);
    }
    return written != 0 ? Reply("OK", 2) : Reply("E01", 3);
}

bool Gdb_Socket::ReadMemory(const std::string& payload) {
    const char* text = payload.c_str() + 1;
    if (std::strchr(text, ',') == nullptr)
        return Reply("", 0);
    uint32_t address = 0;
    uint32_t length = 0;
    if (!ReadHex(&text, ',', &address) || !ReadHex(&text, '\0', &length))
        return Reply("E01", 3);
    if (length == 0)
        return Reply("", 0);
    // Bounds the reply to 0x6000 hexadecimal digits, two for each byte.
    if (length > kMaxTransfer)
        return Reply("E01", 3);
    std::string out;
    out.reserve(2 * length);
    for (uint32_t i = 0; i < length; ++i) {
        unsigned char byte = 0;
        // One unreadable byte fails the whole request; the digits gathered so far are not sent.
        if (zorn_->read_memory(static_cast<unsigned long>(address) + i, &byte, 1, 0) != 1)
            return Reply("E01", 3);
        out.push_back(kHexDigits[byte >> 4]);
        out.push_back(kHexDigits[byte & 0xF]);
    }
    return Reply(out);
}

// M carries two hexadecimal digits per byte and X raw bytes with escapes. A length of 0 writes
// nothing and answers OK, which is how GDB probes for X support.
bool Gdb_Socket::WriteMemory(const std::string& payload, bool binary) {
    const char* text = payload.c_str() + 1;
    uint32_t address = 0;
    uint32_t length = 0;
    if (!ReadHex(&text, ',', &address) || !ReadHex(&text, ':', &length) || length > kMaxTransfer)
        return Reply("E01", 3);
    // The whole data are decoded before anything is written: a packet that does not carry
    // `length` bytes writes nothing.
    const char* data = text;
    const char* end = payload.data() + payload.size();
    std::vector<unsigned char> bytes;
    bytes.reserve(length);
    while (bytes.size() < length) {
        if (binary) {
            if (data == end)
                break;
            unsigned char c = static_cast<unsigned char>(*data++);
            if (c == kEscape) {
                if (data == end)
                    break;
                // An escaped byte is sent XORed with 0x20: '}' followed by 0x03 stands for 0x23, a
                // '#'. The pair counts as one byte of `length`.
                c = static_cast<unsigned char>(*data++) ^ 0x20;
            }
            bytes.push_back(c);
        } else {
            if (end - data < 2)
                break;
            const int high = HexValue(static_cast<unsigned char>(data[0]));
            const int low = HexValue(static_cast<unsigned char>(data[1]));
            if (high < 0 || low < 0)
                break;
            bytes.push_back(static_cast<unsigned char>(high * 16 + low));
            data += 2;
        }
    }
    if (bytes.size() != length)
        return Reply("E01", 3);
    // When a write fails here, the bytes before it stay written although the reply is E01.
    for (uint32_t i = 0; i < length; ++i) {
        if (zorn_->write_memory(static_cast<unsigned long>(address) + i, &bytes[i], 1, 0) != 1)
            return Reply("E01", 3);
    }
    return Reply("OK", 2);
}

bool Gdb_Socket::Query(const std::string& payload) {
    if (payload.size() < 2)
        return Reply("", 0);
    if (payload[1] == 'C')
        return Reply("QC00", 4);
    if (payload.compare(1, 6, "Symbol") == 0)
        return Reply("OK", 2);
    // Only the start is compared, so the client's own feature list after the name is ignored. The
    // answer offers the mode that Execute switches on under 'Q'.
    if (payload.compare(1, 9, "Supported") == 0)
        return Reply("QStartNoAckMode+", 16);
    return Reply("", 0);
}

// Compares the text, not the pointers; a null event matches nothing.
int KESTRO_EventSubscriber_impl::isSubscriberOfEvent(const char* event) {
    return event != nullptr && std::strcmp(event, event_) == 0 ? 1 : 0;
}

} // namespace kestro::gdb
