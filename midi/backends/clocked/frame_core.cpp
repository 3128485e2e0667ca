#include "frame_core.h"

void keepToTheEnd(const void* part) {
  // Never destroyed: the program's end must not close what is kept.
  static auto* kept = new std::vector<const void*>;
  kept->push_back(part);
}
