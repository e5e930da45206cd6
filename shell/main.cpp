#include "shell/run.h"

int main() { quorvane::run(); }
