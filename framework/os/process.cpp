#include "framework/os/process.h"

extern char** environ;

namespace framework::os {

const std::vector<std::string>& launchEnvironment() {
  static const std::vector<std::string> saved = currentEnvironment();
  return saved;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace framework::os
