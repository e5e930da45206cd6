#include "recorder/recorder.h"

int main(int argc, char** argv) {
  return tapwell::run(argc, argv, [] { return tapwell::makeSystemAudio(); });
}
