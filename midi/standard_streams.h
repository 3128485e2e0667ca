#pragma once

// Makes standard input, output and error the program's own before anything
// else is opened: any of them that the caller left closed is opened on the
// null device, so that no file or device the program opens later takes its
// number and receives the console's text (or gives its bytes as input).
// Called first thing in main; one file per platform in platform/.
void openMissingStandardStreams();

// Whether standard output and standard error write on one terminal (one
// console on Windows), where their lines share the screen.
bool outputAndErrorShareATerminal();
