#pragma once

#include <string>
#include <vector>

#include <Eigen/Core>

class CoverageGrid;

// The coverage picture of a wand calibration for one camera: the camera's picture at a
// quarter of its size, each grid cell shaded by how many wand markers were seen in it (dark
// red: none, through amber, to green: plenty), and every marker used as a light dot.
// Pure; any thread.
class CoveragePicture {
public:
    // A cell with this many markers counts as well covered (full green).
    static constexpr int kWellCovered = 60;

    // PNG bytes; empty when the image size is impossible or encoding fails.
    static std::string Png(int imageWidth, int imageHeight, const CoverageGrid& grid,
                           const std::vector<Eigen::Vector2f>& markers);
};
