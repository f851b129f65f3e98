/*
 * Turns the calibration's status and result structures into JSON text with Poco's object tree. The
 * small helpers each build one nested object, ResultObject puts a whole result together from them,
 * and Text writes the finished tree out. Both public methods go through ResultObject, so a result
 * looks the same inside a status as it does in the report file. Nothing is kept between calls.
 */
#include "service/WandCalibrationJson.h"

#include <sstream>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "core/CoverageGrid.h"
#include "core/WandCalibrationSolver.h"

namespace Kestrix {

namespace {

using Poco::JSON::Array;
using Poco::JSON::Object;

// The counts go out as one flat list in the grid's own order; columns and rows are sent along so
// that a reader can cut it up again.
Object::Ptr Grid(const CoverageGrid& grid)
{
    Object::Ptr object = new Object;
    object->set("columns", grid.Columns());
    object->set("rows", grid.Rows());
    Array::Ptr counts = new Array;
    for (int c : grid.Counts())
        counts->add(c);
    object->set("counts", counts);
    object->set("covered", grid.Covered());
    return object;
}

Object::Ptr Sights(const CameraSightCounts& s)
{
    Object::Ptr object = new Object;
    object->set("wand", s.wand);
    object->set("empty", s.empty);
    object->set("tooFew", s.tooFew);
    object->set("tooMany", s.tooMany);
    object->set("twoWands", s.twoWands);
    object->set("notALine", s.notALine);
    object->set("unclear", s.unclear);
    return object;
}

// The caller vouches for `count` readable values; float fields are copied into a double array
// before they come here.
Array::Ptr Numbers(const double* values, int count)
{
    Array::Ptr array = new Array;
    for (int i = 0; i < count; ++i)
        array->add(values[i]);
    return array;
}

// A failed solve still lists its cameras with their frames, coverage and sights, but without the
// lens and pose keys. A reader has to look at "ok" before it asks for "pose".
Object::Ptr ResultObject(const WandCalibrationResult& result)
{
    Object::Ptr object = new Object;
    object->set("ok", result.ok);
    object->set("error", result.error);
    object->set("seconds", result.seconds);
    object->set("framesCaptured", result.framesCaptured);
    object->set("framesUsed", result.framesUsed);
    object->set("wandErrorMeanMm", result.wandErrorMeanMm);
    object->set("wandErrorRmsMm", result.wandErrorRmsMm);
    object->set("lframeCameras", result.lframeCameras);
    object->set("lframeRmsMm", result.lframeRmsMm);
    Array::Ptr cameras = new Array;
    for (size_t i = 0; i < result.cameras.size(); ++i) {
        const CameraCalibration& c = result.cameras[i];
        Object::Ptr camera = new Object;
        camera->set("index", static_cast<int>(i));
        camera->set("name", c.name);
        camera->set("rmsPx", c.rmsPx);
        camera->set("framesSeen", c.framesSeen);
        camera->set("framesUsed", c.framesUsed);
        camera->set("coverage", Grid(c.coverage));
        camera->set("sights", Sights(c.sights));
        if (result.ok) {
            const CameraModel& m = c.model;
            camera->set("focalLength", static_cast<double>(m.focalLength));
            camera->set("focalLengthPx", static_cast<double>(m.intrinsic[0]));
            const double principal[2] = {m.principalX, m.principalY};
            camera->set("principalPoint", Numbers(principal, 2));
            const double distortion[4] = {m.distortion[0], m.distortion[1], m.distortion[2], m.distortion[3]};
            camera->set("distortion", Numbers(distortion, 4));
            // Row by row, camera to tracker coordinates: the layout of the camera poses.
            double pose[16];
            // The model keeps the matrix column by column, so this transposes it: element 12 goes
            // to pose[3] and element 1 to pose[4]. Copying it straight would put the translation
            // in the last row.
            for (int row = 0; row < 4; ++row)
                for (int column = 0; column < 4; ++column)
                    pose[row * 4 + column] = m.worldFromCamera[column * 4 + row];
            camera->set("pose", Numbers(pose, 16));
        }
        cameras->add(camera);
    }
    object->set("cameras", cameras);
    return object;
}

// stringify without an indent writes the compact form, with no line breaks between the members.
std::string Text(const Object& object)
{
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

}  // namespace

std::string WandCalibrationJson::Status(const WandCalibration::Status& status)
{
    Object::Ptr inner = new Object;
    inner->set("state", WandCalibration::PhaseName(status.phase));
    inner->set("message", status.message);
    Object::Ptr capture = new Object;
    capture->set("running", status.capture.running);
    capture->set("frames", status.capture.frames);
    capture->set("seconds", status.capture.seconds);
    capture->set("file", status.capture.path);
    capture->set("error", status.capture.error);
    Array::Ptr cameras = new Array;
    for (size_t i = 0; i < status.capture.cameras.size(); ++i) {
        const CalibrationCapture::CameraProgress& p = status.capture.cameras[i];
        Object::Ptr camera = new Object;
        // The position in the list is the camera index that the coverage picture is asked for
        // with.
        camera->set("index", static_cast<int>(i));
        camera->set("name", p.name);
        camera->set("wandFrames", p.sights.wand);
        camera->set("lframeFrames", p.lframeFrames);
        camera->set("blobs", p.lastBlobs);
        camera->set("coverage", Grid(p.coverage));
        camera->set("sights", Sights(p.sights));
        cameras->add(camera);
    }
    capture->set("cameras", cameras);
    inner->set("capture", capture);
    Object::Ptr solve = new Object;
    solve->set("progress", status.solveShare);
    solve->set("step", status.solveStep);
    inner->set("solve", solve);
    // The key is missing until a solve has delivered a result. While a newer solve runs, it still
    // shows the result of the one before, so it has to be read together with "state".
    if (status.result)
        inner->set("result", ResultObject(*status.result));
    // The nested objects are held by shared pointers, so they live on in the tree after the local
    // pointers are gone.
    Object root;
    root.set("CalibrationStatus", inner);
    return Text(root);
}

std::string WandCalibrationJson::Result(const WandCalibrationResult& result)
{
    Object root;
    root.set("CalibrationResult", ResultObject(result));
    return Text(root);
}

}  // namespace Kestrix
