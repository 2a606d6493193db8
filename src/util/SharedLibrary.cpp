#include "util/SharedLibrary.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>

#include <string>

#include "log/Logger.h"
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

// The global logger is created in the global registry context under the same non-recursive
// mutex, so it is fetched before the mutex is taken; and every message is written after the
// mutex is released (the reason copied out first, as the loader's text is only valid until
// its next call), so that logging never runs under the lock.
log::Logger* GlobalLogger() {
    return log::Logger::GetInstance();
}

bool OpenWithFlags(void** handle, const char* path, int flags) {
    log::Logger* logger = GlobalLogger();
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
    KLOG_TO(logger, log::kLevelError, "Opening dynamic library '%s' failed: '%s'",
            path != nullptr ? path : "", reason.c_str());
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
    log::Logger* logger = GlobalLogger();
    std::string reason;
    {
        concurrent::ScopedLock lock(*shlib_mutex_);
        dlerror();
        if (dlclose(handle) == 0) {
            return true;
        }
        reason = LoaderError();
    }
    KLOG_TO(logger, log::kLevelError, "Closing dynamic library failed: '%s'", reason.c_str());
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

} // namespace kestro::util::system
