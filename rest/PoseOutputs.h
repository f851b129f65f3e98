#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "rest/FrameRelay.h"
#include "rest/OscSender.h"
#include "rest/OutputSettings.h"
#include "rest/VrpnServer.h"

namespace Kestrix {

class TrackerInterface;

// The pose outputs of the server: the VRPN tracker server and the OSC sender, both fed by one
// FrameRelay registered with the tracker. Created by start-up; the rig API reads and changes
// its settings at run time through Current(). Thread-safe. Lock order: outputsLock -> the
// relay's sinkLock -> the outputs' own locks. The tracker's locks are never held with these.
class PoseOutputs {
public:
    // What the outputs are doing now.
    struct Status {
        bool vrpnRunning = false;
        std::uint16_t vrpnPort = 0;  // the port bound, 0 when not running
        std::size_t vrpnClients = 0;
        std::uint64_t vrpnFramesSkipped = 0;
        std::uint64_t vrpnRefusedRequests = 0;
        bool oscRunning = false;
        std::size_t oscDestinations = 0;
        std::uint64_t oscBundles = 0;
        std::uint64_t oscSendErrors = 0;
        FrameRelay::Counts frames;
    };

    // `persist` stores settings changed through Change (server.cfg); may be empty.
    explicit PoseOutputs(std::function<bool(const OutputSettings&)> persist = {});
    ~PoseOutputs();
    PoseOutputs(const PoseOutputs&) = delete;
    PoseOutputs& operator=(const PoseOutputs&) = delete;

    // Registers the relay as tracker listener (the tracker must be initialised; throws what
    // AddTrackerListener throws). Detach unregisters it; both take the interface lock.
    void Attach(const std::shared_ptr<TrackerInterface>& tracker);
    void Detach();

    // Starts, stops or reconfigures the outputs for `settings`. Returns the empty text when
    // done, else why not; the outputs then run as before where they can.
    std::string Apply(const OutputSettings& settings);
    // Apply, then persist the settings; the text says why either failed.
    std::string Change(const OutputSettings& settings);
    OutputSettings Settings() const;
    Status GetStatus() const;
    FrameRelay& Relay() { return relay; }

    // The process's outputs for the rig API: set by start-up, empty before and after.
    static std::shared_ptr<PoseOutputs> Current();
    static void SetCurrent(std::shared_ptr<PoseOutputs> outputs);

private:
    std::string ApplyVrpn(const OutputSettings& settings);
    std::string ApplyOsc(const OutputSettings& settings);

    std::function<bool(const OutputSettings&)> persist;
    mutable std::mutex outputsLock;  // guards settings, vrpn, oscRunning, tracker
    OutputSettings settings;
    FrameRelay relay;
    std::unique_ptr<VrpnServer> vrpn;
    OscSender osc;
    bool oscRunning = false;
    std::shared_ptr<TrackerInterface> tracker;
};

}  // namespace Kestrix
