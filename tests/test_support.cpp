/*
 * Redirects output for a while, runs the program as a child process and makes scratch folders, so
 * that tests can compare text and exit statuses. The two captures let a body write to an unnamed
 * temporary file and then read it back. runProgram sends the child's output to files in a
 * ScratchDir instead, and reads them after the child has ended. The captures swap shared state,
 * consoleOut or the descriptor behind stderr, and put it back once the body returns.
 */
#include "test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "console.h"

extern char** environ;

namespace {

std::string readAll(std::FILE* file) {
  std::string text;
  std::rewind(file);
  // An int holds every byte value as well as EOF, so a 0xFF byte does not end the loop.
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  return text;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string capturedConsole(const std::function<void()>& body) {
  std::FILE* capture = std::tmpfile();
  consoleOut = capture;
  body();
  consoleOut = stdout;
  std::string text = readAll(capture);
  std::fclose(capture);
  return text;
}

std::string capturedStderr(const std::function<void()>& body) {
  std::fflush(stderr);
  std::FILE* capture = std::tmpfile();
  // Swapping the descriptor rather than the stream also catches child processes and direct writes
  // to it.
  const int saved = dup(fileno(stderr));
  dup2(fileno(capture), fileno(stderr));
  body();
  std::fflush(stderr);
  dup2(saved, fileno(stderr));
  close(saved);
  std::string text = readAll(capture);
  std::fclose(capture);
  return text;
}

std::string builtProgram() { return PLINKOTONE_PROGRAM; }

ProgramRun runProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                      const std::vector<std::string>& unset, const std::string& program) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // Names that env sets are skipped here and added below, so env wins over both the inherited
    // value and unset.
    if (env.count(name) == 0 && std::find(unset.begin(), unset.end(), name) == unset.end()) environment.push_back(entry);
  }
  for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The pointers are taken once the list is complete, since growing it could move the strings.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings = {program.empty() ? builtProgram() : program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const ScratchDir dir;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT, 0600);
  ProgramRun run;
  pid_t pid = 0;
  // A failed start leaves status at -1 and both texts empty.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = slurp(dir.path / "out");
  run.err = slurp(dir.path / "err");
  return run;
}

ScratchDir::ScratchDir() {
  static std::atomic<int> counter{0};
  path = std::filesystem::temp_directory_path() /
         ("plinkotone-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // Clears what an earlier process with the same id may have left behind.
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::vector<std::string> ScratchDir::entries() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

int stopUntilContinuedBy(int micros) {
  const pid_t helper = fork();
  if (helper == 0) {
    usleep(static_cast<useconds_t>(micros));
    kill(getppid(), SIGCONT);
    // _exit keeps the helper from flushing stdio buffers copied from the parent or running its
    // exit handlers.
    _exit(0);
  }
  std::raise(SIGTSTP);
  return helper;
}
