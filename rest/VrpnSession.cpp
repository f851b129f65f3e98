/*
 * Runs one client connection as a state machine: an optional connect, the cookie exchange,
 * streaming, then closed for good. Outgoing bytes gather in queue and leave through Flush as the
 * socket takes them; incoming bytes gather in received until OnReadable can cut whole messages
 * from them. Sending and reading can both close the session, which empties the two buffers, so
 * code that goes on using them checks the state first.
 */
#include "rest/VrpnSession.h"

#include <chrono>
#include <utility>


namespace Kestrix {

namespace {

Vrpn::Timestamp Now()
{
    return Vrpn::ToTimestamp(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

// A call-back gets the time limit twice: created at 100 s it must connect by 110 s, and if it
// connects at 108 s the cookie may take until 118 s.
VrpnSession::VrpnSession(NetSocket socketIn, const Ipv4Endpoint& peerIn, bool connecting,
                         const Ipv4Endpoint& callbackIn, double now)
    : socket(std::move(socketIn)),
      peer(peerIn),
      callback(callbackIn),
      state(connecting ? State::Connecting : State::AwaitingCookie),
      deadline(now + kHandshakeSeconds)
{
    if (!connecting)
        StartHandshake(now);
}

void VrpnSession::StartHandshake(double now)
{
    socket.SetStreamOptions();
    // Set before Flush, which sends nothing while the state is Connecting.
    state = State::AwaitingCookie;
    deadline = now + kHandshakeSeconds;
    // Both sides send their cookie at once, without waiting for the other's.
    Vrpn::AppendCookie(queue);
    Flush();
}

// Describes the devices known so far. Describe and QueueReports ignore the session until the state
// changes below, so no report goes out ahead of these descriptions.
void VrpnSession::StartStreaming(const VrpnDevices& devices)
{
    const Vrpn::Timestamp t = Now();
    for (std::size_t id = 0; id < devices.names.size(); ++id)
        Vrpn::AppendDescription(queue, Vrpn::kSenderDescription, static_cast<std::int32_t>(id), devices.names[id], t,
                                NextSequence());
    Vrpn::AppendDescription(queue, Vrpn::kTypeDescription, kPosQuatId, Vrpn::kPosQuatType, t, NextSequence());
    Vrpn::AppendDescription(queue, Vrpn::kTypeDescription, kPongId, Vrpn::kPongType, t, NextSequence());
    state = State::Streaming;
    if (Enqueued())
        Flush();
}

void VrpnSession::OnWritable(double now)
{
    if (state == State::Connecting) {
        std::string error;
        if (!socket.FinishConnect(error)) {
            Close("the call-back failed (" + error + ")");
            return;
        }
        StartHandshake(now);
        return;
    }
    Flush();
}

void VrpnSession::OnReadable(const VrpnDevices& devices)
{
    if (state == State::Connecting || state == State::Closed)
        return;
    char buffer[16384];
    for (;;) {
        const long n = socket.Receive(buffer, sizeof buffer);
        if (n == NetSocket::kWouldBlock)
            break;
        if (n == 0) {
            Close("the client closed the connection");
            return;
        }
        if (n < 0) {
            Close("the connection failed");
            return;
        }
        received.append(buffer, static_cast<std::size_t>(n));

        std::size_t at = 0;
        if (state == State::AwaitingCookie) {
            if (received.size() < Vrpn::kCookieSize)
                continue;
            if (!Vrpn::IsAcceptedCookie(received.data())) {
                Close("its cookie is not that of VRPN 07");
                return;
            }
            at = Vrpn::kCookieSize;
            StartStreaming(devices);
            // A close has emptied received, so the unsigned size() - at below would wrap from 0 -
            // 24 to a huge number and the loop would read past the buffer.
            if (state == State::Closed)
                return;
        }
        while (received.size() - at >= Vrpn::kHeaderSize) {
            const Vrpn::Header header = Vrpn::ReadHeader(received.data() + at);
            // Accepts 24 to 64024. The lower bound is tested first, as the subtraction would wrap
            // for a shorter length.
            if (header.length < Vrpn::kHeaderSize || header.length - Vrpn::kHeaderSize > Vrpn::kMaxPayload) {
                Close("it sent a message of length " + std::to_string(header.length));
                return;
            }
            // A length of 30 means 6 payload bytes and 32 on the wire; the padding must be skipped
            // too, or the next header is read from the wrong place.
            const std::size_t whole = Vrpn::WireLength(header.length);
            if (received.size() - at < whole)
                break;
            HandleMessage(header, received.data() + at + Vrpn::kHeaderSize, header.length - Vrpn::kHeaderSize, devices);
            if (state == State::Closed)
                return;
            at += whole;
        }
        received.erase(0, at);
    }
}

void VrpnSession::HandleMessage(const Vrpn::Header& header, const char* payload, std::size_t size,
                                const VrpnDevices& devices)
{
    if (header.type == Vrpn::kSenderDescription || header.type == Vrpn::kTypeDescription) {
        std::string name;
        // In a description the sender field holds the id being defined. The range keeps
        // clientSenders to at most 2000 entries; a malformed description is ignored.
        if (header.sender < 0 || header.sender > Vrpn::kMaxId || !Vrpn::ReadDescriptionName(payload, size, name))
            return;
        if (header.type == Vrpn::kTypeDescription) {
            // The client picks its own id for pings; giving that id another name turns pongs off
            // again.
            if (name == Vrpn::kPingType)
                clientPingType = header.sender;
            else if (clientPingType == header.sender)
                clientPingType = -1;
            return;
        }
        // A name we could never serve is not kept, so a client cannot make us hoard text.
        if (name.size() <= Vrpn::kMaxNameLength)
            clientSenders[header.sender] = name;
        else
            clientSenders.erase(header.sender);
        return;
    }
    if (header.type < 0 || header.type != clientPingType)
        return;
    // Pong from our id for the pinging device's name; a name we do not serve gets no answer.
    const auto sender = clientSenders.find(header.sender);
    if (sender == clientSenders.end())
        return;
    const auto device = devices.ids.find(sender->second);
    if (device == devices.ids.end())
        return;
    Vrpn::Header pong;
    pong.time = Now();
    pong.sender = device->second;
    pong.type = kPongId;
    pong.sequence = NextSequence();
    Vrpn::AppendMessage(queue, pong, nullptr, 0);
    if (Enqueued())
        Flush();
}

void VrpnSession::CheckDeadline(double now)
{
    if (state == State::Connecting && now > deadline)
        Close("the call-back did not connect within 10 s");
    else if (state == State::AwaitingCookie && now > deadline)
        Close("no cookie arrived within 10 s");
}

// The first reason stays, and the object lives on until the server erases it. queue and sent are
// reset together because Pending subtracts them unsigned.
void VrpnSession::Close(const std::string& reason)
{
    if (state == State::Closed)
        return;
    state = State::Closed;
    closeReason = reason;
    socket.Close();
    queue.clear();
    sent = 0;
    received.clear();
}

void VrpnSession::Describe(std::int32_t id, const std::string& name)
{
    if (state != State::Streaming)
        return;
    // Left unsent here: Publish flushes once the frame's reports are queued behind it.
    Vrpn::AppendDescription(queue, Vrpn::kSenderDescription, id, name, Now(), NextSequence());
    Enqueued();
}

void VrpnSession::QueueReports(const std::string& reports, std::size_t count)
{
    if (state != State::Streaming)
        return;
    // Tested before appending, so a frame goes in whole or not at all, and a skipped one uses up
    // no sequence numbers.
    if (Pending() > kReportBacklog) {
        ++skippedFrames;
        return;
    }
    const std::size_t base = queue.size();
    queue += reports;
    const std::size_t each = Vrpn::WireLength(static_cast<std::uint32_t>(Vrpn::kHeaderSize + Vrpn::kPosQuatPayload));
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t s = NextSequence();
        // The sequence follows five 4-byte header fields, hence 20. A report takes 24 + 64 = 88
        // bytes, so the second one's number starts at base + 108; 258 is written as 0, 0, 1, 2.
        char* at = &queue[base + i * each + 20];
        at[0] = static_cast<char>(s >> 24);
        at[1] = static_cast<char>(s >> 16);
        at[2] = static_cast<char>(s >> 8);
        at[3] = static_cast<char>(s);
    }
    Enqueued();
}

bool VrpnSession::Enqueued()
{
    if (Pending() > kMaxBacklog) {
        Close("it stopped reading (more than 1 MiB waiting)");
        return false;
    }
    return true;
}

void VrpnSession::Flush()
{
    while (state != State::Closed && state != State::Connecting && Pending() > 0) {
        const long n = socket.Send(queue.data() + sent, Pending());
        if (n == NetSocket::kWouldBlock)
            break;
        if (n < 0) {
            Close("the connection failed");
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
    if (sent == queue.size()) {
        queue.clear();
        sent = 0;
    } else if (sent > 64 * 1024 && sent > queue.size() / 2) {
        // Drops the sent part once it is over 64 KiB and more than half the queue, so fewer bytes
        // are moved than were sent: at 70000 of 100000, 30000 move.
        queue.erase(0, sent);
        sent = 0;
    }
}

}  // namespace Kestrix
