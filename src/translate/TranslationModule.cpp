#include "translate/TranslationModule.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include <unistd.h>

#include "arch/conf/SimOptions.h"
#include "log/Logger.h"
#include "util/Os.h"
#include "util/SharedLibrary.h"

namespace kestro::translate {

namespace {

// Generated sources and libraries are code the simulator loads and runs: nobody else may write
// them, so the folders are the user's alone.
constexpr unsigned kModuleFolderMode = 0700;

// Every module of every core makes its folders under this one lock.
concurrent::Mutex& DirectoryMutex() {
    static concurrent::Mutex mutex;
    return mutex;
}

} // namespace

TranslationModule::TranslationModule(uint32_t number, const arch::conf::SimOptions& options,
                                     uint64_t page_key)
    : number_(number), page_key_(page_key), options_(options) {}

TranslationModule::~TranslationModule() {
    // Only the in-process compiler retires code.
    for (const auto& [retired, maker] : retired_) {
        if (maker != nullptr) {
            maker->MarkModuleForGC(retired, name_);
        }
    }
    if (handle_ == nullptr) {
        return;
    }
    if (options_.default_jit && owner_ != nullptr) {
        KLOG_DEBUG(0, "[TMODULE] Mark Module for GC: '%s'", name_.c_str());
        owner_->MarkModuleForGC(handle_, name_);
    } else if (!options_.default_jit) {
        KLOG_DEBUG(0, "[TMODULE] GC Module: '%s'", name_.c_str());
        CloseSharedLibrary();
    }
}

NativeFunction TranslationModule::EntryOf(uint32_t pc) const {
    // The entry point first: its acquire publishes the entries written before it.
    const NativeFunction entry = entry_point();
    if (entry == nullptr || quick_entries_.empty() || quick_code_replaced_.load(std::memory_order_acquire)) {
        return entry;
    }
    const auto found = std::lower_bound(quick_entries_.begin(), quick_entries_.end(), pc,
                                        [](const BlockStart& start, uint32_t at) { return start.pc < at; });
    return found != quick_entries_.end() && found->pc == pc ? found->function : entry;
}

bool TranslationModule::WritesFiles() const {
    return !options_.default_jit || options_.keep;
}

bool TranslationModule::Init() {
    // A page below 4 GiB keeps the eight-digit folder name; one above it names all 64 bits, so
    // that it never shares a folder (and module files) with its low-32-bit alias.
    char folder[1024];
    if ((page_key_ >> 32) == 0) {
        snprintf(folder, sizeof(folder), "%s/P0x%08x/", options_.fast_tmp_dir.c_str(),
                 static_cast<uint32_t>(page_key_));
    } else {
        snprintf(folder, sizeof(folder), "%s/P0x%016" PRIx64 "/", options_.fast_tmp_dir.c_str(), page_key_);
    }
    name_ += folder;
    if (WritesFiles()) {
        concurrent::ScopedLock lock(DirectoryMutex());
        for (const std::string& path : {options_.fast_tmp_dir, name_}) {
            if (!util::Os::MakeDirectory(path.c_str(), kModuleFolderMode)) {
                KLOG_ERROR("[TMODULE] Failed to create directory '%s' during translation.", path.c_str());
                return false;
            }
        }
    }
    char file[32];
    snprintf(file, sizeof(file), "T%04x", number_);
    name_ += file;
    return true;
}

std::string TranslationModule::LibraryPath() const {
    if (options_.keep) {
        return name_ + ".dll";
    }
    // Two simulations that share the JIT directory number their modules alike: each compiles
    // and loads a library of its own.
    return name_ + "." + std::to_string(getpid()) + ".tmp.dll";
}

bool TranslationModule::LoadSharedLibrary() {
    const std::string path = LibraryPath();
    return util::system::SharedLibrary::Open(&handle_, path.c_str(), false);
}

void* TranslationModule::GetPointerToFunction(const char* symbol) const {
    void* address = nullptr;
    if (handle_ == nullptr || !util::system::SharedLibrary::Lookup(&address, handle_, symbol)) {
        return nullptr;
    }
    return address;
}

void TranslationModule::CloseSharedLibrary() {
    if (handle_ != nullptr) {
        util::system::SharedLibrary::Close(handle_);
        handle_ = nullptr;
    }
}

} // namespace kestro::translate
