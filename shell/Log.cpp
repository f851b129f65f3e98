#include "shell/Log.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>

#include "shell/FileHelpers.h"

namespace Mox {

namespace {

std::mutex& LogMutex() {  // guards the stream against interleaved lines from several threads
    static std::mutex mutex;
    return mutex;
}

std::ofstream& LogStream() {
    static std::ofstream stream;
    return stream;
}

}  // namespace

void Log::Open(const std::string& path) {
    std::lock_guard<std::mutex> guard(LogMutex());
    std::ofstream& stream = LogStream();
    stream.clear();
    if (!stream.is_open()) {
        stream.open(path, std::ios::out | std::ios::trunc);
        if (stream.is_open()) {
            stream.clear();
        } else {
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
    if (LogStream().is_open()) LogStream().close();
    LogStream().clear();
}

bool Log::IsOpen() {
    std::lock_guard<std::mutex> guard(LogMutex());
    return LogStream().is_open();
}

void Log::Write(const std::string& message) {
    std::lock_guard<std::mutex> guard(LogMutex());
    std::ofstream& stream = LogStream();
    if (!stream.is_open()) return;
    LogLine(stream, message) << '\n';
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
