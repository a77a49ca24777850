#pragma once
// Publishing a recording on the video site: the ClientLogin log-on and the direct
// upload of the recording with its Atom entry.
#include <atomic>
#include <string>

#include "engine/net/CHttpClient.h"
#include "engine/net/NetContext.h"
#include "engine/net/UploadParameters.h"

namespace net {

inline constexpr const char* kClientLoginPath = "/youtube/accounts/ClientLogin";
inline constexpr const char* kGDataHost = "gdata.youtube.com";

// Tokens are the longest runs of non-delimiters; each is cut to maxToken (0: no
// limit); tokens stop before the sum of their lengths would pass maxTotal (0: no
// limit); the kept ones are joined with separator.
std::string formatKeywords(const std::string& text, const std::string& delimiters, const std::string& separator,
                           std::size_t maxToken, std::size_t maxTotal);

// The Atom entry part of the upload (between the first boundary line and the
// file's part), for the given texts.
std::string atomEntry(const std::string& title, const std::string& description, const std::string& keywords);

// Whether user and password are an account someone set: not empty and not the
// settings' placeholders ("nnnn"/"zzzz"), which are never sent as an account.
bool isVideoSiteAccount(const std::string& user, const std::string& password);

// Whether the job has a video site account to log on with: the one it brings (a
// public computer's visitor) or the stored one.
bool videoSiteAccountSet(const CConfig& config, const UploadParameters& p);

// On the job's first thread: fills youtubeAuth and youtubeUsername; false after
// sending 37, 43 and 33 with the reason.
bool videoSiteLogon(NetContext& ctx, UploadParameters& p, const std::atomic<bool>* stop = nullptr);

// On the background thread: sends the recording; true when the video's address
// was read (then in lumURL and inviteURL). Sends 36 progress, then 44 or 37.
bool uploadToVideoSite(NetContext& ctx, CHttpClient& client, UploadParameters& p, IUploadObserver& observer);

}  // namespace net
