#pragma once
// Helpers the tests share: capturing the program's messages, running the
// built program, and scratch folders.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Runs body with the progress messages going into a string, and returns it.
std::string capturedConsole(const std::function<void()>& body);

// Runs body with standard error going into a string, and returns it.
std::string capturedStderr(const std::function<void()>& body);

struct ProgramRun {
  int status = -1;  // exit status, or 128 + signal when a signal ended it
  std::string out;
  std::string err;
};

// Runs the built plinkotone (or a copy of it at `program`) with these
// arguments; env entries are set (an empty value sets the variable to the
// empty string), unset lists removals.
ProgramRun runProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                      const std::vector<std::string>& unset = {"PLINKOTONE_OUTPUT"}, const std::string& program = {});

// Ctrl-Z to this program: it stops until a helper process continues it,
// about `micros` later. Returns the helper, for the caller to reap.
int stopUntilContinuedBy(int micros);

// The built plinkotone's path.
std::string builtProgram();

// A fresh, empty folder, removed when the object goes.
struct ScratchDir {
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::filesystem::path path;
  std::string operator/(const std::string& name) const { return (path / name).string(); }
  std::vector<std::string> entries() const;
};
