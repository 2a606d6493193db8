#include "util/Version.h"

#include "util/Os.h"
#include "util/Vector.h"

// The build sets both texts; a build without them still gets a banner.
#ifndef KESTRO_RELEASE
#define KESTRO_RELEASE "unknown"
#endif
#ifndef KESTRO_BUILD
#define KESTRO_BUILD "unknown"
#endif
#ifndef KESTRO_REVISION
#define KESTRO_REVISION "0"
#endif

namespace kestro::util::version {

char Version::instance_[256];

const char* GetCopyrightMessage() {
    // A function-local static makes the first call thread-safe.
    static const bool made = [] {
        Os::SNPrintF(Vector<char>(Version::instance_, sizeof(Version::instance_)),
                     "%s, Version: %s (Build: %s)", "Kestro", KESTRO_RELEASE, KESTRO_BUILD);
        return true;
    }();
    (void)made;
    return Version::instance_;
}

const char* GetRevision() {
    return KESTRO_REVISION;
}

} // namespace kestro::util::version
