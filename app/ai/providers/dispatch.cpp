// Dispatch by provider kind, the MiMo endpoint resolution and the local
// server checks.
#include "app/ai/providers/dispatch.hpp"

#include <string>

#include "app/ai/endpoint_binding.hpp"
#include "app/ai/key_service.hpp"
#include "app/ai/lmstudio.hpp"
#include "app/ai/ollama.hpp"
#include "app/ai/providers/agents.hpp"
#include "app/ai/providers/anthropic.hpp"
#include "app/ai/providers/bases.hpp"
#include "app/ai/providers/gemini.hpp"
#include "app/ai/providers/lmstudio_chat.hpp"
#include "app/ai/providers/ollama_chat.hpp"
#include "app/ai/providers/openai_compatible.hpp"
#include "app/ai/providers/zhipu.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::ai::providers {

namespace {

using error::AiError;
using Kind = types::Provider::Kind;
using ErrKind = AiError::Kind;

std::string without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The MiMo base: configured, normalised, and the key bound to it.
Result<std::string, AiError> milm_base(std::optional<std::string_view> endpoint, std::optional<std::string_view> key) {
  // A blank endpoint counts as not configured, so it gets this message instead of reaching the
  // normalisation.
  if (!endpoint || utf8::trim(*endpoint).empty()) return fail(AiError::of(ErrKind::Unknown, "小米 MiMo endpoint 尚未配置"));
  std::string base = endpoint_binding::normalize(*endpoint);
  // The guard gets the normalised base, the same string that is returned and later called, so the
  // check and the request cannot differ in spelling. Its failure keeps the text but always takes
  // the kind EndpointChanged.
  auto bound = endpoint_binding::guard(key_service(), types::Provider::of(Kind::MiLm).ident(), base, key);
  if (!bound) return fail(AiError::of(ErrKind::EndpointChanged, std::move(bound).error().text));
  return base;
}

// Reports the outcome of a detection instead of sending a request of its own; no key is involved.
Result<void, AiError> ping_ollama(std::optional<std::string_view> endpoint) {
  auto found = ai::ollama::detect_force(endpoint);
  if (found.available) return {};
  return fail(AiError::of(ErrKind::Network, found.error.value_or("Ollama 未响应")));
}

Result<void, AiError> ping_lmstudio(std::optional<std::string_view> endpoint, std::optional<std::string_view> key) {
  // Runs before the detection, so a refused pairing of endpoint and token returns before the token
  // is handed on.
  if (auto guarded = ai::lmstudio::guard_token_endpoint(endpoint, key); !guarded)
    return fail(AiError::of(ErrKind::EndpointChanged, std::move(guarded).error().text));
  // The cached result for this endpoint is dropped first; otherwise the check could repeat an
  // earlier answer instead of asking the server now.
  ai::lmstudio::clear_detect_cache(endpoint);
  auto found = ai::lmstudio::detect(endpoint, key);
  if (found.available) return {};
  // A server that answers but wants a token is reported as a key problem; all other failures count
  // as Network, with the detection's text when it has one.
  if (found.error_kind == ai::ollama::DetectErrorKind::AuthRequired) return fail(AiError::of(ErrKind::Unauthorized));
  return fail(AiError::of(ErrKind::Network, found.error.value_or("LM Studio 未响应")));
}

}  // namespace

