#include "run.h"

int main() { quorvane::run(); }
