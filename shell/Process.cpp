/*
 * Turns stop signals into ordinary function calls and wraps a few system calls for start-up. The
 * watcher blocks a signal set and has its own thread collect the same set with sigwait, so the
 * stop action runs as normal code, free to lock and print, not inside a signal handler.
 */
#include "shell/Process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <utility>
#include <vector>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace Mox {

namespace {

// SIGUSR1 is only the watcher's own wake-up call at destruction.
sigset_t WatchedSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);
    return signals;
}

}  // namespace

StopSignalWatcher::StopSignalWatcher(std::function<void()> stopAction) : onStop(std::move(stopAction)) {
    std::signal(SIGPIPE, SIG_IGN);
    const sigset_t signals = WatchedSignals();
    // Must precede the thread's creation: the watcher inherits this mask, and an unblocked SIGTERM
    // would end the process before sigwait could take it.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    watcher = std::thread([this] { Watch(); });
}

StopSignalWatcher::~StopSignalWatcher() {
    // Set before the wake-up, so the loop condition already sees it when sigwait returns.
    quitting = true;
    pthread_kill(watcher.native_handle(), SIGUSR1);
    watcher.join();
}

void StopSignalWatcher::Watch() {
    const sigset_t signals = WatchedSignals();
    while (!quitting.load()) {
        int received = 0;
        if (sigwait(&signals, &received) != 0) continue;
        if (received == SIGUSR1) continue;  // the loop condition decides
        if (onStop) onStop();
    }
}

void RaiseProcessPriority() { (void)setpriority(PRIO_PROCESS, 0, -5); }

std::string ExecutablePath() {
    std::vector<char> buffer(4096);
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) return std::string();
        // readlink truncates silently and adds no terminator, so a completely filled buffer counts
        // as too small; sizes run 4096, 8192, 16384, 32768.
        if (static_cast<size_t>(length) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(length));
        buffer.resize(buffer.size() * 2);
    }
    return std::string();
}

std::string ExecutableFolder() {
    const std::string path = ExecutablePath();
    const std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) return std::string();
    // "/server" has its slash at 0 and gives "/", not an empty string.
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool SetWorkingDirectory(const std::string& folder) { return !folder.empty() && chdir(folder.c_str()) == 0; }

void SetEnvironmentVariable(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace Mox
