// Windows: the hints in cmd's and PowerShell's words, and the manual as the
// zip ships it, a text file beside the program.
#include <windows.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "user_hints.h"

// The variable is set first, in a step of its own (and stays set in that
// console until cleared with `set PLINKOTONE_OUTPUT=`). PowerShell runs a
// program of the current folder only by its path.
std::vector<std::string> outputSettingWays(std::string_view value, bool, std::string_view remark) {
  const std::string v(value);
  return {"set PLINKOTONE_OUTPUT=" + v + std::string(remark) + ", then plinkotone",
          "in PowerShell: $env:PLINKOTONE_OUTPUT = \"" + v + "\", then .\\plinkotone"};
}

std::string manualPlace() {
  const std::string shipped = "plinkotone.txt, beside plinkotone.exe";
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return shipped;
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code error;
  if (std::filesystem::is_regular_file(folder / "plinkotone.txt", error)) return shipped;
  // A build tree has it in doc\ beside the program's app\.
  const std::filesystem::path built = folder.parent_path() / "doc" / "plinkotone.txt";
  if (folder.filename() == "app" && std::filesystem::is_regular_file(built, error)) {
    const std::u8string name = built.u8string();
    return {reinterpret_cast<const char*>(name.data()), name.size()};
  }
  return shipped;
}
