/*
 * Loads extension plug-ins for one processor core, records what they add and answers later
 * look-ups from those records. LoadExtensions opens the libraries first, because they can put
 * further objects into the core's option record, and then registers what that record holds, with
 * the MMU and crypt units last. The Register functions read a plug-in's declaration lists into
 * tables whose entries point back to its EiaExtension, and RegisterProtection then stamps those
 * entries. Plug-ins reach the simulator through callback objects the manager owns, so these are
 * dropped only after the plug-ins have been released.
 */
#include "sys/cpu/ext/ExtensionManager.h"

#include <dlfcn.h>
#include <link.h>

#include <type_traits>

#include "arch/conf/IsaOptions.h"
#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/ext/ExtensionCallbacks.h"
#include "sys/cpu/mmu/MemoryUnitInterface.h"
#include "util/Assertion.h"
#include "util/Property.h"
#include "util/SharedLibrary.h"

namespace kestro::sys::cpu {

namespace {

// The interface versions the manager knows how to drive.
constexpr uint32_t kLastKestroextVersion = 4;

const char* NameOf(const char* name) {
    return name != nullptr ? name : "unknown";
}

// The path the loader resolved a library to; the name itself when the loader does not say.
std::string ResolvedPath(void* handle, const std::string& name) {
    struct link_map* map = nullptr;
    // The loader can report an empty l_name, as it does for the main program, so that case also
    // falls back to the given name.
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
        map->l_name[0] != '\0') {
        return map->l_name;
    }
    return name;
}

// Offers every named property to the object through the given setter member. A setter that returns
// 0 did not know the property; that is only logged, so one unknown name does not stop the rest.
template <class Object>
void HandProperties(Object* object, const std::string& library, const std::vector<util::Property>& properties,
                    int (Object::*set)(const char*, const char*)) {
    for (const util::Property& p : properties) {
        if (p.name.empty()) {
            continue;
        }
        // An empty value is handed over as null rather than as an empty string, so a setter must
        // accept a null second argument.
        if ((object->*set)(p.name.c_str(), p.value.empty() ? nullptr : p.value.c_str()) == 0) {
            KLOG_WARN("%s: Unhandled property: %s", library.c_str(), p.name.c_str());
        }
    }
}

// A granule in bytes for a bit count.
uint8_t GranuleOf(uint32_t bits) {
    // Rounds up to 1, 2 or 4 bytes: 8 bits give 1, 12 bits give 2, and anything above 16 gives 4,
    // which is the largest result.
    return bits <= 8 ? 1 : bits <= 16 ? 2 : 4;
}

} // namespace

ExtensionManager::ExtensionManager(Processor* core, const arch::conf::IsaOptions& options)
    : core_(core), isa_options_(options),
      // Plug-ins register further objects into the core's own option record, which the
      // configuration owns for the life of the core.
      extension_options_(const_cast<arch::conf::ExtensionOptions&>(options.extensions)),
      access_ex_(std::make_unique<ExtensionAccessExImpl>(core, &state_)),
      register_api_(std::make_unique<ExtensionRegisterImpl>(&extension_options_)),
      crypt_callback_(std::make_unique<CryptAccessImpl>(core)) {
    // Built in the body rather than the initializer list because it takes the trace of access_ex_,
    // which must exist by then. Both access objects work on the same state_.
    access_ = std::make_unique<ExtensionAccessImpl>(core, this, &state_, access_ex_->trace());
    // Gives every extension condition a text up front, so GetConditionName and GetConditionSuffix
    // have an answer even for conditions that no plug-in defines.
    for (uint32_t index = 0; index < kExtensionConditionCount; ++index) {
        SetDefaultConditionTexts(index);
    }
}

// Tears down in dependency order: plug-in objects are released first, then the callbacks they may
// use, and the libraries holding their code are closed last.
ExtensionManager::~ExtensionManager() {
    for (EiaExtension* extension : extensions_) {
        extension->plugin->release();
    }
    extensions_.clear();
    owned_extensions_.clear();
    // The maps hold plain pointers into eia_instructions_, so they are emptied before the records
    // themselves go.
    for (EiaInstructionMap& map : eia_maps_) {
        map.clear();
    }
    eia_instructions_.clear();
    if (crypt_ != nullptr) {
        crypt_->release();
        crypt_ = nullptr;
    }
    code_cryption_ = data_cryption_ = false;
    interrupt_acks_.clear();
    aux_ranges_.clear();
    for (ZORN_kestroext_inst_api* api : inst_apis_) {
        api->release();
    }
    for (ZORN_kestroext_container_api* container : containers_) {
        container->release();
    }
    // The callback objects go only now, so a plug-in that calls back from its release() above
    // still finds them alive.
    access_.reset();
    access_ex_.reset();
    register_api_.reset();
    crypt_callback_.reset();
    // Closing a library can unmap the code behind its plug-in objects, so no call into a plug-in
    // may follow this loop.
    for (void* library : libraries_) {
        util::system::SharedLibrary::Close(library);
    }
}

