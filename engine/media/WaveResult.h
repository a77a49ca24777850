#pragma once
// Texts for the results of sound-device calls, and the two ways of using them:
// check() throws, report() logs with a tag naming the call site.
#include <string>

#include "platform/AudioTypes.h"

std::string waveResultText(unsigned result);

// Throws UException with the result's text when it is not 0.
void waveCheck(unsigned result);
void waveCheck(const platform::AudioStatus& status);

// Logs the text followed by tag (" (b)", " (1)", ...) at level 2 when the result
// is not 0; the server's own detail follows at level 5.
void waveReport(unsigned result, const char* tag);
void waveReport(const platform::AudioStatus& status, const char* tag);
