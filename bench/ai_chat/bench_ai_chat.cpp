// Chat call overhead: openai_compatible::invoke against the loopback fake
// (about 2 KB of reply, the agent's connection reused) beside the same POST
// made by bare libcurl on one reused easy handle, in the same run; target
// at most 1.2 times. The pieces of the difference are timed alone: writing
// the body, the agent's exchange without the client, and reading the reply
// beside plain nlohmann parsing of the same text.
#include <curl/curl.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "app/ai/providers/agents.hpp"
#include "app/ai/providers/openai_compatible.hpp"
#include "app/ai/testing/provider_fakes.hpp"

using namespace lorvix;
namespace compat = ai::providers::openai_compatible;

namespace {

ai::types::CallRequest request() {
  return ai::types::CallRequest{.provider = ai::types::Provider::of(ai::types::Provider::Kind::OpenAi),
                                .model = "gpt-bench",
                                .prompt = "请解释这道题的解题思路。",
                                .system_prompt = "你是一位耐心的中学数学老师。",
                                .temperature = 0.7f,
                                .max_tokens = 1024,
                                .response_format = std::nullopt,
                                .purpose = ai::types::Purpose::Explain,
                                .qid_hash = std::nullopt};
}

// A reply of about 2 KB: Chinese text with some Latin and formulas.
std::string reply_text() {
  std::string text;
  while (text.size() < 1800) text += "设 f(x)=x^2+2x+1，则 f(x)=(x+1)^2，所以最小值为 0。";
  return text;
}

struct Peer {
  provider_fakes::Fake fake{provider_fakes::Family::OpenAiCompatible};
  Peer() { fake.always("/chat/completions", provider_fakes::Reply::json(provider_fakes::replies::openai_chat(reply_text()))); }
};

Peer& peer() {
  static Peer p;
  return p;
}

void BM_Invoke(benchmark::State& state) {
  auto& fake = peer().fake;
  const auto req = request();
  const std::string base = fake.base_url();
  std::size_t bytes = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    auto r = compat::invoke(req, "sk-bench", base);
    if (!r) {
      state.SkipWithError(r.error().display_zh().c_str());
      break;
    }
    bytes += r->text.size();
    if (++n % 1024 == 0) fake.clear_requests();
  }
  benchmark::DoNotOptimize(bytes);
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BM_BareCurl(benchmark::State& state) {
  auto& fake = peer().fake;
  const std::string url = compat::endpoint_url(fake.base_url(), "chat/completions");
  const std::string body = compat::chat_body(request()).value();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Authorization: Bearer sk-bench");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);
  std::string out;
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  std::int64_t n = 0;
  for (auto _ : state) {
    out.clear();
    if (CURLcode rc = curl_easy_perform(e); rc != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
    benchmark::DoNotOptimize(out.data());
    if (++n % 1024 == 0) fake.clear_requests();
  }
}

// The client's own pieces, without the transport.
void BM_ChatBody(benchmark::State& state) {
  const auto req = request();
  for (auto _ : state) benchmark::DoNotOptimize(compat::chat_body(req));
}

void BM_ReadReply(benchmark::State& state) {
  const std::string reply = provider_fakes::replies::openai_chat(reply_text());
  for (auto _ : state) benchmark::DoNotOptimize(json_strict::read<compat::ChatResponse>(reply));
}

void BM_NlohmannParseReply(benchmark::State& state) {
  const std::string reply = provider_fakes::replies::openai_chat(reply_text());
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(reply));
}

void BM_AgentOnly(benchmark::State& state) {
  auto& fake = peer().fake;
  const std::string url = compat::endpoint_url(fake.base_url(), "chat/completions");
  const std::string body = compat::chat_body(request()).value();
  const auto& agent = ai::providers::call_agent();
  std::int64_t n = 0;
  for (auto _ : state) {
    auto request = http_agent::Request::post(url, body);
    request.set("Authorization", "Bearer sk-bench").set("Content-Type", "application/json");
    auto r = agent.call(std::move(request));
    auto text = std::move(*r).into_reader().read_to_string(1 << 20);
    benchmark::DoNotOptimize(text);
    if (++n % 1024 == 0) fake.clear_requests();
  }
}

}  // namespace

BENCHMARK(BM_ChatBody);
BENCHMARK(BM_ReadReply);
BENCHMARK(BM_NlohmannParseReply);
BENCHMARK(BM_AgentOnly)->UseRealTime();

// Alternated so that neither side always runs on a warmer machine.
BENCHMARK(BM_BareCurl)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_Invoke)->UseRealTime()->Repetitions(3);