// The pointer stays owned by the manager and is valid until its destructor runs; the same holds
// for the next three getters.
ZORN_kestroext_simulator_access* ExtensionManager::GetAccess() const {
    return access_.get();
}

ZORN_kestroext_simulator_access_ex* ExtensionManager::GetAccessEx() const {
    return access_ex_.get();
}

ZORN_kestroext_register_api* ExtensionManager::GetRegisterApi() const {
    return register_api_.get();
}

User_crypt_callback* ExtensionManager::GetCryptCallback() const {
    return crypt_callback_.get();
}

bool ExtensionManager::IsHeron() const {
    return isa_options_.IsHeron();
}

bool ExtensionManager::IsFinchOrSiskin() const {
    return isa_options_.IsFinch();
}

bool ExtensionManager::IsPlover() const {
    return isa_options_.IsPlover();
}

// ---------------------------------------------------------------------------------------------
// Loading

void ExtensionManager::LoadExtensions() {
    // Libraries come first because loading them can fill the option record that the steps below
    // read: containers register objects there, and MMU and crypt units are stored there.
    for (const std::string& spec : extension_options_.ext) {
        AddExtensionLibrary(spec);
    }
    // Walks a copy of the set, so a plug-in that registers another object during these calls
    // cannot invalidate the iteration. An object added that late is not visited by this loop.
    for (ZORN_kestroext* extension : std::set<ZORN_kestroext*>(extension_options_.loaded)) {
        if (extension == nullptr) {
            continue;
        }
        // Access is handed over before AddExtension, which already calls into the plug-in to read
        // its lists.
        extension->set_simulator_access(access_.get());
        AddExtension(extension);
    }
    // An object that was already registered straight from its library is turned down by
    // AddExtension, so appearing in the options as well does no double registration.
    for (ZORN_kestroext_inst_api* api : std::set<ZORN_kestroext_inst_api*>(extension_options_.inst_apis)) {
        if (api == nullptr) {
            continue;
        }
        api->set_simulator_access(access_.get(), access_ex_.get());
        AddExtension(api);
    }
    if (ZORN_kestroext_mmu_api* mmu = extension_options_.GetExtensionMemoryManagementUnit()) {
        mmu->set_simulator_access(access_.get(), access_ex_.get());
        AddExtension(mmu);
    }
    if (User_crypt* crypt = extension_options_.GetExtensionCryptUnit()) {
        if (crypt->version() > 1) {
            crypt->set_callback(crypt_callback_.get());
        }
        AddExtension(crypt);
    }
}

