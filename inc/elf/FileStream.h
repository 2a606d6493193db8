#ifndef KESTRO_ELF_FILESTREAM_H
#define KESTRO_ELF_FILESTREAM_H

#include <cstdint>

#include "elf/ErrorHandler.h"
#include "elf/FileName.h"

namespace Tools {

// Random access to the bytes of a file.
class IRandomStream {
public:
    virtual ~IRandomStream() = default;
    // Reads up to length bytes at offset; the count read, 0 past the end, -1 on error.
    virtual int32_t read(uint32_t offset, void* buffer, uint32_t length) = 0;
    virtual const char* getFileName() const = 0;
    virtual uint32_t getLength() const = 0;
};

class QFile;

// The buffer of a QFile: a window of the file at `origin`, read or written through its owner.
class QBuffer {
public:
    QBuffer(QFile* owner, uint32_t capacity);
    ~QBuffer();
    QBuffer(const QBuffer&) = delete;
    QBuffer& operator=(const QBuffer&) = delete;

    bool valid() const { return data_ != nullptr; }
    // Sequential reads and writes at the current position.
    int32_t qread(void* buffer, uint32_t length);
    int32_t qwrite(const void* buffer, uint32_t length);
    // The next line without its "\n" (and a "\r" before it); null at the end of the file.
    // A byte 26 (Ctrl-Z) ends the file. The text stays valid until the next call.
    const char* qgets();
    bool qseek(uint32_t offset);
    uint32_t position() const { return origin_ + position_; }

private:
    friend class QFile;
    int32_t peekByte();

    QFile* owner_;
    char* data_;
    uint32_t capacity_;
    uint32_t origin_;   // file offset of data_[0]
    uint32_t fill_;     // valid bytes in data_
    uint32_t position_; // current position relative to origin_
    uint32_t dirty_;    // bytes [0, dirty_) are pending output
    bool ctrl_z_;
    char* line_;
    uint32_t line_capacity_;
};

// A file over a POSIX descriptor with a positioned, buffered read and write path.
class QFile : public IRandomStream {
public:
    enum Access { kRead = 0, kWrite = 1, kReadWrite = 2 };
    static constexpr uint32_t kDefaultBuffer = 8192;

    QFile(const char* path, uint32_t buffer_size, Access access, int mode);
    QFile(int fd, Access access, uint32_t buffer_size);
    ~QFile() override;
    QFile(const QFile&) = delete;
    QFile& operator=(const QFile&) = delete;

    bool error() const { return error_; }
    int32_t read(uint32_t offset, void* buffer, uint32_t length) override;
    const char* getFileName() const override { return name_; }
    uint32_t getLength() const override { return length_; }

    bool qseek(uint32_t offset) { return buffer_ != nullptr && buffer_->qseek(offset); }
    // Loads the buffer from the file at its origin; false on a read error.
    bool qfillbuf();
    // Writes pending output; false on a write error.
    bool qflushbuf();
    bool close();
    QBuffer* buffer() { return buffer_; }

private:
    int fd_;
    bool owns_fd_;
    bool error_;
    Access access_;
    char* name_;
    uint32_t length_;
    QBuffer* buffer_;
};

// A read-only window [origin, origin + length) of a file, taken from its FileName.
class InputFile : public IRandomStream {
public:
    static constexpr uint32_t kBufferSize = 8192;

    InputFile(const char* path, ErrorHandler* handler);
    InputFile(const FileName* name, ErrorHandler* handler);
    // A window over an existing stream, which stays the caller's.
    InputFile(const FileName* name, ErrorHandler* handler, IRandomStream& stream);
    ~InputFile() override;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // 0 when open, 1 when the file could not be opened.
    int error() const { return error_; }
    bool eof() const { return eof_; }

    int32_t read(uint32_t offset, void* buffer, uint32_t length) override;
    const char* getFileName() const override;
    uint32_t getLength() const override { return length_; }

    // Sequential access from the current position; seek beyond the window gives -1.
    int32_t seek(uint32_t position);
    // The next byte, or -1 at the end of the window.
    int32_t get();
    int32_t getWithCount(void* buffer, uint32_t length);
    void close();

private:
    void open(const char* path, uint32_t origin, uint32_t length, ErrorHandler* handler);

    QFile* file_;
    IRandomStream* stream_;
    char* display_;
    uint32_t origin_;
    uint32_t length_;
    uint32_t position_;
    int error_;
    bool eof_;
};

} // namespace Tools

#endif
