#pragma once
// What a C library writes straight to standard error (libpulse's own log
// has no handler to route it through) while an audio driver opens: kept off
// the terminal, so that nothing of a library's reaches it unprefixed, and
// handed to the program to say in its own words.
#include <string>

class LibraryLines {
 public:
  LibraryLines();  // from here on, standard error goes to a file of its own
  ~LibraryLines();
  LibraryLines(const LibraryLines&) = delete;
  LibraryLines& operator=(const LibraryLines&) = delete;

  // Standard error back where it was; what was written meanwhile, its lines
  // joined by "; " (empty when nothing was).
  std::string take();

 private:
  void restore();
  int file_ = -1;
  int saved_ = -1;
};
