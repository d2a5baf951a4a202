#include "lower/lower.h"

int UpperView() { return Lower() + 2; }
