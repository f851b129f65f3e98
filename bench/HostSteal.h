#pragma once

// The share of this machine's processor time that its hypervisor gave to others ("steal" in
// /proc/stat) while a benchmark ran. A detection step runs on several threads and waits for
// the last of them: while the host deschedules virtual processors, a 60-marker step takes
// several times its own cost, so a figure taken under steal describes the host, not the code.

#include <fstream>
#include <sstream>
#include <string>

namespace bench {

class HostSteal {
public:
    HostSteal() : start(Read()) {}

    // Percent of all processor time since construction; 0 where /proc/stat has no steal field.
    double PercentSince() const
    {
        const Sample now = Read();
        const double total = now.total - start.total;
        return total > 0.0 ? 100.0 * (now.steal - start.steal) / total : 0.0;
    }

private:
    struct Sample {
        double steal = 0.0;
        double total = 0.0;
    };
    static Sample Read()
    {
        // The first line: "cpu  user nice system idle iowait irq softirq steal guest guest_nice".
        std::ifstream stat("/proc/stat");
        std::string line;
        Sample sample;
        if (!std::getline(stat, line)) {
            return sample;
        }
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        double value = 0.0;
        for (int k = 0; k < 8 && fields >> value; ++k) {
            sample.total += value;
            if (k == 7) {
                sample.steal = value;
            }
        }
        return sample;
    }

    Sample start;
};

}  // namespace bench
