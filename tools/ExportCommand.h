#pragma once
// lumora export: a recording re-encoded into an MP4 (H.264 + AAC) by the engine, with
// a progress bar; the same job the recorder's Save As runs for "MP4 (H.264 + AAC)".

// argv[0] is "export"; the exit status of the verb.
int runExportCommand(int argc, char** argv);

extern const char* const kExportHelp;
