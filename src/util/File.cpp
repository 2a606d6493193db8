/*
 * Takes paths apart, joins them, finds the path of the running module and tells why a path cannot
 * be read. Functions that return char* give a new string from Malloced::New, which the caller must
 * release. Those that return const char* point into the argument or at a literal, which must not
 * be freed.
 */
#include "util/File.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/Allocation.h"

namespace kestro::util {

namespace {

char* CopyText(const char* text, size_t length) {
    char* copy = static_cast<char*>(Malloced::New(length + 1));
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// The longest executable path tried; the kernel's own limit is far below it.
constexpr size_t kMaxModulePath = 1u << 20;

} // namespace

// The result leaves the dot out: "libx.so" gives "so".
const char* File::GetFileExtension(const char* text) {
    if (text == nullptr) {
        return "";
    }
    const char* dot = strrchr(text, '.');
    return dot == nullptr ? "" : dot + 1;
}

bool File::HasFileExtension(const char* text, const char* extension) {
    if (text == nullptr || extension == nullptr) {
        return false;
    }
    const char* dot = strrchr(text, '.');
    // The dot takes part in the comparison, so the extension must be passed as ".so", not "so".
    return dot != nullptr && strcmp(dot, extension) == 0;
}

char* File::GetDirectoryName(char* path, bool free_input) {
    // Cutting at the last "/" drops a trailing "/" as well as a final name.
    const char* slash = path == nullptr ? nullptr : strrchr(path, '/');
    char* result = slash == nullptr ? CopyText(".", 1) : CopyText(path, static_cast<size_t>(slash - path));
    // Freed only after the copy, because slash points into path.
    if (free_input) {
        Malloced::Delete(path);
    }
    return result;
}

char* File::CreatePathName(char* directory, const char* name, bool free_directory) {
    if (directory == nullptr && name == nullptr) {
        return nullptr;
    }
    if (name == nullptr) {
        name = "";
    }
    char* result;
    if (directory == nullptr || directory[0] == '\0') {
        // An empty directory is the current one: prefixing "/" would make the name absolute.
        result = CopyText(name, strlen(name));
    } else {
        size_t directory_length = strlen(directory);
        size_t name_length = strlen(name);
        bool slash = directory[directory_length - 1] == '/';
        // "a" and "b" need 1 + 1 + 1 characters, "a/" and "b" need 2 + 0 + 1. Both give "a/b".
        size_t length = directory_length + (slash ? 0 : 1) + name_length;
        result = static_cast<char*>(Malloced::New(length + 1));
        memcpy(result, directory, directory_length);
        if (!slash) {
            result[directory_length] = '/';
        }
        // The name is placed by counting back from the end, which is right with or without an
        // added slash. The extra byte is its terminator.
        memcpy(result + length - name_length, name, name_length + 1);
    }
    if (free_directory) {
        Malloced::Delete(directory);
    }
    return result;
}

char* File::GetCurrentModuleName() {
    Dl_info info;
    // dladdr names the object that holds this very function. If that is a shared library, its path
    // is the answer; otherwise the path of the executable is read below.
    if (dladdr(reinterpret_cast<void*>(&File::GetCurrentModuleName), &info) != 0 &&
        info.dli_fname != nullptr && HasFileExtension(info.dli_fname, ".so")) {
        return CopyText(info.dli_fname, strlen(info.dli_fname));
    }
    // readlink cuts a long target silently, so a result that fills the buffer is retried too.
    for (size_t size = 4096; size <= kMaxModulePath; size *= 2) {
        char* buffer = static_cast<char*>(Malloced::New(size));
        ssize_t length = readlink("/proc/self/exe", buffer, size);
        // readlink writes no terminator, so the length must be strictly smaller than the buffer to
        // leave room for one.
        if (length >= 0 && static_cast<size_t>(length) < size) {
            buffer[length] = '\0';
            return buffer;
        }
        // Saved first, since releasing the buffer may change errno.
        int error = errno;
        Malloced::Delete(buffer);
        if (length < 0 && error != ENAMETOOLONG) {
            return nullptr;
        }
    }
    return nullptr;
}

// Null means that the path can be read. Otherwise the result is a short phrase for a message.
const char* File::WhyUnreadable(const char* path) {
    struct stat status {};
    // errno is consulted only for a non-empty path, where stat has really run and failed.
    if (path == nullptr || path[0] == '\0' || stat(path, &status) != 0)
        return path != nullptr && path[0] != '\0' && errno != ENOENT && errno != ENOTDIR ? "unreadable"
                                                                                         : "no such file";
    if (S_ISDIR(status.st_mode))
        return "a directory";
    if (access(path, R_OK) != 0)
        return "unreadable";
    return nullptr;
}

} // namespace kestro::util
