#ifndef KESTRO_API_GDB_SOCKET_H
#define KESTRO_API_GDB_SOCKET_H

#include <netinet/in.h>

namespace kestro::gdb {

// One TCP/IPv4 socket descriptor. Errors that leave nothing to go on with (no socket, no bind)
// end the process after one line on the standard error stream; a peer that goes away only
// closes the descriptor, so that a server outlives its clients.
class Socket {
public:
    Socket();
    virtual ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool create();
    // Binds the loopback address only: a debugger client reads and writes all of the target's
    // memory (and, with system-call emulation, the host's files), so the server must not be
    // reachable from the network.
    bool bind(int port);
    bool listen() const;
    // Accepts one client into `client`; true also when a non-blocking listener had nothing to
    // accept (the client's descriptor is then -1).
    bool accept(Socket& client, bool non_blocking) const;
    bool connect(const char* dotted_ipv4, int port);
    bool set_non_blocking(bool non_blocking);
    // The bytes read; 0 when nothing was there or the peer has gone (the descriptor is then
    // closed). Reading with a closed descriptor answers 0.
    int read(unsigned char* buffer, int size);
    // The bytes sent (perhaps fewer than `length`); -1 when the peer has gone, which closes
    // the descriptor.
    int write(const unsigned char* data, int length);
    int close();
    int get_sock() const { return sock_; }
    // The port the socket is bound to (0 when unbound): with port 0 the system chose it.
    int bound_port() const;
    [[noreturn]] void socket_error(const char* operation);

    static bool DLLInit() { return true; }
    static bool DLLExit() { return true; }

protected:
    int sock_ = -1;
    // The local address after bind; accept stores the peer's address here.
    mutable sockaddr_in address_;

private:
    static int dll_control_counter;
};

class ServerSocket : public Socket {
public:
    ~ServerSocket() override = default;
    // create, bind(port), listen.
    bool create(int port);
};

class ClientSocket : public Socket {
public:
    ~ClientSocket() override = default;
    // create, set_non_blocking, connect.
    bool create(const char* address, int port, bool non_blocking);
};

} // namespace kestro::gdb

#endif
