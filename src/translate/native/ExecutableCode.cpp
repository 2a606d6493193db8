#include "ExecutableCode.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kestro::translate::native {

namespace {

#ifndef MADV_POPULATE_READ
constexpr int MADV_POPULATE_READ = 22;
#endif

// Address space only: the file is sparse, and a piece costs memory only where code is written.
constexpr size_t kPieceBytes = size_t{64} << 20;
// Destroyed code kept before its pages are given back: the holes are punched together, each a
// TLB flush, when a unit is made past this.
constexpr size_t kRetiredBytes = size_t{1} << 20;

size_t PageSize() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

size_t WholePages(size_t bytes) {
    const size_t page = PageSize();
    return (bytes + page - 1) / page * page;
}

bool WriteAll(int file, const uint8_t* bytes, size_t size, off_t at) {
    while (size > 0) {
        const ssize_t written = pwrite(file, bytes, size, at);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes += written;
        size -= static_cast<size_t>(written);
        at += written;
    }
    return true;
}

} // namespace

std::unique_ptr<ExecutableCode> ExecutableCode::Make(const std::vector<uint8_t>& bytes, std::string* error) {
    const size_t mapped = WholePages(bytes.size());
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
    return std::unique_ptr<ExecutableCode>(new ExecutableCode(pages, mapped, bytes.size(), nullptr));
}

ExecutableCode::~ExecutableCode() {
    if (owner_ != nullptr) {
        owner_->Retire(pages_, mapped_);
    } else {
        munmap(pages_, mapped_);
    }
}

CodePages::~CodePages() {
    for (const Piece& piece : pieces_) {
        munmap(piece.base, piece.size);
        close(piece.file);
    }
}

size_t CodePages::mapped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t bytes = 0;
    for (const Piece& piece : pieces_) {
        bytes += piece.size;
    }
    return bytes;
}

std::unique_ptr<ExecutableCode> CodePages::Make(const std::vector<uint8_t>& bytes, std::string* error) {
    const size_t mapped = WholePages(bytes.size());
    if (mapped == 0) {
        *error = "no machine code";
        return nullptr;
    }
    uint8_t* pages = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pages = own_pages_ ? nullptr : Take(mapped);
        if (pages != nullptr) {
            const Piece* piece = PieceOf(pages);
            if (!WriteAll(piece->file, bytes.data(), bytes.size(), pages - piece->base)) {
                // Whatever was written must go before the pages are used again.
                retired_.emplace_back(pages, mapped);
                retired_bytes_ += mapped;
                pages = nullptr;
            }
        }
    }
    if (pages == nullptr) {
        return ExecutableCode::Make(bytes, error);
    }
    // The code's page-table entries made here, on the maker's thread, rather than by a fault in
    // the first core that runs it. Only an optimisation: a kernel without it faults as before.
    madvise(pages, mapped, MADV_POPULATE_READ);
    return std::unique_ptr<ExecutableCode>(new ExecutableCode(pages, mapped, bytes.size(), this));
}

void CodePages::Retire(void* pages, size_t mapped) {
    std::lock_guard<std::mutex> lock(mutex_);
    retired_.emplace_back(static_cast<uint8_t*>(pages), mapped);
    retired_bytes_ += mapped;
}

// Null when no piece has room and no piece can be added: the code then maps pages of its own,
// and every later code too if the memory file cannot be had at all.
uint8_t* CodePages::Take(size_t mapped) {
    if (retired_bytes_ >= kRetiredBytes) {
        GiveBackRetired();
    }
    if (uint8_t* pages = TakeFree(mapped)) {
        return pages;
    }
    if (!retired_.empty()) {
        GiveBackRetired();
        if (uint8_t* pages = TakeFree(mapped)) {
            return pages;
        }
    }
    if (!AddPiece(mapped)) {
        own_pages_ = pieces_.empty();
        return nullptr;
    }
    return TakeFree(mapped);
}

uint8_t* CodePages::TakeFree(size_t mapped) {
    for (auto run = free_.begin(); run != free_.end(); ++run) {
        if (run->second >= mapped) {
            uint8_t* pages = run->first;
            const size_t rest = run->second - mapped;
            free_.erase(run);
            if (rest > 0) {
                free_.emplace(pages + mapped, rest);
            }
            return pages;
        }
    }
    return nullptr;
}

// The retired pages taken out of the file (the kernel unmaps them from the view and frees them)
// before they can be written again. Pages the kernel does not give back stay out of use.
void CodePages::GiveBackRetired() {
    std::sort(retired_.begin(), retired_.end());
    size_t first = 0;
    while (first < retired_.size()) {
        uint8_t* start = retired_[first].first;
        size_t bytes = retired_[first].second;
        size_t next = first + 1;
        // Neighbours in one piece go in one hole.
        const Piece* piece = PieceOf(start);
        while (next < retired_.size() && retired_[next].first == start + bytes &&
               PieceOf(retired_[next].first) == piece) {
            bytes += retired_[next].second;
            ++next;
        }
        if (fallocate(piece->file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, start - piece->base,
                      static_cast<off_t>(bytes)) == 0) {
            AddFree(start, bytes);
        }
        first = next;
    }
    retired_.clear();
    retired_bytes_ = 0;
}

void CodePages::AddFree(uint8_t* pages, size_t bytes) {
    auto after = free_.lower_bound(pages);
    if (after != free_.end() && pages + bytes == after->first && PieceOf(after->first) == PieceOf(pages)) {
        bytes += after->second;
        after = free_.erase(after);
    }
    if (after != free_.begin()) {
        auto before = std::prev(after);
        if (before->first + before->second == pages && PieceOf(before->first) == PieceOf(pages)) {
            before->second += bytes;
            return;
        }
    }
    free_.emplace(pages, bytes);
}

bool CodePages::AddPiece(size_t at_least) {
    const size_t size = std::max(kPieceBytes, at_least);
    const int file = memfd_create("kestro-code", MFD_CLOEXEC);
    if (file < 0) {
        return false;
    }
    void* base = MAP_FAILED;
    if (ftruncate(file, static_cast<off_t>(size)) == 0) {
        base = mmap(nullptr, size, PROT_READ | PROT_EXEC, MAP_SHARED, file, 0);
    }
    if (base == MAP_FAILED) {
        close(file);
        return false;
    }
    pieces_.push_back({file, static_cast<uint8_t*>(base), size});
    AddFree(static_cast<uint8_t*>(base), size);
    return true;
}

const CodePages::Piece* CodePages::PieceOf(const uint8_t* pages) const {
    for (const Piece& piece : pieces_) {
        if (pages >= piece.base && pages < piece.base + piece.size) {
            return &piece;
        }
    }
    return nullptr;
}

} // namespace kestro::translate::native
