// The Corvid hostlink: request and reply packets in target memory, served when the core
// reaches the target's blocked-peek routine.
#include "sys/cpu/hostlink/CorvidHostlink.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "TargetAccess.h"
#include "arch/conf/CpuOptions.h"
#include "arch/conf/SimOptions.h"
#include "ioc/Counter.h"
#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "util/Arguments.h"

namespace kestro::sys::cpu::hostlink {

namespace {

// The first two groups are word indexes, to be multiplied by 4 for a byte offset, while the item,
// buffer and stat sizes are already in bytes.
enum : uint32_t {
    // Header block words.
    kWordRequest = 1,
    kWordReplyReady = 2,
    kWordReplyAddress = 3,
    kWordBufferSize = 4,
    // Packet header words.
    kPacketKind = 0,
    kPacketTotalSize = 1,
    kReplyKind = 1,
    kItemHeaderSize = 4,
    kIntItemSize = 8,
    kNameBufferSize = 4096,
    // The stat record of the GNU I/O extension.
    kGnuStatSize = 36,
    kGnuFstat = 1,
};

// Target open flags and their host meaning; other bits are dropped.
struct OpenFlag {
    uint32_t target;
    int host;
};
constexpr OpenFlag kOpenFlags[] = {
    {0x8, O_APPEND},
    {0x100, O_CREAT},
    {0x200, O_TRUNC},
    {0x400, O_EXCL},
};
constexpr uint32_t kTargetWriteOnly = 0x1;
constexpr uint32_t kTargetReadWrite = 0x2;

// Read-write is tested first and wins if both access bits are set; with neither, the file is
// opened read-only. A target value of 0x301 becomes O_WRONLY | O_CREAT | O_TRUNC.
int HostOpenFlags(uint32_t target) {
    int host = (target & kTargetReadWrite) != 0   ? O_RDWR
               : (target & kTargetWriteOnly) != 0 ? O_WRONLY
                                                  : O_RDONLY;
    for (const OpenFlag& f : kOpenFlags) {
        if ((target & f.target) != 0) {
            host |= f.host;
        }
    }
    return host;
}

// Rounds up to the next multiple of 4: 5 becomes 8, and 8 stays 8.
uint32_t Align4(uint32_t offset) {
    return (offset + 3) & ~3u;
}

} // namespace

// Indexed by request code and used for log lines only. The order must match hlfuncs below.
const char* const CorvidHostlink::hlname[kRequestCount] = {
    "open", "close",  "read", "write", "seek",    "delete", "isatty", "tmpnam", "getenv",        "clock",
    "time", "rename", "argc", "argv",  "retcode", "access", "getpid", "getcwd", "user_hostlink",
};

// The request code from the packet is the index, so the order is part of the protocol with the
// target and must not be changed. ProcessRequest() checks the code against kRequestCount before
// using it.
const CorvidHostlink::Request CorvidHostlink::hlfuncs[kRequestCount] = {
    &CorvidHostlink::Open,   &CorvidHostlink::Close,  &CorvidHostlink::Read,         &CorvidHostlink::Write,
    &CorvidHostlink::Seek,   &CorvidHostlink::Delete, &CorvidHostlink::Isatty,       &CorvidHostlink::Tmpnam,
    &CorvidHostlink::Getenv, &CorvidHostlink::Clock,  &CorvidHostlink::Time,         &CorvidHostlink::Rename,
    &CorvidHostlink::Argc,   &CorvidHostlink::Argv,   &CorvidHostlink::Retcode,      &CorvidHostlink::Access,
    &CorvidHostlink::Getpid, &CorvidHostlink::Getcwd, &CorvidHostlink::UserHostlink,
};

CorvidHostlink::CorvidHostlink() : logger_(log::Logger::GetInstance()) {}

// Binds the hostlink to a core. The core's logger replaces the global one if there is one, and the
// addresses are taken from the options only while the hostlink is enabled.
void CorvidHostlink::Configure(Processor* core) {
    core_ = core;
    if (core_ == nullptr) {
        return;
    }
    if (core_->logger() != nullptr) {
        logger_ = core_->logger();
    }
    const arch::conf::CpuOptions& options = core_->cpu_options();
    if (!options.hlink) {
        return;
    }
    // An option left at kUnset does not override, so the address already held stays in force. The
    // same goes for the buffer address below.
    if (static_cast<uint32_t>(options.hlink_blocked_peek) != kUnset) {
        blocked_peek_ = static_cast<uint32_t>(options.hlink_blocked_peek);
        KLOG_TO(logger_, log::kLevelDebug0, "[HL] blockedPeek_addr - '0x%08x'.", blocked_peek_);
    }
    if (static_cast<uint32_t>(options.hlink_buf) != kUnset) {
        hostlink_address_ = static_cast<uint32_t>(options.hlink_buf);
        KLOG_TO(logger_, log::kLevelDebug0, "[HL] hostlink_addr - '0x%08x'.", hostlink_address_);
    }
}

bool CorvidHostlink::BigEndian() const {
    return core_->sim_options().big_endian;
}

bool CorvidHostlink::ReadMemory(uint32_t address, uint32_t length, uint8_t* bytes) {
    return ReadTarget(core_, kAgent, address, length, bytes);
}

bool CorvidHostlink::WriteMemory(uint32_t address, uint32_t length, const uint8_t* bytes) {
    return WriteTarget(core_, kAgent, address, length, bytes);
}

bool CorvidHostlink::WriteWord(uint32_t address, uint32_t value) {
    uint8_t bytes[4];
    HostToTarget32(bytes, value, BigEndian());
    return WriteMemory(address, 4, bytes);
}

// Serves one request from start to end: read the header block and packet, mark the request as
// taken, load the payload, run the handler and send the reply. It returns true when nothing is
// waiting, and false when a packet was refused or could not be read. A handler's own failure still
// counts as served, since it travels in the reply.
bool CorvidHostlink::ProcessRequest() {
    if (core_ == nullptr) {
        return false;
    }
    util::CounterTimer* timer = core_->hostlink_timer();
    if (timer != nullptr) {
        timer->start();
    }
    // The work sits in a lambda so that each early return still reaches the timer stop below.
    const bool served = [this] {
        uint8_t bytes[kHeaderBlockSize];
        if (!ReadMemory(hostlink_address_, kHeaderBlockSize, bytes)) {
            KLOG_TO(logger_, log::kLevelError, "[HL] Hostlink header block at 0x%08x cannot be read.",
                    hostlink_address_);
            return false;
        }
        for (uint32_t i = 0; i < 7; ++i) {
            header_[i] = TargetToHost32(bytes + 4 * i, BigEndian());
        }
        if (header_[kWordRequest] == kUnset) {
            return true;
        }
        // The reply never outgrows the packet capacity that the target gave.
        capacity_ = std::min(header_[kWordBufferSize], kMaxBufferSize);
        uint8_t packet[kPacketHeaderSize];
        if (!ReadMemory(header_[kWordRequest], kPacketHeaderSize, packet)) {
            KLOG_TO(logger_, log::kLevelError, "[HL] Request packet at 0x%08x cannot be read.",
                    header_[kWordRequest]);
            // An error reply is possible from here on because the reply address is in header_ and
            // capacity_ is set; ReplyRoom() depends on the latter.
            SendErrorReply(EFAULT);
            return false;
        }
        for (uint32_t i = 0; i < 5; ++i) {
            packet_[i] = TargetToHost32(packet + 4 * i, BigEndian());
        }
        if (header_[kWordBufferSize] > kMaxBufferSize) {
            KLOG_TO(logger_, log::kLevelError, "[HL] Requested buffer length > %dBytes. Request ignored.",
                    static_cast<int>(kMaxBufferSize));
            SendErrorReply(EINVAL);
            return false;
        }
        // The buffers only grow and are kept from one request to the next. They are enlarged
        // together, so that the reply can use the same capacity as the request.
        if (buffer_.size() < header_[kWordBufferSize]) {
            buffer_.assign(header_[kWordBufferSize], 0);
            reply_.assign(header_[kWordBufferSize], 0);
        }
        const uint32_t total = packet_[kPacketTotalSize];
        // A total smaller than the packet header wraps round to a huge unsigned length, which the
        // next test refuses because the buffer size is limited by then. That test also guarantees
        // that the payload fits buffer_.
        const uint32_t len = total - kPacketHeaderSize;
        if (header_[kWordBufferSize] < len) {
            KLOG_TO(logger_, log::kLevelError,
                    "[HL] PACKET INCONSISTENCY - len:0x%08x buf_len:0x%08x total_size:0x%08x.", len,
                    header_[kWordBufferSize], total);
            SendErrorReply(EINVAL);
            return false;
        }
        // Taken, and no reply ready yet.
        const uint8_t taken[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        // Both words are overwritten with one write: the request word, so that this request is not
        // served twice, and the reply word, so that the target does not see an old reply as the
        // new one.
        WriteMemory(hostlink_address_ + 4 * kWordRequest, sizeof(taken), taken);
        if (!ReadMemory(header_[kWordRequest] + kPacketHeaderSize, len, buffer_.data())) {
            KLOG_TO(logger_, log::kLevelError, "[HL] Request payload at 0x%08x cannot be read.",
                    header_[kWordRequest] + kPacketHeaderSize);
            SendErrorReply(EFAULT);
            return false;
        }
        length_ = len;
        cursor_ = 0;
        reply_length_ = 0;
        // The first item of the payload is the request code. The cursor then stands at the first
        // argument, and each handler reads its own arguments in order from there.
        const uint32_t code = static_cast<uint32_t>(ReadScalar());
        if (code >= kRequestCount) {
            KLOG_TO(logger_, log::kLevelError, "[HL] Hostlink failure: invalid request code %d.\n ", code);
            SendErrorReply(ENOSYS);
            return false;
        }
        request_code_ = code;
        ++request_count_;
        KLOG_TO(logger_, log::kLevelDebug3, "[HL] hostlink operation #%2d: %s", request_count_, hlname[code]);
        // Handlers report errno even for calls that succeed, and a successful call does not reset
        // it. Clearing it here keeps a value from earlier work out of the reply.
        errno = 0;
        (this->*hlfuncs[code])();
        SendReply();
        return true;
    }();
    if (timer != nullptr) {
        timer->stop();
    }
    return served;
}

// Builds the packet header, with a total size that includes the header itself, and writes it and
// the collected items to the address that the target named. An empty reply_ body gives just the
// header.
void CorvidHostlink::SendReply() {
    const uint32_t address = header_[kWordReplyAddress];
    const uint32_t words[5] = {kReplyKind, kPacketHeaderSize + reply_length_, 0, 0, 0};
    uint8_t packet[kPacketHeaderSize];
    for (uint32_t i = 0; i < 5; ++i) {
        HostToTarget32(packet + 4 * i, words[i], BigEndian());
    }
    if (!WriteMemory(address, kPacketHeaderSize, packet) ||
        !WriteMemory(address + kPacketHeaderSize, reply_length_, reply_.data())) {
        KLOG_TO(logger_, log::kLevelError, "[HL] Reply packet at 0x%08x cannot be written.", address);
    }
    // Written last: a non-empty ready word tells the target that the packet can be read, so the
    // packet has to be in memory before it.
    WriteWord(hostlink_address_ + 4 * kWordReplyReady, address);
}

// Answers a request that never reached its handler. The request word is cleared because some
// callers fail before ProcessRequest() has done so. The reply has the usual form of result and
// errno, for example -22 and 22 for EINVAL on Linux.
void CorvidHostlink::SendErrorReply(int error) {
    if (reply_.size() < 2 * kIntItemSize) {
        // A refused first request arrives here before the reply buffer was ever sized, so room for
        // the two integer items, 16 bytes, is made now.
        reply_.resize(2 * kIntItemSize);
    }
    reply_length_ = 0;
    WriteWord(hostlink_address_ + 4 * kWordRequest, kUnset);
    ReplyResult(-error, error);
    SendReply();
}

// Looks at the item at the cursor without moving it. An item is a 16-bit type, a 16-bit length and
// then the data. The cursor is compared with the length first, because the unsigned subtraction
// would wrap if it stood past the end.
CorvidHostlink::Item CorvidHostlink::PeekItem() const {
    Item item;
    if (cursor_ > length_ || length_ - cursor_ < kItemHeaderSize) {
        return item;
    }
    const uint8_t* at = buffer_.data() + cursor_;
    item.type = TargetToHost16(at, BigEndian());
    item.length = TargetToHost16(at + 2, BigEndian());
    item.data = cursor_ + kItemHeaderSize;
    // An item that claims more bytes than the packet holds is refused.
    item.valid = item.length <= length_ - item.data;
    return item;
}

// Takes a char, short or int item and widens it with its sign, so a char of 0xFF gives -1. If the
// next item is missing, malformed or of another type, the result is 0 and the cursor stays where
// it is; a caller cannot tell this from a real 0.
int32_t CorvidHostlink::ReadScalar() {
    const Item item = PeekItem();
    if (!item.valid) {
        return 0;
    }
    const uint8_t* data = buffer_.data() + item.data;
    if (item.type == kItemChar && item.length == 1) {
        cursor_ = item.data + 1;
        return static_cast<int8_t>(data[0]);
    }
    if (item.type == kItemShort && item.length == 2) {
        cursor_ = item.data + 2;
        return static_cast<int16_t>(TargetToHost16(data, BigEndian()));
    }
    if (item.type == kItemInt && item.length == 4) {
        cursor_ = item.data + 4;
        return static_cast<int32_t>(TargetToHost32(data, BigEndian()));
    }
    return 0;
}

// Takes a string item as raw bytes; on failure neither the output nor the cursor changes.
bool CorvidHostlink::ReadBytes(std::vector<uint8_t>* bytes) {
    const Item item = PeekItem();
    if (!item.valid || item.type != kItemString) {
        return false;
    }
    bytes->assign(buffer_.begin() + item.data, buffer_.begin() + item.data + item.length);
    // Strings are padded to a multiple of 4. An item at offset 0 with 5 bytes ends at 9, so the
    // next one starts at 12. The cap at length_ covers a last item sent without its padding.
    cursor_ = std::min(Align4(item.data + item.length), length_);
    return true;
}

// Requires a NUL inside the item and keeps the text before it. If the NUL is missing the item has
// been consumed all the same, so the arguments that follow can still be read.
bool CorvidHostlink::ReadText(std::string* text) {
    std::vector<uint8_t> bytes;
    if (!ReadBytes(&bytes)) {
        return false;
    }
    const auto end = std::find(bytes.begin(), bytes.end(), 0);
    if (end == bytes.end()) {
        return false;
    }
    text->assign(bytes.begin(), end);
    return true;
}

// The reply is bounded by both the target's capacity and the local buffer. The comparison before
// the subtraction makes a full reply give 0 instead of wrapping.
uint32_t CorvidHostlink::ReplyRoom() const {
    const uint32_t limit = std::min(capacity_, static_cast<uint32_t>(reply_.size()));
    return limit > reply_length_ ? limit - reply_length_ : 0;
}

// Appends 8 bytes: type, length 4 and the value. Without room for all of them the item is left out
// whole, never cut.
void CorvidHostlink::ReplyInt(int32_t value) {
    if (ReplyRoom() < kIntItemSize) {
        return;
    }
    uint8_t* at = reply_.data() + reply_length_;
    HostToTarget16(at, kItemInt, BigEndian());
    HostToTarget16(at + 2, 4, BigEndian());
    HostToTarget32(at + 4, static_cast<uint32_t>(value), BigEndian());
    reply_length_ += kIntItemSize;
}

void CorvidHostlink::ReplyBytes(const uint8_t* bytes, uint32_t length) {
    if (ReplyRoom() < kItemHeaderSize) {
        return;
    }
    // Data that does not fit is cut to the room behind the item header, and to 0xFFFF because the
    // length field has 16 bits.
    length = std::min({length, ReplyRoom() - kItemHeaderSize, uint32_t{0xFFFF}});
    uint8_t* at = reply_.data() + reply_length_;
    HostToTarget16(at, kItemString, BigEndian());
    HostToTarget16(at + 2, static_cast<uint16_t>(length), BigEndian());
    // An empty vector may give a null data pointer, which memmove must not be passed even for a
    // length of 0.
    if (length != 0) {
        memmove(at + kItemHeaderSize, bytes, length);
    }
    const uint32_t end =
        std::min(Align4(reply_length_ + kItemHeaderSize + length), reply_length_ + ReplyRoom());
    // Zeroes the padding so that no bytes of an earlier reply reach the target. With 8 bytes
    // already in the reply, an item of 5 bytes ends at 17 and is padded to 20, or to the end of
    // the room if that comes first.
    memset(at + kItemHeaderSize + length, 0, end - (reply_length_ + kItemHeaderSize + length));
    reply_length_ = end;
}

void CorvidHostlink::ReplyText(const char* text) {
    if (ReplyRoom() <= kItemHeaderSize) {
        return;
    }
    // A text that does not fit is cut and still ends with its NUL.
    const uint32_t room = std::min(ReplyRoom() - kItemHeaderSize, uint32_t{0xFFFF});
    // The length includes the NUL. With 14 bytes of reply room, 10 are left behind the header, so
    // a longer text is cut to 9 characters and the NUL.
    const uint32_t length = std::min<uint32_t>(static_cast<uint32_t>(strlen(text)) + 1, room);
    std::vector<uint8_t> bytes(text, text + length);
    bytes[length - 1] = 0;
    ReplyBytes(bytes.data(), length);
}

void CorvidHostlink::ReplyResult(int32_t result, int error) {
    ReplyInt(result);
    ReplyInt(error);
}

// All arguments are read before the path is judged. The reply is the host descriptor itself, which
// the target then uses in later requests, or the negated errno.
void CorvidHostlink::Open() {
    std::string path;
    const bool has_path = ReadText(&path);
    const uint32_t flags = static_cast<uint32_t>(ReadScalar());
    const int32_t mode = ReadScalar();
    if (!has_path) {
        ReplyResult(-EINVAL, EINVAL);
        return;
    }
    const int host_flags = HostOpenFlags(flags);
    const int fd = ::open(path.c_str(), host_flags, static_cast<mode_t>(mode));
    // Saved before logging, which may itself change errno. The other handlers that log before
    // replying keep a copy for the same reason.
    const int error = errno;
    if (fd < 0) {
        KLOG_TO(logger_, log::kLevelDebug0, "[HL] SYSCALL: OPEN %s failed - %s", path.c_str(),
                strerror(error));
        ReplyResult(-error, error);
        return;
    }
    // Registers the descriptor with TargetDescriptors, whose IsUsable() is what the later requests
    // on it are checked against.
    TargetDescriptors::Opened(fd);
    KLOG_TO(logger_, log::kLevelDebug3, "[HL] SYSCALL: OPEN '%s' filedes:%d ZORN-flags:%x HOST-flags:%x",
            path.c_str(), fd, flags, host_flags);
    ReplyResult(fd, error);
}

void CorvidHostlink::Close() {
    const int fd = ReadScalar();
    // The target's standard streams are the simulator's own, so closing them is answered with
    // success but not carried out.
    if (fd >= 0 && fd <= 2) {
        ReplyResult(0, errno);
        return;
    }
    if (!TargetDescriptors::IsUsable(fd)) {
        ReplyResult(-EBADF, EBADF);
        return;
    }
    const int result = ::close(fd);
    const int error = errno;
    // Forgotten even when close reported an error: on Linux the descriptor is released in that
    // case too, and its number may soon belong to another file.
    TargetDescriptors::Closed(fd);
    if (result != 0) {
        KLOG_TO(logger_, log::kLevelDebug0, "[HL] SYSCALL: OPEN CLOSE failed - %s", strerror(error));
        ReplyResult(-error, error);
        return;
    }
    ReplyResult(0, error);
}

void CorvidHostlink::Read() {
    const int fd = ReadScalar();
    const uint32_t count = static_cast<uint32_t>(ReadScalar());
    if (!TargetDescriptors::IsUsable(fd)) {
        ReplyResult(-EBADF, EBADF);
        return;
    }
    const int host = HostInputDescriptor(core_->sim_options(), fd);
    // Room for the count, the data item with its padding and the closing errno.
    const uint32_t overhead = kIntItemSize + kItemHeaderSize + 3 + kIntItemSize;
    // The overhead is 8 + 4 + 3 + 8 = 23 bytes, so 1024 bytes of room allow a read of 1001. The
    // count, the padded data and the errno then fill exactly 8 + 1016 + 8 = 1024 bytes. Reading no
    // more than can be returned matters because bytes taken from the host file would otherwise be
    // lost.
    const uint32_t room = ReplyRoom() > overhead ? std::min(ReplyRoom() - overhead, uint32_t{0xFFFF}) : 0;
    std::vector<uint8_t> data(std::min(count, room));
    const ssize_t n = ::read(host, data.data(), data.size());
    const int error = errno;
    if (n < 0) {
        KLOG_TO(logger_, log::kLevelDebug0, "[HL] SYSCALL: READ failed - %s", strerror(error));
        ReplyResult(-error, error);
        return;
    }
    KLOG_TO(logger_, log::kLevelDebug3,
            "[HL] SYSCALL: READ read %d bytes (requested: %d) to target handle %d (host handle %d)",
            static_cast<int>(n), static_cast<int>(count), fd, host);
    // A successful read answers with three items: count, data and errno. A failed one has only the
    // two integers, so the target has to look at the first before it expects data.
    ReplyInt(static_cast<int32_t>(n));
    ReplyBytes(data.data(), static_cast<uint32_t>(n));
    ReplyInt(error);
}

void CorvidHostlink::Write() {
    const int fd = ReadScalar();
    std::vector<uint8_t> data;
    ReadBytes(&data);
    // The count follows the data in the packet and is limited to the bytes that really arrived. A
    // negative count turns into a large unsigned number and is limited in the same way.
    const uint32_t count = std::min(static_cast<uint32_t>(ReadScalar()), static_cast<uint32_t>(data.size()));
    if (!TargetDescriptors::IsUsable(fd)) {
        ReplyResult(-EBADF, EBADF);
        return;
    }
    const int host = HostOutputDescriptor(core_->sim_options(), fd);
    // The write below bypasses stdio, so text that the simulator still has buffered is flushed
    // first to keep the output in order.
    if (host == STDOUT_FILENO || host == STDERR_FILENO) {
        fflush(stdout);
        fflush(stderr);
    }
    const ssize_t n = ::write(host, data.data(), count);
    const int error = errno;
    int32_t result = static_cast<int32_t>(n);
    if (n < 0) {
        KLOG_TO(logger_, log::kLevelDebug0, "[HL] SYSCALL: WRITE failed - %s", strerror(error));
        result = -error;
    }
    KLOG_TO(logger_, log::kLevelDebug3,
            "[HL] SYSCALL: WRITE wrote %d bytes (requested: %d) to target handle %d (host handle %d)", result,
            static_cast<int>(count), fd, host);
    ReplyResult(result, error);
}

void CorvidHostlink::Seek() {
    const int fd = ReadScalar();
    const int32_t offset = ReadScalar();
    const int whence = ReadScalar();
    // Unlike open, read and write, seek reports failure as -1 and gives the reason only in the
    // errno item.
    if (!TargetDescriptors::IsUsable(fd)) {
        ReplyResult(-1, EBADF);
        return;
    }
    const off_t position = ::lseek(fd, offset, whence);
    const int error = errno;
    // The reply carries 32 bits, so a position of 2 GiB or more cannot be returned and becomes
    // EOVERFLOW. A failed lseek gives -1, which passes through the normal reply with its errno.
    if (position > INT32_MAX) {
        ReplyResult(-1, EOVERFLOW);
        return;
    }
    ReplyResult(static_cast<int32_t>(position), error);
}

void CorvidHostlink::Delete() {
    std::string path;
    if (!ReadText(&path)) {
        ReplyResult(-1, EINVAL);
        return;
    }
    const int result = ::unlink(path.c_str());
    ReplyResult(result, errno);
}

void CorvidHostlink::Isatty() {
    const int fd = ReadScalar();
    // Input and output can be mapped to different host descriptors, so handle 0 is looked up as
    // input and the others as output.
    const int host = fd == 0 ? HostInputDescriptor(core_->sim_options(), fd)
                             : HostOutputDescriptor(core_->sim_options(), fd);
    const bool terminal = TargetDescriptors::IsUsable(fd) && ::isatty(host) == 1;
    KLOG_TO(logger_, log::kLevelDebug3, "[HL] %s(): isatty = %s", hlname[request_code_],
            terminal ? "true" : "false");
    ReplyInt(terminal ? 1 : 0);
}

void CorvidHostlink::Tmpnam() {
    static char name[20];
    // mkstemp overwrites the X characters in place, so the template has to be copied again for
    // each call. It needs 16 bytes with its NUL and fits the array.
    snprintf(name, sizeof(name), "%s", "/tmp/fileXXXXXX");
    const int fd = mkstemp(name);
    if (fd < 0) {
        // No name can be given: an empty one with the reason.
        const int error = errno;
        ReplyText("");
        ReplyInt(error);
        return;
    }
    ::close(fd);
    ::unlink(name);
    KLOG_TO(logger_, log::kLevelDebug3, "[HL] %s(): !tmpnam=%s", hlname[request_code_], name);
    ReplyText(name);
    ReplyInt(0);
}

void CorvidHostlink::Getenv() {
    std::string name;
    // The kind of the reply item tells the outcome: a string item if the variable is set, even to
    // an empty text, and the integer 0 if it is not or if no name was sent.
    const char* value = ReadText(&name) ? getenv(name.c_str()) : nullptr;
    if (value == nullptr) {
        ReplyInt(0);
        return;
    }
    ReplyText(value);
}

void CorvidHostlink::Clock() {
    // The upper bound in the range test is exclusive because 2147483648.0f is one more than
    // INT32_MAX; converting an out-of-range float to an integer would be undefined in C++.
    const float product = static_cast<float>(clock()) * 1000.0f;
    // Outside the 32-bit range the conversion gives the integer indefinite value.
    const bool in_range = std::isfinite(product) && product >= -2147483648.0f && product < 2147483648.0f;
    ReplyInt(in_range ? static_cast<int32_t>(product) : INT32_MIN);
}

void CorvidHostlink::Time() {
    ReplyInt(static_cast<int32_t>(time(nullptr)));
}

void CorvidHostlink::Rename() {
    std::string from;
    std::string to;
    const bool has_from = ReadText(&from);
    const bool has_to = ReadText(&to);
    if (!has_from || !has_to) {
        ReplyResult(-1, EINVAL);
        return;
    }
    const int result = ::rename(from.c_str(), to.c_str());
    ReplyResult(result, errno);
}

void CorvidHostlink::Argc() {
    const util::Arguments* arguments = core_->arguments();
    const int32_t count = arguments != nullptr ? arguments->Size() : 0;
    KLOG_TO(logger_, log::kLevelDebug3, "[HL] %s() argc = %d", hlname[request_code_], count);
    ReplyInt(count);
}

void CorvidHostlink::Argv() {
    const int32_t index = ReadScalar();
    const util::Arguments* arguments = core_->arguments();
    const char* text = arguments != nullptr ? (*arguments)[index] : nullptr;
    // As with getenv, a missing argument is answered with the integer 0 and not with an empty
    // string.
    if (text == nullptr) {
        ReplyInt(0);
        return;
    }
    KLOG_TO(logger_, log::kLevelDebug3, "[HL] %s() argv[%d] = %s ", hlname[request_code_], index, text);
    ReplyText(text);
}

void CorvidHostlink::Retcode() {
    // Only echoes the value; nothing here ends the simulation.
    ReplyInt(ReadScalar());
}

void CorvidHostlink::Access() {
    std::string path;
    const bool has_path = ReadText(&path);
    const int mode = ReadScalar();
    if (!has_path) {
        ReplyResult(-1, EINVAL);
        return;
    }
    const int result = ::access(path.c_str(), mode);
    const int error = errno;
    KLOG_TO(logger_, log::kLevelDebug3, "[HL] %s() %s, mode %x; returns %x", hlname[request_code_],
            path.c_str(), mode, result);
    ReplyResult(result, error);
}

void CorvidHostlink::Getpid() {
    ReplyInt(static_cast<int32_t>(getpid()));
}

// Sends two items in either case, the text and then errno, so the target can read both before it
// checks for failure.
void CorvidHostlink::Getcwd() {
    char name[kNameBufferSize];
    if (::getcwd(name, sizeof(name)) == nullptr) {
        const int error = errno;
        ReplyText("");
        ReplyInt(error);
        return;
    }
    const int error = errno;
    ReplyText(name);
    ReplyInt(error);
}

// A request whose arguments are described by a format of the form "inputs:outputs". With "i4s:4r"
// two integers and a string are read, and if the service succeeds the reply has its result, one
// integer and the result again. All inputs are consumed before the vendor is checked.
void CorvidHostlink::UserHostlink() {
    const uint32_t vendor = static_cast<uint32_t>(ReadScalar());
    const uint32_t operation = static_cast<uint32_t>(ReadScalar());
    std::string format;
    ReadText(&format);
    KLOG_TO(logger_, log::kLevelDebug3, "[HL] user_hostlink vendor=0x%08x, op=0x%08x, format=%s", vendor,
            operation, format.c_str());
    // Without a colon find() gives npos; substr then takes the whole format as input, and the
    // output part is empty.
    const size_t colon = format.find(':');
    const std::string input_format = format.substr(0, colon);
    const std::string output_format = colon == std::string::npos ? std::string() : format.substr(colon + 1);
    std::vector<Value> inputs;
    for (char c : input_format) {
        Value value;
        if (c == '4' || c == 'i') {
            value.number = ReadScalar();
        } else if (c == 'p' || c == 's') {
            ReadBytes(&value.bytes);
        } else {
            // An unknown letter takes no item from the packet and adds no input, so the inputs are
            // numbered by the known letters only.
            continue;
        }
        inputs.push_back(std::move(value));
    }
    if (vendor != kGnuIoVendor || !core_->cpu_options().hlink_gnu_io_ext) {
        KLOG_TO(logger_, log::kLevelError,
                "[HL] unrecognized user hostlink request: vendor=0x%08x, op=0x%08x, format=%s", vendor,
                operation, format.c_str());
        ReplyInt(0);
        return;
    }
    std::vector<Value> outputs;
    const int32_t result = ServiceGnuIOExtenstion(operation, format, inputs, output_format, &outputs);
    ReplyInt(result);
    // A result of 0 means that the request was not served, and the reply ends with that one item.
    // For any other result the target gets one item for each known output letter.
    if (result == 0) {
        return;
    }
    // An output the service did not fill goes out as 0 or as an empty buffer or text.
    size_t next = 0;
    auto take = [&]() -> Value { return next < outputs.size() ? outputs[next++] : Value{}; };
    for (char c : output_format) {
        if (c == '4' || c == 'i') {
            ReplyInt(static_cast<int32_t>(take().number));
        } else if (c == 'p') {
            const Value value = take();
            ReplyBytes(value.bytes.data(), static_cast<uint32_t>(value.bytes.size()));
        } else if (c == 's') {
            Value value = take();
            // The bytes need not end with a NUL, and ReplyText() looks for one, so it is added
            // here. An embedded NUL ends the text earlier.
            value.bytes.push_back(0);
            ReplyText(reinterpret_cast<const char*>(value.bytes.data()));
        } else if (c == 'r') {
            ReplyInt(result);
        }
    }
}

// Serves fstat only. It returns 0 for a request it does not serve, -1 when the record was written,
// and the errno of a failed fstat, so a served request is never 0. Its data goes straight into
// target memory and no outputs are filled in.
int32_t CorvidHostlink::ServiceGnuIOExtenstion(uint32_t operation, const std::string&,
                                               const std::vector<Value>& inputs, const std::string&,
                                               std::vector<Value>*) {
    KLOG_TO(logger_, log::kLevelDebug3, "[HL] ServiceGnuIOExtenstion: opcode=0x%08x", operation);
    if (BigEndian()) {
        KLOG_TO(logger_, log::kLevelError,
                "[HL] Hostlink GNU I/O extension are not support in big-endian mode");
        return 0;
    }
    if (operation != kGnuFstat) {
        KLOG_TO(logger_, log::kLevelError, "[HL] unrecognized GNU I/O hostlink extension: opcode=0x%08x",
                operation);
        return 0;
    }
    // An input that the packet did not supply counts as 0. The three used here are the descriptor,
    // the address of the stat record and the address for the return value.
    auto input = [&](size_t i) { return i < inputs.size() ? inputs[i].number : 0; };
    const int fd = static_cast<int>(input(0));
    const uint32_t record_address = static_cast<uint32_t>(input(1));
    const uint32_t result_address = static_cast<uint32_t>(input(2));
    errno = 0;
    struct stat host {};
    int ret = -1;
    if (TargetDescriptors::IsUsable(fd)) {
        ret = ::fstat(fd, &host);
    } else {
        // Sets errno by hand, so that a refused descriptor is reported in the same way as a failed
        // fstat.
        errno = EBADF;
    }
    const int error = errno;
    KLOG_TO(logger_, log::kLevelDebug3, "[HL] ServiceGnuIOExtenstion fstat: ret=%d, errno=%d", ret, error);
    int32_t result = error;
    if (ret == 0) {
        // The 36 bytes follow the target's layout, not the host's struct stat. The identifiers
        // from offset 4 to 13 take 16 bits each, and bytes 14 and 15 belong to no field, so that
        // st_rdev starts on a multiple of 4 at 16.
        TargetRecord record(kGnuStatSize, false);
        record.Put32(0, host.st_dev);
        record.Put16(4, host.st_ino);
        record.Put16(6, host.st_mode);
        record.Put16(8, host.st_nlink);
        record.Put16(10, host.st_uid);
        record.Put16(12, host.st_gid);
        record.Put32(16, host.st_rdev);
        record.Put32(20, static_cast<uint64_t>(host.st_size));
        record.Put32(24, static_cast<uint64_t>(host.st_atime));
        record.Put32(28, static_cast<uint64_t>(host.st_mtime));
        record.Put32(32, static_cast<uint64_t>(host.st_ctime));
        WriteMemory(record_address, record.size(), record.data());
        result = -1;
    }
    // Written for success and failure alike, so the target finds 0 or -1 there; the record is
    // written only on success.
    WriteWord(result_address, static_cast<uint32_t>(ret));
    return result;
}

namespace {

// Factory function for the registration below. The new object is not yet bound to a core;
// Configure() does that, and until then ProcessRequest() returns false. The caller takes
// ownership.
HostlinkInterface* CreateCorvidHostlink(Processor*) {
    return new CorvidHostlink();
}

// Registered at program start; the core's built-in inactive hostlink only fills a kind nobody
// registered.
[[maybe_unused]] const bool kRegistered =
    HostlinkInterface::GetFactory()->Register(HostlinkInterface::kCorvid, CreateCorvidHostlink);

} // namespace

} // namespace kestro::sys::cpu::hostlink
