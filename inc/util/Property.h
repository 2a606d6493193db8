#ifndef KESTRO_UTIL_PROPERTY_H
#define KESTRO_UTIL_PROPERTY_H

#include <string>
#include <vector>

namespace kestro::util {

// One configuration setting: a name and its text value.
struct Property {
    std::string name;
    std::string value;
};

// Splits one token name=value at its first "=": the name before it, the value everything after
// it. A token without "=" is a name with an empty value. A null text counts as empty.
void parse_prop(const char* text, std::string* name, std::string* value);

// Appends the properties of a list of tokens separated by any of the characters `separators`.
// Leading separators are dropped unless the text holds nothing else; every other empty token
// gives an empty pair, so "a=1,,b=2" yields three properties and "" one empty pair.
void parse_prop_string(const char* text, const char* separators, std::vector<Property>* list);
// The same with the separators "," and "@".
void parse_prop_string(const char* text, std::vector<Property>* list);

// Appends one property per line of the file at `path_or_text`, or of the text itself when
// `from_text` is true: the first blank-delimited word of each line before any "#". Lines hold
// at most 2047 characters. False only when the file cannot be opened.
bool parse_prop_file(const char* path_or_text, std::vector<Property>* list, bool from_text);
bool parse_prop_file(const char* path, std::vector<Property>* list);

// Accepts (nonzero) or refuses (0) one property.
using PropertyCallback = int (*)(const char* name, const char* value);

// Entry point for programs that embed the simulator: reads the words -prop=name=value,
// -on=name, -off=name and -props=a=1,b=2 from a blank-separated word list, ignores every other
// word, and hands each property to `callback`, printing "prop <name> not supported" on the
// standard output for each one it refuses.
__attribute__((visibility("default"))) void parse_props(const char* text, PropertyCallback callback);

} // namespace kestro::util

#endif
