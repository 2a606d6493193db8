#ifndef KESTRO_API_GDB_GDBRSP_H
#define KESTRO_API_GDB_GDBRSP_H

class KESTRO_ZORN_EX;

// The GDB remote-serial-protocol server as the stand-alone program sees it. Programs built
// elsewhere may call it, so the slot order is a contract: slot 0 is a placeholder.
class GDB_RSP_api {
public:
    virtual void FUNC0_dummy() {}
    // 1.
    virtual int version() = 0;
    // Does not free the object.
    virtual void destroy() = 0;
    // The server has no properties: always 0.
    virtual int process_property(const char* name, const char* value) = 0;
    // Listens on `port` of the loopback address, serves one client until it leaves and
    // answers 1; 0 when the server could not start (the reason is printed). A null or empty
    // `target_description_path` selects the built-in register map, else the file's.
    virtual int start(KESTRO_ZORN_EX* extended, unsigned port, const char* target_description_path) = 0;

protected:
    ~GDB_RSP_api() = default;
};

extern "C" {
__attribute__((visibility("default"))) GDB_RSP_api* get_GDB_RSP_interface();
}

#endif
