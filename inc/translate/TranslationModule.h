#ifndef KESTRO_TRANSLATE_TRANSLATIONMODULE_H
#define KESTRO_TRANSLATE_TRANSLATIONMODULE_H

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "translate/TranslationCache.h"
#include "util/Thread.h"

namespace kestro::arch::conf {
class SimOptions;
}

namespace kestro::translate {

// Who frees the machine code of a module compiled in process: the worker whose engine holds it,
// on its own thread.
class ModuleCollectorInterface {
public:
    virtual ~ModuleCollectorInterface() = default;
    // `name` is the module's, which the collector logs when it frees the code.
    virtual void MarkModuleForGC(void* handle, const std::string& name) = 0;
};

// The compiled code of one work unit: the name of its files, the code (an in-process module or
// a loaded shared library) and its entry point. The profile and the work unit share a module
// until one of them lets go; the flags, under the module's mutex, say which.
class TranslationModule {
public:
    enum Flag : uint8_t {
        // The profile no longer wants the code.
        kDirty = 0x1,
        // The entry point is valid.
        kTranslated = 0x2,
        // The work unit let go of the module before the profile did: the profile deletes it.
        kReleased = 0x4,
        // Installed from a quick compile whose unit waits for the full one: the profile only
        // marks the module DIRTY, and the unit deletes it (or clears the flag and leaves it to
        // the profile) when it goes.
        kUpgrading = 0x8,
    };

    TranslationModule(uint32_t number, const arch::conf::SimOptions& options, uint64_t page_key);
    ~TranslationModule();
    TranslationModule(const TranslationModule&) = delete;
    TranslationModule& operator=(const TranslationModule&) = delete;

    // Builds the name "<JIT directory>/P0x<page>/T<number>" and, when files are written, makes
    // the two directories (private to the user). False when a directory cannot be made.
    bool Init();
    // The shared object a back end compiles the module into: "<name>.dll" when files are kept,
    // else "<name>.<process id>.tmp.dll".
    std::string LibraryPath() const;
    // Opens the library at LibraryPath into the handle.
    bool LoadSharedLibrary();
    void* GetPointerToFunction(const char* symbol) const;
    void CloseSharedLibrary();

    const std::string& name() const { return name_; }
    uint32_t number() const { return number_; }
    uint64_t page_key() const { return page_key_; }
    const arch::conf::SimOptions& options() const { return options_; }
    concurrent::Mutex& mutex() { return mutex_; }
    // Written under the mutex; the workers' quick dirty checks read it without.
    uint8_t flags() const { return flags_.load(std::memory_order_acquire); }
    void SetFlags(uint8_t bits) { flags_.fetch_or(bits, std::memory_order_acq_rel); }
    void ClearFlags(uint8_t bits) {
        flags_.fetch_and(static_cast<uint8_t>(~bits), std::memory_order_acq_rel);
    }
    void* handle() const { return handle_; }
    void set_handle(void* handle) { handle_ = handle; }
    // Keeps the code of a handle that a full compile replaced until the module goes: jump-cache
    // slots and the running core may still hold its entry point. The code goes back to the
    // collector that made it, which need not be the one that made its replacement (any worker
    // may take a unit's full compile). Worker thread, under the mutex.
    void Retire(void* handle) { retired_.emplace_back(handle, owner_); }
    // Whether the module's next compile is its quick first translation (worker thread only).
    bool quick() const { return quick_; }
    void set_quick(bool quick) { quick_ = quick; }
    // The run loop tests it without the mutex before it takes the mutex for the flags; the
    // release store publishes the machine code behind it.
    NativeFunction entry_point() const { return entry_point_.load(std::memory_order_acquire); }
    void set_entry_point(NativeFunction entry) { entry_point_.store(entry, std::memory_order_release); }
    ModuleCollectorInterface* owner() const { return owner_; }
    void set_owner(ModuleCollectorInterface* owner) { owner_ = owner; }
    // Whether files are written for the module (an external compiler, or files kept).
    bool WritesFiles() const;
    // A block of the unit (by physical address) that the module does not hold, as it has an
    // instruction without translation: the block stays in the interpreter. Written by the worker
    // before it installs the entry point; read under the mutex once the module is translated.
    void LeaveOut(uint64_t physical_address) { left_out_.insert(physical_address); }
    bool LeavesOutAny() const { return !left_out_.empty(); }
    bool IsLeftOut(uint64_t physical_address) const {
        return left_out_.count(physical_address) != 0 ||
               (!quick_code_replaced_.load(std::memory_order_acquire) &&
                quick_left_out_.count(physical_address) != 0);
    }
    // A block that only the quick code leaves to the interpreter, until the full code replaces it
    // (EndQuickLeftOut). Written before the entry point is published and never changed after it:
    // the core's thread reads it without the mutex while a worker may be installing the full
    // code, so the full code's arrival only flips a flag.
    void LeaveOutOfQuickCode(uint64_t physical_address) { quick_left_out_.insert(physical_address); }
    void EndQuickLeftOut() { quick_code_replaced_.store(true, std::memory_order_release); }
    // Whether the full code has replaced the quick code; set with the full entry point, under the
    // mutex.
    bool quick_code_replaced() const { return quick_code_replaced_.load(std::memory_order_acquire); }
    // The quick code's functions that each enter one of its blocks, sorted by the block's PC: a
    // jump-cache slot holding one enters that block with no search for it. Written with the
    // quick code, before the entry point is published, and never changed after; they live as
    // long as the quick code's entry point does, and the full code's arrival ends them as it
    // ends the quick code's left-out blocks.
    struct BlockStart {
        uint32_t pc;
        NativeFunction function;
    };
    void SetQuickEntries(std::vector<BlockStart> entries) { quick_entries_ = std::move(entries); }
    // The function to enter for the block at `pc`: its own where the quick code has one, else
    // the entry point.
    NativeFunction EntryOf(uint32_t pc) const;

private:
    std::string name_;
    uint32_t number_;
    uint64_t page_key_;
    const arch::conf::SimOptions& options_;
    concurrent::Mutex mutex_;
    std::atomic<uint8_t> flags_{0};
    void* handle_ = nullptr;
    std::vector<std::pair<void*, ModuleCollectorInterface*>> retired_;
    bool quick_ = false;
    std::atomic<NativeFunction> entry_point_{nullptr};
    ModuleCollectorInterface* owner_ = nullptr;
    std::set<uint64_t> left_out_;
    std::set<uint64_t> quick_left_out_;
    std::atomic<bool> quick_code_replaced_{false};
    std::vector<BlockStart> quick_entries_;
};

} // namespace kestro::translate

#endif
