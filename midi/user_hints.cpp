/*
 * Formats a hint from the platform's setting lines, and strips one pair of enclosing quotes from a
 * value.
 */
#include "user_hints.h"

std::vector<std::string> outputHint(std::string_view what, std::string_view value, bool withCommand,
                                    std::string_view remark) {
  const std::vector<std::string> ways = outputSettingWays(value, withCommand, remark);
  std::vector<std::string> lines{std::string(what) + ": " + ways.front()};
  for (std::size_t k = 1; k < ways.size(); ++k) lines.push_back("  " + ways[k]);
  return lines;
}

std::string_view withoutQuotes(std::string_view value) {
  // The size check keeps a lone quote from matching as both ends.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return value.substr(1, value.size() - 2);
  return value;
}
