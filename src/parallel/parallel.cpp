// Map and Each are templates in parallel.h; this unit gives the package its
// library so that dependents link it like any other.
#include "parallel/parallel.h"