// Loads one library from a spec made of a path and optional properties that start at the first ','
// or '@'. A library that cannot be opened is logged and skipped, and loading goes on with the next
// spec.
void ExtensionManager::AddExtensionLibrary(const std::string& spec) {
    // For "foo.so,x=1" the separator is at 6: the library is "foo.so" and the property parser gets
    // ",x=1", separator included. Without a separator, substr takes the whole spec.
    const size_t separator = spec.find_first_of(",@");
    const std::string library = spec.substr(0, separator);
    KLOG_DEBUG(0, "[PLUGIN] Loading EXTENSION plugin '%s'", library.c_str());
    void* handle = nullptr;
    if (!util::system::SharedLibrary::Open(&handle, library.c_str(), false) || handle == nullptr) {
        KLOG_ERROR("[PLUGIN] EXTENSION plugin '%s' could not be loaded: plugin skipped", library.c_str());
        return;
    }
    // Kept from here on whether or not an entry point turns up below, so that the destructor
    // closes each opened handle.
    libraries_.push_back(handle);
    KLOG_INFO("[PLUGIN] EXTENSION plugin '%s' loaded from '%s'", library.c_str(),
              ResolvedPath(handle, library).c_str());
    std::vector<util::Property> properties;
    if (separator != std::string::npos) {
        util::parse_prop_string(spec.c_str() + separator, &properties);
    }
    bool found = false;
    // One entry point: the object it returns gets its callbacks and the properties, then
    // `finish` registers it.
    auto entry = [&](const char* symbol, auto* object_type, auto set, auto prepare, auto finish) {
        void* function = nullptr;
        if (!util::system::SharedLibrary::Lookup(&function, handle, symbol)) {
            return;
        }
        // Set before the object is checked: an entry point that returns null gets its own error,
        // and the closing warning is left for libraries that export none of the known symbols.
        found = true;
        using Object = std::remove_pointer_t<decltype(object_type)>;
        // The object_type argument is a null pointer that only carries the interface type into the
        // lambda. The symbol must be a function without arguments that returns a pointer to that
        // interface, as the cast cannot check it.
        Object* object = reinterpret_cast<Object* (*)()>(function)();
        if (object == nullptr) {
            KLOG_ERROR("[PLUGIN] EXTENSION plugin '%s': %s returned no interface: ignored", library.c_str(),
                       symbol);
            return;
        }
        // The order matters: callbacks come first so that the setters can use them, and finish
        // comes last because registration may read lists that depend on the properties.
        prepare(object);
        HandProperties(object, library, properties, set);
        finish(object);
    };
    // All five symbols are tried, so one library can supply several kinds of extension at once.
    entry(
        "get_ZORN_kestroext_interface", static_cast<ZORN_kestroext*>(nullptr), &ZORN_kestroext::set_property,
        [&](ZORN_kestroext* o) { o->set_simulator_access(access_.get()); },
        [&](ZORN_kestroext* o) { AddExtension(o); });
    entry(
        "get_ZORN_kestroext_inst_interface", static_cast<ZORN_kestroext_inst_api*>(nullptr),
        &ZORN_kestroext_inst_api::set_property,
        [&](ZORN_kestroext_inst_api* o) { o->set_simulator_access(access_.get(), access_ex_.get()); },
        [&](ZORN_kestroext_inst_api* o) { AddExtension(o); });
    // The MMU unit, like the crypt unit below, is only stored in the options here. LoadExtensions
    // registers it after all libraries and instruction extensions have been handled.
    entry(
        "get_ZORN_kestroext_mmu_interface", static_cast<ZORN_kestroext_mmu_api*>(nullptr),
        &ZORN_kestroext_mmu_api::set_property,
        [&](ZORN_kestroext_mmu_api* o) { o->set_simulator_access(access_.get(), access_ex_.get()); },
        [&](ZORN_kestroext_mmu_api* o) { extension_options_.SetExtensionMemoryManagementUnit(o); });
    // A container gets the register API instead of simulator access; what it registers there lands
    // in the option record that LoadExtensions reads after the libraries.
    entry(
        "get_ZORN_kestroext_container_interface", static_cast<ZORN_kestroext_container_api*>(nullptr),
        &ZORN_kestroext_container_api::set_property,
        [&](ZORN_kestroext_container_api* o) { o->set_register_api(register_api_.get()); },
        [&](ZORN_kestroext_container_api* o) { AddExtension(o); });
    entry(
        "get_User_crypt_interface", static_cast<User_crypt*>(nullptr), &User_crypt::set_property,
        [&](User_crypt* o) { o->set_callback(crypt_callback_.get()); },
        [&](User_crypt* o) { extension_options_.SetExtensionCryptUnit(o); });
    if (!found) {
        KLOG_WARN("[PLUGIN] EXTENSION plugin '%s' did not contain any extensions", library.c_str());
    }
}

// ---------------------------------------------------------------------------------------------
// Instruction extensions

bool ExtensionManager::AddExtension(ZORN_kestroext* plugin) {
    // Returns false for a null plug-in, one that is already registered, or one with an unsupported
    // version. A plug-in that is accepted but declares nothing still gives true.
    if (plugin == nullptr) {
        return false;
    }
    // The set is keyed by the manager's own records, not by plug-in, so a repeated plug-in has to
    // be found by comparing each record's pointer.
    for (EiaExtension* known : extensions_) {
        if (known->plugin == plugin) {
            return false;
        }
    }
    const uint32_t version = plugin->version();
    const char* name = NameOf(plugin->name());
    if (version == 0 || version > kLastKestroextVersion) {
        KLOG_ERROR("[PLUGIN] Extension '%s' has unsupported interface version %u: extension ignored", name,
                   version);
        return false;
    }
    // Held by unique_ptr so that the record keeps its address when the vector grows; instructions,
    // registers, conditions, aux ranges and interrupt entries all store this pointer.
    owned_extensions_.push_back(std::make_unique<EiaExtension>());
    EiaExtension* extension = owned_extensions_.back().get();
    extension->plugin = plugin;
    extension->info.version = version;
    extensions_.insert(extension);
    KLOG_INFO("Registered Extension '%s', Interface version: %d", name, version);
    // Version 1 plug-ins are not asked for flags. Bit 0 is taken from version 2 on, bit 1 only
    // from version 3 on and only when IsHeron() holds: flags of 3 from a version 2 plug-in set
    // timing_flag alone.
    if (version > 1) {
        const uint32_t flags = plugin->get_flags();
        extension->info.timing_flag = (flags & 1) != 0;
        if (IsHeron() && version > 2) {
            extension->info.wide_operands = (flags & 2) != 0;
        }
    }
    // The member doubles as a signal from the Register functions: it is cleared, each of them sets
    // it when its list is not empty, and the earlier value is merged back afterwards. It tells
    // that something was declared, not that every entry was accepted.
    const bool had_extensions = extensions_registered_;
    extensions_registered_ = false;
    RegisterInstructions(extension);
    RegisterCoreRegisters(extension);
    RegisterAuxRanges(extension);
    RegisterConditions(extension);
    RegisterInterruptAcks(extension);
    const bool contributed = extensions_registered_;
    extensions_registered_ = had_extensions || contributed;
    if (!contributed) {
        return true;
    }
    // Has to follow the Register calls, because it stamps protection onto the records they have
    // just made.
    RegisterProtection(extension);
    if (core_ != nullptr) {
        core_->InitExtensionRegisters();
    }
    return true;
}

