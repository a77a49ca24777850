#pragma once
// Readers of the web service's files: the upload parameters file and the service's
// answer to an upload.
#include <string>

#include "engine/net/UploadParameters.h"

namespace net {

class CXMLParser {
public:
    // Fills p from the file in document order; false when the file, its root
    // `uploadParameters` or its `data` element is missing (p keeps what was read).
    static bool parseUploadParameters(const std::string& path, UploadParameters& p);

    // Reads KivexService/UploadResponse: true when UploadStatus is "success"; then
    // lumURL and inviteURL get LumUrl and InviteUrl when present. On false, error
    // holds the text for the user (host names the web service).
    static bool parseUploadResponse(const std::string& path, const std::string& host, std::string& lumURL,
                                    std::string& inviteURL, std::string& error);
};

}  // namespace net
