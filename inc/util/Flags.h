#ifndef KESTRO_UTIL_FLAGS_H
#define KESTRO_UTIL_FLAGS_H

#include <cstdint>

namespace kestro::util {

// The process-wide list of global command flags. A flag variable registers itself during
// static initialisation and is initialised with the call's result:
//   bool FLAG_verbose = Flags::register_bool("verbose", "print more", &FLAG_verbose, false);
// Records live for the whole process; the list is newest first.
class Flags {
public:
    enum Kind {
        kBool = 0,
        kInt = 1,
        kString = 2,
    };

    static bool register_bool(const char* name, const char* help, bool* pointer, bool default_value);
    static int32_t register_int(const char* name, const char* help, int32_t* pointer, int32_t default_value);
    static const char* register_string(const char* name, const char* help, const char** pointer,
                                       const char* default_value);

    // The newest record with that name, or null.
    static Flags* lookup(const char* name);

    // Texts are not owned.
    const char* name;
    const char* help;
    void* pointer;
    Kind kind;
    Flags* next;

    // Constant-initialised to null, so registrations from any file's static initialisation see it.
    static Flags* flags_;
};

} // namespace kestro::util

#endif
