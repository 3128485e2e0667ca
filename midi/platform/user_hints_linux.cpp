// Linux: the hints in a POSIX shell's words, and the manual as man reads it.
#include <filesystem>
#include <system_error>

#include "user_hints.h"

std::vector<std::string> outputSettingWays(std::string_view value, bool withCommand, std::string_view remark) {
  return {"PLINKOTONE_OUTPUT=" + std::string(value) + (withCommand ? " plinkotone" : "") + std::string(remark)};
}

std::string manualPlace() {
  // A build tree has the page in doc/ beside the program's folder app/;
  // an installed program has it where man looks.
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || program.parent_path().filename() != "app") return "man plinkotone";
  const std::filesystem::path page = program.parent_path().parent_path() / "doc" / "plinkotone.1";
  if (!std::filesystem::is_regular_file(page, error)) return "man plinkotone";
  // A path with a slash is a file to man.
  return "man " + page.string();
}
