// ImportGate: the one lock of the process that serialises every command
// changing, replacing, approving or removing staged candidates (and the OCR
// runs that borrow it). Take it with sync_util::lock_or_report before reading
// the staging folder and hold it until the reply is ready; once a holder
// failed inside, every later attempt is E-CMD-LOCK.
#pragma once

#include "core/base/poison_mutex.hpp"

namespace lorvix::import {

struct ImportGate {
  PoisonMutex<> mutex;
};

}  // namespace lorvix::import
