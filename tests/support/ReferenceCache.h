#ifndef KESTRO_TESTS_SUPPORT_REFERENCECACHE_H
#define KESTRO_TESTS_SUPPORT_REFERENCECACHE_H

#include <functional>
#include <optional>
#include <string>

namespace kestro::test {

// Results that several test cases compute alike, such as a program's run in the interpreter
// that fast mode is held to with each back end. CTest runs every test case in a process of its
// own, so a result kept in memory would still be computed once per case: the first process
// stores it in a file under its key, and the later ones read it. A key must name everything the
// result depends on (FileStamp for the files); the test executable itself is part of every
// key, so that a rebuilt simulator computes afresh.
class ReferenceCache {
public:
    // The cache in `folder` (made when missing).
    explicit ReferenceCache(std::string folder);

    // The value stored under `key`, or else the one `compute` returns, which is then stored;
    // `compute` returns nothing for a result that must not be reused (a failed run, say), and
    // Get then returns an empty text. Processes asking for the same key at once compute it
    // once: the others wait for it.
    std::string Get(const std::string& key, const std::function<std::optional<std::string>()>& compute);

    // The key the cache files `key` under: it and the stamp of the running executable.
    static std::string FullKey(const std::string& key);

private:
    std::string folder_;
};

// What identifies a file's content for a key: its path, size and modification time.
std::string FileStamp(const std::string& path);

} // namespace kestro::test

#endif
