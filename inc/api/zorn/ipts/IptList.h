#ifndef KESTRO_API_ZORN_IPTS_IPTLIST_H
#define KESTRO_API_ZORN_IPTS_IPTLIST_H

#include <cstddef>
#include <cstdint>

// The slots every instrumentation-point object of the extended interface shares. The objects
// are handed to hosts built elsewhere, so the slot order is a contract; each kind adds its own
// slots from 5 on.
class KESTRO_IPT {
public:
    virtual void FUNC0_dummy() {}
    virtual int version() = 0;
    // Does nothing to the object: the extended interface owns it.
    virtual void destroy() = 0;
    virtual const char* name() = 0;
    virtual const char* description() = 0;

protected:
    ~KESTRO_IPT() = default;
};

// One entry of the list: the point's id (1 to 15) and the object.
struct KESTRO_IPT_entry {
    uint32_t id;
    KESTRO_IPT* ipt;
};

// What available_ipts returns: version 1 and a null-terminated list of entry pointers.
struct KESTRO_IPT_list {
    uint32_t version;
    KESTRO_IPT_entry** entries;
};

// Hosts built elsewhere walk these records: their layouts are pinned.
static_assert(offsetof(KESTRO_IPT_entry, ipt) == 8 && sizeof(KESTRO_IPT_entry) == 16,
              "KESTRO_IPT_entry layout");
static_assert(offsetof(KESTRO_IPT_list, entries) == 8 && sizeof(KESTRO_IPT_list) == 16,
              "KESTRO_IPT_list layout");

#endif