void ExtensionManager::RegisterInstructions(EiaExtension* extension) {
    // The table is an array of pointers ended by a null pointer.
    EiaInstructionDescriptor** table = extension->plugin->get_eia_instructions();
    if (table == nullptr || table[0] == nullptr) {
        return;
    }
    extensions_registered_ = true;
    eia_registered_ = true;
    for (EiaInstructionDescriptor** entry = table; *entry != nullptr; ++entry) {
        EiaInstructionDescriptor* descriptor = *entry;
        // Major opcodes are cut to 5 bits and minor ones to 6, so a major of 0x25 counts as 5. The
        // cut also keeps the shift for the 32-bit major mask in range.
        const uint32_t major = descriptor->major_opcode & 0x1F;
        const uint32_t key = MakeEiaKey(major, descriptor->minor_opcode & 0x3F);
        eia_major_mask_ |= 1u << major;
        EiaOperandKind kind;
        switch (descriptor->operand_kind) {
        case 1:
            kind = kEiaDualOperand;
            break;
        case 2:
            kind = kEiaSingleOperand;
            break;
        case 3:
            kind = kEiaZeroOperand;
            break;
        // The continue belongs to the for loop, so an unknown kind drops this entry alone and uses
        // up no id.
        default:
            KLOG_ERROR("EIA Instruction '%s' ' with major opcode '0x%08x'has invalid opcode kind: '0x%08x': "
                       "instruction ignored",
                       NameOf(descriptor->name), major, descriptor->operand_kind);
            continue;
        }
        auto record = std::make_unique<EiaInstruction>();
        // Ids start at 1, which leaves 0 to mean no instruction. The third accepted record gets id
        // 3 and sits in slot 2, which is how GetEiaInstruction finds it, so records must not be
        // removed or reordered.
        record->id = static_cast<uint32_t>(eia_instructions_.size() + 1);
        record->extension = extension;
        record->name = descriptor->name;
        record->descriptor = descriptor;
        record->supports_64bit_operands = extension->info.wide_operands;
        record->operand_width = descriptor->operand_widths & 3;
        record->force_wide = descriptor->force_wide != 0;
        record->timing.blocking = extension->info.timing_flag;
        record->timing.latency = descriptor->latency;
        record->timing.pipelined = descriptor->latency_position != 0;
        // Writes back into the plug-in's own descriptor, so the plug-in must supply it in writable
        // memory that lives as long as the record.
        descriptor->owner = extension->plugin;
        // The raw pointer is taken before the move below empties record; the object itself stays
        // where it is.
        eia_maps_[kind][key] = record.get();
        eia_instructions_.push_back(std::move(record));
        KLOG_DEBUG(
            2,
            "Registered EIA Instruction '%s' ' with major opcode '0x%08x' in fast lookup map with key: "
            "'0x%08x'",
            NameOf(descriptor->name), major, key);
    }
}

void ExtensionManager::RegisterCoreRegisters(EiaExtension* extension) {
    // The list is a run of bytes ended by 0, optionally led by 0xFF and an options byte. With
    // option bit 1 set, each register is followed by a permission byte: FF 02 28 01 00 declares
    // register 40 as readable only.
    const unsigned char* list = extension->plugin->get_core_registers();
    if (list == nullptr) {
        return;
    }
    uint32_t options = 0;
    if (list[0] == 0xFF) {
        options = list[1];
        KLOG_DEBUG(2, "Extended core reg options: 0x%08x", options);
        list += 2;
    }
    if (list[0] == 0) {
        return;
    }
    extensions_registered_ = true;
    const bool with_permissions = (options & 2) != 0;
    while (*list != 0) {
        const uint32_t reg = *list++;
        // Read before the register is checked, so that a rejected entry still uses up its
        // permission byte and the next one starts in the right place. Without permission bytes, 3
        // grants both reading and writing.
        const uint32_t permissions = with_permissions ? *list++ : 3;
        if (reg < 32 || reg > 59) {
            KLOG_ERROR(
                "Extended core register '%d' is outside the extension range (32-59): core register ignored",
                reg);
        } else if ((ext_core_regs_ >> reg & 1) != 0) {
            KLOG_ERROR("Extended core register '%d' already defined: core register ignored", reg);
        } else {
            // The first extension to claim a register keeps it. The masks are shifted as 64-bit
            // values because registers up to 59 do not fit in 32 bits.
            core_registers_[reg].extension = extension;
            ext_core_regs_ |= uint64_t{1} << reg;
            if ((permissions & 1) != 0) {
                ext_core_regs_readable_ |= uint64_t{1} << reg;
            }
            if ((permissions & 2) != 0) {
                ext_core_regs_writable_ |= uint64_t{1} << reg;
            }
            KLOG_DEBUG(2, "Registered extended core register '%d' with permissions '0x%02x'", reg,
                       permissions);
        }
    }
}

