#pragma once
#include <string>
#include <string_view>
#include <vector>

// The ways on that the program's messages point to, in the words of this
// platform's shell: how to run the program once more with PLINKOTONE_OUTPUT
// set, and where its manual is. One file per platform in platform/.

// How to set PLINKOTONE_OUTPUT to `value` for the next run: the first line
// the setting with `remark` after the value (and the program's name when
// `withCommand`, or on a platform where the setting is a step of its own),
// any further line another shell's way. On Linux "PLINKOTONE_OUTPUT=list"
// (or "PLINKOTONE_OUTPUT=list plinkotone"); on Windows cmd's
// "set PLINKOTONE_OUTPUT=list, then plinkotone", and PowerShell's below it.
std::vector<std::string> outputSettingWays(std::string_view value, bool withCommand, std::string_view remark);

// A hint as its lines: `what`, a colon, the setting; the other shells' ways
// indented below.
std::vector<std::string> outputHint(std::string_view what, std::string_view value, bool withCommand = false,
                                    std::string_view remark = {});

// Where the manual is, as the user reads it: on Linux the man command for
// the page beside the program's build ("man build/doc/plinkotone.1") when it
// runs from a build tree, else "man plinkotone"; on Windows the text file
// beside the program, as the zip ships it.
std::string manualPlace();

// The value of PLINKOTONE_OUTPUT as meant: a value in double quotes (as
// cmd's `set PLINKOTONE_OUTPUT="USB MIDI"` keeps them) without them.
std::string_view withoutQuotes(std::string_view value);
