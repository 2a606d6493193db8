/*
 * Keeps registered flags in a linked list of records that share one global head. The register
 * functions add a record and hand back the default, and lookup searches the list by name.
 */
#include "util/Flags.h"

#include <cstring>

#include "util/Allocation.h"

namespace kestro::util {

// Set before any dynamic initialiser runs, so flags can be registered during static
// initialisation.
Flags* Flags::flags_ = nullptr;

namespace {

void Push(const char* name, const char* help, void* pointer, Flags::Kind kind) {
    Flags* record = static_cast<Flags*>(Malloced::New(sizeof(Flags)));
    // Only the pointer is stored, so the text must outlive the record.
    record->name = name;
    record->help = help;
    record->pointer = pointer;
    record->kind = kind;
    record->next = Flags::flags_;
    Flags::flags_ = record;
}

} // namespace

bool Flags::register_bool(const char* name, const char* help, bool* pointer, bool default_value) {
    Push(name, help, pointer, kBool);
    // Nothing is written through pointer here: the caller has to store the returned default
    // itself.
    return default_value;
}

int32_t Flags::register_int(const char* name, const char* help, int32_t* pointer, int32_t default_value) {
    Push(name, help, pointer, kInt);
    return default_value;
}

const char* Flags::register_string(const char* name, const char* help, const char** pointer,
                                   const char* default_value) {
    Push(name, help, static_cast<void*>(pointer), kString);
    return default_value;
}

Flags* Flags::lookup(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    // The newest record comes first, so of two flags with the same name the later one is found.
    for (Flags* flag = flags_; flag != nullptr; flag = flag->next) {
        if (flag->name != nullptr && strcmp(flag->name, name) == 0) {
            return flag;
        }
    }
    return nullptr;
}

} // namespace kestro::util
