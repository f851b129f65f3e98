// Runs the REST server over the test double of the tracker interface, for load tests of the
// HTTP layer alone (scripts/bench-http). Usage: vlx-rest-fake [port [frames-per-second [seconds]]].
// Prints "port N" once listening; stops after `seconds` (default 600) or when killed.

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "rest/ZarnRestServer.h"
// The test double is compiled in here: tools link only the library.
#include "tests/support/FakeTrackerInterface.cpp"

int main(int argc, char** argv) {
    const std::string port = argc > 1 ? argv[1] : "0";
    int framesPerSecond = 0;
    int seconds = 600;
    try {
        framesPerSecond = argc > 2 ? std::stoi(argv[2]) : 0;
        seconds = argc > 3 ? std::stoi(argv[3]) : 600;
    } catch (const std::exception&) {
        std::cerr << "usage: vlx-rest-fake [port [frames-per-second [seconds]]]\n";
        return 2;
    }
    auto fake = std::make_shared<FakeTrackerInterface>();
    fake->Configure([](FakeTrackerInterface::State& s) {
        s.exposure = 0.004f;
        s.framerate = 120.0;
        s.modelList = {"Wand", "Probe", "Frame"};
    });
    try {
        Kestrix::ZarnRestServer server("127.0.0.1", port, "VLXapi", fake);
        server.StartListening();
        std::cout << "port " << server.Port() << std::endl;

        Kestrix::TrackerData frame;
        frame.points.resize(6);
        frame.targetPoses.resize(3);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        const auto period = framesPerSecond > 0 ? std::chrono::microseconds(1000000 / framesPerSecond)
                                                : std::chrono::microseconds(100000);
        auto next = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < end) {
            next += period;
            fake->ClearCalls();  // the double records every call; keep its log short
            if (framesPerSecond > 0) {
                frame.timestamp += 1.0 / framesPerSecond;
                frame.seqnumber = (frame.seqnumber + 1) % 32;
                fake->DeliverFrame(frame);
            }
            std::this_thread::sleep_until(next);
        }
        server.StopListening();
    } catch (const Kestrix::VLXException& e) {
        std::cerr << "HttpException: " << e.full_description() << "\n";
        return 1;
    }
    return 0;
}
