#include "api/zorn/ZornIntContext.h"

#include <algorithm>

#include "sys/System.h"

namespace kestro::zornint {

namespace {

ioc::ContextItemInterface* CreateZornIntContext(ioc::Context*, const char* name) {
    return new ZornIntContext(name);
}

// The registry knows nothing of this layer; it learns how to build the type-9 item here.
const bool kCreatorInstalled = ioc::ContextItemInterfaceFactory::SetCreator(
    ioc::ContextItemInterface::kTypeZornIntContext, CreateZornIntContext);

} // namespace

ZornIntContextItem::ZornIntContextItem() {
    ResetConfiguration();
}

void ZornIntContextItem::ResetConfiguration() {
    configuration = std::make_unique<arch::Configuration>(&sim_options, &cpu_options, &isa_options, false);
    configuration_built = false;
}

// A system still held here belongs to interfaces that were never destroyed; it is left alone
// rather than torn down under them.
ZornIntContextItem::~ZornIntContextItem() = default;

void ZornIntContextItem::AddInstance(Kestro_zorn_intf* instance) {
    instances.push_back(instance);
}

void ZornIntContextItem::RemoveInstance(Kestro_zorn_intf* instance) {
    auto it = std::find(instances.begin(), instances.end(), instance);
    if (it == instances.end())
        return;
    instances.erase(it);
    if (!instances.empty())
        return;
    if (system != nullptr) {
        // The system prints its statistics on the way down when the flag is set.
        FLAG_verbose = flags.print_stats_on_exit != 0;
        delete system;
        system = nullptr;
    }
    system_built = false;
    retired_isa_options.clear();
    retired_cpu_options.clear();
    // The components of the old configuration point at the option records of interfaces
    // that are gone.
    ResetConfiguration();
}

ZornIntContext::ZornIntContext(const char* name) {
    ioc::CopyItemName(name_, name);
    (void)kCreatorInstalled;
}

ZornIntContext::~ZornIntContext() {
    for (auto& [id, item] : items_)
        delete item;
    items_.clear();
    for (ZornIntContextItem* item : replaced_)
        delete item;
    replaced_.clear();
}

ZornIntContext* ZornIntContext::GetInstance() {
    return static_cast<ZornIntContext*>(ioc::Context::Global()->create_item(
        ioc::ContextItemInterface::kTypeZornIntContext, ioc::ContextItemId::kZornIntContext));
}

ZornIntContextItem* ZornIntContext::GetItem(uint64_t id) const {
    auto it = items_.find(id);
    return it != items_.end() ? it->second : nullptr;
}

void ZornIntContext::SetItem(uint64_t id, ZornIntContextItem* item) {
    auto [it, inserted] = items_.emplace(id, item);
    if (inserted || it->second == item)
        return;
    replaced_.push_back(it->second);
    it->second = item;
}

} // namespace kestro::zornint
