#pragma once

#include <functional>

#include "common/evevent.h"

// Runs fn on the loop of the looper that owns `mailbox` and returns once it
// has. The looper's on_event must hand every message to run_posted_closure
// first. A loop that does not answer within 30 s leaves nothing sound to
// return to: the test program aborts.
void run_on_looper(evevent* mailbox, const std::function<void()>& fn);
// True when msg was posted by run_on_looper; its closure has run.
bool run_posted_closure(_looper_msg* msg);
