// How commands lock managed state: a poisoned lock (a holder failed inside and
// may have left the state half-changed) becomes the command error E-CMD-LOCK,
// or is taken anyway where the state is safe to reuse.
#pragma once

#include <string>
#include <utility>

#include "app/base/error.hpp"
#include "core/base/poison_mutex.hpp"
#include "core/base/result.hpp"

namespace lorvix::sync_util {

// The command error of a lock found poisoned.
inline AppError poisoned(const LockError& e) {
  return AppError::command("E-CMD-LOCK", "errors.cmd.lock", "题库锁已被污染：" + e.message());
}

// Waits for the lock; when it is poisoned, releases it and fails (every time:
// the poison is never cleared here).
template <class T>
Result<typename PoisonMutex<T>::Guard, AppError> lock_or_report(PoisonMutex<T>& mutex) {
  auto guard = mutex.lock();
  if (!guard) return fail(poisoned(guard.error()));
  return std::move(*guard);
}

// The same for a caller whose failures are coded values: that error passed on
// whole, read as its one-line text.
template <class T>
Result<typename PoisonMutex<T>::Guard, CodedError> lock_or_report_coded(PoisonMutex<T>& mutex) {
  return map_error(lock_or_report(mutex), [](AppError e) { return CodedError::passed(std::move(e)); });
}

// Waits for the lock and takes it whether poisoned or not.
template <class T>
typename PoisonMutex<T>::Guard lock_or_recover(PoisonMutex<T>& mutex) {
  return mutex.lock_or_recover();
}

}  // namespace lorvix::sync_util
