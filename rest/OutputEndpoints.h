#pragma once

namespace Kestrix {

class ExtensionEndpoints;
struct EndpointCall;

// The rig API's pair for the pose outputs (VRPN server, OSC output): GetOutputSettings reads
// their settings and what they are doing, SetOutputSettings changes some or all of the
// settings at run time and stores them in server.cfg. Stateless; every operation runs on the
// request's worker thread and reaches the outputs through PoseOutputs::Current().
class OutputEndpoints {
public:
    static void Register(ExtensionEndpoints& endpoints);

private:
    static void GetOutputSettings(EndpointCall& call);
    static void SetOutputSettings(EndpointCall& call);
};

}  // namespace Kestrix
