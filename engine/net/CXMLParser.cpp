/*
 * Turns UploadParameters into an uploadParameters/data XML document and back, and reads the upload
 * service's answer. One set of tables pairs each element name with a member pointer.
 * formatUploadParameters and parseUploadParameters share these names, and the table a field is in
 * decides how its text is written and read. writeUploadParametersFile saves a formatted document
 * under a new name. parseUploadResponse takes the page and invite addresses from an answer file.
 * Both readers use loadDocument, which fails unless readFile, with the 1 MiB limit, returns Ok.
 */
#include "engine/net/CXMLParser.h"

#include <tinyxml.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <iterator>
#include <exception>
#include <filesystem>
#include <string>

#include "common/config/XmlUtil.h"
#include "common/folders/FileIO.h"
#include "common/log/Log.h"
#include "engine/net/UploadParameters.h"
#include "platform/Text.h"

namespace net {

namespace {

// Parameters files are a few kilobytes; answers a few hundred bytes.
constexpr std::size_t kMaxFileBytes = 1 << 20;

bool loadDocument(const std::string& path, TiXmlDocument& doc) {
    std::string content, error;
    if (fileio::readFile(path, content, kMaxFileBytes) != fileio::ReadResult::Ok) return false;
    return xmlutil::parse(content, doc, error);
}

// Only the text "false", in any case, means false: "FALSE" is false, while "0", "no" or an empty
// element count as true.
bool flagValue(const char* text) {
    if (!text) return true;  // an element with no text counts as set
    std::string t(text);
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t != "false";
}

struct TextField {
    const char* name;
    std::string UploadParameters::*member;
};
struct FlagField {
    const char* name;
    bool UploadParameters::*member;
};
struct IntField {
    const char* name;
    std::int32_t UploadParameters::*member;
};

// File order.
const TextField kTexts1[] = {
    {"logonURL", &UploadParameters::logonURL},
    {"resourcePath", &UploadParameters::resourcePath},
    {"uploadURL", &UploadParameters::uploadURL},
    {"logonParameters", &UploadParameters::logonParameters},
    {"community", &UploadParameters::community},
    {"lumTitle", &UploadParameters::lumTitle},
    {"lumDescription", &UploadParameters::lumDescription},
    {"lumTags", &UploadParameters::lumTags},
    {"lumCategories", &UploadParameters::lumCategories},
    {"lumSharing", &UploadParameters::lumSharing},
    {"lumInvite", &UploadParameters::lumInvite},
    {"lumFilename", &UploadParameters::lumFilename},
    {"responseFilename", &UploadParameters::responseFilename},
    {"lumURL", &UploadParameters::lumURL},
    {"inviteURL", &UploadParameters::inviteURL},
};
// The tables' order is the order of elements in a written file: the first texts, these flags, the
// second texts, the numbers, then the error texts. Reading matches by name, so the order does not
// matter there.
const FlagField kFlags[] = {
    {"LumMail", &UploadParameters::LumMail},
    {"secure", &UploadParameters::secure},
    {"youtubeUpload", &UploadParameters::youtubeUpload},
    {"infoUpload", &UploadParameters::infoUpload},
};
const TextField kTexts2[] = {
    {"youtubeAuth", &UploadParameters::youtubeAuth},
    {"youtubeUsername", &UploadParameters::youtubeUsername},
    {"youtubePwd", &UploadParameters::youtubePwd},
};
const IntField kInts[] = {
    {"duration", &UploadParameters::duration},
    {"videoWidth", &UploadParameters::videoWidth},
    {"videoHeight", &UploadParameters::videoHeight},
};
const TextField kTexts3[] = {
    {"errorMessage", &UploadParameters::errorMessage},
    {"UserComment", &UploadParameters::UserComment},
    {"ReplyTo", &UploadParameters::ReplyTo},
};

void addText(TiXmlElement& data, const char* name, const std::string& value) {
    TiXmlElement e(name);
    e.InsertEndChild(TiXmlText(value));
    data.InsertEndChild(e);
}

}  // namespace

std::string formatUploadParameters(const UploadParameters& p) {
    TiXmlDocument doc;
    doc.InsertEndChild(TiXmlDeclaration("1.0", "utf-8", ""));
    TiXmlElement root("uploadParameters");
    TiXmlElement data("data");
    for (const auto& f : kTexts1)
        if (!(p.*f.member).empty()) addText(data, f.name, p.*f.member);
    // Flags and numbers are always written, so a parsed file gives them explicit values. Empty
    // texts are left out.
    for (const auto& f : kFlags) addText(data, f.name, p.*f.member ? "true" : "false");
    for (const auto& f : kTexts2)
        if (!(p.*f.member).empty()) addText(data, f.name, p.*f.member);
    for (const auto& f : kInts) addText(data, f.name, std::to_string(p.*f.member));
    for (const auto& f : kTexts3)
        if (!(p.*f.member).empty()) addText(data, f.name, p.*f.member);
    root.InsertEndChild(data);
    doc.InsertEndChild(root);
    return xmlutil::print(doc);
}

std::string writeUploadParametersFile(const std::string& folder, const UploadParameters& p) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const long long now = static_cast<long long>(std::time(nullptr));
    // Names are UP plus the current epoch second, and a name already in use moves on one second:
    // if UP1000.xml exists, the file is UP1001.xml. After 100 names in use, or if the write fails,
    // the result is an empty string, which means failure.
    for (long long s = now; s < now + 100; ++s) {
        // A slash is added unless the folder is empty or already ends with one; an empty folder
        // gives a bare relative name.
        const std::string path = folder + (folder.empty() || folder.back() == '/' ? "" : "/") + "UP" +
                                 std::to_string(s) + ".xml";
        if (std::filesystem::exists(path, ec)) continue;
        return fileio::writeFileAtomically(path, formatUploadParameters(p), 0600) ? path : std::string();
    }
    return {};
}

