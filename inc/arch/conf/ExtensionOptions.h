#ifndef KESTRO_ARCH_CONF_EXTENSIONOPTIONS_H
#define KESTRO_ARCH_CONF_EXTENSIONOPTIONS_H

#include <cstdint>
#include <set>
#include <string>

// Interfaces of extension plug-ins; the extension manager defines and manages them.
class ZORN_kestroext;
class ZORN_kestroext_inst_api;
class ZORN_kestroext_mmu_api;
class User_crypt;

namespace kestro::arch::conf {

// The extension plug-ins asked for by one core and the units they registered. Embedded in
// every IsaOptions. None of the pointers is owned: the extension manager owns the plug-ins.
class ExtensionOptions {
public:
    ExtensionOptions() = default;
    ~ExtensionOptions() = default;

    bool HasExtensionMemoryManagementUnit() const { return mmu_unit != nullptr; }
    ZORN_kestroext_mmu_api* GetExtensionMemoryManagementUnit() const { return mmu_unit; }
    // The last unit set wins; null clears it.
    void SetExtensionMemoryManagementUnit(ZORN_kestroext_mmu_api* unit) { mmu_unit = unit; }

    bool HasExtensionCryptUnit() const { return crypt_unit != nullptr; }
    User_crypt* GetExtensionCryptUnit() const { return crypt_unit; }
    void SetExtensionCryptUnit(User_crypt* unit) { crypt_unit = unit; }

    // Extension specifications "<extension>[@<prop>=<val>@..]" as written.
    std::set<std::string> ext;
    std::set<ZORN_kestroext*> loaded;
    std::set<ZORN_kestroext_inst_api*> inst_apis;
    // Permission groups of the FPX units as the mask 1 << group; 0 means unprotected.
    uint32_t perms_spfp = 0;
    uint32_t perms_dpfp = 0;
    bool always_check_ext_dcode = false;
    ZORN_kestroext_mmu_api* mmu_unit = nullptr;
    User_crypt* crypt_unit = nullptr;
};

} // namespace kestro::arch::conf

#endif
