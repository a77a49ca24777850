#pragma once
// The programs' version text: compared at the door, written into Kivex.xml and
// the log header, and sent as part of the user agent.
inline constexpr const char* kVersionText = "v2.5.BETA";
