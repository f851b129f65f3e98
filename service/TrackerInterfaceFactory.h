#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "service/TrackerInterface.h"
#include "service/ZarnSignal.h"

namespace Kestrix {

// The process-wide holder of the interface lock, the default signal and the current tracker
// interface. Thread-safe.
class TrackerInterfaceFactory {
public:
    // The grabber name that asks for the current interface without building a new one.
    static constexpr const char* kCurrentInterfaceName = "2c94ac75-01ed-4aa4-a64e-c97450c785cf";

    // Builds a new interface (and its server) for the data folder (empty: the standard one) and
    // grabber, and makes it the current one; with kCurrentInterfaceName builds nothing. Returns
    // the current interface, empty when none was built or the last user has let it go.
    static std::shared_ptr<TrackerInterface> GetTrackerInterface(const std::string& dataFolder,
                                                                 const std::string& grabberName);

private:
    TrackerInterfaceFactory() = default;
    static TrackerInterfaceFactory& Instance();

    std::timed_mutex interfaceLock;  // serialises every tracker-interface call in the process
    ZarnSignal defaultSignal;
    int instanceCount = 0;           // live interfaces; guarded by interfaceLock
    std::mutex currentLock;          // guards current; never held while interfaceLock is taken
    // Not an owner: the interface ends with its last user (start-up), at a defined point of the
    // stop sequence, not at process exit.
    std::weak_ptr<TrackerInterface> current;
};

}  // namespace Kestrix
