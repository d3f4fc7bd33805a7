#pragma once

#include <node.h>

namespace tavrin::js {

// Node and V8 are set up once per process, on first use, from any thread; never torn down.
node::MultiIsolatePlatform& enginePlatform();

}  // namespace tavrin::js
