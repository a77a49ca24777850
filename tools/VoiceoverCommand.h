#pragma once
// lumora voiceover: a new voice-over for a recording through the engine, as the
// player records one during a replay.

// argv[0] is "voiceover"; the exit status of the verb.
int runVoiceoverCommand(int argc, char** argv);

// The verb's help text.
extern const char* const kVoiceoverHelp;
