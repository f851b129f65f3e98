#pragma once

#include <vector>

namespace Kestrix {

struct PluginNode;

// Plug-in status codes the simulated rig reports on a schedule, for example status 8
// (disconnected) from second 5 for two seconds. Immutable after construction; thread-safe
// for readers.
class SimFaultSchedule {
public:
    struct Fault {
        int status = 0;
        double startSeconds = 0.0;     // since the plug-in was configured
        double durationSeconds = 0.0;  // negative: for ever
    };

    // Every "fault" child node: "status" 1..8 (or any non-zero code), "start", "duration".
    static SimFaultSchedule FromSettings(const PluginNode& settings);

    // The status at `seconds` since configuration: that of the first fault in effect, else 0.
    int StatusAt(double seconds) const;
    bool Empty() const { return faults.empty(); }

private:
    std::vector<Fault> faults;
};

} // namespace Kestrix
