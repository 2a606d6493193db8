#include "util/SharedLibrary.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <string>

#include "util/Os.h"
#include "util/Thread.h"

namespace kestro::util::system {

namespace {

concurrent::Mutex* const shlib_mutex_ = ThreadSafeSingleton<concurrent::Mutex>::Instance();

// The reason a path is not a regular file. The file test alone leaves errno untouched for an
// existing directory or device, so that case gets its own text.
const char* NotAFileReason(const char* path) {
    struct stat status;
    if (path == nullptr) {
        return std::strerror(EINVAL);
    }
    if (stat(path, &status) != 0) {
        return std::strerror(errno);
    }
    return std::strerror(S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
}

const char* LoaderError() {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}

std::atomic<SharedLibrary::FailureReporter> failure_reporter{nullptr};

// The reporter logs, and the global logger is created in the global registry context under the
// same non-recursive mutex; so every failure is reported after the mutex is released (the
// reason copied out first, as the loader's text is only valid until its next call), so that
// logging never runs under the lock.
void Report(const std::string& text) {
    if (SharedLibrary::FailureReporter reporter = failure_reporter.load()) {
        reporter(text.c_str());
    }
}

bool OpenWithFlags(void** handle, const char* path, int flags) {
    std::string reason;
    {
        concurrent::ScopedLock lock(*shlib_mutex_);
        if (!Os::IsFile(path)) {
            reason = NotAFileReason(path);
        } else {
            dlerror();
            void* loaded = dlopen(path, flags);
            if (handle != nullptr) {
                *handle = loaded;
            }
            if (loaded != nullptr) {
                return true;
            }
            reason = LoaderError();
        }
    }
    Report(std::string("Opening dynamic library '") + (path != nullptr ? path : "") + "' failed: '" + reason +
           "'");
    return false;
}

} // namespace

bool SharedLibrary::Open(void** handle, const char* path, bool global) {
    return OpenWithFlags(handle, path, RTLD_NOW | (global ? RTLD_GLOBAL : 0));
}

bool SharedLibrary::Open(const char* path) {
    return OpenWithFlags(nullptr, path, RTLD_LAZY);
}

bool SharedLibrary::Close(void* handle) {
    if (handle == nullptr) {
        return true;
    }
    std::string reason;
    {
        concurrent::ScopedLock lock(*shlib_mutex_);
        dlerror();
        if (dlclose(handle) == 0) {
            return true;
        }
        reason = LoaderError();
    }
    Report("Closing dynamic library failed: '" + reason + "'");
    return false;
}

bool SharedLibrary::Lookup(void** symbol, void* handle, const char* name) {
    if (handle == nullptr) {
        return false;
    }
    concurrent::ScopedLock lock(*shlib_mutex_);
    dlerror();
    void* address = dlsym(handle, name);
    dlerror();
    *symbol = address;
    return address != nullptr;
}

bool SharedLibrary::LookupGlobal(void** symbol, const char* name) {
    concurrent::ScopedLock lock(*shlib_mutex_);
    dlerror();
    void* address = dlsym(RTLD_DEFAULT, name);
    dlerror();
    *symbol = address;
    return address != nullptr;
}

bool SharedLibrary::SetFailureReporter(FailureReporter reporter) {
    FailureReporter none = nullptr;
    return reporter != nullptr && failure_reporter.compare_exchange_strong(none, reporter);
}

} // namespace kestro::util::system