bool CXMLParser::parseUploadParameters(const std::string& path, UploadParameters& p) {
    try {
        TiXmlDocument doc;
        if (!loadDocument(path, doc)) {
            logLine(2, "CXMLParser::parseUploadParameters - cannot read " + path);
            return false;
        }
        TiXmlElement* root = doc.RootElement();
        // A wrong root or a missing data element fails without a log line, unlike an unreadable
        // file.
        if (!root || root->ValueStr() != "uploadParameters") return false;
        TiXmlElement* data = root->FirstChildElement("data");
        if (!data) return false;
        // Fields with no element in the file keep the values p already had. A repeated element is
        // applied again, so the last one wins.
        for (TiXmlElement* e = data->FirstChildElement(); e; e = e->NextSiblingElement()) {
            const std::string& name = e->ValueStr();
            const char* text = e->GetText();
            bool known = false;
            auto setText = [&](const TextField* b, const TextField* en) {
                for (auto* f = b; f != en; ++f)
                    if (name == f->name) {
                        // An element with no text sets the field to an empty string.
                        p.*(f->member) = platform::sanitizeUtf8(text ? text : "");
                        known = true;
                    }
            };
            setText(std::begin(kTexts1), std::end(kTexts1));
            setText(std::begin(kTexts2), std::end(kTexts2));
            setText(std::begin(kTexts3), std::end(kTexts3));
            for (const auto& f : kFlags)
                if (name == f.name) {
                    p.*f.member = flagValue(text);
                    known = true;
                }
            for (const auto& f : kInts)
                if (name == f.name) {
                    // For an empty element, text is null and is passed to parseInt unchanged.
                    p.*f.member = xmlutil::parseInt(text);
                    known = true;
                }
            (void)known;  // unknown elements are ignored
        }
        return true;
    } catch (const std::exception& e) {
        logLine(2, std::string("Unexpected exception in CXMLParser::parseUploadParameters: ") + e.what());
        return false;
    }
}

bool CXMLParser::parseUploadResponse(const std::string& path, const std::string& host, std::string& lumURL,
                                     std::string& inviteURL, std::string& error) {
    try {
        TiXmlDocument doc;
        if (!loadDocument(path, doc)) {
            error = "Unable to load response file from " + host +
                    ". Please try again later or use your web browser to log on to " + host +
                    " and upload the file.\n\n";
            return false;
        }
        TiXmlElement* root = doc.RootElement();
        // The answer must be KivexService, then UploadResponse, then UploadStatus whose text is
        // exactly "success" (case matters). Each missing step puts its own message in error.
        if (!root || root->ValueStr() != "KivexService") {
            error = "Invalid response file received, possible error on server side\n\n";
            return false;
        }
        TiXmlElement* response = root->FirstChildElement("UploadResponse");
        if (!response) {
            error = "Parsing error, missing element: UploadResponse\n\n";
            return false;
        }
        TiXmlElement* status = response->FirstChildElement("UploadStatus");
        if (!status) {
            error = "Parsing error, missing element: UploadStatus\n\n";
            return false;
        }
        const char* s = status->GetText();
        if (!s || std::strcmp(s, "success") != 0) {
            error = "Upload to " + host + " failed. Please try again later.\n\n";
            return false;
        }
        // LumUrl is searched for only among the siblings after UploadStatus, and InviteUrl only
        // after LumUrl, so an InviteUrl without a LumUrl is not read. When these elements are
        // absent, lumURL and inviteURL keep their old values and the call still succeeds.
        TiXmlElement* lum = status->NextSiblingElement("LumUrl");
        if (lum) {
            lumURL = platform::sanitizeUtf8(lum->GetText() ? lum->GetText() : "");
            if (TiXmlElement* invite = lum->NextSiblingElement("InviteUrl"))
                inviteURL = platform::sanitizeUtf8(invite->GetText() ? invite->GetText() : "");
        }
        return true;
    } catch (const std::exception&) {
        logLine(2, "Unexpected exception in CXMLParser::parseUploadParameters");
        error = "Unexpected exception in CXMLParser::parseUploadParameters";
        return false;
    }
}

}  // namespace net
