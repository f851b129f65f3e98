/*
 * Wraps the Linux socket calls so that callers deal in host-order endpoints, byte counts and two
 * negative result codes instead of errno. The factories and Accept return a socket that owns its
 * descriptor, or an invalid one after a failure. Every descriptor is created non-blocking, so a
 * caller waits in Poll and then reads, writes, accepts or calls FinishConnect. The helpers at the
 * top convert addresses and translate errno, which they must read directly after the call they
 * report on.
 */
#include "rest/NetSocket.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Kestrix {

namespace {

sockaddr_in ToSockaddr(const Ipv4Endpoint& endpoint)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(endpoint.address);
    address.sin_port = htons(endpoint.port);
    return address;
}

Ipv4Endpoint FromSockaddr(const sockaddr_in& address)
{
    return {ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

// Reads errno, so it has to run before any call that may change it: the factories build the text
// first and call Close afterwards.
std::string ErrorText(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// Counts of 0 or more pass through. An interrupted call is reported as kWouldBlock, so the caller
// simply tries again later; other errors become kFailed.
long IoResult(ssize_t n)
{
    if (n >= 0)
        return static_cast<long>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? NetSocket::kWouldBlock : NetSocket::kFailed;
}

void SetOption(int fd, int level, int name, int value)
{
    ::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

std::string Ipv4Endpoint::ToString() const
{
    return NetSocket::Ipv4Text(address) + ":" + std::to_string(port);
}

NetSocket::~NetSocket()
{
    Close();
}

// The source is left at -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
NetSocket::NetSocket(NetSocket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

NetSocket& NetSocket::operator=(NetSocket&& other) noexcept
{
    // Without this test a self-move would close the very descriptor it is meant to keep.
    if (this != &other) {
        Close();
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

void NetSocket::Close()
{
    if (fd >= 0)
        ::close(fd);
    // Makes a second Close do nothing; a stale number could by then belong to an unrelated
    // descriptor.
    fd = -1;
}

NetSocket NetSocket::ListenTcp(const Ipv4Endpoint& at, int backlog, std::string& error)
{
    NetSocket s = Bound(SOCK_STREAM, at, error);
    if (s.Valid() && ::listen(s.fd, backlog) != 0) {
        error = ErrorText("listen");
        s.Close();
    }
    return s;
}

NetSocket NetSocket::BindUdp(const Ipv4Endpoint& at, std::string& error)
{
    return Bound(SOCK_DGRAM, at, error);
}

NetSocket NetSocket::Bound(int type, const Ipv4Endpoint& at, std::string& error)
{
    NetSocket s(::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s.Valid()) {
        error = ErrorText("socket");
        return s;
    }
    // Lets a restarted server bind its port while old connections are still in TIME_WAIT. UDP goes
    // without it, since on Linux the option can let several sockets bind one port.
    if (type == SOCK_STREAM)
        SetOption(s.fd, SOL_SOCKET, SO_REUSEADDR, 1);
    const sockaddr_in address = ToSockaddr(at);
    if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = ErrorText(type == SOCK_STREAM ? "bind TCP" : "bind UDP");
        s.Close();
    }
    return s;
}

NetSocket NetSocket::ConnectTcp(const Ipv4Endpoint& to, std::string& error)
{
    NetSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s.Valid()) {
        error = ErrorText("socket");
        return s;
    }
    const sockaddr_in address = ToSockaddr(to);
    // A non-blocking connect normally reports EINPROGRESS, which leaves a valid socket whose
    // outcome is still open.
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        error = ErrorText("connect");
        s.Close();
    }
    return s;
}

bool NetSocket::WakePair(NetSocket& reader, NetSocket& writer)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        return false;
    // The assignments close whatever the two arguments held before; when socketpair fails they
    // stay untouched.
    reader = NetSocket(fds[0]);
    writer = NetSocket(fds[1]);
    return true;
}

NetSocket NetSocket::Accept(Ipv4Endpoint& peer)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // On Linux an accepted socket does not inherit the listener's non-blocking flag, so it is
    // requested again here.
    NetSocket s(::accept4(fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (s.Valid())
        peer = FromSockaddr(address);
    return s;
}

void NetSocket::SetStreamOptions()
{
    SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    // Probing starts after 20 idle seconds and gives up after 4 unanswered probes 5 seconds apart:
    // 20 + 4 * 5 = 40 seconds.
    SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, 20);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, 5);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPCNT, 4);
}

bool NetSocket::FinishConnect(std::string& error)
{
    int code = 0;
    socklen_t length = sizeof code;
    // Reading SO_ERROR also clears it, so the outcome can be fetched only once.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &length) != 0)
        code = errno;
    if (code == 0)
        return true;
    error = std::string("connect: ") + std::strerror(code);
    return false;
}

Ipv4Endpoint NetSocket::LocalEndpoint() const
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    return FromSockaddr(address);
}

long NetSocket::Send(const void* data, std::size_t size)
{
    return IoResult(::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT));
}

long NetSocket::Receive(void* data, std::size_t size)
{
    return IoResult(::recv(fd, data, size, MSG_DONTWAIT));
}

long NetSocket::ReceiveFrom(void* data, std::size_t size, Ipv4Endpoint& from)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // With MSG_TRUNC the result is the datagram's full length even when less was stored: 1500
    // bytes read into a 512-byte buffer give 1500. The caller must compare the result with size
    // before using the data.
    const ssize_t n = ::recvfrom(fd, data, size, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&address), &length);
    if (n >= 0)
        from = FromSockaddr(address);
    return IoResult(n);
}

long NetSocket::SendTo(const void* data, std::size_t size, const Ipv4Endpoint& to)
{
    const sockaddr_in address = ToSockaddr(to);
    return IoResult(::sendto(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&address),
                             sizeof address));
}

bool NetSocket::Poll(std::vector<PollItem>& items, int timeoutMs)
{
    std::vector<pollfd> fds(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        // poll ignores negative descriptors and reports no events for them, so an item without an
        // open socket keeps its place and the indexes of items and fds stay aligned.
        fds[i].fd = items[i].socket ? items[i].socket->fd : -1;
        fds[i].events = static_cast<short>(POLLIN | (items[i].wantWrite ? POLLOUT : 0));
        fds[i].revents = 0;
    }
    const int n = ::poll(fds.data(), fds.size(), timeoutMs);
    if (n < 0)
        return errno == EINTR;
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i].readable = (fds[i].revents & POLLIN) != 0;
        items[i].writable = (fds[i].revents & POLLOUT) != 0;
        items[i].failed = (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    }
    return true;
}

bool NetSocket::ParseIpv4(const std::string& text, std::uint32_t& address)
{
    in_addr parsed{};
    // inet_pton takes exactly the dotted quad: no shortened forms, no octal, no names.
    if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1)
        return false;
    address = ntohl(parsed.s_addr);
    return true;
}

std::string NetSocket::Ipv4Text(std::uint32_t address)
{
    // Takes the highest byte first: 0x01020304 gives the parts 1, 2, 3 and 4.
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
           std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

}  // namespace Kestrix
