/*
 * Wraps one IPv4 TCP descriptor for the debugger connection, with a listening and a connecting
 * variant built on the same base. A listener goes through create, bind and listen, and accept then
 * fills in a second Socket with the new descriptor. The value -1 in sock_ means closed; read and
 * write set it when the peer has gone, so callers learn of the end of a session from the
 * descriptor. Errors outside the expected set print a message and end the process through
 * socket_error.
 */
#include "api/gdb/Socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kestro::gdb {

namespace {

constexpr int kBacklog = 6;

// Errors that say the peer has gone or the connection broke: the session ends, the process
// goes on.
bool PeerGone(int error) {
    return error == ECONNRESET || error == EPIPE || error == ENOTCONN || error == ETIMEDOUT ||
           error == ECONNABORTED || error == EHOSTUNREACH || error == ENETUNREACH;
}

} // namespace

// Counts the live Socket objects: the first one runs DLLInit and the last one destroyed runs
// DLLExit.
int Socket::dll_control_counter = 0;

Socket::Socket() {
    std::memset(&address_, 0, sizeof(address_));
    if (dll_control_counter++ == 0 && !DLLInit())
        socket_error("Failed to initialise Socket API");
}

Socket::~Socket() {
    close();
    if (--dll_control_counter == 0 && !DLLExit())
        socket_error("Failed to exit Socket API");
}

// Drops an earlier descriptor first. A failing call ends the process in socket_error, so a return
// means success.
bool Socket::create() {
    close();
    sock_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sock_ < 0)
        socket_error("socket()");
    const int on = 1;
    // Lets a restarted server bind its port again while connections of the previous run are still
    // in TIME_WAIT.
    if (::setsockopt(sock_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
        socket_error("setsockopt()");
    return true;
}

bool Socket::bind(int port) {
    address_.sin_family = AF_INET;
    address_.sin_port = htons(static_cast<uint16_t>(port));
    // Bound to the loopback address, so only processes on this host can connect.
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(sock_, reinterpret_cast<sockaddr*>(&address_), sizeof(address_)) != 0)
        socket_error("bind()");
    return true;
}

// Asks the kernel, so it also gives the real port after a bind to port 0. Returns 0 when the
// socket is closed or the query fails.
int Socket::bound_port() const {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    if (sock_ < 0 || ::getsockname(sock_, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
}

bool Socket::listen() const {
    if (sock_ < 0)
        return false;
    return ::listen(sock_, kBacklog) == 0;
}

bool Socket::accept(Socket& client, bool non_blocking) const {
    client.close();
    socklen_t length = sizeof(address_);
    int fd;
    do {
        fd = ::accept(sock_, reinterpret_cast<sockaddr*>(&address_), &length);
    } while (fd < 0 && errno == EINTR);
    // Stored before the test, so a failed accept leaves the client at -1, which is the closed
    // state.
    client.sock_ = fd;
    // True with a closed client means that nobody was waiting on a non-blocking listener; the
    // caller must look at the descriptor too.
    if (fd < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK;
    // A client that goes away must not end the process through SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGIO, SIG_IGN);
    // O_ASYNC makes the kernel signal input with SIGIO, which would end a Linux process by
    // default. The signal is therefore ignored before the flag is set.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_ASYNC) != 0)
        return false;
    if (::fcntl(fd, F_SETOWN, ::getpid()) != 0)
        return false;
    // Acknowledgements and replies are a few bytes each: held back for coalescing, every
    // exchange would wait for the peer's delayed acknowledgement.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return client.set_non_blocking(non_blocking);
}

bool Socket::connect(const char* dotted_ipv4, int port) {
    if (sock_ < 0 || dotted_ipv4 == nullptr)
        return false;
    address_.sin_family = AF_INET;
    address_.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, dotted_ipv4, &address_.sin_addr) != 1)
        return false;
    if (::connect(sock_, reinterpret_cast<sockaddr*>(&address_), sizeof(address_)) == 0)
        return true;
    // A non-blocking connect that is still under way counts as success.
    return errno == EINPROGRESS;
}

bool Socket::set_non_blocking(bool non_blocking) {
    const int flags = ::fcntl(sock_, F_GETFL);
    if (flags < 0)
        return false;
    const int wanted = non_blocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(sock_, F_SETFL, wanted) == 0;
}

// Returns the bytes received, or 0 both when nothing has arrived yet and when the connection has
// ended. The two differ in the descriptor, which is -1 after an end.
int Socket::read(unsigned char* buffer, int size) {
    if (sock_ < 0)
        return 0;
    if (size <= 0) {
        // A read of nothing ends the connection, as a peer that closed it does.
        close();
        return 0;
    }
    for (;;) {
        const ssize_t n = ::recv(sock_, buffer, static_cast<size_t>(size), 0);
        if (n > 0)
            return static_cast<int>(n);
        if (n == 0) {
            close();
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        if (PeerGone(errno)) {
            // Kept open, the descriptor would read nothing for ever and its server never end.
            close();
            return 0;
        }
        socket_error("read()");
    }
}

// Makes one successful send and returns its count, which may be less than length. Returns -1 once
// the socket is closed.
int Socket::write(const unsigned char* data, int length) {
    if (sock_ < 0)
        return -1;
    for (;;) {
        // A negative length is sent as 0, since the cast to size_t would turn it into a huge one.
        const ssize_t n = ::send(sock_, data, length > 0 ? static_cast<size_t>(length) : 0, MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        if (PeerGone(errno)) {
            close();
            return -1;
        }
        socket_error("write()");
    }
}

int Socket::close() {
    if (sock_ < 0)
        return -1;
    const int result = ::close(sock_);
    // Marked closed at once, so a second close cannot hit a descriptor number the kernel has since
    // given to something else.
    sock_ = -1;
    return result;
}

void Socket::socket_error(const char* operation) {
    // The message is built before close, which may change errno.
    std::fprintf(stderr, "\n%s%s: %s\n", "ZORN Socket: ", operation, std::strerror(errno));
    std::fflush(stderr);
    close();
    std::exit(1);
}

bool ServerSocket::create(int port) {
    return Socket::create() && bind(port) && listen();
}

bool ClientSocket::create(const char* address, int port, bool non_blocking) {
    // The blocking mode is set before connect, so a non-blocking client does not wait for the
    // handshake.
    return Socket::create() && set_non_blocking(non_blocking) && connect(address, port);
}

} // namespace kestro::gdb
