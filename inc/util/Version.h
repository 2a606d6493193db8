#ifndef KESTRO_UTIL_VERSION_H
#define KESTRO_UTIL_VERSION_H

namespace kestro::util::version {

// The banner text, made once: "Kestro, Version: <release> (Build: <build>)".
const char* GetCopyrightMessage();

struct Version {
    static char instance_[256];
};

} // namespace kestro::util::version

#endif
