/*
 * Opens libcurl at run time, fills a table with its functions and initialises it for the process.
 * loaded keeps the outcome in a static that load and api both read, while resolve fills a table
 * from any given library without calling into it.
 */
#include "app/base/net/curl_lib.hpp"

#include <cstdlib>
#include <utility>

namespace lorvix::curl_lib {

namespace {

// Resolved and, once per process before any other call as curl asks,
// globally initialised.
Result<Api, os::LoadError> initialised(const os::SharedLibrary& library) {
  // A missing function returns from here, before global_init is called, so a library that is not
  // libcurl is not initialised.
  Api api = TRY(resolve(library));
  if (const CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return fail(os::LoadError{library.name(), api.easy_strerror(rc)});
  return api;
}

// The static is initialised once even when several threads arrive together; the others wait. A
// failure is kept too, so later calls get the same error and do not try again.
const Result<os::Bound<Api>, os::LoadError>& loaded() {
  static const auto once = os::open_bound(kLibrary, initialised);
  return once;
}

}  // namespace

Result<Api, os::LoadError> resolve(const os::SharedLibrary& library) {
  Api a;
  // Each TRY returns at the first name that cannot be bound, so the caller gets a full table or an
  // error. The order shows in that error: libz.so.1 fails on curl_global_init, the name the test
  // expects. A function added to Api needs a line here, or its pointer stays null.
  TRY(library.bind(a.global_init, "curl_global_init"));
  TRY(library.bind(a.free, "curl_free"));
  TRY(library.bind(a.easy_init, "curl_easy_init"));
  TRY(library.bind(a.easy_cleanup, "curl_easy_cleanup"));
  TRY(library.bind(a.easy_reset, "curl_easy_reset"));
  TRY(library.bind(a.easy_setopt, "curl_easy_setopt"));
  TRY(library.bind(a.easy_getinfo, "curl_easy_getinfo"));
  TRY(library.bind(a.easy_strerror, "curl_easy_strerror"));
  TRY(library.bind(a.multi_init, "curl_multi_init"));
  TRY(library.bind(a.multi_cleanup, "curl_multi_cleanup"));
  TRY(library.bind(a.multi_setopt, "curl_multi_setopt"));
  TRY(library.bind(a.multi_add_handle, "curl_multi_add_handle"));
  TRY(library.bind(a.multi_remove_handle, "curl_multi_remove_handle"));
  TRY(library.bind(a.multi_perform, "curl_multi_perform"));
  TRY(library.bind(a.multi_info_read, "curl_multi_info_read"));
  TRY(library.bind(a.multi_poll, "curl_multi_poll"));
  TRY(library.bind(a.multi_strerror, "curl_multi_strerror"));
  TRY(library.bind(a.share_init, "curl_share_init"));
  TRY(library.bind(a.share_cleanup, "curl_share_cleanup"));
  TRY(library.bind(a.share_setopt, "curl_share_setopt"));
  TRY(library.bind(a.slist_append, "curl_slist_append"));
  TRY(library.bind(a.slist_free_all, "curl_slist_free_all"));
  TRY(library.bind(a.url, "curl_url"));
  TRY(library.bind(a.url_cleanup, "curl_url_cleanup"));
  TRY(library.bind(a.url_set, "curl_url_set"));
  TRY(library.bind(a.url_get, "curl_url_get"));
  TRY(library.bind(a.url_strerror, "curl_url_strerror"));
  return a;
}

Result<const Api*, os::LoadError> load() {
  const auto& l = loaded();
  if (!l) return fail(l.error());
  // Points into the static, so callers share one table and do not own it.
  return &l->table;
}

// Goes through loaded as well, so a first call here would itself open the library.
const Api& api() {
  const auto& l = loaded();
  if (!l) std::abort();  // nothing curl made can exist without it
  return l->table;
}

}  // namespace lorvix::curl_lib