void ExtensionManager::RegisterAuxRanges(EiaExtension* extension) {
    const unsigned* list = extension->plugin->get_aux_ranges();
    if (list == nullptr) {
        return;
    }
    uint32_t options = 0;
    // The pair 1, 0 cannot be a real range, since its first exceeds its last, so it can mark an
    // options word. The words 1, 0, 2, 0x100, 0x10F, 1, 0 declare 0x100 to 0x10F as readable only.
    if (list[0] == 1 && list[1] == 0) {
        options = list[2];
        KLOG_DEBUG(2, "Extended aux reg options: 0x%08x", options);
        list += 3;
    }
    if (list[0] == 0) {
        return;
    }
    extensions_registered_ = true;
    const bool with_permissions = (options & 2) != 0;
    const char* name = NameOf(extension->plugin->name());
    // A zero in the place of a range's first register ends the list, so a range cannot start at
    // register 0.
    while (list[0] != 0) {
        const EiaAuxRange range{list[0], list[1]};
        const uint32_t permissions = with_permissions ? list[2] : 3;
        list += with_permissions ? 3 : 2;
        // A reversed range ends the reading of the whole list, while an overlapping one below is
        // just skipped. Ranges accepted before it stay registered.
        if (range.first > range.last) {
            KLOG_ERROR("Invalid extended aux reg range [0x%08x,0x%08x] encountered in extension '%s'",
                       range.first, range.last, name);
            return;
        }
        // Finding an overlap this way relies on the map's ordering treating overlapping ranges as
        // equal keys. FindAuxRange depends on the same property.
        const auto existing = aux_ranges_.find(range);
        if (existing != aux_ranges_.end()) {
            KLOG_ERROR("Extended aux reg range [0x%08x,0x%08x] overlaps with previously defined range "
                       "[0x%08x,0x%08x]: range ignored",
                       range.first, range.last, existing->first.first, existing->first.last);
            continue;
        }
        EiaAuxRangeRecord record;
        record.extension = extension;
        record.permissions = permissions;
        record.readable = (permissions & 1) != 0;
        record.writable = (permissions & 2) != 0;
        aux_ranges_.emplace(range, record);
        KLOG_DEBUG(2, "Registered extended aux reg range [0x%08x,0x%08x] with permissions '0x%08x'",
                   range.first, range.last, permissions);
    }
}

void ExtensionManager::RegisterConditions(EiaExtension* extension) {
    // The plain list is handled before the named one, so a condition that appears in both keeps
    // its default texts and the named entry is refused as already defined.
    if (const unsigned char* list = extension->plugin->get_conditions(); list != nullptr && list[0] != 0) {
        extensions_registered_ = true;
        for (; *list != 0; ++list) {
            ProcessConditionCode(extension, *list, nullptr, nullptr);
        }
    }
    if (extension->info.version <= 1) {
        return;
    }
    if (EiaNamedCondition** list = extension->plugin->get_named_conditions();
        list != nullptr && list[0] != nullptr) {
        extensions_registered_ = true;
        for (; *list != nullptr; ++list) {
            ProcessConditionCode(extension, (*list)->number, (*list)->name, (*list)->suffix);
        }
    }
}

void ExtensionManager::RegisterInterruptAcks(EiaExtension* extension) {
    // The list ends at 0, so interrupt 0 cannot be claimed.
    const unsigned* list = extension->plugin->get_interrupt_acks();
    if (list == nullptr || list[0] == 0) {
        return;
    }
    extensions_registered_ = true;
    for (; *list != 0; ++list) {
        // emplace leaves an existing entry alone, so the first extension to claim an interrupt
        // keeps it.
        if (!interrupt_acks_.emplace(*list, extension).second) {
            KLOG_ERROR(
                "Interrupt acknowledge request for interrupt '%d' already registered: acknowledge request "
                "ignored",
                *list);
            continue;
        }
        KLOG_DEBUG(2, "Registered interrupt ack request for interrupt '%d'", *list);
    }
}

