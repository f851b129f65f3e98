#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Kestrix {

// An IPv4 address and port, both in host byte order.
struct Ipv4Endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;

    bool operator==(const Ipv4Endpoint& other) const { return address == other.address && port == other.port; }
    bool operator<(const Ipv4Endpoint& other) const
    {
        return address != other.address ? address < other.address : port < other.port;
    }
    // "a.b.c.d:port".
    std::string ToString() const;
};

// One non-blocking IPv4 socket (TCP or UDP) or one end of a wake-up pair: the pose outputs'
// only door to the socket calls of the operating system. Owns its descriptor (close on
// destruction); move-only. Used by one thread at a time; writes to a closed peer fail with an
// error instead of raising a signal.
class NetSocket {
public:
    // Result of Receive and Send beside a byte count.
    static constexpr long kWouldBlock = -1;
    static constexpr long kFailed = -2;

    NetSocket() = default;
    ~NetSocket();
    NetSocket(NetSocket&& other) noexcept;
    NetSocket& operator=(NetSocket&& other) noexcept;
    NetSocket(const NetSocket&) = delete;
    NetSocket& operator=(const NetSocket&) = delete;

    // A listening TCP socket with address reuse; invalid with `error` set on failure.
    static NetSocket ListenTcp(const Ipv4Endpoint& at, int backlog, std::string& error);
    static NetSocket BindUdp(const Ipv4Endpoint& at, std::string& error);
    // Starts a non-blocking connect; the socket turns writable when it has finished, then
    // FinishConnect tells the outcome. Invalid when the connect failed at once.
    static NetSocket ConnectTcp(const Ipv4Endpoint& to, std::string& error);
    // Two connected datagram sockets: a byte sent on `writer` makes `reader` readable.
    static bool WakePair(NetSocket& reader, NetSocket& writer);

    bool Valid() const { return fd >= 0; }
    void Close();

    // The next waiting connection (invalid when none is waiting) and its peer.
    NetSocket Accept(Ipv4Endpoint& peer);
    // No Nagle delay, and keep-alive probes so that a vanished host is noticed within a minute.
    void SetStreamOptions();
    // After a connect turned writable: true when it succeeded, else false with `error` set.
    bool FinishConnect(std::string& error);
    Ipv4Endpoint LocalEndpoint() const;

    // Bytes written (possibly fewer than `size`), kWouldBlock, or kFailed (peer gone).
    long Send(const void* data, std::size_t size);
    // Bytes read, 0 when the peer closed, kWouldBlock, or kFailed.
    long Receive(void* data, std::size_t size);
    // One datagram (cut to `size`): its length, kWouldBlock or kFailed; `from` is its source.
    long ReceiveFrom(void* data, std::size_t size, Ipv4Endpoint& from);
    long SendTo(const void* data, std::size_t size, const Ipv4Endpoint& to);

    // What Poll watches for one socket and what it found.
    struct PollItem {
        const NetSocket* socket = nullptr;
        bool wantWrite = false;  // readability is always watched
        bool readable = false;
        bool writable = false;
        bool failed = false;     // error or hang-up
    };
    // Waits up to timeoutMs (negative: no limit) for any item to become ready. False only on
    // a failure of the wait itself; an interrupted wait returns true with nothing ready.
    static bool Poll(std::vector<PollItem>& items, int timeoutMs);

    // Dotted-quad text (exactly four decimal parts) to an address; false for anything else.
    static bool ParseIpv4(const std::string& text, std::uint32_t& address);
    static std::string Ipv4Text(std::uint32_t address);

private:
    explicit NetSocket(int descriptor) : fd(descriptor) {}
    // A socket of the given type (stream or datagram) bound to `at`.
    static NetSocket Bound(int type, const Ipv4Endpoint& at, std::string& error);

    int fd = -1;
};

}  // namespace Kestrix
