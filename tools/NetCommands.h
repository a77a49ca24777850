#pragma once
// lumora upload, update-check and report: the online services from a terminal.

// argv[0] is the verb; the exit status of the verb.
int runUploadCommand(int argc, char** argv);
int runUpdateCheckCommand(int argc, char** argv);
int runReportCommand(int argc, char** argv);
