// The process set-up the fuzz targets share, and the guard that keeps the target programs of
// the hostlink targets from changing files outside the scratch folder.

#include <dirent.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzTargets.h"
#include "arch/conf/SimOptions.h"
#include "log/Logger.h"

namespace kestro::fuzz {

const Target kTargets[] = {
    {"elf_reader", RunElfReader},
    {"elf_loader", RunElfLoader},
    {"hex_loader", RunHexLoader},
    {"binary_loader", RunBinaryLoader},
    {"properties", RunProperties},
    {"architecture", RunArchitecture},
    {"tcf", RunTcf},
    {"gnu_hostlink", RunGnuHostlink},
    {"corvid_hostlink", RunCorvidHostlink},
    {"program", RunProgram},
    {"vector_memory", RunVectorMemory},
    {"gdb_packets", RunGdbPackets},
    {"c_api", RunCApi},
    {nullptr, nullptr},
};

const Target* FindTarget(const char* name) {
    for (const Target* t = kTargets; t->name != nullptr; ++t) {
        if (name != nullptr && strcmp(t->name, name) == 0) {
            return t;
        }
    }
    return nullptr;
}

namespace {

bool guard_on = false;
int null_output = -1;
char scratch[] = "/tmp/kestro-fuzz-XXXXXX";

// The scratch folder goes with the process, and with it what the inputs left there.
void RemoveScratch() {
    guard_on = false;
    if (DIR* dir = opendir(scratch)) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                const std::string path = std::string(scratch) + "/" + name;
                if (unlink(path.c_str()) != 0) {
                    rmdir(path.c_str());
                }
            }
        }
        closedir(dir);
    }
    rmdir(scratch);
}

// A name in the scratch folder: relative and without a "/".
bool InScratch(const char* path) {
    return path != nullptr && path[0] != '\0' && strchr(path, '/') == nullptr && strcmp(path, "..") != 0;
}

} // namespace

void SetUpProcess() {
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    const int null_input = ::open("/dev/null", O_RDONLY);
    if (null_input >= 0) {
        dup2(null_input, STDIN_FILENO);
        close(null_input);
    }
    null_output = ::open("/dev/null", O_WRONLY);
    const char* level = getenv("KESTRO_DEBUG");
    log::Logger::SetLogLevel(level != nullptr ? atoi(level) : -1);
    if (mkdtemp(scratch) == nullptr || chdir(scratch) != 0) {
        fprintf(stderr, "cannot make a scratch folder\n");
        abort();
    }
    atexit(RemoveScratch);
    guard_on = true;
}

void DiscardTargetOutput(arch::conf::SimOptions& options) {
    // The options close the descriptors they were given.
    options.stdout_fd = null_output >= 0 ? dup(null_output) : -1;
    options.stdout_redirected = options.stdout_fd >= 0;
    options.stderr_fd = null_output >= 0 ? dup(null_output) : -1;
    options.stderr_redirected = options.stderr_fd >= 0;
}

std::string WriteInput(const char* name, const uint8_t* data, size_t size) {
    FILE* f = fopen(name, "wb");
    if (f == nullptr) {
        abort();
    }
    if (size != 0 && fwrite(data, 1, size, f) != size) {
        abort();
    }
    fclose(f);
    return name;
}

// Whether the guard lets a call change `path`.
bool MayChange(const char* path) {
    return !guard_on || InScratch(path);
}

} // namespace kestro::fuzz

// The file calls the hostlinks make for the target program, in place of the C library's: a
// call that would create, truncate, write, remove or rename a file outside the scratch folder
// fails with EPERM, every other one goes to the kernel unchanged.
extern "C" {

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    const bool changes = (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0;
    if (changes && !kestro::fuzz::MayChange(path)) {
        errno = EPERM;
        return -1;
    }
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

int unlink(const char* path) {
    if (!kestro::fuzz::MayChange(path)) {
        errno = EPERM;
        return -1;
    }
    return static_cast<int>(syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

int rmdir(const char* path) {
    if (!kestro::fuzz::MayChange(path)) {
        errno = EPERM;
        return -1;
    }
    return static_cast<int>(syscall(SYS_unlinkat, AT_FDCWD, path, AT_REMOVEDIR));
}

int rename(const char* from, const char* to) {
    if (!kestro::fuzz::MayChange(from) || !kestro::fuzz::MayChange(to)) {
        errno = EPERM;
        return -1;
    }
    return static_cast<int>(syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}

} // extern "C"
