#ifndef KESTRO_UTIL_ARGUMENTS_H
#define KESTRO_UTIL_ARGUMENTS_H

#include <cstdint>

namespace kestro::util {

// An owned copy of an argument vector, in the form getopt takes.
class Arguments {
public:
    // A negative count, or a null vector, gives an empty copy; null entries stay null.
    Arguments(int32_t argc, const char* const* argv);
    // The program name first, then the argc strings.
    Arguments(const char* program, int32_t argc, const char* const* argv);
    ~Arguments();
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;

    int32_t Size() const { return count; }
    // Null when there is no array or the index is out of range.
    char* operator[](int32_t index) const {
        return argv == nullptr || index < 0 || index >= count ? nullptr : argv[index];
    }

    // Every string is released with free, the array with delete[].
    char** argv;
    int32_t count;

private:
    void Fill(bool with_program, const char* program, int32_t argc, const char* const* argv);
};

} // namespace kestro::util

#endif
