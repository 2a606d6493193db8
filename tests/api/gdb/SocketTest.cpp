// The socket layer over real loopback connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "api/gdb/Socket.h"

namespace kestro::gdb {
namespace {

// A listener on a port the system chose, and a client connected to it.
struct Connection {
    ServerSocket listener;
    ClientSocket client;
    // The server's end of the connection, filled by accept in Open.
    Socket served;

    // Runs in one thread: the system completes the client's connection to the listening port
    // before accept is called, so the listener must be created first.
    bool Open() {
        if (!listener.create(0))
            return false;
        if (!client.create("127.0.0.1", listener.bound_port(), false))
            return false;
        return listener.accept(served, false) && served.get_sock() >= 0;
    }
};

TEST(Socket, ListensOnTheLoopbackAddressOnly) {
    ServerSocket listener;
    ASSERT_TRUE(listener.create(0));
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    // Asks the system for the bound address instead of relying on what the listener stored. It
    // comes in network byte order, while INADDR_LOOPBACK is in host order.
    ASSERT_EQ(getsockname(listener.get_sock(), reinterpret_cast<sockaddr*>(&local), &length), 0);
    EXPECT_EQ(ntohl(local.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_NE(listener.bound_port(), 0);
}

TEST(Socket, CarriesBytesBothWays) {
    Connection c;
    ASSERT_TRUE(c.Open());
    const unsigned char hello[] = "$?#3f";
    // Five bytes leave out the array's terminating zero.
    EXPECT_EQ(c.client.write(hello, 5), 5);
    unsigned char buffer[16] = {};
    // The read returns the 5 bytes that are there and does not wait to fill all 16.
    EXPECT_EQ(c.served.read(buffer, sizeof(buffer)), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "$?#3f");
    EXPECT_EQ(c.served.write(reinterpret_cast<const unsigned char*>("+"), 1), 1);
    EXPECT_EQ(c.client.read(buffer, sizeof(buffer)), 1);
    EXPECT_EQ(buffer[0], '+');
}

TEST(Socket, AReadAfterThePeerClosedAnswersZeroAndClosesTheDescriptor) {
    Connection c;
    ASSERT_TRUE(c.Open());
    c.client.close();
    unsigned char buffer[4];
    EXPECT_EQ(c.served.read(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(c.served.get_sock(), -1);
    // Reading again and writing to the gone peer end nothing but the call.
    EXPECT_EQ(c.served.read(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(c.served.write(buffer, 1), -1);
}

TEST(Socket, WritingToAPeerThatHasGoneFailsWithoutEndingTheProcess) {
    Connection c;
    ASSERT_TRUE(c.Open());
    c.client.close();
    const unsigned char data[4096] = {};
    // The first send may still be taken by the system; one of the next fails.
    int result = 0;
    // A send only hands data to the system, so the first can succeed before the peer's reset
    // arrives. By default a later one would raise SIGPIPE and end the process; here it must return
    // -1.
    for (int i = 0; i < 100 && result >= 0; ++i)
        result = c.served.write(data, sizeof(data));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(c.served.get_sock(), -1);
}

TEST(Socket, AReadOfNoBytesClosesTheSocket) {
    Connection c;
    ASSERT_TRUE(c.Open());
    unsigned char buffer[1];
    // Zero bytes looks the same as the end of the stream, so a caller with a full buffer must not
    // read.
    EXPECT_EQ(c.served.read(buffer, 0), 0);
    EXPECT_EQ(c.served.get_sock(), -1);
}

TEST(Socket, ANonBlockingReadWithNothingThereAnswersZeroAndStaysOpen) {
    Connection c;
    ASSERT_TRUE(c.Open());
    ASSERT_TRUE(c.served.set_non_blocking(true));
    unsigned char buffer[4];
    EXPECT_EQ(c.served.read(buffer, sizeof(buffer)), 0);
    // Since read also returns 0 when the peer has closed, the descriptor is what tells the two
    // cases apart.
    EXPECT_GE(c.served.get_sock(), 0);
}

TEST(Socket, RebindsAPortRightAfterItsListenerClosed) {
    int port = 0;
    {
        // The block ends the whole connection before the port is bound again.
        Connection c;
        ASSERT_TRUE(c.Open());
        port = c.listener.bound_port();
    }
    ServerSocket again;
    EXPECT_TRUE(again.create(port));
}

TEST(Socket, ConnectingAClosedSocketOrToABadAddressFails) {
    ClientSocket client;
    EXPECT_FALSE(client.connect("127.0.0.1", 1));
    // The qualified call makes a descriptor without connecting, so the next failure comes from the
    // address and not from a missing socket.
    ASSERT_TRUE(client.Socket::create());
    EXPECT_FALSE(client.connect("not an address", 1));
}

// A failed bind does not make create return false: it prints the message and exits with code 1.
// The statement therefore runs in a child process while holder keeps the port.
TEST(SocketDeathTest, BindingAPortAnotherListenerHoldsEndsTheProcess) {
    ServerSocket holder;
    ASSERT_TRUE(holder.create(0));
    const int port = holder.bound_port();
    // SO_REUSEADDR does not let a second listener share a listening port.
    EXPECT_EXIT(
        {
            ServerSocket second;
            second.create(port);
        },
        ::testing::ExitedWithCode(1), "ZORN Socket: bind\\(\\): ");
}

} // namespace
} // namespace kestro::gdb
