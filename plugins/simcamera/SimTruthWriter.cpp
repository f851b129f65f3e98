/*
 * Writes simulated frames to a CSV file as pose rows for targets and marker rows for single
 * points. Open must succeed first; until then Write returns without doing anything. Write walks
 * two pairs of parallel lists in the frame: bodies with bodyPoses, and markers with camerasSeeing.
 */
#include "plugins/simcamera/SimTruthWriter.h"

#include <cerrno>
#include <cstring>
#include <iostream>

#include "plugins/simcamera/SimFrameMaker.h"

namespace Kestrix {

bool SimTruthWriter::Open(const std::string& path)
{
    file.reset(std::fopen(path.c_str(), "w"));
    if (!file) {
        std::cerr << "SimCameraPlugin: cannot write ground truth to " << path << ": " << std::strerror(errno)
                  << "\n";
        return false;
    }
    std::fputs("timestamp,kind,name,values\n", file.get());
    // Lets a reader see the header before the first frame arrives.
    std::fflush(file.get());
    return true;
}

void SimTruthWriter::Write(const SimFrame& frame)
{
    if (!file)
        return;
    std::FILE* f = file.get();
    // Timestamps are whole microseconds, so "%.6f" reads back to the very double handed out.
    for (size_t b = 0; b < frame.bodies.size(); ++b) {
        // Loose bodies get no pose row; their points can still appear below as marker rows named
        // "loose".
        if (frame.bodies[b]->loose)
            continue;
        std::fprintf(f, "%.6f,pose,%s", frame.timestamp, frame.bodies[b]->name.c_str());
        const Eigen::Matrix4d matrix = frame.bodyPoses[b].matrix();
        // Eigen stores this matrix column by column, so explicit indices produce the row order.
        // The translation ends up as the 4th, 8th and 12th value.
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                std::fprintf(f, ",%.9f", matrix(r, c));
        std::fputc('\n', f);
    }
    for (size_t i = 0; i < frame.markers.size(); ++i) {
        if (frame.camerasSeeing[i] < 2)
            continue;
        const SimMarker& m = frame.markers[i];
        std::fprintf(f, "%.6f,marker,%s,%d,%.9f,%.9f,%.9f\n", frame.timestamp, m.body->name.c_str(), m.index,
                     m.position.x(), m.position.y(), m.position.z());
    }
    std::fflush(f);
}

} // namespace Kestrix
