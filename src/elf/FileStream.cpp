/*
 * Reads and writes files through a window of buffered bytes, and presents a file or a part of one
 * as a stream that starts at offset 0. QFile owns the buffer and does the system calls; QBuffer
 * keeps the sequential position and calls back into QFile to fill or flush. InputFile sits on top,
 * shifting offsets by its origin and cutting reads at its length. Changed bytes must be flushed
 * before the window moves, because they are written back relative to the window's current origin.
 */
#include "elf/FileStream.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "elf/Elf.h"
#include "elf/Format.h"

namespace Tools {

namespace {

constexpr uint32_t kLineStep = 256;
constexpr char kCtrlZ = 26;

// File sizes are kept in 32 bits. A larger file is treated as ending at 0xFFFFFFFF, and a negative
// size as empty.
uint32_t ClampLength(off_t length) {
    if (length < 0) {
        return 0;
    }
    return static_cast<uint64_t>(length) > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(length);
}

// pread until the count is read, the file ends or an error other than an interruption occurs.
int32_t ReadFully(int fd, uint32_t offset, void* buffer, uint32_t length) {
    uint32_t done = 0;
    while (done < length) {
        ssize_t n =
            pread(fd, static_cast<char*>(buffer) + done, length - done, static_cast<off_t>(offset) + done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Bytes already read are reported rather than lost, so -1 means that nothing was read
            // at all.
            return done > 0 ? static_cast<int32_t>(done) : -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<uint32_t>(n);
    }
    return static_cast<int32_t>(done);
}

} // namespace

// origin_ is the file offset of data_[0], fill_ the number of valid bytes, position_ the next byte
// to use and dirty_ the length of the leading part that must be written back. A capacity of 0
// becomes 1, as the copy loops could not advance otherwise.
QBuffer::QBuffer(QFile* owner, uint32_t capacity)
    : owner_(owner), data_(new (std::nothrow) char[capacity == 0 ? 1 : capacity]),
      capacity_(capacity == 0 ? 1 : capacity), origin_(0), fill_(0), position_(0), dirty_(0), ctrl_z_(false),
      line_(nullptr), line_capacity_(0) {}

QBuffer::~QBuffer() {
    delete[] data_;
    delete[] line_;
}

bool QBuffer::qseek(uint32_t offset) {
    // A target inside the window, or exactly at its end, just moves the position and keeps unsaved
    // bytes. With origin 1000 and 200 valid bytes, offset 1200 is accepted as position 200, and
    // the next read refills from there.
    if (offset >= origin_ && offset - origin_ <= fill_) {
        position_ = offset - origin_;
        return true;
    }
    if (!owner_->qflushbuf()) {
        return false;
    }
    origin_ = offset;
    fill_ = 0;
    position_ = 0;
    ctrl_z_ = false;
    return true;
}

// Returns the number of bytes copied, 0 at the end of the file, or -1 when a flush fails or
// nothing could be read.
int32_t QBuffer::qread(void* buffer, uint32_t length) {
    uint32_t done = 0;
    while (done < length) {
        if (position_ >= fill_) {
            if (!owner_->qflushbuf()) {
                return -1;
            }
            // The window moves on to the byte after the last one used. This has to follow the
            // flush, which still needs the old origin.
            origin_ += position_;
            position_ = 0;
            fill_ = 0;
            if (!owner_->qfillbuf()) {
                return done > 0 ? static_cast<int32_t>(done) : -1;
            }
            // A successful fill without bytes marks the end of the file. Without this test the
            // loop would never finish.
            if (fill_ == 0) {
                break;
            }
        }
        uint32_t chunk = std::min(length - done, fill_ - position_);
        std::memcpy(static_cast<char*>(buffer) + done, data_ + position_, chunk);
        position_ += chunk;
        done += chunk;
    }
    return static_cast<int32_t>(done);
}

int32_t QBuffer::qwrite(const void* buffer, uint32_t length) {
    uint32_t done = 0;
    while (done < length) {
        if (position_ >= capacity_) {
            if (!owner_->qflushbuf()) {
                return done > 0 ? static_cast<int32_t>(done) : -1;
            }
            origin_ += position_;
            position_ = 0;
            fill_ = 0;
        }
        uint32_t chunk = std::min(length - done, capacity_ - position_);
        std::memcpy(data_ + position_, static_cast<const char*>(buffer) + done, chunk);
        position_ += chunk;
        // Flushing covers everything from the start of the window up to dirty_, so after seeking
        // back and overwriting, the larger value has to be kept. fill_ grows likewise, which lets
        // later reads see the new bytes.
        dirty_ = std::max(dirty_, position_);
        fill_ = std::max(fill_, position_);
        done += chunk;
    }
    return static_cast<int32_t>(done);
}

// Takes one byte and moves past it. It is returned as 0 to 255, so -1 stays free for end or
// failure.
int32_t QBuffer::peekByte() {
    unsigned char byte = 0;
    if (qread(&byte, 1) != 1) {
        return -1;
    }
    return byte;
}

// Returns the next line without its line ending, or null when there is nothing left. The text sits
// in line_, which the next call overwrites or replaces, so a caller that needs it longer must copy
// it.
const char* QBuffer::qgets() {
    if (ctrl_z_) {
        return nullptr;
    }
    uint32_t length = 0;
    bool any = false;
    for (;;) {
        int32_t c = peekByte();
        if (c < 0) {
            break;
        }
        if (c == kCtrlZ) {
            // This character ends the text. What came before it on the line is still returned, and
            // the flag makes the next call give null.
            ctrl_z_ = true;
            break;
        }
        // Tells an empty line from the end of the file: a lone newline sets this and gives an
        // empty string, not null.
        any = true;
        if (c == '\n') {
            break;
        }
        // The extra one keeps room for the terminator. With 256 bytes, the line grows to 512 once
        // 255 characters are stored.
        if (length + 1 >= line_capacity_) {
            char* grown = new (std::nothrow) char[line_capacity_ + kLineStep];
            if (grown == nullptr) {
                return nullptr;
            }
            if (line_ != nullptr) {
                std::memcpy(grown, line_, length);
            }
            delete[] line_;
            line_ = grown;
            line_capacity_ += kLineStep;
        }
        line_[length++] = static_cast<char>(c);
    }
    if (!any && length == 0) {
        return nullptr;
    }
    // Reached when the first line ever read is empty, so nothing has been allocated yet for the
    // terminator.
    if (line_ == nullptr) {
        line_ = new (std::nothrow) char[kLineStep];
        if (line_ == nullptr) {
            return nullptr;
        }
        line_capacity_ = kLineStep;
    }
    // Lines ending in carriage return and newline lose both: for "ab\r\n" the length goes from 3
    // to 2.
    if (length > 0 && line_[length - 1] == '\r') {
        --length;
    }
    line_[length] = '\0';
    return line_;
}

QFile::QFile(const char* path, uint32_t buffer_size, Access access, int mode)
    : fd_(-1), owns_fd_(true), error_(false), access_(access),
      name_(Tools::strdup(path != nullptr ? path : "")), length_(0), buffer_(nullptr) {
    mode_t permissions = mode == 0 ? 0600 : static_cast<mode_t>(mode);
    if (path == nullptr) {
        error_ = true;
        errno = EINVAL;
        return;
    }
    switch (access) {
    case kRead:
        fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
        break;
    case kWrite:
        // An existing read-only file would refuse the open; give it the requested mode first.
        ::chmod(path, permissions);
        fd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, permissions);
        break;
    case kReadWrite:
        fd_ = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, permissions);
        break;
    }
    if (fd_ < 0) {
        error_ = true;
        return;
    }
    struct stat status;
    if (fstat(fd_, &status) != 0) {
        // Closing may change errno, so the value from fstat is put back for the caller.
        int saved = errno;
        ::close(fd_);
        fd_ = -1;
        error_ = true;
        errno = saved;
        return;
    }
    length_ = ClampLength(status.st_size);
    buffer_ = new (std::nothrow) QBuffer(this, buffer_size);
    if (buffer_ == nullptr || !buffer_->valid()) {
        error_ = true;
        errno = ENOMEM;
    }
}

