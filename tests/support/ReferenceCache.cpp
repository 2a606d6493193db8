#include "support/ReferenceCache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

namespace kestro::test {

ReferenceCache::ReferenceCache(std::string folder) : folder_(std::move(folder)) {
    mkdir(folder_.c_str(), 0755);
}

std::string FileStamp(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return path + " absent";
    }
    return path + " " + std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_sec) + "." +
           std::to_string(info.st_mtim.tv_nsec);
}

std::string ReferenceCache::FullKey(const std::string& key) {
    return key + "\n" + FileStamp("/proc/self/exe");
}

namespace {

// A stored file is the length of its key, the key, the length of the value and the value; a
// file that is cut short or stored under another key (one of the same hash) is not used.
std::optional<std::string> ReadEntry(const std::string& path, const std::string& key) {
    std::ifstream in(path, std::ios::binary);
    size_t key_size = 0;
    if (!(in >> key_size) || in.get() != '\n' || key_size != key.size()) {
        return std::nullopt;
    }
    std::string stored(key_size, '\0');
    size_t value_size = 0;
    if (!in.read(stored.data(), static_cast<std::streamsize>(key_size)) || stored != key ||
        !(in >> value_size) || in.get() != '\n') {
        return std::nullopt;
    }
    std::string value(value_size, '\0');
    if (!in.read(value.data(), static_cast<std::streamsize>(value_size))) {
        return std::nullopt;
    }
    return value;
}

// Written beside the entry and renamed over it, so that no reader sees half a file.
void WriteEntry(const std::string& path, const std::string& key, const std::string& value) {
    const std::string part = path + "." + std::to_string(getpid());
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << key.size() << '\n' << key << value.size() << '\n' << value;
        if (!out.flush()) {
            std::remove(part.c_str());
            return;
        }
    }
    if (std::rename(part.c_str(), path.c_str()) != 0) {
        std::remove(part.c_str());
    }
}

} // namespace

std::string ReferenceCache::Get(const std::string& key,
                                const std::function<std::optional<std::string>()>& compute) {
    const std::string full = FullKey(key);
    char name[32];
    std::snprintf(name, sizeof(name), "/%016zx", std::hash<std::string>{}(full));
    const std::string path = folder_ + name;
    // The lock makes a second process asking for the key wait for the first one's value
    // instead of computing it beside it. Without a lock file the value is computed alone.
    const int lock = open((path + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock >= 0 && flock(lock, LOCK_EX) != 0) {
        close(lock);
        return compute().value_or("");
    }
    std::string value;
    if (const std::optional<std::string> stored = ReadEntry(path, full)) {
        value = *stored;
    } else if (const std::optional<std::string> computed = compute()) {
        value = *computed;
        if (lock >= 0) {
            WriteEntry(path, full, value);
        }
    }
    if (lock >= 0) {
        close(lock);
    }
    return value;
}

} // namespace kestro::test
