#pragma once
// A short description of the machine for reports: operating system (os-release,
// kernel), memory (/proc/meminfo), processor (/proc/cpuinfo, cpufreq) and display
// devices (XRandR outputs), written as the report's SystemData element.
#include <string>
#include <vector>

class TiXmlElement;

namespace net {

class CWMISysInfo {
public:
    // Where the facts are read from; tests point these at fixtures.
    struct Sources {
        std::string osRelease = "/etc/os-release";
        std::string meminfo = "/proc/meminfo";
        std::string cpuinfo = "/proc/cpuinfo";
        std::string maxFreq = "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq";
        bool displays = true;  // ask the X server
    };

    CWMISysInfo() = default;
    explicit CWMISysInfo(Sources s) : sources_(std::move(s)) {}

    // True when every source could be read; what was read is kept either way.
    bool collectSystemData();
    void writeSystemData(TiXmlElement& e) const;

    std::string osCaption, osServicePack, osVersion, osCountryCode;
    std::string totalVisibleMemory, totalVirtualMemory;
    std::string procManufacturer, procName, procCaption;
    std::string numberOfCores, numberOfLogicalProcessors, currentClockSpeed, maxClockSpeed;
    std::vector<std::string> deviceStrings, deviceNames;

private:
    bool getOSData();
    bool getMemoryData();
    bool getProcessorData();

    Sources sources_;
};

}  // namespace net
