#ifndef KESTRO_UTIL_SHAREDLIBRARY_H
#define KESTRO_UTIL_SHAREDLIBRARY_H

namespace kestro::util::system {

// Every dynamic library the simulator opens goes through these functions. They all hold the
// process-wide mutex, because the loader's error state is shared between threads. The mutex is
// not recursive: a library's initialisation code must not call back into them.
class SharedLibrary {
public:
    // Loads path with immediate binding (and global symbols when asked) into *handle.
    static bool Open(void** handle, const char* path, bool global);
    // Loads path with lazy binding and keeps it loaded.
    static bool Open(const char* path);
    // Unloads; a null handle counts as success.
    static bool Close(void* handle);
    // Stores the address of name (null when missing) into *symbol; true when it is not null.
    static bool Lookup(void** symbol, void* handle, const char* name);
    // The same in the process's global scope: the program's exported symbols and those of the
    // libraries loaded with global symbols, where a loaded library's undefined symbols are found.
    static bool LookupGlobal(void** symbol, const char* name);

    // Receives the text of each failed open or close once the mutex is released. The logger
    // installs it, as this layer cannot see the logger; until then a failure only answers false.
    // The first reporter installed wins; false when refused.
    using FailureReporter = void (*)(const char* text);
    static bool SetFailureReporter(FailureReporter reporter);
};

} // namespace kestro::util::system

#endif