// Wraps a descriptor that the caller opened. It is not owned, so close() flushes but leaves it
// open. If its size cannot be determined, the length stays 0.
QFile::QFile(int fd, Access access, uint32_t buffer_size)
    : fd_(fd), owns_fd_(false), error_(fd < 0), access_(access), name_(nullptr), length_(0),
      buffer_(nullptr) {
    char name[32];
    Sprintf(name, sizeof(name)).printf("fid:%d", fd);
    name_ = Tools::strdup(name);
    struct stat status;
    if (fd >= 0 && fstat(fd, &status) == 0) {
        length_ = ClampLength(status.st_size);
    }
    buffer_ = new (std::nothrow) QBuffer(this, buffer_size);
    if (buffer_ == nullptr || !buffer_->valid()) {
        error_ = true;
    }
}

QFile::~QFile() {
    // Must come before the buffer is deleted, as closing writes out unsaved bytes.
    close();
    delete buffer_;
    delete[] name_;
}

bool QFile::qfillbuf() {
    // A file opened with kWrite has a descriptor that cannot be read, so filling is refused
    // without a system call.
    if (fd_ < 0 || buffer_ == nullptr || access_ == kWrite) {
        return false;
    }
    int32_t n = ReadFully(fd_, buffer_->origin_, buffer_->data_, buffer_->capacity_);
    if (n < 0) {
        buffer_->fill_ = 0;
        return false;
    }
    buffer_->fill_ = static_cast<uint32_t>(n);
    return true;
}

