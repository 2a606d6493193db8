/*
 * Loads a handler library at run time, gives it the registered ZORN interfaces and polls the
 * handler it returns. Interfaces must be added first: init opens the library, picks an entry point
 * by how many were added, and then passes on the properties of an optional file. From there
 * command and process_property forward to the handler, and answer 0 while there is none. Both
 * destroy and the destructor drop the handler before closing the library.
 */
#include "api/zorn/Tether.h"

#include <sched.h>

#include <cstdio>
#include <cstdlib>

#include "api/zorn/KestroZornEx.h"
#include "util/Allocation.h"
#include "util/File.h"
#include "util/Os.h"
#include "util/Property.h"
#include "util/SharedLibrary.h"

namespace kestro::zornint {

namespace {

// Bits of a handler's poll answer.
constexpr int kPollGoOn = 0x1;
constexpr int kPollBusy = 0x2;
constexpr int kPollDone = 0x4;
// The argument of every poll.
constexpr int kPollCommand = 1;

} // namespace

TETHER::TETHER(const char* library_path) : library_path_(library_path != nullptr ? library_path : "") {}

TETHER::~TETHER() {
    destroy();
}

std::string TETHER::InstalledLibraryPath() {
    char* module = util::File::GetCurrentModuleName();
    if (module == nullptr)
        return std::string();
    // bin/kestro of an installation loads lib/zornhand.so of the same installation.
    char* installation = util::File::GetDirectoryName(util::File::GetDirectoryName(module, true), true);
    char* path = util::File::CreatePathName(util::File::CreatePathName(installation, "lib", true),
                                            kHandlerLibrary, true);
    std::string result(path);
    util::Malloced::Delete(path);
    return result;
}

void TETHER::Error(const char* format, const char* argument) {
    util::Os::PrintErr(format, id(), argument);
}

void TETHER::Fail(const char* format, const char* argument) {
    Error(format, argument);
    // What the run printed so far must not be lost with the process.
    std::fflush(stdout);
    std::exit(1);
}

int TETHER::add(KESTRO_ZORN_EX* extended) {
    extended_.push_back(extended);
    zorns_.push_back(extended != nullptr ? extended->get_zorn() : nullptr);
    return 1;
}

TETHER_handler* TETHER::CreateHandler(const char* path) {
    // The list the library receives ends with a null entry as it begins with one.
    zorns_.push_back(nullptr);
    // The two null ends are not counted: one add gives null, interface, null, so 3 - 2 = 1 and
    // zorns_[1] is the interface.
    const size_t count = zorns_.size() - 2;
    if (count == 0) {
        Error("%s: ERROR: no ZORN interfaces registered for TETHER handler \"%s\"\n", path);
        return nullptr;
    }
    void* entry = nullptr;
    // The entry points differ in signature: the single one takes the interface itself, the multi
    // one the whole array, leading null included, and the count.
    const char* name = count == 1 ? "get_CPU_handler" : "get_multi_CPU_handler";
    if (!util::system::SharedLibrary::Lookup(&entry, library_, name)) {
        Error("%s: ERROR: failed to find handler function in DLL \"%s\"\n", path);
        return nullptr;
    }
    if (count == 1)
        return reinterpret_cast<TetherCpuHandlerFunction>(entry)(zorns_[1], 0);
    return reinterpret_cast<TetherMultiCpuHandlerFunction>(entry)(zorns_.data(), static_cast<int>(count), 0);
}

int TETHER::init(const char* properties_file) {
    // A repeated init reports success and does not look at its properties file.
    if (handler_ != nullptr)
        return 1;
    std::string path = library_path_;
    if (path.empty()) {
        path = InstalledLibraryPath();
        if (path.empty())
            Fail("%s: ERROR: could not determine Kestro location\n");
    }
    if (!util::system::SharedLibrary::Open(&library_, path.c_str(), false))
        Fail("%s: ERROR: could not open DLL \"%s\"\n", path.c_str());
    handler_ = CreateHandler(path.c_str());
    if (handler_ == nullptr)
        Fail("%s: ERROR: could not load TETHER handler\n");
    // Applied last, since process_property refuses everything until handler_ is set.
    if (properties_file != nullptr && properties_file[0] != '\0')
        ApplyPropertiesFile(properties_file);
    return 1;
}

void TETHER::ApplyPropertiesFile(const char* path) {
    util::Os::Print("%s: Initializing from properties file: %s\n", id(), path);
    std::vector<util::Property> properties;
    if (!util::parse_prop_file(path, &properties)) {
        util::Os::Print("%s: Could not initialize from properties file: %s\n", id(), path);
        return;
    }
    for (const util::Property& property : properties) {
        // Bit 0 of the answer means the property was taken. A refused one is only reported, and
        // the rest are still tried.
        if ((process_property(property.name.c_str(), property.value.c_str()) & 1) == 0)
            util::Os::Print("%s: Unhandled property: %s\n", id(), property.name.c_str());
    }
}

int TETHER::process_property(const char* name, const char* value) {
    // Without a handler nobody can take the property.
    if (handler_ == nullptr)
        return 0;
    return handler_->process_property(name, value);
}

int TETHER::command() {
    if (handler_ == nullptr)
        return 0;
    int answer = handler_->command(kPollCommand);
    // Busy is no result yet, so the poll repeats, giving up the processor in between, until the
    // handler clears the bit.
    while ((answer & kPollBusy) != 0) {
        sched_yield();
        answer = handler_->command(kPollCommand);
    }
    // Go-on counts only without done: an answer of 0x1 gives 1, while 0x5 and 0x0 give 0.
    return (answer & kPollGoOn) != 0 && (answer & kPollDone) == 0 ? 1 : 0;
}

int TETHER::destroy() {
    if (handler_ != nullptr) {
        // The handler's code lives in the library, so it has to finish before the library is
        // closed.
        handler_->destroy();
        handler_ = nullptr;
    }
    if (library_ == nullptr)
        return 0;
    const bool closed = util::system::SharedLibrary::Close(library_);
    // Cleared so that a second call, such as the destructor's after an explicit destroy, finds
    // nothing to close and returns 0.
    library_ = nullptr;
    return closed ? 1 : 0;
}

} // namespace kestro::zornint

KESTRO_TETHER* get_KESTRO_TETHER_interface() {
    return new kestro::zornint::TETHER();
}
