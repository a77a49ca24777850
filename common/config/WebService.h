#pragma once
// Host of the maker's web service: the default of the "uploadURL" setting and the
// address the update check and reports use.
inline constexpr const char* kWebServiceHost = "www.lumora.net";
