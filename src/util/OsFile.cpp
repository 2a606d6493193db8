/*
 * Opens and closes streams, tests what kind of file a path names, and creates directories along
 * with their absent parents. Null paths are refused before any system call, and the directory test
 * also settles whether an existing path counts as a successful creation.
 */
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>

#include "util/Allocation.h"
#include "util/Os.h"

namespace kestro::util {

FILE* Os::FOpen(const char* path, const char* mode) {
    if (path == nullptr || mode == nullptr) {
        return nullptr;
    }
    FILE* stream = fopen(path, mode);
    if (stream == nullptr) {
        return nullptr;
    }
    // Only streams of data are kept: a directory or a character or block device is refused.
    struct stat status;
    // The check runs on the open descriptor, so it describes the very file that was opened, even
    // if the path is renamed meanwhile.
    if (fstat(fileno(stream), &status) == 0 &&
        (S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))) {
        return stream;
    }
    // The refused stream must be closed here, since the caller gets only null and could not
    // release it.
    fclose(stream);
    return nullptr;
}

bool Os::FClose(FILE* stream) {
    if (stream == nullptr) {
        return false;
    }
    return fclose(stream) == 0;
}

bool Os::IsFile(const char* path) {
    struct stat status;
    return path != nullptr && stat(path, &status) == 0 && S_ISREG(status.st_mode);
}

bool Os::IsDirectory(const char* path) {
    struct stat status;
    return path != nullptr && stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// Each recursion creates the parent of a strictly shorter path, so it ends.
bool Os::MakeDirectory(const char* path, unsigned mode) {
    if (path == nullptr) {
        return false;
    }
    if (mkdir(path, mode) == 0) {
        return true;
    }
    // An existing directory counts as success, but a regular file of that name does not.
    if (errno == EEXIST) {
        return IsDirectory(path);
    }
    // Only an absent parent can be cured by recursion; other errors, such as denied permission,
    // end the attempt.
    if (errno != ENOENT) {
        return false;
    }
    size_t length = strlen(path);
    char* parent = static_cast<char*>(Malloced::New(length + 1));
    memcpy(parent, path, length + 1);
    char* slash = strrchr(parent, '/');
    if (slash == nullptr) {
        Malloced::Delete(parent);
        return false;
    }
    *slash = '\0';
    bool made = MakeDirectory(parent, mode);
    Malloced::Delete(parent);
    if (!made) {
        return false;
    }
    if (mkdir(path, mode) == 0) {
        return true;
    }
    // The path may exist by now, made by another process or by the recursion itself: for "a/b/"
    // the parent step already creates "a/b".
    return errno == EEXIST && IsDirectory(path);
}

} // namespace kestro::util
