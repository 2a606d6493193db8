/*
 * Names files, archive members and library files by a printed form that subclasses define through
 * print. Comparison and stream output go through that form, so two names are equal when they print
 * alike, whatever their class.
 */
#include "elf/FileName.h"

#include <string>
#include <strings.h>

#include "elf/Elf.h"

namespace Tools {

namespace {

std::string Printed(const FileName& name) {
    StringTransfer out;
    name.print(out);
    return out.str();
}

} // namespace

const FileName nullFileName("");

// A null path is stored as an empty string. The copy belongs to this object.
FileName::FileName(const char* path) : path_(Tools::strdup(path != nullptr ? path : "")) {}

FileName::~FileName() {
    delete[] path_;
}

void FileName::print(FormattedOutput& out) const {
    out.write(path_ != nullptr ? path_ : "");
}

void FileName::print(std::ostream& out) const {
    out << Printed(*this);
}

bool FileName::sameFile(const FileName& other) const {
    return Printed(*this) == Printed(other);
}

// Ignores case, unlike sameFile: "A.o" and "a.o" rank as equal here but are not the same file
// there.
bool FileName::operator<(const FileName& other) const {
    return strcasecmp(Printed(*this).c_str(), Printed(other).c_str()) < 0;
}

// archive must not be null, as its base name is read at once. The pointer is kept for print and
// not freed here, so the archive must outlive the member name.
LibraryMemberName::LibraryMemberName(const FileName* archive, const char* member, uint32_t offset,
                                     uint32_t length)
    : FileName(archive->baseName()), archive_(archive),
      member_(Tools::strdup(member != nullptr ? member : "")), offset_(offset), length_(length) {}

LibraryMemberName::~LibraryMemberName() {
    delete[] member_;
}

// The archive prints itself, so a member of a member reads "archive(outer)(inner)".
void LibraryMemberName::print(FormattedOutput& out) const {
    out.printf("%O(%s)", static_cast<const Printable*>(archive_), member_);
}

LibraryFileName::LibraryFileName(const char* path, const char* display)
    : FileName(path), display_(Tools::strdup(display != nullptr ? display : "")) {}

LibraryFileName::~LibraryFileName() {
    delete[] display_;
}

void LibraryFileName::print(FormattedOutput& out) const {
    out.write(display_ != nullptr ? display_ : "");
}

} // namespace Tools
