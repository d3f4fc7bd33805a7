#include "not_built.h"

namespace tavrin::shell {}  // namespace tavrin::shell
