#ifndef KESTRO_UTIL_FILE_H
#define KESTRO_UTIL_FILE_H

namespace kestro::util {

// Path functions. Every text they return new is allocated with Malloced::New and released with
// Malloced::Delete by the caller.
class File {
public:
    // The text after the last "." (a pointer into text); empty when there is none.
    static const char* GetFileExtension(const char* text);
    // True when the text from the last "." on equals extension, which includes the dot (".so").
    static bool HasFileExtension(const char* text, const char* extension);
    // A new text: "." for a null or empty path or one without "/"; the path minus its trailing
    // "/" when it ends with "/"; otherwise the text before the last "/". Releases path when
    // free_input is true.
    static char* GetDirectoryName(char* path, bool free_input);
    // A new text joining directory and name with exactly one "/" between them; a copy of name
    // when directory is null or empty, null when both are null. Releases directory when
    // free_directory is true.
    static char* CreatePathName(char* directory, const char* name, bool free_directory);
    // A new text with the path of the module holding the simulator: the shared library when it
    // runs inside one, else the running executable; null when neither can be found.
    static char* GetCurrentModuleName();
    // Why the file at `path` cannot be read, or null when it can: "no such file", "a
    // directory" or "unreadable" (no permission, or another error of the host).
    static const char* WhyUnreadable(const char* path);
};

} // namespace kestro::util

#endif
