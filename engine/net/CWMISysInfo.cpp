/*
 * Gathers facts about the machine for reports and keeps them as plain strings. It reads line-based
 * text files named in Sources and the list of display devices. writeSystemData writes the
 * non-empty strings as attributes of the element it is given, so collectSystemData must run first.
 * Each of the three readers overwrites only the fields it finds and logs its own failure. Numbers
 * stay as decimal text: memory in kB, clock speeds in MHz.
 */
#include "engine/net/CWMISysInfo.h"

#include <sys/utsname.h>
#include <tinyxml.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include "common/log/Log.h"
#include "platform/DisplayDevices.h"
#include "platform/Text.h"

namespace net {

namespace {

// A string of only blanks, tabs and line ends gives an empty string, instead of calling substr
// from npos.
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// os-release values may be quoted.
std::string unquote(std::string v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return v;
}

// The number of kB in a meminfo line's value ("16318436 kB").
long long kbValue(const std::string& v) {
    // stoll reads the leading digits and stops at " kB". A value with no number, or one out of
    // range, gives -1, which getMemoryData treats like a missing line.
    try {
        return std::stoll(v);
    } catch (...) {
        return -1;
    }
}

}  // namespace

bool CWMISysInfo::collectSystemData() {
    // Each reader is called before it is joined with ok, so a failed reader never stops the later
    // ones from running.
    bool ok = getOSData();
    ok = getMemoryData() && ok;
    ok = getProcessorData() && ok;
    deviceStrings.clear();
    deviceNames.clear();
    // With displays off, both device lists stay empty and writeSystemData writes an empty
    // DisplayDevices element.
    if (sources_.displays) {
        for (const auto& d : platform::listDisplayDevices()) {
            deviceStrings.push_back(platform::sanitizeUtf8(d.description));
            deviceNames.push_back(platform::sanitizeUtf8(d.name));
        }
    }
    return ok;
}

bool CWMISysInfo::getOSData() {
    // An unreadable file gives no lines, so the caption stays empty and the method fails. A later
    // line with the same key replaces an earlier one.
    std::ifstream in(sources_.osRelease);
    std::string line, pretty, name, version;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const std::string value = unquote(trim(line.substr(eq + 1)));
        if (key == "PRETTY_NAME") pretty = value;
        if (key == "NAME") name = value;
        if (key == "VERSION") version = value;
    }
    // PRETTY_NAME is used first. Otherwise NAME and VERSION are joined: NAME="Foo" and VERSION="2"
    // give "Foo 2". The trim drops the space when either one is missing.
    osCaption = platform::sanitizeUtf8(!pretty.empty() ? pretty : trim(name + " " + version));
    // No service packs here; the report keeps the field's form.
    osServicePack = "Service Pack 0.0";
    utsname u{};
    // A failed uname leaves osVersion unchanged and does not count as a failure; only the caption
    // decides the result.
    if (::uname(&u) == 0) osVersion = platform::sanitizeUtf8(std::string(u.sysname) + " " + u.release);
    if (osCaption.empty()) logLine(2, "Query for operating system data failed.");
    return !osCaption.empty();
}

bool CWMISysInfo::getMemoryData() {
    std::ifstream in(sources_.meminfo);
    std::string line;
    long long total = -1, swap = -1;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        if (key == "MemTotal") total = kbValue(trim(line.substr(colon + 1)));
        if (key == "SwapTotal") swap = kbValue(trim(line.substr(colon + 1)));
    }
    if (total < 0) {
        logLine(2, "Query for memory data failed.");
        return false;
    }
    totalVisibleMemory = std::to_string(total);
    // Missing or zero swap adds nothing. MemTotal 16318436 and SwapTotal 2097148 give 18415584 kB.
    totalVirtualMemory = std::to_string(total + (swap > 0 ? swap : 0));
    return true;
}

