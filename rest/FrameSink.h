#pragma once

namespace Kestrix {

struct OutputFrame;

// A pose output fed by the FrameRelay. Publish runs on the relay's thread, one frame at a time;
// it must not block on a peer (a slow peer loses data instead).
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual void Publish(const OutputFrame& frame) = 0;
    // True when the sink sends the free markers, so the relay copies them.
    virtual bool WantsMarkers() const { return false; }
};

}  // namespace Kestrix