// Picks the exchange by provider kind. Each endpoint argument matters to one kind only, and the
// others ignore it, so a caller can pass all settings every time.
Result<types::CallResponse, AiError> invoke(const types::CallRequest& request, std::optional<std::string_view> api_key,
                                            std::optional<std::string_view> ollama_endpoint,
                                            std::optional<std::string_view> milm_endpoint,
                                            std::optional<std::string_view> lmstudio_endpoint) {
  const Kind kind = request.provider.kind;
  // Takes the kinds with a fixed OpenAI-compatible base out of the way first, which is why the
  // switch has no cases for them. The key goes on unchecked, still optional.
  if (auto base = bases::openai_compatible(kind)) return openai_compatible::invoke(request, api_key, *base);
  switch (kind) {
    case Kind::Gemini:
      return gemini::invoke(request, api_key);
    case Kind::Custom:
      return fail(AiError::of(ErrKind::Unimplemented));
    case Kind::MiLm: {
      // TRY returns at once when the endpoint is missing or the key is not bound to it, so no
      // request is made in either case.
      std::string base = TRY(milm_base(milm_endpoint, api_key));
      return openai_compatible::invoke(request, api_key, base);
    }
    case Kind::Anthropic: {
      // invoke_anthropic expects a key that is present and trimmed, so the check happens here; the
      // Zhipu case does the same.
      std::string key = TRY(require_key(api_key));
      return anthropic::invoke_anthropic(request, key);
    }
    case Kind::Zhipu: {
      std::string key = TRY(require_key(api_key));
      return zhipu::invoke_zhipu(request, key);
    }
    case Kind::Ollama:
      // The key is not passed on, and a missing endpoint falls back to the default one.
      return ollama::invoke_ollama(request, without_trailing_slashes(ollama_endpoint.value_or(ai::ollama::kDefaultEndpoint)));
    case Kind::LmStudio: {
      // The same guard as in ping_lmstudio, again ahead of any use of the token.
      if (auto guarded = ai::lmstudio::guard_token_endpoint(lmstudio_endpoint, api_key); !guarded)
        return fail(AiError::of(ErrKind::EndpointChanged, std::move(guarded).error().text));
      std::optional<std::string> token;
      // The token is optional here: an absent or blank key means a request without one. A key with
      // content must still pass require_key, so "sk\nabc" fails as Unauthorized instead of being
      // silently left out.
      if (api_key && !utf8::trim(*api_key).empty()) token = TRY(require_key(api_key));
      const std::string base = without_trailing_slashes(lmstudio_endpoint.value_or(ai::lmstudio::kDefaultEndpoint));
      return lmstudio::invoke_lmstudio(request, base, token);
    }
    default:
      break;
  }
  return fail(AiError::of(ErrKind::Unimplemented));
}

// Follows the order of invoke, but only the OpenAI-compatible kinds, MiMo and Zhipu have
// embeddings here.
Result<types::EmbeddingResponse, AiError> embed(const types::EmbeddingRequest& request,
                                                std::optional<std::string_view> key,
                                                std::optional<std::string_view> milm_endpoint) {
  const Kind kind = request.provider.kind;
  if (auto base = bases::openai_compatible(kind)) return openai_compatible::embed(request, key, *base);
  if (kind == Kind::MiLm) {
    std::string base = TRY(milm_base(milm_endpoint, key));
    return openai_compatible::embed(request, key, base);
  }
  if (kind == Kind::Zhipu) return zhipu::embeddings(request, key);
  // Reached by Anthropic, Gemini, Ollama, LM Studio and Custom; they fail without any request.
  return fail(AiError::of(ErrKind::Unimplemented));
}

// Routes by kind as invoke does, with the same MiMo and LM Studio guards, so a key check and a
// real call refuse a changed endpoint alike.
Result<void, AiError> ping(const types::Provider& provider, std::optional<std::string_view> key,
                           std::optional<std::string_view> ollama_endpoint,
                           std::optional<std::string_view> milm_endpoint,
                           std::optional<std::string_view> lmstudio_endpoint) {
  if (auto base = bases::openai_compatible(provider.kind)) return openai_compatible::ping(key, *base);
  switch (provider.kind) {
    case Kind::MiLm: {
      std::string base = TRY(milm_base(milm_endpoint, key));
      return openai_compatible::ping(key, base);
    }
    case Kind::Anthropic: return anthropic::ping(key);
    case Kind::Gemini: return gemini::ping(key);
    case Kind::Zhipu: return zhipu::ping(key);
    case Kind::Ollama: return ping_ollama(ollama_endpoint);
    case Kind::LmStudio: return ping_lmstudio(lmstudio_endpoint, key);
    // Custom ends up here and is reported as Unimplemented, matching invoke.
    default: break;
  }
  return fail(AiError::of(ErrKind::Unimplemented));
}

}  // namespace lorvix::ai::providers
