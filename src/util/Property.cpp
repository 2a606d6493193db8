#include "util/Property.h"

#include <cctype>
#include <cstdio>
#include <string_view>

#include "util/Number.h"
#include "util/Os.h"

namespace kestro::util {

namespace {

constexpr const char* kDefaultSeparators = ",@";

// A properties line is read into a buffer of this size, NUL included.
constexpr size_t kLineBufferSize = 2048;
constexpr size_t kMaxLineLength = kLineBufferSize - 1;

bool IsBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string_view ViewOf(const char* text) {
    return text == nullptr ? std::string_view() : std::string_view(text);
}

Property ParseProp(std::string_view token) {
    size_t equals = token.find('=');
    if (equals == std::string_view::npos)
        return Property{std::string(token), std::string()};
    return Property{std::string(token.substr(0, equals)), std::string(token.substr(equals + 1))};
}

// The characters of a properties file or text, one at a time, ending with EOF.
class CharSource {
public:
    explicit CharSource(FILE* file) : file_(file), text_(nullptr) {}
    explicit CharSource(const char* text) : file_(nullptr), text_(text) {}

    int Next() {
        if (file_ != nullptr)
            return std::getc(file_);
        if (text_ == nullptr || *text_ == '\0')
            return EOF;
        return static_cast<unsigned char>(*text_++);
    }

private:
    FILE* file_;
    const char* text_;
};

// Reads one line without its newline into `buffer` (at most kMaxLineLength characters, then a
// NUL). A longer line is not split into further lines: the rest of it, up to and including its
// newline, is read and thrown away so that the next call starts on the next line, and
// `*overlong` is set. False at end of input.
bool ReadLine(CharSource* source, char (&buffer)[kLineBufferSize], size_t* length, bool* overlong) {
    size_t count = 0;
    *overlong = false;
    int c = source->Next();
    if (c == EOF)
        return false;
    while (c != EOF && c != '\n') {
        if (count < kMaxLineLength) {
            buffer[count++] = static_cast<char>(c);
        } else {
            *overlong = true;
        }
        c = source->Next();
    }
    buffer[count] = '\0';
    *length = count;
    return true;
}

void AppendLines(CharSource* source, const char* origin, std::vector<Property>* list) {
    char buffer[kLineBufferSize];
    size_t length = 0;
    bool overlong = false;
    unsigned line = 0;
    while (ReadLine(source, buffer, &length, &overlong)) {
        ++line;
        // A NUL ends the line's text as it would in any C string.
        std::string_view text(buffer, StrNLen(buffer, length));
        text = text.substr(0, text.find('#'));
        size_t start = 0;
        while (start < text.size() && IsBlank(text[start]))
            ++start;
        size_t stop = start;
        while (stop < text.size() && !IsBlank(text[stop]))
            ++stop;
        if (stop == start)
            continue;
        // The first word of an overlong line that runs up to the cut may go on beyond it; a
        // property cut short there would carry a wrong value, so it is dropped instead. A word
        // that ends before the cut is whole and is kept, the rest of the line being ignored
        // in any case.
        if (overlong && stop == kMaxLineLength) {
            Os::PrintErr("error: %s line %u is longer than %zu characters; its property is dropped\n", origin,
                         line, kMaxLineLength);
            continue;
        }
        list->push_back(ParseProp(text.substr(start, stop - start)));
    }
}

} // namespace

void parse_prop(const char* text, std::string* name, std::string* value) {
    Property property = ParseProp(ViewOf(text));
    if (name != nullptr)
        *name = std::move(property.name);
    if (value != nullptr)
        *value = std::move(property.value);
}

void parse_prop_string(const char* text, const char* separators, std::vector<Property>* list) {
    if (list == nullptr)
        return;
    std::string_view rest = ViewOf(text);
    std::string_view set = ViewOf(separators);
    size_t first = rest.find_first_not_of(set);
    if (first != std::string_view::npos)
        rest.remove_prefix(first);
    for (size_t at = rest.find_first_of(set); at != std::string_view::npos; at = rest.find_first_of(set)) {
        list->push_back(ParseProp(rest.substr(0, at)));
        rest.remove_prefix(at + 1);
    }
    list->push_back(ParseProp(rest));
}

void parse_prop_string(const char* text, std::vector<Property>* list) {
    parse_prop_string(text, kDefaultSeparators, list);
}

bool parse_prop_file(const char* path_or_text, std::vector<Property>* list, bool from_text) {
    if (list == nullptr) {
        Os::PrintErr("error: properties have no list to go to\n");
        return false;
    }
    if (from_text) {
        CharSource source(path_or_text);
        AppendLines(&source, "properties text", list);
        return true;
    }
    FILE* file = path_or_text == nullptr ? nullptr : Os::FOpen(path_or_text, "r");
    if (file == nullptr)
        return false;
    CharSource source(file);
    std::string origin = "properties file '" + std::string(path_or_text) + "'";
    AppendLines(&source, origin.c_str(), list);
    Os::FClose(file);
    return true;
}

bool parse_prop_file(const char* path, std::vector<Property>* list) {
    return parse_prop_file(path, list, false);
}

void parse_props(const char* text, PropertyCallback callback) {
    if (callback == nullptr) {
        Os::PrintErr("error: properties have no callback to go to\n");
        return;
    }
    auto deliver = [callback](const Property& property) {
        if (callback(property.name.c_str(), property.value.c_str()) == 0)
            Os::Print("prop %s not supported\n", property.name.c_str());
    };
    std::string_view rest = ViewOf(text);
    while (!rest.empty()) {
        size_t start = 0;
        while (start < rest.size() && IsBlank(rest[start]))
            ++start;
        size_t stop = start;
        while (stop < rest.size() && !IsBlank(rest[stop]))
            ++stop;
        std::string_view word = rest.substr(start, stop - start);
        rest.remove_prefix(stop);

        size_t equals = word.find('=');
        if (equals == std::string_view::npos)
            continue;
        std::string_view key = word.substr(0, equals);
        std::string_view value = word.substr(equals + 1);
        if (key == "-prop") {
            deliver(ParseProp(value));
        } else if (key == "-on") {
            deliver(Property{std::string(value), "1"});
        } else if (key == "-off") {
            deliver(Property{std::string(value), "0"});
        } else if (key == "-props") {
            for (;;) {
                size_t comma = value.find(',');
                deliver(ParseProp(value.substr(0, comma)));
                if (comma == std::string_view::npos)
                    break;
                value.remove_prefix(comma + 1);
            }
        }
    }
}

} // namespace kestro::util
