#pragma once

#include <string>

namespace Mox {

// One server (or one writing vlx-models) per data folder: an exclusive advisory lock on
// "vlx-rest.lock" in the folder, tried once without waiting and held for the object's life.
// The system releases it when the process ends, a kill included. Not copyable; one thread.
class DataFolderLock {
public:
    enum class State {
        Held,            // this process holds the folder
        Busy,            // another process holds it
        ReadOnlyFolder,  // no lock file exists and none can be created: this process cannot
                         // write the folder either, so there is nothing to protect
        Failed,          // the lock file is not a plain file or cannot be locked
    };

    static constexpr const char* kFileName = "vlx-rest.lock";

    // folder may end with a separator or not.
    explicit DataFolderLock(const std::string& folder);
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

    State GetState() const { return state; }
    bool IsHeld() const { return state == State::Held; }
    const std::string& LockPath() const { return lockPath; }
    // Why the lock is not held, naming the lock file and the system's reason; empty when held.
    const std::string& Reason() const { return reason; }

private:
    std::string lockPath;
    std::string reason;
    State state = State::Failed;
    int fd = -1;
};

}  // namespace Mox
