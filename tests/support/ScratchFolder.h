#ifndef KESTRO_TESTS_SUPPORT_SCRATCHFOLDER_H
#define KESTRO_TESTS_SUPPORT_SCRATCHFOLDER_H

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace kestro::test {

// A folder of its own under /tmp for the files one test's run writes (fast mode's modules, say),
// removed with everything in it. `path()` is empty when no folder could be made.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~ScratchFolder() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

} // namespace kestro::test

#endif
