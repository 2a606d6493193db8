#ifndef KESTRO_SRC_TRANSLATE_NATIVE_EXECUTABLECODE_H
#define KESTRO_SRC_TRANSLATE_NATIVE_EXECUTABLECODE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestro::translate::native {

// Machine code in pages of its own: written while they are only writable, then made only
// executable, and unmapped with the object. Never writable and executable at once.
class ExecutableCode {
public:
    // Null with the reason in `error` when the pages cannot be had.
    static std::unique_ptr<ExecutableCode> Make(const std::vector<uint8_t>& bytes, std::string* error);
    ~ExecutableCode();
    ExecutableCode(const ExecutableCode&) = delete;
    ExecutableCode& operator=(const ExecutableCode&) = delete;

    void* entry() const { return pages_; }
    size_t size() const { return size_; }

private:
    ExecutableCode(void* pages, size_t mapped, size_t size) : pages_(pages), mapped_(mapped), size_(size) {}

    void* pages_;
    size_t mapped_;
    size_t size_;
};

} // namespace kestro::translate::native

#endif
