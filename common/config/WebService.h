#pragma once
// Host of the maker's web service: the default of the "uploadURL" setting and the
// address the update check and reports use.
inline constexpr const char* kWebServiceHost = "www.lumora.net";
// Where the update check finds the version file.
inline constexpr const char* kUpdateHost = "www.lumora.net";
// The video site's hosts and this program's identity there.
inline constexpr const char* kVideoSiteAccountHost = "www.google.com";
inline constexpr const char* kVideoSiteUploadHost = "uploads.gdata.youtube.com";
inline constexpr const char* kVideoSiteClientId = "ytapi-Lumora-Recorder-lumora1";
inline constexpr const char* kVideoSiteDeveloperKey =
    "AI39si5-lumora-developer-key-000000000000000000000000000000000000000000000000000000000000000000000";
