/*
 * Sends log lines from the whole process through one std::ostream that Open ties to a file and
 * Close unties. Mutex, buffer and stream are function-local statics, built on first use, and a
 * non-null buffer is what marks the log as open. Open, Close, IsOpen and Write each hold the mutex
 * throughout, while Stream takes no lock.
 */
#include "shell/Log.h"

#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>

#include <ext/stdio_filebuf.h>

#include "shell/FileHelpers.h"

namespace Mox {

namespace {

// Not recursive: code that runs under it must not call Log::Write.
std::mutex& LogMutex() {  // guards the stream against interleaved lines from several threads
    static std::mutex mutex;
    return mutex;
}

using FileBuffer = __gnu_cxx::stdio_filebuf<char>;

// The open file behind the stream; null while the log is closed.
std::unique_ptr<FileBuffer>& LogBuffer() {
    static std::unique_ptr<FileBuffer> buffer;
    return buffer;
}

std::ostream& LogStream() {
    // A stream without a buffer has badbit set, so insertions are dropped until Open attaches one.
    static std::ostream stream(nullptr);
    return stream;
}

}  // namespace

void Log::Open(const std::string& path) {
    std::lock_guard<std::mutex> guard(LogMutex());
    std::ostream& stream = LogStream();
    // On a log that is already open this only clears earlier write errors, letting lines through
    // again.
    stream.clear();
    if (!LogBuffer()) {
        // The same rule as every save: a link at the name is refused, never written through.
        std::string error;
        const int fd = OpenRegularFileForWriting(path, &error);
        if (fd >= 0) {
            // The buffer owns the descriptor from here and closes it when destroyed.
            LogBuffer() = std::make_unique<FileBuffer>(fd, std::ios::out);
            stream.rdbuf(LogBuffer().get());
            stream.clear();
        } else {
            std::cerr << "Mox::Log: refusing " << error << std::endl;
            stream.setstate(std::ios::failbit);
        }
        GrantUsersAccess(path, kFullFileAccess);
    }
    if (stream.fail() || stream.bad()) {
        std::cerr << "Mox::Log: warning opening log stream failed!" << std::endl;
    }
}

void Log::Close() {
    std::lock_guard<std::mutex> guard(LogMutex());
    std::ostream& stream = LogStream();
    if (LogBuffer()) {
        stream.flush();
        // Detached before the reset, so the stream never points at a destroyed buffer.
        stream.rdbuf(nullptr);
        LogBuffer().reset();  // closes the file
    }
    stream.clear();
}

bool Log::IsOpen() {
    std::lock_guard<std::mutex> guard(LogMutex());
    return LogBuffer() != nullptr;
}

void Log::Write(const std::string& message) {
    std::lock_guard<std::mutex> guard(LogMutex());
    std::ostream& stream = LogStream();
    if (!LogBuffer()) return;
    LogLine(stream, message) << '\n';
    // Hands the line to the system at once, so it survives a crash of the process.
    stream.flush();
}

std::ostream& Log::Stream() { return LogStream(); }

std::string LogTimestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return LogTimestamp(local);
}

std::string LogTimestamp(const std::tm& localTime) {
    static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // An out-of-range month becomes "Jan" rather than an index outside the table.
    const int month = localTime.tm_mon >= 0 && localTime.tm_mon < 12 ? localTime.tm_mon : 0;
    char text[40];
    std::snprintf(text, sizeof text, "%s %2d %02d:%02d:%02d", kMonths[month], localTime.tm_mday,
                  localTime.tm_hour, localTime.tm_min, localTime.tm_sec);
    return text;
}

std::ostream& LogLine(std::ostream& stream, const std::string& message) {
    return stream << LogTimestamp() << ' ' << message;
}

}  // namespace Mox
