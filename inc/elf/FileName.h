#ifndef KESTRO_ELF_FILENAME_H
#define KESTRO_ELF_FILENAME_H

#include <cstdint>
#include <ostream>

#include "elf/Format.h"

namespace Tools {

// The name of a file to read: a plain file, or a member of an archive that lies in a window
// [origin, origin + length) of its base file.
class FileName : public Printable {
public:
    static constexpr uint32_t kWholeFile = 0x7FFFFFFF;

    explicit FileName(const char* path);
    ~FileName() override;
    FileName(const FileName&) = delete;
    FileName& operator=(const FileName&) = delete;

    // The host path of the file that holds the bytes.
    virtual const char* baseName() const { return path_; }
    // The offset of the bytes in the base file.
    virtual uint32_t origin() const { return 0; }
    virtual uint32_t length() const { return kWholeFile; }
    void print(FormattedOutput& out) const override;
    void print(std::ostream& out) const;

    bool sameFile(const FileName& other) const;
    // Case-insensitive order of the printed names.
    bool operator<(const FileName& other) const;

protected:
    char* path_;
};

// A member of an archive, printed "archive(member)"; archives nest the same way.
class LibraryMemberName : public FileName {
public:
    LibraryMemberName(const FileName* archive, const char* member, uint32_t offset, uint32_t length);
    ~LibraryMemberName() override;

    const char* baseName() const override { return archive_->baseName(); }
    uint32_t origin() const override { return archive_->origin() + offset_; }
    uint32_t length() const override { return length_; }
    using FileName::print;
    void print(FormattedOutput& out) const override;

private:
    const FileName* archive_;
    char* member_;
    uint32_t offset_;
    uint32_t length_;
};

// A plain file shown under a separate display name.
class LibraryFileName : public FileName {
public:
    LibraryFileName(const char* path, const char* display);
    ~LibraryFileName() override;

    using FileName::print;
    void print(FormattedOutput& out) const override;

private:
    char* display_;
};

// The empty file name.
extern const FileName nullFileName;

} // namespace Tools

#endif
