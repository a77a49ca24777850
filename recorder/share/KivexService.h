#pragma once
// The web service's log-on answer ("LogonResponse.XML"): the authentication
// result, where uploads go, and the communities with their categories and
// access options. A legacy answer (no "ver") gets one default community.
#include <string>
#include <vector>

struct KivexCategory {
    std::string id, title;
};

struct KivexAccessOption {
    std::string id, title, msg;
    bool disabled = false;
};

struct KivexCommunity {
    std::string id, title, msg;
    bool uploadAllowed = false, inviteAllowed = false, youTubeAllowed = false, isDefault = false;
    std::vector<KivexCategory> categories;
    std::vector<KivexAccessOption> accessOptions;
};

class KivexService {
public:
    // Reads the answer; false with error() set when the file is not one. What
    // was read before an error is kept.
    bool readFile(const std::string& path, const std::string& serviceDomain = {});
    bool readText(const std::string& xml, const std::string& serviceDomain = {});

    const std::string& error() const { return error_; }
    const std::string& authenticationStatus() const { return status_; }
    const std::string& uploadUrl() const { return uploadUrl_; }
    const std::string& uploadYouTubeUrl() const { return uploadYouTubeUrl_; }
    const std::vector<KivexCommunity>& communities() const { return communities_; }
    bool legacy() const { return legacy_; }

private:
    std::string error_, status_, uploadUrl_, uploadYouTubeUrl_;
    std::vector<KivexCommunity> communities_;
    bool legacy_ = false;
};
