#ifndef KESTRO_UTIL_VERSION_H
#define KESTRO_UTIL_VERSION_H

namespace kestro::util::version {

// The banner text, made once: "Kestro, Version: <release> (Build: <build>)".
const char* GetCopyrightMessage();

// The source revision number the build was made from ("0" when the build knew none).
const char* GetRevision();

struct Version {
    static char instance_[256];
};

} // namespace kestro::util::version

#endif
