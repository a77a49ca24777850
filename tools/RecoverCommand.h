#pragma once
// lumora recover: finishes a recording that was cut off when the engine died.

// argv[0] is "recover"; the exit status of the verb.
int runRecoverCommand(int argc, char** argv);

// The verb's help text.
extern const char* const kRecoverHelp;
