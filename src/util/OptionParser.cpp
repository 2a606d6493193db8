/*
 * Parses a command line against a table of descriptors and formats the help text of that table.
 * OptionStats makes a silent first pass to find how large the caller's arrays must be, then Parse
 * repeats the same walk and fills them. Parsed options point into the argument words and the
 * table, so both must outlive them.
 */
#include "util/OptionParser.h"

#include <cstring>

#include "util/Os.h"

namespace kestro::util {

namespace {

bool IsEnd(const Descriptor& row) {
    // Only two null names end the table. A row with an empty string in place of a name goes on,
    // which is how a catch-all row is written.
    return row.shortopt == nullptr && row.longopt == nullptr;
}

bool IsEmpty(const char* name) {
    return name == nullptr || name[0] == '\0';
}

const Descriptor* FindLong(const Descriptor* usage, const char* name, size_t length) {
    for (const Descriptor* row = usage; !IsEnd(*row); ++row) {
        // The name may be followed by "=value", hence the explicit length. Comparing lengths first
        // also rules out prefixes: "tra" does not match "trace".
        if (!IsEmpty(row->longopt) && std::strlen(row->longopt) == length &&
            std::strncmp(row->longopt, name, length) == 0)
            return row;
    }
    return nullptr;
}

const Descriptor* FindShort(const Descriptor* usage, char letter) {
    for (const Descriptor* row = usage; !IsEnd(*row); ++row) {
        if (!IsEmpty(row->shortopt) && row->shortopt[0] == letter && row->shortopt[1] == '\0')
            return row;
    }
    return nullptr;
}

const Descriptor* FindCatchAll(const Descriptor* usage) {
    for (const Descriptor* row = usage; !IsEnd(*row); ++row) {
        if (IsEmpty(row->shortopt) && IsEmpty(row->longopt))
            return row;
    }
    return nullptr;
}

// Walks the words once, handing every accepted occurrence to `on_option` and every other
// word to `on_word`. Both passes run this walk, so that they always agree on what they see.
// Answers false at the first illegal occurrence.
template <typename OnOption, typename OnWord>
bool Walk(const Descriptor* usage, int32_t argc, const char* const* argv, bool print, OnOption on_option,
          OnWord on_word) {
    if (usage == nullptr || argv == nullptr)
        return true;
    bool options_ended = false;
    for (int32_t i = 0; i < argc && argv[i] != nullptr; ++i) {
        const char* word = argv[i];
        // A lone "-" counts as an ordinary word, as does everything after "--".
        if (options_ended || word[0] != '-' || word[1] == '\0') {
            on_word(word);
            continue;
        }
        if (std::strcmp(word, "--") == 0) {
            options_ended = true;
            continue;
        }
        const int32_t dashes = word[1] == '-' ? 2 : 1;
        const char* body = word + dashes;
        const char* equals = std::strchr(body, '=');
        const size_t body_length = equals != nullptr ? static_cast<size_t>(equals - body) : std::strlen(body);

        Option option;
        // Where an attached argument starts, if the word has one.
        const char* attached = nullptr;
        // Long names are tried first, even after a single dash, so "-trace" matches a long "trace"
        // before a short "t" with "race" attached. For "--size=12" the name length is 2 + 4 = 6
        // and the attached argument is "12".
        if (const Descriptor* row = FindLong(usage, body, body_length)) {
            option.desc = row;
            option.name = word;
            option.namelen = dashes + static_cast<int32_t>(body_length);
            attached = equals != nullptr ? equals + 1 : nullptr;
        } else if (const Descriptor* row = dashes == 1 ? FindShort(usage, body[0]) : nullptr) {
            option.desc = row;
            // Here the name starts at the letter, without the dash: "-n5" gives the name "n" and
            // the argument "5".
            option.name = body;
            option.namelen = 1;
            attached = body[1] != '\0' ? body + 1 : nullptr;
        }
        // An option without argument written with one attached is no form of that option.
        if (option.desc != nullptr && option.desc->check_arg == nullptr && attached != nullptr) {
            option.desc = nullptr;
            // The whole word is covered, so that a message shows the unwanted argument too.
            option.namelen = static_cast<int32_t>(std::strlen(word));
        } else if (option.desc == nullptr) {
            option.namelen = dashes + static_cast<int32_t>(body_length);
        }

        bool takes_next = false;
        if (option.desc == nullptr) {
            // Without a catch-all row, an unknown option ends the walk with no message.
            option.desc = FindCatchAll(usage);
            option.name = word;
            if (option.desc == nullptr)
                return false;
        } else if (option.desc->check_arg != nullptr) {
            // "--size=" attaches an empty argument and does not take the next word. If there is
            // neither an attached argument nor a next word, the check is still called and decides.
            if (attached != nullptr) {
                option.arg = attached;
            } else if (i + 1 < argc && argv[i + 1] != nullptr) {
                option.arg = argv[i + 1];
                takes_next = true;
            }
        }
        // Runs before the option is handed on, so a rejected one is neither counted nor stored.
        // The check of a catch-all row is called here too.
        if (option.desc->check_arg != nullptr && option.desc->check_arg(option, print) != ArgStatus::kOk)
            return false;
        on_option(option);
        if (takes_next)
            ++i;
    }
    return true;
}

// Appends `line` to `out` broken into lines of at most `width` columns.
void WrapLine(const std::string& line, int32_t width, std::string* out) {
    const size_t limit = static_cast<size_t>(width);
    if (width <= 0 || line.size() <= limit) {
        out->append(line);
        return;
    }
    size_t lead = line.find_first_not_of(' ');
    if (lead == std::string::npos)
        lead = 0;
    // The description column: after the first gap of two blanks that follows some text.
    size_t indent = lead;
    // At width 20, "  -v  print all details now" has its gap at 4 and its description at 6. It is
    // cut at the blank in column 15, and "details now" follows on a new line behind six blanks.
    const size_t gap = line.find("  ", lead);
    if (gap != std::string::npos) {
        const size_t text = line.find_first_not_of(' ', gap);
        if (text != std::string::npos)
            indent = text;
    }
    // Every line must carry text besides its indentation, or wrapping would never end.
    if (indent >= limit / 2)
        indent = lead < limit / 2 ? lead : 0;

    std::string rest = line;
    size_t start = lead < limit ? lead : 0;
    while (rest.size() > limit) {
        // A blank exactly at the limit is a valid cut, since the text before it just fits.
        size_t cut = rest.rfind(' ', limit);
        // With no blank after the indentation, an overlong word is split at the limit.
        if (cut == std::string::npos || cut <= start)
            cut = limit;
        size_t end = rest.find_last_not_of(' ', cut - 1);
        out->append(rest, 0, end == std::string::npos || end < start ? cut : end + 1);
        out->push_back('\n');
        const size_t next = rest.find_first_not_of(' ', cut);
        if (next == std::string::npos)
            return;
        rest = std::string(indent, ' ') + rest.substr(next);
        start = indent;
    }
    out->append(rest);
}

} // namespace

int32_t Option::index() const {
    return desc != nullptr ? desc->index : -1;
}

ArgStatus Arg::NonEmpty(const Option& option, bool print) {
    if (option.arg != nullptr && option.arg[0] != '\0')
        return ArgStatus::kOk;
    // The name is not terminated where it ends, so its length bounds the output: "--size=" is
    // shown as "--size".
    if (print)
        Os::PrintErr("%s %.*s %s", "Option '", option.namelen, option.name,
                     "' requires a non-empty argument\n");
    return ArgStatus::kIllegal;
}

ArgStatus Arg::Unknown(const Option& option, bool print) {
    if (print)
        Os::PrintErr("%s %.*s %s", "Unknown option '", option.namelen, option.name, "'\n");
    return ArgStatus::kIllegal;
}

OptionStats::OptionStats(const Descriptor* usage, int32_t argc, const char* const* argv) {
    if (usage != nullptr) {
        for (const Descriptor* row = usage; !IsEnd(*row); ++row) {
            // The highest index plus one, not the number of rows: indexes 0, 1 and 5 give 6.
            if (row->index >= 0 && static_cast<uint32_t>(row->index) >= options_max)
                options_max = static_cast<uint32_t>(row->index) + 1;
        }
    }
    // Printing is off, so that messages appear once, during Parse. The count stops at the first
    // illegal option, just as Parse does.
    Walk(
        usage, argc, argv, false, [this](const Option&) { ++buffer_max; }, [](const char*) {});
}

bool OptionParser::Parse(const Descriptor* usage, int32_t argc, const char* const* argv, Option* options,
                         uint32_t options_max, Option* buffer, uint32_t buffer_max, bool print) {
    // Results of an earlier call are dropped, so one parser can be used again.
    options_count_ = 0;
    non_options_.clear();
    const bool ok = Walk(
        usage, argc, argv, print,
        [&](const Option& option) {
            const int32_t index = option.index();
            // A later occurrence replaces an earlier one here, while buffer keeps them in order of
            // appearance until it is full.
            if (options != nullptr && index >= 0 && static_cast<uint32_t>(index) < options_max)
                options[index] = option;
            if (buffer != nullptr && options_count_ < buffer_max)
                buffer[options_count_++] = option;
        },
        [this](const char* word) { non_options_.push_back(word); });
    // What was stored before an illegal option stays in place, so the result must be checked
    // before the arrays are used.
    error_ = !ok;
    return ok;
}

std::string FormatUsage(const Descriptor* usage, int32_t width) {
    std::string out;
    if (usage == nullptr)
        return out;
    for (const Descriptor* row = usage; !IsEnd(*row); ++row) {
        if (row->help == nullptr)
            continue;
        const char* line = row->help;
        for (;;) {
            const char* newline = std::strchr(line, '\n');
            const size_t length =
                newline != nullptr ? static_cast<size_t>(newline - line) : std::strlen(line);
            // Wrapped line by line, so each line of a help text gets its own description column. A
            // width of 0 or less turns wrapping off.
            WrapLine(std::string(line, length), width, &out);
            out.push_back('\n');
            if (newline == nullptr)
                break;
            line = newline + 1;
        }
    }
    return out;
}

void PrintUsage(const Descriptor* usage, int32_t width) {
    const std::string text = FormatUsage(usage, width);
    // Passed as an argument, so that a percent sign in a help text is not read as a format.
    Os::Print("%s", text.c_str());
}

} // namespace kestro::util
