/*
 * Parses the log-on answer and returns the text of its upload-address element, trying the
 * video-site element first when asked and falling back to the general one; empty for bad XML,
 * another root, or no element text.
 */
#include "tools/LogonAnswer.h"

#include <tinyxml.h>

#include "common/config/XmlUtil.h"

namespace cli {

std::string uploadUrlOfLogonAnswer(const std::string& xml, bool videoSite) {
    TiXmlDocument doc;
    std::string why;
    if (!xmlutil::parse(xml, doc, why)) return {};
    const TiXmlElement* root = doc.RootElement();
    if (!root || root->ValueStr() != "KivexService") return {};
    const TiXmlElement* e = root->FirstChildElement(videoSite ? "UploadYouTubeUrl" : "UploadUrl");
    if (!e && videoSite) e = root->FirstChildElement("UploadUrl");
    return e && e->GetText() ? e->GetText() : "";
}

}  // namespace cli
