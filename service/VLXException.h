#pragma once

#include <string>

namespace Kestrix {

// A failure reported by the tracker service, the request-body checks or the plug-in loader:
// the failing operation's qualified name and a fixed line as location, and a message for the
// end user. Deliberately not a std::exception: callers catch it by kind before anything else.
// Immutable after construction, so sharing one between threads is safe.
class VLXException {
public:
    // location = function + "(" + line + ")", description = location + ": " + message.
    VLXException(const char* function, int line, const char* message);
    VLXException(const std::string& function, int line, const std::string& message);
    // No location: where() is null and full_description() is the message.
    explicit VLXException(const char* message);
    explicit VLXException(const std::string& message);
    VLXException(const VLXException& other);
    // Leaves the source empty: what() and full_description() give "", where() null.
    VLXException(VLXException&& other) noexcept;
    VLXException& operator=(const VLXException& other);
    VLXException& operator=(VLXException&& other) noexcept;

    virtual ~VLXException();
    virtual const char* what() const noexcept;
    // The message whole: what() ends at a NUL byte that the message may hold (a name from a
    // request, for example).
    const std::string& MessageText() const noexcept { return message; }
    // Null when the exception was built from a message only.
    virtual const char* where() const noexcept;
    virtual const char* full_description() const noexcept;

private:
    std::string message;
    std::string location;
    std::string description;  // empty when there is no location: full_description() gives message then
    bool hasLocation = false;
};

// The kinds below add nothing but their type, so callers can catch by kind.
class TrackerException : public VLXException {
public:
    using VLXException::VLXException;
};

class HttpException : public TrackerException {
public:
    using TrackerException::TrackerException;
};

class InvalidDataException : public TrackerException {
public:
    using TrackerException::TrackerException;
};

class NotFoundException : public TrackerException {
public:
    using TrackerException::TrackerException;
};

class AlreadyExistsException : public TrackerException {
public:
    using TrackerException::TrackerException;
};

class IOException : public TrackerException {
public:
    using TrackerException::TrackerException;
};

class OutOfRangeException : public TrackerException {
public:
    using TrackerException::TrackerException;
};

class NotSupportedException : public TrackerException {
public:
    using TrackerException::TrackerException;
};

class NotInitializedException : public TrackerException {
public:
    using TrackerException::TrackerException;
};

class JSONException : public TrackerException {
public:
    using TrackerException::TrackerException;
};

class CameraPluginLoaderException : public TrackerException {
public:
    using TrackerException::TrackerException;
};

class LibraryLoadException : public CameraPluginLoaderException {
public:
    using CameraPluginLoaderException::CameraPluginLoaderException;
};

class ClassNotFoundException : public CameraPluginLoaderException {
public:
    using CameraPluginLoaderException::CameraPluginLoaderException;
};

class InvalidXMLException : public CameraPluginLoaderException {
public:
    using CameraPluginLoaderException::CameraPluginLoaderException;
};

}  // namespace Kestrix
