#include "frame_core.h"

void keepToTheEnd(const void* piece) {
  // Never destroyed: the program's end must not close what is kept.
  static auto* kept = new std::vector<const void*>;
  kept->push_back(piece);
}
