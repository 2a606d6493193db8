#ifndef KESTRO_ARCH_CONFIGURATION_H
#define KESTRO_ARCH_CONFIGURATION_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "arch/BaseArchitectureComponent.h"
#include "arch/Components.h"

namespace kestro::log {
class Logger;
}

namespace kestro::arch {

namespace conf {
class SimOptions;
} // namespace conf

// The architecture of one simulation: the option records and every architecture component,
// built by parsing an architecture description text. It must outlive the system built from it.
//
// Ownership: the configuration owns every component in `components` (and nothing else owns
// one); the maps inside components only borrow. It owns the per-core option records of the two
// owned sets and, with `owns_options`, the three global records; each record is deleted once
// even when it appears in several of these places.
class Configuration {
public:
    // One row of the statement table.
    struct Statement {
        char name[20];
        uint32_t bit;
        uint32_t lowest_state;
        uint32_t highest_state;
    };
    static constexpr int kStatementCount = 17;
    // The 17 statements and the closing row "End_of_Struct" with bit 0.
    static const Statement statement[kStatementCount + 1];
    // CORE, MODULE, SYSTEM, ADD_CORE and ADD_MODULE must each appear.
    static constexpr uint32_t kRequiredStatements = 0x30E0;
    // One list per ComponentType; the ninth stays empty.
    static constexpr int kComponentListCount = 9;
    // Limits of the attach statements, so that a bad count cannot exhaust the host.
    static constexpr uint32_t kMaxCores = 256;
    static constexpr uint32_t kMaxModules = 256;
    static constexpr int kMaxLineLength = 1023;

    Configuration(conf::SimOptions* sim, conf::CpuOptions* cpu, conf::IsaOptions* isa, bool owns);
    ~Configuration();
    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

    // The built-in description for kind 0 and below, none otherwise.
    static const char* GetDefaultConfiguration(int kind);

    // The core's own record, else the global one.
    conf::IsaOptions* GetIsaOptionsForCoreId(uint32_t id) const;
    conf::CpuOptions* GetCpuOptionsForCoreId(uint32_t id) const;
    // The core's own record, made with constructor defaults (and owned) when there is none.
    conf::IsaOptions* GetOrCreateIsaOptionsForCoreId(uint32_t id);
    conf::CpuOptions* GetOrCreateCpuOptionsForCoreId(uint32_t id);
    // Enters an existing record for `id`; false (and nothing changes) when `id` has one.
    bool RegisterIsaOptions(uint32_t id, conf::IsaOptions* record);
    bool RegisterCpuOptions(uint32_t id, conf::CpuOptions* record);

    // Appends the component to the list of its type and takes ownership of it. False, and
    // ownership stays with the caller, for none or when the list has a component of that name.
    // A system also becomes `system`.
    template <class T> bool RegisterInstance(T* component) {
        static_assert(std::is_base_of_v<BaseArchitectureComponent, T>);
        return RegisterComponent(component);
    }
    // The first component of type T with exactly that name, or none.
    template <class T> T* GetComponent(const char* name) const {
        return static_cast<T*>(FindComponent(T::kComponentType, name));
    }
    // Parses a definition statement line into a new, configured component (the caller owns
    // it), or none after logging why. The SYSTEM statement fills and returns `system`.
    template <class T> T* GetInstance(const char* line);
    // Parses an attach statement line against the current component.
    template <class T> bool AddComponent(BaseArchitectureComponent* current, const char* line);
    // Attaches the component named by the statement's second word to the current core.
    template <class T>
    bool AttachToCore(BaseArchitectureComponent* current, const char* line, const char* kind,
                      const char* lower, T* CoreArch::*slot);

    bool ExecuteBeforeParsing();
    bool ParseArchitecture();
    bool ExecuteAfterParsing();
    int PrintArchitecture();

    SystemArch* system;
    std::vector<BaseArchitectureComponent*> components[kComponentListCount];
    conf::SimOptions* sim_options;
    conf::CpuOptions* cpu_options;
    conf::IsaOptions* isa_options;
    std::set<conf::CpuOptions*> owned_cpu_options;
    std::map<uint32_t, conf::CpuOptions*> cpu_options_by_core;
    std::set<conf::IsaOptions*> owned_isa_options;
    std::map<uint32_t, conf::IsaOptions*> isa_options_by_core;
    bool owns_options;
    log::Logger* logger;

private:
    bool RegisterComponent(BaseArchitectureComponent* component);
    BaseArchitectureComponent* FindComponent(ComponentType type, const char* name) const;
    // Logs one error line "[FILE:'<file>' LINE:<n>]: <message>" for the statement being read.
    void ReportError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void ReportOrderError();
    // Reads an unsigned decimal number of at most 32 bits; anything else is reported.
    bool ReadNumber(const char* word, uint32_t* value);
    // True when no component of type T has the name; otherwise the duplicate is reported.
    template <class T> bool IsNameFree(const std::string& name, const char* kind);
    // The component an attach statement names, or none after reporting it missing.
    template <class T> T* FindAttached(const std::string& name, const char* kind);
    // Reports a missing current component, or one that is not of type `parent`.
    bool CheckTarget(const BaseArchitectureComponent* current, const char* kind, ComponentType parent,
                     const char* parent_name);
    // Gives the core template the option record; a template bound to another record is refused.
    template <class R> bool BindCoreOptions(CoreArch* core, R* CoreArch::*slot, R* record, const char* kind);
    bool CheckCore(CoreArch* core);
    void PrintOptionSummary(const conf::IsaOptions& isa);

    // The description being read, for messages.
    const char* parse_file_ = "";
    int parse_line_ = 0;
};

template <> CacheArch* Configuration::GetInstance<CacheArch>(const char* line);
template <> SpadArch* Configuration::GetInstance<SpadArch>(const char* line);
template <> BpuArch* Configuration::GetInstance<BpuArch>(const char* line);
template <> MmuArch* Configuration::GetInstance<MmuArch>(const char* line);
template <> ConnectArch* Configuration::GetInstance<ConnectArch>(const char* line);
template <> CoreArch* Configuration::GetInstance<CoreArch>(const char* line);
template <> ModuleArch* Configuration::GetInstance<ModuleArch>(const char* line);
template <> SystemArch* Configuration::GetInstance<SystemArch>(const char* line);

template <> bool Configuration::AddComponent<CacheArch>(BaseArchitectureComponent* current, const char* line);
template <> bool Configuration::AddComponent<SpadArch>(BaseArchitectureComponent* current, const char* line);
template <> bool Configuration::AddComponent<BpuArch>(BaseArchitectureComponent* current, const char* line);
template <> bool Configuration::AddComponent<MmuArch>(BaseArchitectureComponent* current, const char* line);
template <> bool Configuration::AddComponent<CoreArch>(BaseArchitectureComponent* current, const char* line);
template <>
bool Configuration::AddComponent<ConnectArch>(BaseArchitectureComponent* current, const char* line);
template <>
bool Configuration::AddComponent<ModuleArch>(BaseArchitectureComponent* current, const char* line);

} // namespace kestro::arch

#endif
