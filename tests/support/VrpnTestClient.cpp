/*
 * A background thread connects, shakes hands and serves messages in a loop, while test threads
 * wait on a condition variable for what it collects. The loop parses the server's byte stream into
 * framed messages, resolves their numeric ids through name tables filled from the server's own
 * descriptions, and stores reports, pongs and faults under one mutex. Id tables and pongs belong
 * to one connection and are cleared when it ends; reports, faults and the session count
 * accumulate. A session counts only once the server has described its position report type, not
 * when the socket opens.
 */
#include "tests/support/VrpnTestClient.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vlxtest {

namespace {

using Clock = std::chrono::steady_clock;

// Exactly 24 bytes with embedded zeros and no terminator, so it must be copied with an explicit
// length.
const char kCookie[24] = {'v', 'r', 'p', 'n', ':', ' ', 'v', 'e', 'r', '.', ' ', '0',
                          '7', '.', '3', '8', ' ', ' ', '0', 0,   0,   0,   0,   0};

// Appends the most significant byte first whatever the host's byte order: 40000 becomes 00 00 9C
// 40. Negative ids arrive as their two's complement, so -3 becomes FF FF FF FD.
void PutU32(std::string& out, std::uint32_t v)
{
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

// The caller guarantees four bytes from `at`; nothing is checked here. Going through unsigned char
// matters where char is signed: a byte such as 0x9C would otherwise extend its sign over the
// higher bytes.
std::uint32_t GetU32(const std::string& s, std::size_t at)
{
    return (std::uint32_t(static_cast<unsigned char>(s[at])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(s[at + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(s[at + 2])) << 8) | std::uint32_t(static_cast<unsigned char>(s[at + 3]));
}

// The high word comes first, so 3F F0 followed by six zero bytes reads as 1.0. The bits are moved
// with memcpy because reading an integer through a double pointer is undefined behaviour.
double GetF64(const std::string& s, std::size_t at)
{
    const std::uint64_t bits = (std::uint64_t(GetU32(s, at)) << 32) | GetU32(s, at + 4);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

sockaddr_in Loopback(std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

bool SendAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // peer into an error return; a SIGPIPE would end the whole test program.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Builds a complete framed message with the kind in the type slot and the described id in the
// sender slot. Both lengths leave out the padding: "VRPN Control" has 12 characters, so the name
// field says 13 with its terminator, the payload is 17 bytes, the header says 41, and 7 zero bytes
// bring the total to 48.
std::string Description(std::int32_t kind, std::int32_t id, const std::string& name)
{
    std::string payload;
    PutU32(payload, static_cast<std::uint32_t>(name.size() + 1));
    payload += name;
    payload.push_back('\0');
    std::string m;
    PutU32(m, static_cast<std::uint32_t>(24 + payload.size()));
    PutU32(m, 0);
    PutU32(m, 0);
    PutU32(m, static_cast<std::uint32_t>(id));
    PutU32(m, static_cast<std::uint32_t>(kind));
    PutU32(m, 0);
    m += payload;
    // The outer remainder yields no padding for a payload that is already a multiple of 8, where 8
    // - 0 alone would add eight bytes.
    m.append((8 - payload.size() % 8) % 8, '\0');
    return m;
}

// Our own type ids (the server must map them by name).
constexpr std::int32_t kOurPing = 7;
constexpr std::int32_t kOurPong = 8;

}  // namespace

// The thread starts in the last initializer, and `worker` is also declared last in the class, so
// Run finds every other member constructed. The constructor returns before any connection exists;
// tests use WaitForSessions for that.
VrpnTestClient::VrpnTestClient(std::uint16_t portIn, Path pathIn, std::vector<std::string> devicesIn, bool reconnectIn)
    : port(portIn), path(pathIn), devices(std::move(devicesIn)), reconnect(reconnectIn), worker([this] { Run(); })
{
}

// The worker looks at `stopping` between short waits, so it leaves its loops by itself. After Kill
// the thread is already joined and no longer joinable.
VrpnTestClient::~VrpnTestClient()
{
    stopping = true;
    if (worker.joinable())
        worker.join();
}

void VrpnTestClient::Kill()
{
    // A flag, not a descriptor. It is set before `stopping` so that a worker leaving its loop
    // because of the stop also sees that it has to reset the connection.
    killFd = 1;
    stopping = true;
    if (worker.joinable())
        worker.join();
}

void VrpnTestClient::Stall()
{
    // Nothing clears this again. Serve then neither reads nor pings, so unread data piles up in
    // the socket buffers while the descriptor stays open.
    stalled = true;
}

// Takes the mutex, which is not recursive: code already holding `lock` must append to `faults`
// directly, as the later part of HandleMessage does.
void VrpnTestClient::Fault(const std::string& what)
{
    std::lock_guard<std::mutex> guard(lock);
    faults.push_back(what);
}

bool VrpnTestClient::WaitForSessions(int count, std::chrono::milliseconds deadline)
{
    std::unique_lock<std::mutex> guard(lock);
    // The count never goes down, so this also holds when the session in question has ended since.
    return changed.wait_for(guard, deadline, [&] { return sessions >= count; });
}

bool VrpnTestClient::WaitFor(const std::function<bool(const std::vector<VrpnReport>&)>& pred,
                             std::chrono::milliseconds deadline)
{
    std::unique_lock<std::mutex> guard(lock);
    // The predicate runs with the mutex held, so it must not call Reports() or another locking
    // method of this client. It sees the reports of all sessions and is tested once before any
    // waiting.
    return changed.wait_for(guard, deadline, [&] { return pred(reports); });
}

bool VrpnTestClient::WaitForPongs(std::chrono::milliseconds deadline)
{
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, deadline, [&] {
        for (const std::string& d : devices) {
            if (!ponged[d])
                return false;
        }
        // With an empty device list the loop proves nothing, so this makes the wait last until a
        // session is up.
        return connected;
    });
}

std::vector<VrpnReport> VrpnTestClient::Reports() const
{
    std::lock_guard<std::mutex> guard(lock);
    return reports;
}

std::map<std::string, bool> VrpnTestClient::Pongs() const
{
    std::lock_guard<std::mutex> guard(lock);
    std::map<std::string, bool> pongs;
    for (const std::string& d : devices) {
        // A lookup with find, since operator[] would insert and cannot be used in a const method.
        // A device without an entry is reported as false.
        const auto found = ponged.find(d);
        pongs[d] = found != ponged.end() && found->second;
    }
    return pongs;
}

std::vector<std::string> VrpnTestClient::ServerSenders() const
{
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> names;
    for (const auto& s : senders)
        names.push_back(s.second);
    return names;
}

std::vector<std::string> VrpnTestClient::Faults() const
{
    std::lock_guard<std::mutex> guard(lock);
    return faults;
}

int VrpnTestClient::Sessions() const
{
    std::lock_guard<std::mutex> guard(lock);
    return sessions;
}

bool VrpnTestClient::Connected() const
{
    std::lock_guard<std::mutex> guard(lock);
    return connected;
}

// Each pass is one connection attempt and, if it succeeds, one session. This function alone closes
// the connected descriptor; Handshake and Serve just return when they are done with it.
void VrpnTestClient::Run()
{
    while (!stopping) {
        int fd = -1;
        if (Connect(fd)) {
            if (Handshake(fd))
                Serve(fd);
            // Lingering switched on with zero seconds makes close discard unsent data and send a
            // reset, so the option has to be set before the close.
            if (killFd.load() == 1) {
                // A reset instead of an orderly close, as when the process dies.
                linger hard{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            }
            ::close(fd);
            // The ids are valid for one connection only, and stale entries would hide a server
            // that fails to describe them again. The guard ends with this block, so the pause
            // before reconnecting does not hold the mutex.
            std::lock_guard<std::mutex> guard(lock);
            connected = false;
            senders.clear();
            types.clear();
            ponged.clear();
            changed.notify_all();
        }
        // Without reconnecting, a refused TCP attempt also ends the thread. The UDP path keeps
        // asking inside Connect until it is called or stopped.
        if (!reconnect)
            return;
        // The standard client retries every second or so.
        for (int i = 0; i < 10 && !stopping; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// On true the caller owns the open descriptor in `fd`; on false no socket is left open.
bool VrpnTestClient::Connect(int& fd)
{
    if (path == Path::Tcp) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = Loopback(port);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            fd = -1;
            return false;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
    }
    // The request path: listen on an ephemeral port, ask by UDP to be called, resend every
    // second from a new source port until the server calls.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose; getsockname then writes the chosen port back into `any` for
    // the request text.
    sockaddr_in any = Loopback(0);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 || ::listen(listener, 4) != 0) {
        ::close(listener);
        return false;
    }
    socklen_t length = sizeof any;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&any), &length);
    std::string request = "127.0.0.1 " + std::to_string(ntohs(any.sin_port));
    request.push_back('\0');
    while (!stopping) {
        const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = Loopback(port);
        ::sendto(udp, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ::close(udp);
        pollfd p{listener, POLLIN, 0};
        const auto until = Clock::now() + std::chrono::seconds(1);
        // The second is waited in slices of 100 ms so that a stop is noticed quickly.
        while (!stopping && Clock::now() < until) {
            if (::poll(&p, 1, 100) > 0) {
                fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                ::close(listener);
                return fd >= 0;
            }
        }
    }
    ::close(listener);
    return false;
}

// True means that the server's cookie was accepted and our descriptions were sent. The server's
// descriptions are read later, in Serve. A timeout or a closed connection returns false without
// recording a fault.
bool VrpnTestClient::Handshake(int fd)
{
    // Both sides send the cookie at once.
    if (!SendAll(fd, std::string(kCookie, sizeof kCookie)))
        return false;
    std::string cookie;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (cookie.size() < 24) {
        if (stopping || Clock::now() > until)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buffer[24];
        // Asks for no more than the rest of the cookie, for example 14 bytes after 10 have
        // arrived; further bytes would belong to the first message and be lost to Serve.
        const ssize_t n = ::recv(fd, buffer, 24 - cookie.size(), 0);
        if (n <= 0)
            return false;
        cookie.append(buffer, static_cast<std::size_t>(n));
    }
    // The two digits after "07." may differ from ours. Position 18 must be a digit from 0 to 3,
    // and the five bytes after it must be zero.
    if (cookie.compare(0, 14, "vrpn: ver. 07.") != 0 || cookie[16] != ' ' || cookie[17] != ' ' || cookie[18] < '0' ||
        cookie[18] > '3' || cookie.find_first_not_of('\0', 19) != std::string::npos) {
        Fault("bad cookie");
        return false;
    }
    std::string out;
    // Here the sender slot carries a port number. The address with its terminator is 10 bytes, so
    // the header says 34 and 6 bytes of padding make 40.
    if (path == Path::UdpRequest) {
        std::string m;
        const std::string payload = std::string("127.0.0.1") + '\0';
        PutU32(m, static_cast<std::uint32_t>(24 + payload.size()));
        PutU32(m, 0);
        PutU32(m, 0);
        PutU32(m, 40000);  // our UDP port (we never use it)
        PutU32(m, static_cast<std::uint32_t>(-3));
        PutU32(m, 0);
        m += payload;
        m.append((8 - payload.size() % 8) % 8, '\0');
        out += m;
    }
    // Kind -1 describes senders and -2 types. Devices get ids from 1 because 0 is taken here;
    // Serve uses the same i + 1 when it pings.
    out += Description(-1, 0, "VRPN Control");
    for (std::size_t i = 0; i < devices.size(); ++i)
        out += Description(-1, static_cast<std::int32_t>(i + 1), devices[i]);
    out += Description(-2, 0, "VRPN_Connection_Got_First_Connection");
    out += Description(-2, kOurPing, "vrpn_Base ping_message");
    out += Description(-2, kOurPong, "vrpn_Base pong_message");
    out += Description(-2, 9, "vrpn_Tracker Pos_Quat");
    out += Description(-2, 10, "vrpn_Base text_message");
    return SendAll(fd, out);
}

void VrpnTestClient::SendMessage(int fd, std::int32_t sender, std::int32_t type, const std::string& payload)
{
    std::string m;
    PutU32(m, static_cast<std::uint32_t>(24 + payload.size()));
    PutU32(m, 0);
    PutU32(m, 0);
    PutU32(m, static_cast<std::uint32_t>(sender));
    PutU32(m, static_cast<std::uint32_t>(type));
    // The caller holds `lock`, which guards the counter. Numbering continues across reconnects.
    PutU32(m, sequence++);
    m += payload;
    m.append((8 - payload.size() % 8) % 8, '\0');
    SendAll(fd, m);
}

void VrpnTestClient::Serve(int fd)
{
    std::string buffer;
    // Due immediately, so the first pings leave on the first pass.
    auto nextPing = Clock::now();
    while (!stopping) {
        if (stalled) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (Clock::now() >= nextPing) {
            // Each device pings every second until it got its pong.
            std::lock_guard<std::mutex> guard(lock);
            for (std::size_t i = 0; i < devices.size(); ++i) {
                // Pongs are recorded under the server's sender name, so a device counts as
                // answered only if both names are identical.
                if (!ponged[devices[i]])
                    SendMessage(fd, static_cast<std::int32_t>(i + 1), kOurPing, "");
            }
            nextPing = Clock::now() + std::chrono::seconds(1);
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t at = 0;
        while (buffer.size() - at >= 24) {
            const std::uint32_t length = GetU32(buffer, at);
            // The first test keeps the subtraction from wrapping around. After a bad length the
            // start of the next message is unknown, so the session ends.
            if (length < 24 || length - 24 > 64000) {
                Fault("message length " + std::to_string(length));
                return;
            }
            const std::size_t payloadSize = length - 24;
            // Rounds the payload up to a multiple of 8: a length of 51 means 27 payload bytes and
            // 56 bytes on the wire.
            const std::size_t whole = 24 + ((payloadSize + 7) / 8) * 8;
            // An incomplete message stays in the buffer until a later read brings the rest.
            if (buffer.size() - at < whole)
                break;
            const std::string payload = buffer.substr(at + 24, payloadSize);
            for (std::size_t k = at + 24 + payloadSize; k < at + whole; ++k) {
                if (buffer[k] != '\0')
                    Fault("padding not zero");
            }
            if (!HandleMessage(fd, static_cast<std::int32_t>(GetU32(buffer, at + 12)),
                               static_cast<std::int32_t>(GetU32(buffer, at + 16)), payload, GetU32(buffer, at + 4),
                               GetU32(buffer, at + 8)))
                return;
            at += whole;
        }
        buffer.erase(0, at);
        // Waiters wake once per chunk, after its messages are handled. On the early returns above,
        // the cleanup in Run notifies them.
        std::lock_guard<std::mutex> guard(lock);
        changed.notify_all();
    }
}

// False ends the session; true continues, even where a fault was recorded.
bool VrpnTestClient::HandleMessage(int fd, std::int32_t sender, std::int32_t type, const std::string& payload,
                                   std::uint32_t seconds, std::uint32_t microseconds)
{
    (void)fd;
    if (type == -1 || type == -2) {
        // The size test comes first because GetU32 needs four bytes. The stored length counts the
        // terminator: 13 for a payload of 17.
        if (payload.size() < 5 || GetU32(payload, 0) != payload.size() - 4 || payload.back() != '\0') {
            Fault("description layout");
            return false;
        }
        const std::string name = payload.substr(4, payload.size() - 5);
        if (name.size() > 95) {
            Fault("name longer than 95: " + name);
            return false;
        }
        if (sender < 0 || sender > 1999) {
            Fault("id outside 0-1999: " + std::to_string(sender));
            return false;
        }
        std::lock_guard<std::mutex> guard(lock);
        (type == -1 ? senders : types)[sender] = name;
        // Testing `connected` keeps a repeated description from counting as another session.
        if (type == -2 && name == "vrpn_Tracker Pos_Quat" && !connected) {
            connected = true;
            ++sessions;
        }
        return true;
    }
    if (type == -5) {
        Fault("disconnect marker");
        return false;
    }
    if (type == -3) {
        Fault("UDP description");
        return true;
    }
    if (type < 0)
        return true;
    std::lock_guard<std::mutex> guard(lock);
    const auto typeName = types.find(type);
    if (typeName == types.end()) {
        faults.push_back("undescribed type id " + std::to_string(type));
        return true;
    }
    const auto senderName = senders.find(sender);
    if (senderName == senders.end()) {
        faults.push_back("undescribed sender id " + std::to_string(sender));
        return true;
    }
    if (typeName->second == "vrpn_Base pong_message") {
        if (!payload.empty())
            faults.push_back("pong with a payload");
        ponged[senderName->second] = true;
        return true;
    }
    if (typeName->second != "vrpn_Tracker Pos_Quat")
        return true;
    // A 4-byte sensor number, 4 bytes up to offset 8, three doubles (24) and four doubles (32)
    // make 64.
    if (payload.size() != 64) {
        faults.push_back("change message payload error: Pos_Quat of " + std::to_string(payload.size()) + " bytes");
        return false;
    }
    VrpnReport r;
    r.device = senderName->second;
    r.seconds = seconds;
    r.microseconds = microseconds;
    if (microseconds > 999999)
        faults.push_back("microseconds " + std::to_string(microseconds));
    r.sensor = static_cast<std::int32_t>(GetU32(payload, 0));
    if (r.sensor < 0) {
        faults.push_back("negative sensor");
        return false;
    }
    for (int i = 0; i < 3; ++i)
        r.position[i] = GetF64(payload, 8 + 8 * i);
    for (int i = 0; i < 4; ++i)
        r.quaternion[i] = GetF64(payload, 32 + 8 * i);
    r.session = sessions;
    reports.push_back(r);
    return true;
}

}  // namespace vlxtest
