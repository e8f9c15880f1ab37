// An author's own command run on one file, through the system's shell (/bin/sh -c; cmd.exe /c on
// Windows), as setup builders run a signing tool: "%1" in the command stands for the file, "%%"
// for "%". The file's name reaches the shell through the environment variable
// BRANNOCK_COMMAND_FILE, quoted ("$BRANNOCK_COMMAND_FILE", "%BRANNOCK_COMMAND_FILE%"), so no
// character of it is ever read as the shell's syntax. The command's output goes where the tool's
// goes.
#pragma once

#include <filesystem>
#include <string>

// Whether `command` names the file ("%1").
bool NamesCommandFile(const std::string& command);

// Runs `command` on `file` and waits for it. Returns "" when it exited with 0, else what
// happened ("exited with 1", "was ended by signal 2", "could not be started").
std::string RunOnFile(const std::string& command, const std::filesystem::path& file);
