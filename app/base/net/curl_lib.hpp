// libcurl, opened on first use. Linked, the system's libcurl maps some thirty
// libraries (TLS, Kerberos, LDAP, SSH, IDN …) into every program that could
// make a request, before main runs; opened here, a program maps them when it
// makes its first request or parses its first URL, and never if it does not.
// curl's header stays the source of every type and constant; the functions
// are called through the table.
#pragma once

#include <curl/curl.h>

#include <string>

#include "app/base/os/shared_library.hpp"
#include "core/base/result.hpp"

namespace lorvix::curl_lib {

// The functions the network code calls, as curl declares them.
struct Api {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
};

// The library the process uses.
inline constexpr const char* kLibrary = "libcurl.so.4";

// The process's libcurl: opened, resolved and globally initialised on the
// first call (from any thread), the same answer on every later one.
Result<const Api*, os::LoadError> load();

// The loaded table, for code that holds something curl made (a handle, a
// string it returned), which proves that load() succeeded.
const Api& api();

// A library opened and resolved as load() does, but on its own: what a
// library that is not a usable libcurl answers.
Result<Api, os::LoadError> resolve(const os::SharedLibrary& library);

}  // namespace lorvix::curl_lib