// Writes the changed part of the window at its origin. On failure dirty_ keeps its value, so the
// bytes still count as unsaved and a later flush starts again from the first of them.
bool QFile::qflushbuf() {
    if (buffer_ == nullptr || buffer_->dirty_ == 0) {
        return true;
    }
    uint32_t done = 0;
    while (done < buffer_->dirty_) {
        ssize_t n = pwrite(fd_, buffer_->data_ + done, buffer_->dirty_ - done,
                           static_cast<off_t>(buffer_->origin_) + done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as failure too, because retrying without progress could loop for ever.
        if (n <= 0) {
            return false;
        }
        done += static_cast<uint32_t>(n);
    }
    // Writing past the old end lengthens the file. With origin 8192, 100 changed bytes and a
    // length of 8200, the new length is 8292.
    uint64_t end = static_cast<uint64_t>(buffer_->origin_) + buffer_->dirty_;
    length_ = std::max<uint64_t>(length_, end) > 0xFFFFFFFFu
                  ? 0xFFFFFFFFu
                  : static_cast<uint32_t>(std::max<uint64_t>(length_, end));
    buffer_->dirty_ = 0;
    return true;
}

// A positioned read through the buffer: a request inside the buffered window is copied from it,
// anything else reloads the window at the offset. The sequential position moves past the bytes.
int32_t QFile::read(uint32_t offset, void* buffer, uint32_t length) {
    if (fd_ < 0 || buffer_ == nullptr || error_) {
        return -1;
    }
    if (length == 0) {
        return 0;
    }
    // Unsaved bytes go out first: the window may be reloaded below, and a large request reads the
    // file directly and would miss them.
    if (!qflushbuf()) {
        return -1;
    }
    if (length > buffer_->capacity_) {
        return ReadFully(fd_, offset, buffer, length);
    }
    QBuffer& b = *buffer_;
    // Both ends are checked, with sums in 64 bits. For a window at 4096 with 1000 bytes, 96 bytes
    // at 5000 end exactly at 5096 and fit; one byte further on, the window is reloaded.
    bool inside = offset >= b.origin_ &&
                  static_cast<uint64_t>(offset) + length <= static_cast<uint64_t>(b.origin_) + b.fill_;
    if (!inside) {
        b.origin_ = offset;
        b.fill_ = 0;
        b.position_ = 0;
        if (!qfillbuf()) {
            return -1;
        }
    }
    uint32_t start = offset - b.origin_;
    // After a reload near the end of the file the window may hold less than was asked for, so the
    // result can be short.
    uint32_t n = std::min(length, b.fill_ - start);
    std::memcpy(buffer, b.data_ + start, n);
    b.position_ = start + n;
    return static_cast<int32_t>(n);
}

bool QFile::close() {
    bool ok = qflushbuf();
    if (fd_ >= 0 && owns_fd_) {
        if (::close(fd_) != 0) {
            ok = false;
        }
    }
    // Cleared even when closing failed, so the descriptor is not closed twice when the destructor
    // calls this again.
    fd_ = -1;
    return ok;
}

InputFile::InputFile(const char* path, ErrorHandler* handler)
    : file_(nullptr), stream_(nullptr), display_(nullptr), origin_(0), length_(0), position_(0), error_(0),
      eof_(false) {
    open(path, 0, FileName::kWholeFile, handler);
    display_ = Tools::strdup(path != nullptr ? path : "");
}

InputFile::InputFile(const FileName* name, ErrorHandler* handler)
    : file_(nullptr), stream_(nullptr), display_(nullptr), origin_(0), length_(0), position_(0), error_(0),
      eof_(false) {
    const FileName& n = name != nullptr ? *name : nullFileName;
    StringTransfer printed;
    n.print(printed);
    display_ = Tools::strdup(printed.c_str());
    open(n.baseName(), n.origin(), n.length(), handler);
}

// Reads through a stream that the caller keeps. file_ stays null, so close() neither closes nor
// deletes it.
InputFile::InputFile(const FileName* name, ErrorHandler*, IRandomStream& stream)
    : file_(nullptr), stream_(&stream), display_(nullptr), origin_(0), length_(0), position_(0), error_(0),
      eof_(false) {
    const FileName& n = name != nullptr ? *name : nullFileName;
    StringTransfer printed;
    n.print(printed);
    display_ = Tools::strdup(printed.c_str());
    origin_ = n.origin();
    uint32_t available = stream.getLength() > origin_ ? stream.getLength() - origin_ : 0;
    length_ = std::min(available, n.length());
}

InputFile::~InputFile() {
    close();
    delete[] display_;
}

void InputFile::open(const char* path, uint32_t origin, uint32_t length, ErrorHandler* handler) {
    file_ = new (std::nothrow) QFile(path, kBufferSize, QFile::kRead, 0644);
    if (file_ == nullptr || file_->error()) {
        // Deleting the file and reporting the error may both change errno, so the cause of the
        // failed open is saved and restored.
        int saved = errno;
        delete file_;
        file_ = nullptr;
        error_ = 1;
        if (handler != nullptr) {
            handler->err("Can't open file %s", path != nullptr ? path : "");
        }
        errno = saved;
        return;
    }
    stream_ = file_;
    origin_ = origin;
    // A part cannot reach beyond its file. With origin 1000 and length 500 in a file of 1200
    // bytes, 200 remain.
    uint32_t available = file_->getLength() > origin ? file_->getLength() - origin : 0;
    length_ = std::min(available, length);
}

// Offsets count from the start of the part, and position_ is neither used nor moved. A read that
// comes back short sets eof_, as does one at or past the end unless it asks for no bytes.
int32_t InputFile::read(uint32_t offset, void* buffer, uint32_t length) {
    if (stream_ == nullptr) {
        return -1;
    }
    if (offset >= length_) {
        eof_ = length > 0;
        return 0;
    }
    uint32_t n = std::min(length, length_ - offset);
    int32_t got = stream_->read(origin_ + offset, buffer, n);
    if (got < 0) {
        return -1;
    }
    if (static_cast<uint32_t>(got) < length) {
        eof_ = true;
    }
    return got;
}

const char* InputFile::getFileName() const {
    return display_ != nullptr ? display_ : "";
}

int32_t InputFile::seek(uint32_t position) {
    // The end itself is a valid position; get() there returns -1.
    if (position > length_) {
        return -1;
    }
    position_ = position;
    eof_ = false;
    return 0;
}

int32_t InputFile::get() {
    unsigned char byte = 0;
    if (read(position_, &byte, 1) != 1) {
        return -1;
    }
    ++position_;
    return byte;
}

// Moves the position by the number of bytes received, so a short or failed read leaves it at the
// first byte not delivered.
int32_t InputFile::getWithCount(void* buffer, uint32_t length) {
    int32_t got = read(position_, buffer, length);
    if (got > 0) {
        position_ += static_cast<uint32_t>(got);
    }
    return got;
}

void InputFile::close() {
    // With a borrowed stream nothing happens here. For an owned file stream_ pointed to the same
    // object, so it is cleared too and later reads return -1.
    if (file_ != nullptr) {
        file_->close();
        delete file_;
        file_ = nullptr;
        stream_ = nullptr;
    }
}

} // namespace Tools
