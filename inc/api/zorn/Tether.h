#ifndef KESTRO_API_ZORN_TETHER_H
#define KESTRO_API_ZORN_TETHER_H

#include <string>
#include <vector>

#include "api/zorn/ZornInterface.h"

class KESTRO_ZORN_EX;

// The object a TETHER handler library creates to drive the simulation. It belongs to the
// library; the slot positions are the contract, and the simulator calls only slots 3 to 5.
class TETHER_handler {
public:
    virtual void FUNC0_dummy() {}
    virtual void reserved_slot_1() {}
    virtual void reserved_slot_2() {}
    // Slot 3: the simulator is done with the handler.
    virtual void destroy() = 0;
    // Slot 4: bit 0 of the answer set when the handler took the property.
    virtual int process_property(const char* name, const char* value) = 0;
    // Slot 5: one command poll, called with 1. Answer bits: 1 busy, poll again; otherwise 0 set
    // with 2 clear means that polling goes on.
    virtual int command(int argument) = 0;

protected:
    ~TETHER_handler() = default;
};

// The entry points a handler library exports: one core gets the handler for its debugger
// interface, several the handler for a list that holds a null entry, the interfaces in the
// order they were added and a null entry again.
extern "C" {
using TetherCpuHandlerFunction = TETHER_handler* (*)(ZORN* zorn, int reserved);
using TetherMultiCpuHandlerFunction = TETHER_handler* (*)(ZORN** list, int count, int reserved);
}

// The TETHER interface (version 1): hands the debugger interfaces of one or more cores to a
// handler library installed beside the simulator and lets the library drive the simulation
// through repeated command polls. The slot order is the contract with host programs.
class KESTRO_TETHER {
public:
    virtual void FUNC0_dummy() {}
    virtual int version() = 0;
    virtual const char* id() = 0;
    virtual int destroy() { return 0; }
    // The handler's answer; 0 before init has loaded a handler.
    virtual int process_property(const char* name, const char* value) = 0;
    // Loads the handler library and creates the handler; every failure ends the process with
    // exit status 1 after its message. A second call does nothing.
    virtual int init(const char* properties_file) = 0;
    virtual int add(KESTRO_ZORN_EX* extended) = 0;
    // 1 while the handler wants to be polled again, else 0 (also without a handler).
    virtual int command() = 0;

protected:
    ~KESTRO_TETHER() = default;
};

namespace kestro::zornint {

class TETHER final : public KESTRO_TETHER {
public:
    // The name of the handler library in the installation's lib folder.
    static constexpr const char* kHandlerLibrary = "zornhand.so";

    // `library_path` names the handler library to load; without it init loads
    // lib/zornhand.so of the installation that holds the simulator's code.
    explicit TETHER(const char* library_path = nullptr);
    // Releases the handler and the library when destroy has not.
    ~TETHER();
    TETHER(const TETHER&) = delete;
    TETHER& operator=(const TETHER&) = delete;

    int version() override { return 1; }
    const char* id() override { return "Kestro TETHER Interface"; }
    // The handler's destroy, then the library is closed: the close result, 0 when no library
    // was loaded. The object itself stays.
    int destroy() override;
    int process_property(const char* name, const char* value) override;
    int init(const char* properties_file) override;
    int add(KESTRO_ZORN_EX* extended) override;
    int command() override;

    // lib/zornhand.so of the installation: the folder above the one that holds the module
    // with the simulator's code. Empty when that module cannot be found.
    static std::string InstalledLibraryPath();

    TETHER_handler* handler() const { return handler_; }
    const std::vector<ZORN*>& zorn_list() const { return zorns_; }

private:
    // Writes the line of a failed init to the standard error stream.
    void Error(const char* format, const char* argument = nullptr);
    [[noreturn]] void Fail(const char* format, const char* argument = nullptr);
    // The library's entry point for the registered interfaces; the handler it made or null.
    TETHER_handler* CreateHandler(const char* path);
    void ApplyPropertiesFile(const char* path);

    TETHER_handler* handler_ = nullptr;
    std::vector<ZORN*> zorns_{nullptr};
    std::vector<KESTRO_ZORN_EX*> extended_{nullptr};
    void* library_ = nullptr;
    std::string library_path_;
};

} // namespace kestro::zornint

extern "C" {
// A new TETHER interface with no handler and no library.
__attribute__((visibility("default"))) KESTRO_TETHER* get_KESTRO_TETHER_interface();
}

#endif
