/*
 * Opens the files that standard input, output, error and the instruction trace are redirected to,
 * and closes them again when the options object is destroyed. The three streams are kept as raw
 * descriptors and go through one shared helper, while the trace is a file handle opened and closed
 * through util::Os. Each redirection first closes what an earlier call opened, so repeating one
 * replaces the previous file, and a failed open is logged and returned as false.
 */
#include "arch/conf/SimOptions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "arch/conf/DefaultArchitecture.h"
#include "log/Logger.h"
#include "util/Os.h"

namespace kestro::arch::conf {

namespace {

// Opens a redirection file. A directory opens read-only on Linux but cannot serve as a
// stream, so it is refused like a missing file.
int32_t OpenStream(const char* path, int flags) {
    // The mode counts only when O_CREAT makes a new file, and the process umask narrows it
    // further.
    int fd = open(path, flags, 0666);
    if (fd < 0) {
        return -1;
    }
    // The check runs on the open descriptor, not on the path, so it describes the very file that
    // was opened.
    struct stat status;
    if (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

void CloseStream(int32_t* fd) {
    // Descriptor 0 is valid, so only negative values mean closed; resetting to -1 makes a second
    // call harmless.
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// The common body of the three stream redirections.
bool Redirect(const char* path, int flags, bool* redirected, std::string* stored_path, int32_t* fd,
              const char* failure, const char* success) {
    // After this the descriptor is negative, so a null or empty path, which skips the open below,
    // ends in the failure branch.
    CloseStream(fd);
    *redirected = true;
    *stored_path = path != nullptr ? path : "";
    if (path != nullptr && *path != '\0') {
        *fd = OpenStream(path, flags);
    }
    if (*fd < 0) {
        KLOG_ERROR("%s", failure);
        return false;
    }
    KLOG_INFO(success, stored_path->c_str());
    return true;
}

} // namespace

SimOptions::SimOptions() : default_architecture(GetDefaultConfiguration(0)) {}

SimOptions::~SimOptions() {
    if (stdin_redirected) {
        CloseStream(&stdin_fd);
    }
    if (stdout_redirected) {
        CloseStream(&stdout_fd);
    }
    if (stderr_redirected) {
        CloseStream(&stderr_fd);
    }
    // The trace flag is true only while a file is open, unlike the stream flags, which Redirect
    // sets even when its open fails.
    if (trace_redirected && trace_file != nullptr) {
        util::Os::FClose(trace_file);
        trace_file = nullptr;
    }
}

bool SimOptions::RedirectStdin(const char* path) {
    return Redirect(path, O_RDONLY, &stdin_redirected, &stdin_path, &stdin_fd,
                    "Could not open std input redirection file.", "Redirecting std input to '%s'");
}

bool SimOptions::RedirectStdout(const char* path) {
    // An existing file is emptied as soon as it is opened.
    return Redirect(path, O_WRONLY | O_CREAT | O_TRUNC, &stdout_redirected, &stdout_path, &stdout_fd,
                    "Could not open std output redirection file.", "Redirecting std output to '%s'");
}

bool SimOptions::RedirectStderr(const char* path) {
    return Redirect(path, O_WRONLY | O_CREAT | O_TRUNC, &stderr_redirected, &stderr_path, &stderr_fd,
                    "Could not open std error redirection file.", "Redirecting std error to '%s'");
}

bool SimOptions::RedirectTrace(const char* path) {
    if (trace_file != nullptr) {
        util::Os::FClose(trace_file);
        trace_file = nullptr;
    }
    trace_path = path != nullptr ? path : "";
    if (path != nullptr && *path != '\0') {
        trace_file = util::Os::FOpen(path, "w");
    }
    trace_redirected = trace_file != nullptr;
    if (!trace_redirected) {
        KLOG_ERROR("Could not open instruction trace redirection file.");
        return false;
    }
    KLOG_INFO("Redirecting trace output to '%s'", trace_path.c_str());
    return true;
}

} // namespace kestro::arch::conf
