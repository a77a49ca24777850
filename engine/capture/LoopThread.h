#pragma once
// The capture loops run on the common worker thread.
#include "common/WorkerThread.h"

using LoopThread = platform::WorkerThread;
