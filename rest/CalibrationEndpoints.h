#pragma once

namespace Kestrix {

class ExtensionEndpoints;
struct EndpointCall;

// The wand calibration's endpoints: start and stop the capture, solve it, cancel, the status
// with live coverage and the quality report, and each camera's coverage picture. Each forwards
// to the tracker interface. Stateless; every operation runs on the request's worker thread.
class CalibrationEndpoints {
public:
    static void Register(ExtensionEndpoints& endpoints);

private:
    static void StartCalibration(EndpointCall& call);
    static void StopCalibration(EndpointCall& call);
    static void SolveCalibration(EndpointCall& call);
    static void CancelCalibration(EndpointCall& call);
    static void GetCalibrationStatus(EndpointCall& call);
    static void GetCalibrationCoverage(EndpointCall& call);
};

}  // namespace Kestrix
