#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rest/NetSocket.h"
#include "rest/VrpnProtocol.h"

namespace Kestrix {

// The devices a VRPN server serves: device name -> our sender id (ids count from 0).
struct VrpnDevices {
    std::vector<std::string> names;  // index = sender id
    std::map<std::string, std::int32_t> ids;
};

// One VRPN client connection: handshake, the client's name maps, pongs and a non-blocking
// send queue. A client that falls behind loses whole frames of reports; one that lets even
// its control messages pile up is closed. Owned by the VrpnServer; every call is made with
// the server's sessionLock held.
class VrpnSession {
public:
    enum class State { Connecting, AwaitingCookie, Streaming, Closed };

    // Our type ids.
    static constexpr std::int32_t kPosQuatId = 0;
    static constexpr std::int32_t kPongId = 1;
    // Reports are skipped while more than this is waiting to be sent.
    static constexpr std::size_t kReportBacklog = 64 * 1024;
    // The session is closed when control messages push the queue past this.
    static constexpr std::size_t kMaxBacklog = 1024 * 1024;
    // Seconds a call-back connect and the client's cookie may take.
    static constexpr double kHandshakeSeconds = 10.0;

    // `connecting`: a call-back whose connect is still running; otherwise the connection is up
    // and the cookie goes out at once. `callback` is the endpoint a request asked us to call
    // (empty for an accepted connection).
    VrpnSession(NetSocket socket, const Ipv4Endpoint& peer, bool connecting, const Ipv4Endpoint& callback,
                double now);

    State GetState() const { return state; }
    const Ipv4Endpoint& Peer() const { return peer; }
    const Ipv4Endpoint& Callback() const { return callback; }
    const NetSocket& Socket() const { return socket; }
    const std::string& CloseReason() const { return closeReason; }
    bool WantsWrite() const { return state == State::Connecting || Pending() > 0; }
    std::size_t Pending() const { return queue.size() - sent; }
    std::uint64_t SkippedFrames() const { return skippedFrames; }

    // The socket turned writable: finishes a call-back connect, then sends what is queued.
    void OnWritable(double now);
    // Reads what arrived: the cookie, then messages; answers pings of served devices.
    void OnReadable(const VrpnDevices& devices);
    // Closes a session whose connect or cookie is overdue.
    void CheckDeadline(double now);
    void Close(const std::string& reason);

    // A new device, described before its first report.
    void Describe(std::int32_t id, const std::string& name);
    // One frame's reports, `count` Pos_Quat messages encoded once for every session (their
    // sequence numbers are set here), or nothing when the client is behind. Streaming only.
    void QueueReports(const std::string& reports, std::size_t count);
    // Sends as much of the queue as the socket takes now.
    void Flush();

private:
    void StartHandshake(double now);
    void StartStreaming(const VrpnDevices& devices);
    void HandleMessage(const Vrpn::Header& header, const char* payload, std::size_t size,
                       const VrpnDevices& devices);
    bool Enqueued();  // closes the session past kMaxBacklog; false then
    std::uint32_t NextSequence() { return sequence++; }

    NetSocket socket;
    Ipv4Endpoint peer;
    Ipv4Endpoint callback;
    State state;
    double deadline;
    std::string closeReason;

    std::string received;  // bytes read and not yet handled
    std::string queue;     // bytes to send; queue[0, sent) are sent already
    std::size_t sent = 0;
    std::uint32_t sequence = 0;
    std::uint64_t skippedFrames = 0;

    std::map<std::int32_t, std::string> clientSenders;  // the client's sender ids -> names
    std::int32_t clientPingType = -1;
};

}  // namespace Kestrix
