/*
 * Builds tracker interfaces that share one lock, default signal and instance counter, and
 * remembers the latest through a weak pointer.
 */
#include "service/TrackerInterfaceFactory.h"

#include "service/ZarnTrackerInterface.h"

namespace Kestrix {

TrackerInterfaceFactory& TrackerInterfaceFactory::Instance() {
    static TrackerInterfaceFactory factory;
    return factory;
}

std::shared_ptr<TrackerInterface> TrackerInterfaceFactory::GetTrackerInterface(const std::string& dataFolder,
                                                                               const std::string& grabberName) {
    TrackerInterfaceFactory& factory = Instance();
    if (grabberName != kCurrentInterfaceName) {
        // Built outside currentLock: construction takes the interface lock.
        std::shared_ptr<TrackerInterface> created = std::make_shared<ZarnTrackerInterface>(
            dataFolder, grabberName, factory.interfaceLock, factory.defaultSignal, factory.instanceCount);
        // With two builds at once, the last to get here becomes current, yet each caller receives
        // its own interface.
        std::lock_guard<std::mutex> guard(factory.currentLock);
        factory.current = created;
        return created;
    }
    std::lock_guard<std::mutex> guard(factory.currentLock);
    // Yields a shared owner or null in one step, so the interface cannot end in between.
    return factory.current.lock();
}

}  // namespace Kestrix
