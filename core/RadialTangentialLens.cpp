/*
 * Moves a lens between the camera model and the solver's parameter array, and maps points both
 * ways between normalised and pixel coordinates. One focal length serves both axes, multiplied by
 * scaleX or scaleY. Only the forward mapping has a closed form, so Normalise repeatedly corrects a
 * guess by its projection error.
 */
#include "core/RadialTangentialLens.h"

#include "acquisition/CameraModel.h"

RadialTangentialLens::RadialTangentialLens(const CameraModel& model)
{
    // A focal length of 8 mm with 0.004 mm pixels gives 2000 pixels.
    parameters[0] = static_cast<double>(model.focalLength) / model.pixelSize;
    parameters[1] = model.principalX;
    parameters[2] = model.principalY;
    for (int i = 0; i < 4; ++i)
        parameters[3 + i] = model.fisheye ? 0.0 : model.distortion[i];
    scaleX = model.scaleX;
    scaleY = model.scaleY;
}

Eigen::Vector2d RadialTangentialLens::Project(const Eigen::Vector2d& normalised) const
{
    Eigen::Vector2d pixel;
    Project(parameters.data(), scaleX, scaleY, normalised.x(), normalised.y(), pixel.x(), pixel.y());
    return pixel;
}

Eigen::Vector2d RadialTangentialLens::Normalise(const Eigen::Vector2d& pixel) const
{
    // A default-constructed lens has focal length 0, so the parameters must be set before this
    // division.
    const double fx = scaleX * parameters[0], fy = scaleY * parameters[0];
    const Eigen::Vector2d distorted((pixel.x() - parameters[1]) / fx, (pixel.y() - parameters[2]) / fy);
    Eigen::Vector2d x = distorted;
    // The distortion of a tracker lens is a few per cent: the iteration contracts quickly.
    for (int i = 0; i < 50; ++i) {
        const Eigen::Vector2d projected = Project(x);
        const Eigen::Vector2d step((pixel.x() - projected.x()) / fx, (pixel.y() - projected.y()) / fy);
        x += step;
        // Stops once the step is shorter than 1e-12; after 50 rounds the last estimate is returned
        // as it is.
        if (step.squaredNorm() < 1e-24)
            break;
    }
    return x;
}

void RadialTangentialLens::WriteTo(CameraModel& model) const
{
    model.focalLength = static_cast<float>(parameters[0] * model.pixelSize);
    model.principalX = static_cast<float>(parameters[1]);
    model.principalY = static_cast<float>(parameters[2]);
    for (int i = 0; i < 4; ++i)
        model.distortion[i] = static_cast<float>(parameters[3 + i]);
    model.scaleX = static_cast<float>(scaleX);
    model.scaleY = static_cast<float>(scaleY);
    // The coefficients just written belong to the radial-tangential formula, so the fisheye flag
    // must be cleared with them.
    model.fisheye = 0;
    model.UpdateDerived();
}
