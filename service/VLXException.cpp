/*
 * Builds the texts once, at construction, so that the accessors only hand out pointers into stored
 * strings and cannot fail. A function and a line give a location, and hasLocation then picks
 * between the long description and the bare message. The returned pointers hold until the object
 * is assigned to, moved from or destroyed.
 */
#include "service/VLXException.h"

#include <utility>

namespace Kestrix {

namespace {

// Building a std::string from a null pointer is undefined, so null becomes an empty text here.
std::string TextOrEmpty(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

VLXException::VLXException(const char* function, int line, const char* message)
    : VLXException(TextOrEmpty(function), line, TextOrEmpty(message)) {}

// "A::B", 12 and "x" give the location "A::B(12)" and the description "A::B(12): x".
VLXException::VLXException(const std::string& function, int line, const std::string& message)
    : message(message),
      location(function + "(" + std::to_string(line) + ")"),
      hasLocation(true) {
    description = location + ": " + message;
}

VLXException::VLXException(const char* message) : message(TextOrEmpty(message)) {}

VLXException::VLXException(const std::string& message) : message(message) {}

VLXException::VLXException(const VLXException& other) = default;

VLXException::VLXException(VLXException&& other) noexcept
    : message(std::move(other.message)),
      location(std::move(other.location)),
      description(std::move(other.description)),
      hasLocation(other.hasLocation) {
    // A moved-from string has unspecified content; clearing it makes the source reliably empty.
    other.message.clear();
    other.location.clear();
    other.description.clear();
    other.hasLocation = false;
}

VLXException& VLXException::operator=(const VLXException& other) = default;

VLXException& VLXException::operator=(VLXException&& other) noexcept {
    // Without this test a self-move would clear its own texts.
    if (this != &other) {
        message = std::move(other.message);
        location = std::move(other.location);
        description = std::move(other.description);
        hasLocation = other.hasLocation;
        other.message.clear();
        other.location.clear();
        other.description.clear();
        other.hasLocation = false;
    }
    return *this;
}

VLXException::~VLXException() = default;

const char* VLXException::what() const noexcept { return message.c_str(); }

const char* VLXException::where() const noexcept { return hasLocation ? location.c_str() : nullptr; }

const char* VLXException::full_description() const noexcept {
    return hasLocation ? description.c_str() : message.c_str();
}

}  // namespace Kestrix
