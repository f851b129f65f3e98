#pragma once

namespace Kestrix {

class ExtensionEndpoints;
struct EndpointCall;

// The endpoints a rig needs beyond the standard ones: tracker state, cameras and their
// calibration, tracking and camera settings as records, targets, training, points-only mode
// and the OpenAPI document. Each forwards to the tracker interface. Stateless; every operation
// runs on the request's worker thread.
class RigEndpoints {
public:
    static void Register(ExtensionEndpoints& endpoints);

private:
    // GET
    static void GetTrackerState(EndpointCall& call);
    static void GetCameras(EndpointCall& call);
    static void GetCameraPoses(EndpointCall& call);
    static void GetCalibrationData(EndpointCall& call);
    static void GetTrackingSettings(EndpointCall& call);
    static void GetCameraSettings(EndpointCall& call);
    static void ExportTarget(EndpointCall& call);
    static void StartTrainingDataStream(EndpointCall& call);
    static void StartCameraPointsStream(EndpointCall& call);
    static void GetOpenApiDocument(EndpointCall& call);

    // POST
    static void SetCameraPoses(EndpointCall& call);
    static void UploadCalibrationData(EndpointCall& call);
    static void RestoreDefaultCalibration(EndpointCall& call);
    static void SetCameraImageTransfer(EndpointCall& call);
    static void SetTrackingSettings(EndpointCall& call);
    static void SetCameraSettings(EndpointCall& call);
    static void AddTarget(EndpointCall& call);
    static void RemoveTarget(EndpointCall& call);
    static void RenameTarget(EndpointCall& call);
    static void StartTraining(EndpointCall& call);
    static void CloseTrainingStream(EndpointCall& call);
    static void SaveTraining(EndpointCall& call);
    static void CancelTraining(EndpointCall& call);
    static void StartPointsOnly(EndpointCall& call);
    static void StopPointsOnly(EndpointCall& call);
    static void ClosePointsStream(EndpointCall& call);
};

} // namespace Kestrix
