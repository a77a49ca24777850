#pragma once
// The worker thread primitive lives with the platform code (the damage mirror runs on
// it too); common code and the engine name it without the namespace.
#include "platform/WorkerThread.h"

using platform::WorkerThread;