// Works out whether the extension is limited to kernel mode or tied to a permission group, then
// copies the result into each record it owns. With neither, the records keep their defaults.
void ExtensionManager::RegisterProtection(EiaExtension* extension) {
    EiaExtensionInfo& info = extension->info;
    const char* name = NameOf(extension->plugin->name());
    uint32_t mode = 0;
    if (info.version > 3) {
        mode = extension->plugin->get_mode();
        info.kernel_only = mode == 2;
        if (info.kernel_only) {
            protection_in_use_ = true;
            KLOG_DEBUG(2, "Extension '%s' is kernel-mode only", name);
        }
    }
    // Up to version 3 there is no mode to ask for, so a non-null group pointer is enough. A
    // version 4 plug-in must also report mode 4. The group is cut to 5 bits, so 33 becomes 1.
    if (!IsFinchOrSiskin() && (info.version <= 3 || mode == 4)) {
        if (const unsigned* group = extension->plugin->get_protection_group()) {
            info.has_group = true;
            info.group = *group & 0x1F;
            protection_in_use_ = true;
            KLOG_DEBUG(2, "Extension '%s' is protected using extension group %d", name, info.group);
        }
    }
    if (!info.kernel_only && !info.has_group) {
        return;
    }
    // What the extension declared carries its protection for the decoder and the checks.
    EiaProtection protection;
    protection.kernel_only = info.kernel_only;
    // -1 stands for no group, because 0 is a valid group number.
    protection.permission_bit = info.has_group ? static_cast<int32_t>(info.group) : -1;
    for (const auto& record : eia_instructions_) {
        if (record->extension == extension) {
            record->protection = protection;
        }
    }
    for (EiaCoreRegister& reg : core_registers_) {
        if (reg.extension == extension) {
            reg.protection = protection;
        }
    }
    for (EiaCondition& condition : conditions_) {
        if (condition.extension == extension) {
            condition.protection = protection;
        }
    }
    for (auto& [range, record] : aux_ranges_) {
        if (record.extension == extension) {
            record.kernel_only = info.kernel_only;
            record.permission_group = protection.permission_bit;
        }
    }
    records_kept_ = true;
    permission_checking_ = true;
    mode2_registered_ = true;
}

// ---------------------------------------------------------------------------------------------
// Other plug-in objects

bool ExtensionManager::AddExtension(ZORN_kestroext_inst_api* api) {
    // The insert also serves as the duplicate test: second is false when the object is already in
    // the set. The container version below works the same way.
    if (api == nullptr || !inst_apis_.insert(api).second) {
        return false;
    }
    KLOG_INFO("Registered Instructions Extension '%s', Interface version: %d", NameOf(api->name()),
              api->version());
    return true;
}

bool ExtensionManager::AddExtension(ZORN_kestroext_container_api* container) {
    if (container == nullptr || !containers_.insert(container).second) {
        return false;
    }
    KLOG_INFO("Registered Extension Container '%s', Interface version: %d", NameOf(container->name()),
              container->version());
    return true;
}

bool ExtensionManager::AddExtension(ZORN_kestroext_mmu_api* mmu) {
    // Needs a core, unlike the other overloads, because the unit that drives the extension is
    // created for and configured with it.
    if (mmu == nullptr || core_ == nullptr) {
        return false;
    }
    mmu::MemoryUnitInterface* unit =
        mmu::MemoryUnitInterface::GetFactory()->CreateObject(mmu::MemoryUnitInterface::kExtensionMmu, core_);
    if (unit == nullptr) {
        KESTRO_UNREACHABLE();
    }
    // Stored before Configure runs, so the extension is already in place should the configuration
    // ask for it.
    mmu_ = mmu;
    unit->Configure(core_);
    KLOG_INFO("Registered Memory Management Extension '%s', Interface version: %d", NameOf(mmu->name()),
              mmu->version());
    // Only an answer of exactly 1 turns the override on; any other value leaves the core's setting
    // untouched.
    if (mmu->misaligned_exception_override() == 1) {
        core_->SetMisalignedExceptionOverride(true);
        KLOG_INFO("Memory Management Extension registered misaligned exception override");
    }
    return true;
}

bool ExtensionManager::AddExtension(User_crypt* crypt) {
    if (crypt == nullptr) {
        return false;
    }
    crypt_ = crypt;
    crypt_version_ = crypt->version();
    KLOG_INFO("Registered Crypt Extension '%s', Interface version: %d", NameOf(crypt->name()),
              crypt_version_);
    // A registered crypt unit always turns code cryption on. Data cryption needs version 2 or
    // later and method 2: method 1 is reported and switches it off, and any other method leaves it
    // off.
    code_cryption_ = true;
    if (crypt_version_ >= 2) {
        const uint32_t method = crypt->method();
        KLOG_DEBUG(2, "Cryption method: %d", method);
        if (method == 1) {
            KLOG_ERROR(
                "Crypt Extension '%s' indicates use of hardware data cryption, Kestro will *not* call the "
                "extension for data cryption",
                NameOf(crypt->name()));
            data_cryption_ = false;
        } else {
            data_cryption_ = method == 2;
        }
    }
    KLOG_DEBUG(2, "Cryption: code:%d data:%d", code_cryption_, data_cryption_);
    if (core_ != nullptr) {
        core_->SetCryptEnabled(code_cryption_, data_cryption_);
    }
    return true;
}

