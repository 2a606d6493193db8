#ifndef KESTRO_TESTS_DRVMAIN_KESTROPROCESS_H
#define KESTRO_TESTS_DRVMAIN_KESTROPROCESS_H

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace kestro::drvmain::test {

// What one run of the built program left behind.
struct ProcessResult {
    // The exit status, or -1 when the program did not exit normally (a signal: a host crash).
    int status = -1;
    int signal = 0;
    std::string out;
    std::string err;
};

// `name` as a test-case name: every character but letters and digits becomes '_'.
inline std::string TestCaseName(std::string name) {
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A path in the temporary directory for `tag`, private to this process: test runs of other
// build trees may share the directory.
inline std::string TempPath(const std::string& tag) {
    return ::testing::TempDir() + "kestro-" + std::to_string(getpid()) + "-" + tag;
}

// Starts the built `kestro` with `args` (the program name is added), its standard input read
// from `input` and its output streams written to the two files (which may be one path: both
// streams then share it). `executable` runs in place of the built program (the same program
// from another place). The process id, or -1 when it could not start.
inline pid_t SpawnKestro(const std::vector<std::string>& args, const std::string& input,
                         const std::string& out_path, const std::string& err_path,
                         const std::string& executable = KESTRO_EXECUTABLE) {
    std::vector<std::string> words{executable};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err_path == out_path)
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// Runs the built `kestro` with `args` (the program name is added), its standard input read from
// `input` (or /dev/null), and collects both output streams through files, so that a program
// that writes much can never block on a full pipe. `tag` names the capture files, which must
// differ between the runs of one test process.
// `executable` runs in place of the built program (the same program from another place).
inline ProcessResult RunKestro(const std::vector<std::string>& args, const std::string& tag,
                               const std::string& input = "/dev/null",
                               const std::string& executable = KESTRO_EXECUTABLE) {
    ProcessResult result;
    const std::string stem = TempPath(tag);
    const std::string out_path = stem + ".out";
    const std::string err_path = stem + ".err";
    const pid_t pid = SpawnKestro(args, input, out_path, err_path, executable);
    if (pid < 0) {
        ADD_FAILURE() << "cannot start " << executable;
        return result;
    }
    int wait_status = 0;
    pid_t waited = 0;
    do {
        waited = waitpid(pid, &wait_status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        ADD_FAILURE() << "cannot wait for " << executable;
        return result;
    }
    if (WIFEXITED(wait_status))
        result.status = WEXITSTATUS(wait_status);
    else if (WIFSIGNALED(wait_status))
        result.signal = WTERMSIG(wait_status);
    result.out = ReadWholeFile(out_path);
    result.err = ReadWholeFile(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return result;
}

} // namespace kestro::drvmain::test

#endif
