#ifndef KESTRO_UTIL_OPTIONPARSER_H
#define KESTRO_UTIL_OPTIONPARSER_H

#include <cstdint>
#include <string>
#include <vector>

namespace kestro::util {

struct Descriptor;

// One occurrence of an option on a command line.
struct Option {
    // The row that matched; for an option no row names, the catch-all row. Null in a slot
    // whose option did not occur.
    const Descriptor* desc = nullptr;
    // The option as written, dashes included: the first `namelen` characters of `name`.
    const char* name = nullptr;
    int32_t namelen = 0;
    // Null when the option has no argument.
    const char* arg = nullptr;

    bool given() const { return desc != nullptr; }
    int32_t index() const;
};

enum class ArgStatus : uint8_t {
    kOk,
    kIllegal,
};

// Judges an occurrence's argument. `print` is false in the counting pass, so that a message
// is written once, by the storing pass.
using CheckArg = ArgStatus (*)(const Option& option, bool print);

// One row of an option table. A table ends with a row whose names are both null. An empty
// name matches nothing; the first row with both names empty catches every option that no
// other row names. A row without a check takes no argument.
struct Descriptor {
    int32_t index;
    int32_t type;
    const char* shortopt;
    const char* longopt;
    CheckArg check_arg;
    // Null leaves the row out of the usage.
    const char* help;
};

struct Arg {
    // Accepts a present, non-empty argument.
    static ArgStatus NonEmpty(const Option& option, bool print);
    // Refuses every occurrence: the check of the catch-all row.
    static ArgStatus Unknown(const Option& option, bool print);
};

// The counting pass: the sizes the storing pass needs.
struct OptionStats {
    // One slot per option index: the highest index of the table plus one.
    uint32_t options_max = 0;
    // Every occurrence up to the end of the words or the first illegal one.
    uint32_t buffer_max = 0;

    OptionStats(const Descriptor* usage, int32_t argc, const char* const* argv);
};

// The storing pass over the words of a command line (without the program name). Options and
// other words may be mixed; "--" ends the options and a lone "-" is not an option. Long
// options take one dash or two and are never abbreviated; their argument follows "=" or is
// the next word. A short option is one letter; its argument follows the letter directly or is
// the next word. Parsing stops at the first illegal occurrence, with the error flag set.
class OptionParser {
public:
    // Each option's slot in `options` receives its last occurrence, and `buffer` every
    // occurrence in order; writes beyond `options_max` or `buffer_max` are dropped. Answers
    // false on error.
    bool Parse(const Descriptor* usage, int32_t argc, const char* const* argv, Option* options,
               uint32_t options_max, Option* buffer, uint32_t buffer_max, bool print = true);

    uint32_t optionsCount() const { return options_count_; }
    // The words that are not options, in their command-line order.
    uint32_t nonOptionsCount() const { return static_cast<uint32_t>(non_options_.size()); }
    const char* const* nonOptions() const { return non_options_.data(); }
    const char* nonOption(uint32_t i) const { return i < non_options_.size() ? non_options_[i] : nullptr; }
    bool error() const { return error_; }

private:
    uint32_t options_count_ = 0;
    std::vector<const char*> non_options_;
    bool error_ = false;
};

// The help texts of the table's rows in row order, each followed by a line break. A line
// longer than `width` columns breaks at its last blank within the width (or at the width when
// it has none); continuation lines start at the line's description column, the column after
// the first run of two or more blanks inside it. A width of 0 or less does not wrap.
std::string FormatUsage(const Descriptor* usage, int32_t width = 80);
// FormatUsage written to the standard output.
void PrintUsage(const Descriptor* usage, int32_t width = 80);

} // namespace kestro::util

#endif
