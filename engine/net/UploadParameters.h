#pragma once
// One upload job as the client describes it in an upload parameters file
// ("UP<seconds>.xml": uploadParameters/data/<field>), and the reader and writer
// of that file.
#include <cstdint>
#include <string>

namespace net {

struct UploadParameters {
    std::string logonURL;
    std::string resourcePath;
    std::string uploadURL;
    std::string logonParameters;
    std::string community;
    std::string lumTitle;
    std::string lumDescription;
    std::string lumTags;
    std::string lumCategories;
    std::string lumSharing;
    std::string lumInvite;
    std::string lumFilename;
    std::string responseFilename;
    std::string lumURL;
    std::string inviteURL;
    bool LumMail = false;
    bool secure = false;
    bool youtubeUpload = false;
    bool infoUpload = false;
    std::string youtubeAuth;
    std::string youtubeUsername;
    // Only for a share from a public computer (kiosk): the account typed for this
    // one job, which the engine's settings never hold.
    std::string youtubePwd;
    std::int32_t duration = 0;
    std::int32_t videoWidth = 0;
    std::int32_t videoHeight = 0;
    std::string errorMessage;
    std::string UserComment;
    std::string ReplyTo;
};

// The file's text: empty texts left out, flags and integers always written.
std::string formatUploadParameters(const UploadParameters& p);

// Writes "UP<seconds>.xml" (a later free name when taken) into folder, 0600 since
// it may carry the log-on form; the path, or empty on failure.
std::string writeUploadParametersFile(const std::string& folder, const UploadParameters& p);

}  // namespace net
