/*
 * Merges JSON fragments into one OpenAPI document and keeps the resulting text for the life of the
 * process. Merge parses every fragment first, sets the base aside and then copies the entries of
 * the others into it, so the base may stand anywhere in the list. Any conflict or malformed part
 * ends in Fail, which throws, so a half-merged document is never returned. Text runs this once on
 * the built-in fragments.
 */
#include "rest/OpenApiDocument.h"

#include <mutex>
#include <sstream>

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>

#include "service/VLXException.h"

// Generated at build time from rest/openapi/*.json (scripts/embed-openapi.cmake).
namespace Kestrix::OpenApiFragments {
// The extern is needed because a const at namespace scope would otherwise be private to its own
// source file.
extern const std::vector<std::pair<std::string, std::string>> kFragments;
}

namespace Kestrix {

namespace {

const char* const kWhere = "Kestrix::OpenApiDocument::Merge";

[[noreturn]] void Fail(const std::string& fragment, const std::string& problem) {
    throw TrackerException(kWhere, 0, "OpenAPI fragment " + fragment + ": " + problem);
}

// Copies every member of `from` into `into`; a name both hold is an error.
void AddMembers(Poco::JSON::Object::Ptr into, const Poco::JSON::Object::Ptr& from,
                const std::string& fragment, const std::string& what) {
    // getObject gives null for a value that is not an object, which is how a wrongly typed member
    // gets here.
    if (!from) Fail(fragment, "the " + what + "entries are not an object");
    for (const auto& member : *from) {
        if (into->has(member.first)) Fail(fragment, what + member.first + " is defined twice");
        into->set(member.first, member.second);
    }
}

// Returns the member as a shared pointer, creating an empty object if there is none. What callers
// add through the pointer therefore shows up in the document itself.
Poco::JSON::Object::Ptr ObjectMember(Poco::JSON::Object::Ptr object, const std::string& key) {
    Poco::JSON::Object::Ptr member = object->getObject(key);
    if (!member) {
        member = new Poco::JSON::Object();
        object->set(key, member);
    }
    return member;
}

}  // namespace

Poco::JSON::Object::Ptr OpenApiDocument::Merge(const std::vector<std::pair<std::string, std::string>>& fragments) {
    std::vector<std::pair<std::string, Poco::JSON::Object::Ptr>> parsed;
    Poco::JSON::Object::Ptr document;
    for (const auto& fragment : fragments) {
        Poco::JSON::Object::Ptr object;
        try {
            // A text that parses to something else, such as an array, makes extract throw, and so
            // is reported like a syntax error.
            object = Poco::JSON::Parser().parse(fragment.second).extract<Poco::JSON::Object::Ptr>();
        } catch (const Poco::Exception& e) {
            Fail(fragment.first, "not a JSON object (" + e.displayText() + ")");
        }
        if (object->has("openapi")) {
            if (document) Fail(fragment.first, "a second base document");
            document = object;
        } else {
            parsed.emplace_back(fragment.first, object);
        }
    }
    if (!document) Fail("(none)", "no base document holds \"openapi\"");
    const Poco::JSON::Object::Ptr paths = ObjectMember(document, "paths");
    const Poco::JSON::Object::Ptr components = ObjectMember(document, "components");
    for (const auto& fragment : parsed) {
        for (const auto& member : *fragment.second) {
            if (member.first == "paths") {
                AddMembers(paths, fragment.second->getObject("paths"), fragment.first, "path ");
            } else if (member.first == "components") {
                const Poco::JSON::Object::Ptr parts = fragment.second->getObject("components");
                if (!parts) Fail(fragment.first, "\"components\" is not an object");
                for (const auto& part : *parts) {
                    const Poco::JSON::Object::Ptr entries = parts->getObject(part.first);
                    if (!entries) Fail(fragment.first, "components." + part.first + " is not an object");
                    // Merges one level deeper than paths: two fragments may both hold "schemas" as
                    // long as the entries differ. A repeated Pose is reported as "component
                    // schemas.Pose is defined twice".
                    AddMembers(ObjectMember(components, part.first), entries, fragment.first,
                               "component " + part.first + ".");
                }
            } else if (member.first != "$comment") {
                Fail(fragment.first, "only \"paths\" and \"components\" may be added, not \"" + member.first + "\"");
            }
        }
    }
    return document;
}

std::vector<std::pair<std::string, std::string>> OpenApiDocument::BuiltInFragments() {
    return OpenApiFragments::kFragments;
}

const std::string& OpenApiDocument::Text() {
    static std::once_flag once;
    static std::string text;
    // If Merge throws, the flag stays unset and the next call tries again, so a failure is
    // reported to each caller instead of leaving an empty text.
    std::call_once(once, [] {
        std::ostringstream out;
        Merge(BuiltInFragments())->stringify(out, 1);
        text = out.str();
    });
    return text;
}

}  // namespace Kestrix
