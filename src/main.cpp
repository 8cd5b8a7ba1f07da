// Process entry.
#include <cstdio>

#include "version.h"

int main() {
  std::printf("Dovira %s\n", DOVIRA_VERSION_STRING);
  return 0;
}
