#include "elf/FileName.h"

#include <sstream>
#include <string>
#include <strings.h>

#include "elf/Elf.h"

namespace Tools {

namespace {

std::string Printed(const FileName& name) {
    std::ostringstream out;
    name.print(out);
    return out.str();
}

} // namespace

const FileName nullFileName("");

FileName::FileName(const char* path) : path_(Tools::strdup(path != nullptr ? path : "")) {}

FileName::~FileName() {
    delete[] path_;
}

void FileName::print(std::ostream& out) const {
    out << (path_ != nullptr ? path_ : "");
}

bool FileName::sameFile(const FileName& other) const {
    return Printed(*this) == Printed(other);
}

bool FileName::operator<(const FileName& other) const {
    return strcasecmp(Printed(*this).c_str(), Printed(other).c_str()) < 0;
}

LibraryMemberName::LibraryMemberName(const FileName* archive, const char* member, uint32_t offset,
                                     uint32_t length)
    : FileName(archive->baseName()), archive_(archive),
      member_(Tools::strdup(member != nullptr ? member : "")), offset_(offset), length_(length) {}

LibraryMemberName::~LibraryMemberName() {
    delete[] member_;
}

void LibraryMemberName::print(std::ostream& out) const {
    archive_->print(out);
    out << '(' << (member_ != nullptr ? member_ : "") << ')';
}

LibraryFileName::LibraryFileName(const char* path, const char* display)
    : FileName(path), display_(Tools::strdup(display != nullptr ? display : "")) {}

LibraryFileName::~LibraryFileName() {
    delete[] display_;
}

void LibraryFileName::print(std::ostream& out) const {
    out << (display_ != nullptr ? display_ : "");
}

} // namespace Tools
