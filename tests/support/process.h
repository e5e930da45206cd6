// Starting programs from tests: environments with changes, argv/envp arrays
// for posix_spawn, and run-to-the-end.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Changes to this process's environment: a value sets the variable,
// nullopt unsets it; everything else is passed on.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// This process's environment with `changes` applied, as "KEY=value" entries.
std::vector<std::string> environmentWith(const EnvChanges& changes);

// The null-terminated pointer array posix_spawn wants; points into `strings`.
std::vector<char*> pointers(std::vector<std::string>& strings);

// Runs a program (no shell, looked up on PATH) and returns its exit status,
// -1 when it could not start or did not exit; standard output and error go to
// the given file.
int runProgram(const std::vector<std::string>& argv, const std::string& outputFile = "/dev/null");

}  // namespace testsupport
