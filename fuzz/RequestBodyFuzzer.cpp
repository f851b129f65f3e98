// The POST body readers: any body is read or refused with an error the request handler maps,
// and a matrix that is read goes out and back in unchanged. The extension endpoints' readers
// refuse only with the system's own errors, each naming what is wrong.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "fuzz/FuzzCheck.h"
#include "rest/ExtensionJson.h"
#include "rest/JSONDeserialization.h"
#include "rest/JsonBuilders.h"
#include "service/VLXException.h"

namespace {

// Runs one reader; true when it read the body. The errors the request handler maps are
// expected; anything else escapes to libFuzzer.
template <typename Read>
bool Try(Read read)
{
    try {
        read();
        return true;
    } catch (const Kestrix::VLXException&) {
    } catch (const std::exception&) {
        // Poco's exceptions (the handler's library rows) and the standard ones ("UNHANDLE_ERROR")
    }
    return false;
}

// An extension reader: true when it read the body; a refusal must be one of the system's
// errors (a JSONException with its message), anything else escapes to libFuzzer.
template <typename Read>
bool TryExtension(Read read)
{
    try {
        read();
        return true;
    } catch (const Kestrix::VLXException&) {
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Poco::Dynamic::Var body;
    try {
        Poco::JSON::Parser parser;
        body = parser.parse(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
        body.clear();  // not JSON: the handler passes the empty value on
    }

    Try([&] { JSONDeserialization::ReadFloat(body, "Exposure"); });
    Try([&] { JSONDeserialization::ReadDouble(body, "Framerate"); });
    Try([&] { JSONDeserialization::ReadDouble(body, "PositionFilter"); });
    Try([&] { JSONDeserialization::ReadMatrix(body, "TransformationMatrix"); });
    Kestrix::Matrix4x4f matrix{};
    if (Try([&] { matrix = JSONDeserialization::ReadMatrix(body, "ReferenceMatrix"); })) {
        std::ostringstream out;
        Kestrix::JsonBuilders::BuildNamedMatrix("ReferenceMatrix", matrix)->stringify(out);
        Poco::JSON::Parser parser;
        Kestrix::Matrix4x4f again{};
        FuzzCheck(Try([&] { again = JSONDeserialization::ReadMatrix(parser.parse(out.str()), "ReferenceMatrix"); }),
                  "a written matrix reads back");
        for (int i = 0; i < 16; ++i)
            FuzzCheck(std::memcmp(&again[i], &matrix[i], sizeof(float)) == 0 || (again[i] == 0.0f && matrix[i] == 0.0f),
                      "a written matrix reads back unchanged");
    }
    std::vector<Kestrix::Matrix4x4f> poses;
    if (TryExtension([&] { poses = Kestrix::ExtensionJson::ReadCameraPoses(body, 2); })) {
        Poco::JSON::Array::Ptr list = new Poco::JSON::Array();
        for (const Kestrix::Matrix4x4f& pose : poses)
            list->add(Kestrix::JsonBuilders::BuildMatrix(pose));
        std::ostringstream out;
        list->stringify(out);
        std::vector<Kestrix::Matrix4x4f> again;
        FuzzCheck(TryExtension([&] {
                      again = Kestrix::ExtensionJson::ReadCameraPoses(Poco::JSON::Parser().parse(out.str()), 2);
                  }),
                  "written camera poses read back");
        for (std::size_t p = 0; p < poses.size() && p < again.size(); ++p)
            for (int i = 0; i < 16; ++i)
                FuzzCheck(std::memcmp(&again[p][i], &poses[p][i], sizeof(float)) == 0 ||
                              (again[p][i] == 0.0f && poses[p][i] == 0.0f),
                          "written camera poses read back unchanged");
    }
    TryExtension([&] { Kestrix::ExtensionJson::ReadTrackingSettings(body, Kestrix::TrackingSettings()); });
    TryExtension([&] { Kestrix::ExtensionJson::ReadCameraSettings(body); });
    TryExtension([&] { Kestrix::ExtensionJson::ReadText(Kestrix::ExtensionJson::ReadBodyObject(body, "Target"), "name"); });

    Poco::JSON::Object::Ptr object;
    if (!Try([&] { object = body.extract<Poco::JSON::Object::Ptr>(); }) || !object)
        return 0;
    Try([&] { JSONDeserialization::ReadTargetId(object); });
    Try([&] { JSONDeserialization::ReadTargetStatus(object); });
    Try([&] { JSONDeserialization::ReadModelData(object); });
    return 0;
}
