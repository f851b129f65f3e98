#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace Kestrix {

struct SimFrame;

// Writes the ground truth of the simulated frames as CSV: the header
// "timestamp,kind,name,values", then per frame one "pose" row per target (the 4x4 pose row
// by row, model to tracker) and one "marker" row per marker that at least two cameras see
// (name, model point index, x, y, z in metres). Each frame is flushed at once so a reader
// sees whole frames. One thread at a time (the owner's lock).
class SimTruthWriter {
public:
    // Creates or truncates the file; false (and one line on standard error) when it cannot.
    bool Open(const std::string& path);
    bool IsOpen() const { return file != nullptr; }
    void Write(const SimFrame& frame);

private:
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Closer> file;
};

} // namespace Kestrix
