#pragma once

#include <ctime>
#include <iosfwd>
#include <string>

namespace Mox {

// The server's own log file, "vlxrack.log" in the data folder: one process-wide stream, opened
// by start-up and closed at the end of the run. Thread-safe through Write, which writes one
// whole line under the log's mutex; Stream() hands out the bare stream for single-threaded
// use (start-up). Without an open file everything written is dropped.
class Log {
public:
    // Opens (truncating or creating) the file when the log is not open yet and grants every
    // local user access to it. On failure prints "Mox::Log: warning opening log stream failed!"
    // on standard error; the server carries on without a log.
    static void Open(const std::string& path);
    static void Close();
    static bool IsOpen();
    // One line: LogTimestamp(), a blank, the message and a line end; flushed at once.
    static void Write(const std::string& message);
    static std::ostream& Stream();
};

// The local time now, 15 characters: "Mar  5 09:07:03".
std::string LogTimestamp();
// The same text for a given broken-down local time.
std::string LogTimestamp(const std::tm& localTime);

// Writes LogTimestamp(), a blank and the message; the caller ends the line.
std::ostream& LogLine(std::ostream& stream, const std::string& message);

}  // namespace Mox