bool CWMISysInfo::getProcessorData() {
    std::ifstream in(sources_.cpuinfo);
    std::string line, family, model, stepping, mhz, coresPerPackage;
    int logical = 0;
    std::set<std::string> physicalIds;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = trim(line.substr(0, colon));
        const std::string value = trim(line.substr(colon + 1));
        // Keys that come before the first processor line see logical 0, so they are read as values
        // of the first processor.
        if (key == "processor") ++logical;
        // The first processor's values describe them all.
        if (logical > 1) {
            // Later processors add only their physical id, so the set counts distinct packages.
            if (key == "physical id") physicalIds.insert(value);
            continue;
        }
        if (key == "vendor_id") procManufacturer = value;
        else if (key == "model name") procName = value;
        else if (key == "cpu family") family = value;
        else if (key == "model") model = value;
        else if (key == "stepping") stepping = value;
        else if (key == "cpu MHz") mhz = value;
        else if (key == "cpu cores") coresPerPackage = value;
        else if (key == "physical id") physicalIds.insert(value);
    }
    if (logical == 0) {
        logLine(2, "Query for processor data failed.");
        return false;
    }
    procManufacturer = platform::sanitizeUtf8(procManufacturer);
    procName = platform::sanitizeUtf8(procName);
    if (!family.empty())
        procCaption = platform::sanitizeUtf8("Family " + family + " Model " + model + " Stepping " + stepping);
    numberOfLogicalProcessors = std::to_string(logical);
    if (!coresPerPackage.empty()) {
        try {
            // Cores are cores per package times the number of distinct physical ids: cpu cores 8
            // on two ids gives 16. With no physical id, one package is assumed. If stoi rejects
            // the value, the field stays empty and the logical count is used below.
            const int packages = physicalIds.empty() ? 1 : static_cast<int>(physicalIds.size());
            numberOfCores = std::to_string(std::stoi(coresPerPackage) * packages);
        } catch (...) {
        }
    }
    if (numberOfCores.empty()) numberOfCores = numberOfLogicalProcessors;
    if (!mhz.empty()) {
        try {
            // The MHz value is rounded to a whole number, so "2893.6" becomes "2894". A value that
            // cannot be parsed leaves the field unset.
            currentClockSpeed = std::to_string(std::lround(std::stod(mhz)));
        } catch (...) {
        }
    }
    std::ifstream maxIn(sources_.maxFreq);
    long long khz = 0;
    // cpuinfo_max_freq is in kHz, so 4200000 becomes 4200 MHz. If the value cannot be read or is
    // zero, the current speed is used, and that may itself be empty.
    if (maxIn >> khz && khz > 0)
        maxClockSpeed = std::to_string(khz / 1000);
    else
        maxClockSpeed = currentClockSpeed;
    return true;
}

void CWMISysInfo::writeSystemData(TiXmlElement& e) const {
    const std::pair<const char*, const std::string*> attrs[] = {
        {"OSCaption", &osCaption},
        {"OSServicePack", &osServicePack},
        {"OSVersion", &osVersion},
        {"OSCountryCode", &osCountryCode},
        {"TotalVisibleMemorySize", &totalVisibleMemory},
        {"TotalVirtualMemorySize", &totalVirtualMemory},
        {"ProcManufacturer", &procManufacturer},
        {"ProcessorName", &procName},
        {"ProcessorCaption", &procCaption},
        {"NumberOfCores", &numberOfCores},
        {"NumberOfLogicalProcessors", &numberOfLogicalProcessors},
        {"CurrentClockSpeed", &currentClockSpeed},
        {"MaxClockSpeed", &maxClockSpeed},
    };
    for (const auto& [name, value] : attrs)
        if (!value->empty()) e.SetAttribute(name, *value);
    TiXmlElement devices("DisplayDevices");
    // Names and strings are paired by index, up to the shorter list. collectSystemData fills both
    // lists together, so their lengths match.
    for (std::size_t i = 0; i < deviceNames.size() && i < deviceStrings.size(); ++i) {
        TiXmlElement d("Device");
        d.SetAttribute("String", deviceStrings[i]);
        d.SetAttribute("Name", deviceNames[i]);
        devices.InsertEndChild(d);
    }
    e.InsertEndChild(devices);
}

}  // namespace net