void ExtensionManager::PrepareForNewSimulation() {
    // Only instruction extensions, instruction APIs and the MMU extension are told about a new
    // run; containers and the crypt unit get no call.
    for (EiaExtension* extension : extensions_) {
        extension->plugin->prepare_for_new_simulation();
    }
    for (ZORN_kestroext_inst_api* api : inst_apis_) {
        api->prepare_for_new_simulation();
    }
    if (mmu_ != nullptr) {
        mmu_->prepare_for_new_simulation();
    }
}

// Offers the instruction to each API in turn, and the first one to return non-zero wins. When none
// does, the result is false and neither plugin nor answer has been written.
bool ExtensionManager::DecodeByInstructionApis(uint32_t pc, uint32_t available, uint32_t inst,
                                               const void** plugin, uint32_t answer[7]) const {
    for (ZORN_kestroext_inst_api* api : inst_apis_) {
        // A fresh record for each API keeps anything written by one that declined from reaching
        // the next.
        EiaDecodeRecord record{};
        record.size = available;
        record.instruction = inst;
        if (api->decode(pc, &record) == 0) {
            continue;
        }
        answer[0] = record.size;
        answer[1] = record.instruction;
        // Capped at 8, so a record that says 12 is passed on as 8; the answer has room for just
        // the two limm words that follow.
        answer[2] = record.trailing > 8 ? 8 : record.trailing;
        answer[3] = record.limm[0];
        answer[4] = record.limm[1];
        answer[5] = record.class_code;
        answer[6] = record.own;
        *plugin = api;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Look-ups

const EiaInstruction* ExtensionManager::FindEiaInstruction(EiaOperandKind kind, uint32_t key) const {
    // Guards the array index below. The key must be built as in RegisterInstructions, from a 5-bit
    // major and a 6-bit minor opcode, or nothing will match.
    if (kind >= kEiaOperandKindCount) {
        return nullptr;
    }
    const auto found = eia_maps_[kind].find(key);
    return found != eia_maps_[kind].end() ? found->second : nullptr;
}

const EiaInstruction* ExtensionManager::GetEiaInstruction(uint32_t id) const {
    // Ids are one-based, so id 1 is slot 0 and the highest valid id equals the number of records.
    if (id == 0 || id > eia_instructions_.size()) {
        return nullptr;
    }
    return eia_instructions_[id - 1].get();
}

const EiaCoreRegister* ExtensionManager::GetExtensionCoreRegister(uint32_t reg) const {
    return IsExtensionCoreRegister(reg) ? &core_registers_[reg] : nullptr;
}

const EiaCondition* ExtensionManager::GetExtensionCondition(uint32_t number) const {
    if (number < kFirstExtensionCondition || number > kLastExtensionCondition) {
        return nullptr;
    }
    const uint32_t index = number - kFirstExtensionCondition;
    // Null for a number in range that no extension defined, whereas GetConditionName still returns
    // its default text.
    return condition_defined_[index] ? &conditions_[index] : nullptr;
}

const char* ExtensionManager::GetConditionName(uint32_t number) const {
    if (number < kFirstExtensionCondition || number > kLastExtensionCondition) {
        return nullptr;
    }
    // The pointer belongs to the stored string, so it must not be kept across a registration that
    // could replace the text.
    return condition_names_[number - kFirstExtensionCondition].c_str();
}

const char* ExtensionManager::GetConditionSuffix(uint32_t number) const {
    if (number < kFirstExtensionCondition || number > kLastExtensionCondition) {
        return nullptr;
    }
    return condition_suffixes_[number - kFirstExtensionCondition].c_str();
}

bool ExtensionManager::ProcessConditionCode(EiaExtension* extension, uint32_t number, const char* name,
                                            const char* suffix) {
    // Claims one condition for an extension; the first claim wins. Number 0x12 without texts
    // becomes "<c18>" with suffix ".<c18>", and a name "foo" without a suffix gets ".foo".
    if (number < kFirstExtensionCondition || number > kLastExtensionCondition) {
        KLOG_ERROR("EIA Condition '0x%08x' is outside the extension range (0x10-0x1F): condition ignored",
                   number);
        return false;
    }
    const uint32_t index = number - kFirstExtensionCondition;
    if (condition_defined_[index]) {
        KLOG_ERROR("EIA Condition '0x%08x' already defined: condition ignored", number);
        return false;
    }
    condition_defined_[index] = true;
    conditions_[index] = EiaCondition{extension, EiaProtection{}};
    condition_names_[index] = name != nullptr ? name : "<c" + std::to_string(number) + ">";
    // Built from the name, so the name has to be set first. A suffix given by the plug-in is used
    // as it is, without a dot being added.
    condition_suffixes_[index] = suffix != nullptr ? std::string(suffix) : "." + condition_names_[index];
    conditions_registered_ = true;
    KLOG_DEBUG(2, "Registered EIA '%s' number '0x%08x'", condition_names_[index].c_str(), number);
    return true;
}

uint32_t ExtensionManager::EvaluateCondition(EiaExtension* extension, uint32_t number) {
    if (extension == nullptr || extension->plugin == nullptr) {
        return 0;
    }
    // Turns any non-zero answer into 1, so callers can rely on 0 or 1. Registered numbers end at
    // 0x1F, so the narrowing to a byte loses nothing for them.
    return extension->plugin->eval_condition(static_cast<unsigned char>(number)) != 0 ? 1 : 0;
}

const EiaAuxRangeRecord* ExtensionManager::FindAuxRange(uint32_t aux) const {
    // Looks for a range that covers the register by searching with a range of just that one
    // register.
    const auto found = aux_ranges_.find(EiaAuxRange{aux, aux});
    return found != aux_ranges_.end() ? &found->second : nullptr;
}

EiaExtension* ExtensionManager::GetInterruptAckOwner(uint32_t line) const {
    const auto found = interrupt_acks_.find(line);
    return found != interrupt_acks_.end() ? found->second : nullptr;
}

// False means no extension claimed the line and nobody was called, which leaves the
// acknowledgement to the caller.
bool ExtensionManager::AcknowledgeInterrupt(uint32_t line) const {
    EiaExtension* owner = GetInterruptAckOwner(line);
    if (owner == nullptr) {
        return false;
    }
    owner->plugin->acknowledge_interrupt(line);
    return true;
}

uint32_t ExtensionManager::GetExtensionPermission(uint32_t kind) const {
    switch (kind) {
    case kExtensionPermissionSpfp:
        return extension_options_.perms_spfp;
    case kExtensionPermissionDpfp:
        return extension_options_.perms_dpfp;
    case kExtensionPermissionXyAndCoreRegs:
        return IsPlover() ? 1 : 0;
    case kExtensionPermissionXyAndCoreRegs + 1:
        return IsPlover() ? 2 : 0;
    default:
        return 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Crypt unit

uint32_t ExtensionManager::GetCryptSize(uint32_t address, uint32_t access_flags) {
    // Slot 1 serves accesses with flag bit 1 set and slot 0 all others. A non-zero slot is a
    // remembered answer that ends the question, so the crypt unit must be registered before the
    // first call or the defaults will stay.
    const uint32_t data = (access_flags & 2) != 0 ? 1 : 0;
    if (crypt_granule_[data] != 0) {
        return crypt_granule_[data];
    }
    // Fills both slots at once, 2 bytes for slot 0 and 4 for slot 1, so the crypt unit is not
    // asked again afterwards.
    auto defaults = [&] {
        crypt_granule_[0] = 2;
        crypt_granule_[1] = 4;
        return crypt_granule_[data];
    };
    if (crypt_ == nullptr || crypt_version_ <= 2) {
        return defaults();
    }
    const uint16_t answer = crypt_->granule(address, access_flags);
    // A size in the high byte holds for every address and is remembered: 0x2000 means 32 bits, so
    // 4 bytes from now on. A size in the low byte alone, such as 0x0010 for 2 bytes, counts for
    // this call only, and the unit is asked again next time.
    if ((answer >> 8) != 0) {
        crypt_granule_[data] = GranuleOf(answer >> 8);
        return crypt_granule_[data];
    }
    if ((answer & 0xFF) != 0) {
        return GranuleOf(answer & 0xFF);
    }
    return defaults();
}

uint32_t ExtensionManager::GetBCRSecBuild() const {
    if (crypt_ != nullptr && crypt_version_ > 2) {
        // A zero answer means the unit leaves the value to the manager, which then derives it from
        // the cryption flags below.
        if (const uint32_t value = crypt_->security_build()) {
            return value;
        }
    }
    if (crypt_ == nullptr) {
        return 0;
    }
    // With code cryption alone this gives 0x401, and with data cryption as well 0x501.
    return (data_cryption_ ? 0x100u : 0u) | (code_cryption_ ? 0x401u : 0x001u);
}

// Index 0 gives "<c16>" and ".<c16>", the same form ProcessConditionCode builds for a condition
// without texts; the two should be changed together.
void ExtensionManager::SetDefaultConditionTexts(uint32_t index) {
    condition_names_[index] = "<c" + std::to_string(index + kFirstExtensionCondition) + ">";
    condition_suffixes_[index] = "." + condition_names_[index];
}

} // namespace kestro::sys::cpu
