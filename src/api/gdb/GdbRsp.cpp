// The GDB server's entry: one client per start.
#include "api/gdb/GdbRsp.h"

#include <cstdio>
#include <string>

#include "api/gdb/GdbConnection.h"
#include "api/zorn/KestroZornEx.h"

namespace kestro::gdb {

namespace {

// FindEventIpt compares this with the id field of each listed entry, not with a position in the
// list.
constexpr uint32_t kEventIptId = 14;

// Null means that no event source exists; start then serves the client without subscribing.
KESTRO_EventIPT* FindEventIpt(KESTRO_ZORN_EX* extended) {
    KESTRO_IPT_list* list = extended->available_ipts();
    if (list == nullptr || list->entries == nullptr)
        return nullptr;
    // The list carries no count: available_ipts ends it with a null pointer, and that is the only
    // stop here.
    for (KESTRO_IPT_entry** entry = list->entries; *entry != nullptr; ++entry)
        if ((*entry)->id == kEventIptId)
            return static_cast<KESTRO_EventIPT*>((*entry)->ipt);
    return nullptr;
}

} // namespace

// Blocks until the client has gone. Returns 1 after a served session and 0 when any step before it
// fails.
int GDB_RSP::start(KESTRO_ZORN_EX* extended, unsigned port, const char* target_description_path) {
    // A null interface and one of another type both end as null here, so one test covers them.
    ZORN_intf* zorn = extended != nullptr ? dynamic_cast<ZORN_intf*>(extended->get_zorn()) : nullptr;
    if (zorn == nullptr) {
        std::fprintf(stderr, "\nGDB server: no debugger interface to serve\n");
        return 0;
    }
    Gdb_Socket client(zorn);
    if (!client.HasCore()) {
        std::fprintf(stderr, "\nGDB server: the simulation has not been built\n");
        return 0;
    }
    if (!client.ReserveReply(3))
        return 0;
    RegisterMap map;
    if (target_description_path != nullptr && target_description_path[0] != '\0') {
        std::string error;
        if (!LoadTargetDescription(target_description_path, &map, &error)) {
            std::fprintf(stderr, "%s", error.c_str());
            return 0;
        }
    } else {
        BuildBuiltInMap(&map);
    }
    client.set_register_map(&map);
    // Checked before bind narrows the port to 16 bits: 65536 would become 0, which asks the kernel
    // for a port of its own choice.
    if (port == 0 || port > 0xFFFF) {
        std::fprintf(stderr, "\nPort parameter has not been set to a valid value!\n");
        return 0;
    }
    ServerSocket listener;
    if (!listener.create(static_cast<int>(port))) {
        std::fprintf(stderr, "\nfailed to create master server socket");
        return 0;
    }
    // With nothing waiting, accept returns true and leaves the client closed, so the descriptor is
    // tested as well.
    if (!listener.accept(client, false) || client.get_sock() < 0) {
        std::printf("\nfailed to accept client connection");
        std::fflush(stdout);
        return 0;
    }
    // One client at a time: nobody else may connect while this one is served.
    listener.close();

    KESTRO_EventSubscriber_impl* subscriber =
        new KESTRO_EventSubscriber_impl(&client, client.sc_mode() ? KESTRO_EventSubscriber_impl::kSCEvent
                                                                  : KESTRO_EventSubscriber_impl::kEvent);
    KESTRO_EventIPT* events = FindEventIpt(extended);
    if (events != nullptr)
        events->subscribe(subscriber);
    while (client.get_sock() >= 0 && client.ReceiveStep()) {
    }
    // Unsubscribed before destroy, so that the event source does not keep a pointer to a
    // subscriber that was released.
    if (events != nullptr)
        events->unsubscribe(subscriber);
    subscriber->destroy();
    client.close();
    return 1;
}

} // namespace kestro::gdb

GDB_RSP_api* get_GDB_RSP_interface() {
    // The server keeps nothing between calls, and destroy does not free it: one object serves
    // every caller.
    static kestro::gdb::GDB_RSP server;
    return &server;
}
