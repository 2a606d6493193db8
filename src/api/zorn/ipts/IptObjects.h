#ifndef KESTRO_SRC_API_ZORN_IPTS_IPTOBJECTS_H
#define KESTRO_SRC_API_ZORN_IPTS_IPTOBJECTS_H

// The sixteen instrumentation-point objects of the extended interface.

#include <cstdint>
#include <memory>
#include <vector>

#include "api/zorn/ipts/InspectionIpts.h"
#include "api/zorn/ipts/IptList.h"
#include "api/zorn/ipts/SubscriptionIpts.h"

struct IocContextItem__;
class ZORN_intf;

namespace kestro::zornint {

class KESTRO_ZORN_EX_impl;

// How the extended interface holds the objects: the contract classes have no virtual
// destructor (it would take slots of their own), so ownership goes through this second base.
class OwnedIpt {
public:
    virtual ~OwnedIpt() = default;
    virtual KESTRO_IPT* ipt() = 0;
};

// The common slots: version 1, a destroy that leaves the object to the extended interface,
// and constant texts.
template <typename Base> class IptObject : public Base, public OwnedIpt {
public:
    IptObject(const char* name, const char* description) : name_(name), description_(description) {}

    int version() override { return 1; }
    void destroy() override {}
    const char* name() override { return name_; }
    const char* description() override { return description_; }
    KESTRO_IPT* ipt() override { return this; }

private:
    const char* name_;
    const char* description_;
};

struct IptEntry {
    uint32_t id;
    std::unique_ptr<OwnedIpt> object;
};

// The core's instrumentation-point manager, found through the registry as a plug-in finds
// it; null without a system.
IocContextItem__* FindIptManager(ZORN_intf* zorn);

// The objects in list order. The inspection objects take what they list (registers,
// counters) from the core as it is at this call.
std::vector<IptEntry> BuildIpts(KESTRO_ZORN_EX_impl* ex);

// The objects of each kind, for the list.
std::unique_ptr<OwnedIpt> NewAboutToExecuteInstructionIpt(ZORN_intf* zorn);
std::unique_ptr<OwnedIpt> NewBeginInstructionExecutionIpt(ZORN_intf* zorn);
std::unique_ptr<OwnedIpt> NewBeginBasicBlockIpt(ZORN_intf* zorn);
std::unique_ptr<OwnedIpt> NewEndInstructionExecutionIpt(ZORN_intf* zorn);
std::unique_ptr<OwnedIpt> NewEventIpt(ZORN_intf* zorn);
std::unique_ptr<OwnedIpt> NewTracingIpt(ZORN_intf* zorn);

std::unique_ptr<OwnedIpt> NewCoreRegistersIpt(KESTRO_ZORN_EX_impl* ex);
std::unique_ptr<OwnedIpt> NewDisassemblyIpt(KESTRO_ZORN_EX_impl* ex);
std::unique_ptr<OwnedIpt> NewCoreTimeIpt(KESTRO_ZORN_EX_impl* ex);
std::unique_ptr<OwnedIpt> NewAuxMemoryInspectionIpt(KESTRO_ZORN_EX_impl* ex);
std::unique_ptr<OwnedIpt> NewMemoryInspectionIpt(KESTRO_ZORN_EX_impl* ex);
std::unique_ptr<OwnedIpt> NewDebugStateIpt(KESTRO_ZORN_EX_impl* ex);
std::unique_ptr<OwnedIpt> NewCurrentInstructionIpt(KESTRO_ZORN_EX_impl* ex);
std::unique_ptr<OwnedIpt> NewImageLoaderIpt(KESTRO_ZORN_EX_impl* ex);
std::unique_ptr<OwnedIpt> NewCountersIpt(KESTRO_ZORN_EX_impl* ex);
std::unique_ptr<OwnedIpt> NewCommandProcessorIpt(KESTRO_ZORN_EX_impl* ex);

} // namespace kestro::zornint

#endif
