#pragma once
// What `lumora upload` takes from the web service's log-on answer
// ("LogonResponse.XML"): the address recordings go to.
#include <string>

namespace cli {

// UploadUrl (for the video site UploadYouTubeUrl, else UploadUrl) of a KivexService
// answer; empty when the text is not one or names none.
std::string uploadUrlOfLogonAnswer(const std::string& xml, bool videoSite);

}  // namespace cli
