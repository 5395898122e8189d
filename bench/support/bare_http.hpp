// For the benchmarks that put the client's requests beside bare ones: one
// JSON request by bare libcurl with a bearer header, stopping the benchmark
// on anything but 200. Needs CURL::libcurl.
#pragma once

#include <curl/curl.h>

#include <string>

#include <fmt/format.h>

#include "bench/support/timing.hpp"

namespace bench_support {

// One request on a new handle, as the client takes a new agent per request:
// a GET, or a POST of `body` when given; the reply body.
inline std::string bare_request(const std::string& url, const std::string& authorization, const std::string* body) {
  std::string reply;
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: " + authorization).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json; charset=utf-8");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  auto collect = +[](char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
  };
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  long status = 0;
  if (curl_easy_perform(h) != CURLE_OK) die("bare request " + url);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) die(fmt::format("bare request {}: {} {}", url, status, reply.substr(0, 200)));
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return reply;
}

}  // namespace bench_support
