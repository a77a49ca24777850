#pragma once
// lumora info: a media file's length and picture size, as the engine reads them.

// argv[0] is "info"; the exit status of the verb.
int runInfoCommand(int argc, char** argv);

extern const char* const kInfoHelp;
