#include "ExecutableCode.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestro::translate::native {

std::unique_ptr<ExecutableCode> ExecutableCode::Make(const std::vector<uint8_t>& bytes, std::string* error) {
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t mapped = (bytes.size() + page - 1) / page * page;
    if (mapped == 0) {
        *error = "no machine code";
        return nullptr;
    }
    void* pages = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
        *error = std::string("cannot map pages for machine code: ") + strerror(errno);
        return nullptr;
    }
    memcpy(pages, bytes.data(), bytes.size());
    if (mprotect(pages, mapped, PROT_READ | PROT_EXEC) != 0) {
        *error = std::string("cannot make machine code executable: ") + strerror(errno);
        munmap(pages, mapped);
        return nullptr;
    }
    return std::unique_ptr<ExecutableCode>(new ExecutableCode(pages, mapped, bytes.size()));
}

ExecutableCode::~ExecutableCode() {
    munmap(pages_, mapped_);
}

} // namespace kestro::translate::native
