// Stands in for node where the test needs the server's start exactly as the
// shell made it: writes its whole environment and its signal state to
// $FIXTURE_LOG.start-state, then becomes the real node with the same
// arguments.
#include <unistd.h>

#include <fstream>
#include <string>

int main(int, char** argv, char** envp) {
  const char* log = ::getenv("FIXTURE_LOG");
  if (log) {
    std::ofstream out(std::string(log) + ".start-state", std::ios::binary);
    for (char** e = envp; *e; ++e) out << "env " << *e << '\n';
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:") || line.starts_with("SigCgt:"))
        out << line << '\n';
  }
  argv[0] = const_cast<char*>(NODE_EXECUTABLE);
  ::execv(NODE_EXECUTABLE, argv);
  return 127;
}
