#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

// The process-level services of start-up: stop signals, priority, executable path, working
// directory and environment.
namespace Mox {

// Runs onStop on a thread of its own for every SIGINT, SIGTERM and SIGHUP the process
// receives. Construct it on the main thread before any other thread starts: it blocks those
// signals in the calling thread, so every thread started afterwards inherits the mask and only
// the watcher's thread takes them. It also makes writes to a closed socket fail with an error
// instead of ending the process (SIGPIPE ignored). Destruction stops and joins the thread.
class StopSignalWatcher {
public:
    explicit StopSignalWatcher(std::function<void()> onStop);
    ~StopSignalWatcher();
    StopSignalWatcher(const StopSignalWatcher&) = delete;
    StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

private:
    void Watch();

    std::function<void()> onStop;
    std::atomic<bool> quitting{false};
    std::thread watcher;
};

// Best effort: a nice value of -5; a refusal (no privilege) is ignored.
void RaiseProcessPriority();

// The full path of the running executable; empty when it cannot be read.
std::string ExecutablePath();

// The executable's folder (the path cut before its last "/"); empty when unknown.
std::string ExecutableFolder();

// False when the folder cannot be entered.
bool SetWorkingDirectory(const std::string& folder);

void SetEnvironmentVariable(const std::string& name, const std::string& value);

}  // namespace Mox
