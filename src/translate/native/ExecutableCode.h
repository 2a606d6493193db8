#ifndef KESTRO_SRC_TRANSLATE_NATIVE_EXECUTABLECODE_H
#define KESTRO_SRC_TRANSLATE_NATIVE_EXECUTABLECODE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestro::translate::native {

class CodePages;

// Machine code in pages of its own, never writable and executable at once: either written while
// they are only writable and then made only executable, or taken from CodePages, whose pages are
// never writable at all. Its pages are unmapped, or handed back to their CodePages, with the
// object.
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
    friend class CodePages;
    ExecutableCode(void* pages, size_t mapped, size_t size, CodePages* owner)
        : pages_(pages), mapped_(mapped), size_(size), owner_(owner) {}

    void* pages_;
    size_t mapped_;
    size_t size_;
    // Null for pages mapped for this code alone.
    CodePages* owner_;
};

// Executable pages for the code of one owner (a translation worker), mapped in large pieces once
// and handed out a unit at a time. Changing a mapping's protection or unmapping it makes the
// kernel flush the TLBs of every CPU the process's threads run on; here the pieces are mapped
// only executable, as views of a memory file into which the code is written through the kernel,
// so making a unit changes no mapping, and the pieces are unmapped together with the object. A
// unit's pages come back when its code is destroyed but are written again only after the kernel
// has taken them away (a hole punched in the file, which also gives the memory back): nothing
// ever overwrites code in place. Falls back to pages of the code's own where the memory file
// cannot be had. Outlives every code it made.
class CodePages {
public:
    CodePages() = default;
    ~CodePages();
    CodePages(const CodePages&) = delete;
    CodePages& operator=(const CodePages&) = delete;

    // Null with the reason in `error` when no pages can be had.
    std::unique_ptr<ExecutableCode> Make(const std::vector<uint8_t>& bytes, std::string* error);

    // The bytes of the pieces mapped so far.
    size_t mapped() const;

private:
    friend class ExecutableCode;
    struct Piece {
        int file;
        uint8_t* base;
        size_t size;
    };

    void Retire(void* pages, size_t mapped);
    uint8_t* Take(size_t mapped);
    uint8_t* TakeFree(size_t mapped);
    void GiveBackRetired();
    void AddFree(uint8_t* pages, size_t bytes);
    bool AddPiece(size_t at_least);
    const Piece* PieceOf(const uint8_t* pages) const;

    mutable std::mutex mutex_;
    std::vector<Piece> pieces_;
    // Runs of pages never written or given back, by address.
    std::map<uint8_t*, size_t> free_;
    // Runs of pages of destroyed code, still holding it until given back.
    std::vector<std::pair<uint8_t*, size_t>> retired_;
    size_t retired_bytes_ = 0;
    // Set once the memory file cannot be had: every code then maps pages of its own.
    bool own_pages_ = false;
};

} // namespace kestro::translate::native

#endif
