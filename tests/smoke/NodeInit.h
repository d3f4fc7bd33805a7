#pragma once

#include <node.h>

// Node and V8 are initialised once per process; every test shares the platform.
node::MultiIsolatePlatform& nodePlatform();
