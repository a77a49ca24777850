#pragma once
// lumora trim: cut a recording to a start and an end mark through the engine, the way
// the player's trim view does.

// argv[0] is "trim"; the exit status of the verb.
int runTrimCommand(int argc, char** argv);

extern const char* const kTrimHelp;
