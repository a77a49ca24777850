#pragma once
// lumora record: one recording through the engine, as the recorder UI makes it.

// argv[0] is "record"; the exit status of the verb.
int runRecordCommand(int argc, char** argv);

// The verb's help text.
extern const char* const kRecordHelp;
