// The page bridge's transport in WebKitGTK: the script message handler with
// reply, the fetch route for large bodies and byte replies, and the batched
// delivery of events to the pages.
#include <fmt/format.h>

#include "app/base/os/random.hpp"
#include "app/logging/log.hpp"
#include "app/shell/gtk_app.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/secret.hpp"

namespace lorvix::shell::gtk {

namespace {

constexpr std::string_view kLogTarget = "lorvix_local_lib::bridge";
// At most one script evaluation per window in this time.
constexpr gint64 kFlushIntervalUs = 16'000;
// In microseconds, so a stored byte reply is kept for 60 seconds.
constexpr gint64 kStashLifetimeUs = 60'000'000;

void log_dropped(const std::string& window, std::string_view why) {
  log::warn(kLogTarget, "[bridge] 丢弃来历不明的调用", {{"window", window}, {"reason", why}});
}

// The reply handle of one message, answered once on the main thread.
struct MessageReply {
  // Kept because the answer usually comes long after the signal handler has returned, and the
  // string value sent back must be created in a live context.
  GObjectPtr<JSCContext> context;
  WebKitScriptMessageReply* reply = nullptr;

  MessageReply(JSCContext* c, WebKitScriptMessageReply* r)
      : context(JSC_CONTEXT(g_object_ref(c))), reply(webkit_script_message_reply_ref(r)) {}
  ~MessageReply() { webkit_script_message_reply_unref(reply); }
  MessageReply(const MessageReply&) = delete;
  MessageReply& operator=(const MessageReply&) = delete;

  void send(const std::string& text) {
    GObjectPtr<JSCValue> value(jsc_value_new_string(context.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
  }
};

// Missing headers and a missing name both give an empty string, so a caller comparing the result
// with a key must first rule out an empty key.
std::string header(SoupMessageHeaders* headers, std::string_view name) {
  if (!headers) return {};
  const char* v = soup_message_headers_get_one(headers, std::string(name).c_str());
  return v ? v : "";
}

// Marked no-store because each response answers one particular call or hands out a reply that can
// be fetched once; a cached copy would be wrong for the next request.
void finish(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::string body) {
  finish_request(request, SchemeResponse{.status = status,
                                         .content_type = std::string(content_type),
                                         .headers = {{"Cache-Control", "no-store"}},
                                         .body = std::move(body)});
}

// Reads a request body to its end without blocking the main loop.
struct BodyRead {
  // Owns everything one read needs, from the first chunk until done has run. The object is
  // destroyed soon after done returns, so done must move out whatever has to live longer, as the
  // request does in handle_ipc_request.
  GObjectPtr<WebKitURISchemeRequest> request;
  GObjectPtr<GInputStream> stream;
  std::string body;
  std::function<void(BodyRead&, Result<void, Error>)> done;
};

void read_more(std::unique_ptr<BodyRead> read) {
  // Taken before the call below, whose arguments include read.release(): arguments are evaluated
  // in no fixed order, and after the release read is null.
  GInputStream* stream = read->stream.get();
  g_input_stream_read_bytes_async(
      stream, 256 * 1024, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the ownership released to GIO when the read started, so every return path
        // below frees the state.
        std::unique_ptr<BodyRead> r(static_cast<BodyRead*>(data));
        GError* error = nullptr;
        GBytes* piece = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
        if (!piece) {
          r->done(*r, fail(Error{error_text(error)}));
          return;
        }
        gsize size = 0;
        const auto* p = static_cast<const char*>(g_bytes_get_data(piece, &size));
        // An empty chunk marks the end of the stream; a failed read gave no chunk at all and was
        // handled above.
        if (size == 0) {
          g_bytes_unref(piece);
          r->done(*r, {});
          return;
        }
        r->body.append(p, size);
        g_bytes_unref(piece);
        // Starts the next chunk with the same state. The callback runs from a later turn of the
        // main loop, so a long body does not deepen the stack.
        read_more(std::move(r));
      },
      read.release());
}

}  // namespace

gboolean GtkWindowImpl::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                          WebKitScriptMessageReply* reply, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  // A message that is not a string becomes empty text and goes through the parser like any other,
  // instead of needing its own path.
  GChars text(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
  auto call = bridge::parse_message(text ? text.get() : "");
  // Every frame can see the handler: only a call with this window's key
  // comes from the bridge of its top document. Others get no answer.
  if (!call) {
    log_dropped(w->label_, call.error().message);
    return TRUE;
  }
  // The test for an empty key comes first: without it, a call carrying an empty key would match a
  // window that has none yet.
  if (w->key_.empty() || !secret::equal(call->key, w->key_)) {
    log_dropped(w->label_, "wrong key");
    return TRUE;
  }
  auto answer = std::make_shared<MessageReply>(jsc_value_get_context(value), reply);
  const std::string window = w->label_;
  // The reply captures the application and a copy of the label, not the window, which may be
  // destroyed before a slow command answers.
  GtkApp& app = w->app_;
  w->app_.handle_call(*w, std::move(call->command), std::move(call->payload),
                      [&app, answer, window](bridge::Encoded encoded) {
                        app.post([&app, answer, window, encoded = std::move(encoded)]() mutable {
                          // This channel carries only text. Bytes are stashed and the page gets an
                          // envelope with the token, which it then fetches through the reply/
                          // route. It happens inside the posted function because the stash belongs
                          // to the main thread.
                          if (encoded.bytes) encoded.text = bridge::fetch_envelope(app.stash_reply(window, std::move(*encoded.bytes)));
                          answer->send(encoded.text);
                        });
                      });
  return TRUE;
}

void GtkApp::handle_call(GtkWindowImpl& w, std::string command, commands::Payload payload, EnvelopeReply reply) {
  // The caller is described by what the shell knows of the window, its label and current document,
  // and not by anything in the message.
  const bridge::Caller caller{w.label(), bridge::origin_of(w.document_url()), w.document_url()};
  // Replies are encoded where the command answered (often a pool thread).
  auto answer = [reply](Result<commands::Reply, commands::Failure> r) { reply(bridge::encode_reply(std::move(r))); };
  const bridge::Route route = bridge::route(*context_.access, command, caller);
  switch (route.kind) {
    case bridge::Route::Kind::Refused:
      log::warn(kLogTarget, "[bridge] 拒绝调用", {{"command", command}, {"window", caller.window}});
      reply(bridge::Encoded{bridge::error_envelope(nlohmann::json(route.refusal)), std::nullopt});
      return;
    case bridge::Route::Kind::Shell:
      run_shell_command(w, command, *route.grant, std::move(payload), std::move(answer));
      return;
    case bridge::Route::Kind::Application:
      // The handler returns false for a command it does not know, and the error is then sent here;
      // a handler that returns false must therefore not have called answer. It gets a copy of
      // answer, and reply stays usable for this case.
      if (!callbacks_.invoke || !callbacks_.invoke(*this, command, std::move(payload), answer))
        reply(bridge::Encoded{bridge::error_envelope(nlohmann::json(fmt::format("Command {} not found", command))),
                              std::nullopt});
      return;
  }
}

void GtkApp::handle_ipc_request(WebKitURISchemeRequest* request, const std::string& window_label) {
  GtkWindowImpl* w = window_impl(window_label);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!w || w->key().empty() || !secret::equal(header(headers, bridge::kKeyHeader), w->key())) {
    log_dropped(window_label, "fetch without the window's key");
    finish(request, 403, "text/plain", {});
    return;
  }
  const std::string path = webkit_uri_scheme_request_get_path(request);
  // The path must begin with kIpcPath, which the caller has to ensure; substr throws on a shorter
  // one.
  const std::string_view rest = std::string_view(path).substr(bridge::kIpcPath.size());

  if (rest.starts_with("reply/")) {
    const std::string token(rest.substr(6));
    auto it = stash_.find(token);
    // A token belonging to another window gets the same response as an unknown one, and the entry
    // stays for its owner.
    if (it == stash_.end() || it->second.window != window_label) {
      finish(request, 404, "text/plain", "no such reply");
      return;
    }
    // Copied out before the erase, which destroys the bytes and makes the token good for one fetch
    // only.
    std::string body(it->second.bytes.begin(), it->second.bytes.end());
    stash_.erase(it);
    finish(request, 200, "application/octet-stream", std::move(body));
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (rest != "invoke" || !method || std::string_view(method) != "POST") {
    finish(request, 404, "text/plain", "no such route");
    return;
  }
  // The name travels percent-encoded in the header. A malformed encoding yields null, which
  // becomes an empty command name below.
  GChars command(g_uri_unescape_string(header(headers, bridge::kCommandHeader).c_str(), nullptr));
  const bool bytes = header(headers, "Content-Type").starts_with("application/octet-stream");
  auto read = std::make_unique<BodyRead>();
  read->request.reset(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
  read->stream.reset(webkit_uri_scheme_request_get_http_body(request));
  const std::string name = command ? command.get() : "";
  read->done = [this, window_label, name, bytes](BodyRead& r, Result<void, Error> got) {
    WebKitURISchemeRequest* req = r.request.get();
    // Looked up again by label, since the window may have closed while the body was being read.
    GtkWindowImpl* win = window_impl(window_label);
    if (!got || !win) {
      finish(req, 400, "text/plain", got ? "window is gone" : got.error().message);
      return;
    }
    commands::Payload payload = nlohmann::json::object();
    if (bytes) {
      payload = commands::RawBytes{std::vector<std::uint8_t>(r.body.begin(), r.body.end())};
    } else {
      auto parsed = json_strict::parse_bounded(r.body);
      if (parsed.is_discarded()) {
        // Sent with status 200 and an error envelope, so the page sees a failed command; 400 is
        // kept for a body that could not be read or a window that is gone.
        finish(req, 200, "application/json", bridge::error_envelope(nlohmann::json("the body is not JSON")));
        return;
      }
      payload = std::move(parsed);
    }
    // Shared because std::function needs a copyable callable and GObjectPtr can only be moved. It
    // keeps the request alive until the posted function has finished it on the main thread.
    auto held = std::make_shared<GObjectPtr<WebKitURISchemeRequest>>(std::move(r.request));
    handle_call(*win, name, std::move(payload), [this, held](bridge::Encoded encoded) {
      post([held, encoded = std::move(encoded)]() mutable {
        if (encoded.bytes)
          finish(held->get(), 200, "application/octet-stream", std::string(encoded.bytes->begin(), encoded.bytes->end()));
        else
          finish(held->get(), 200, "application/json", std::move(encoded.text));
      });
    });
  };
  // A request without a body skips the reading and is handled at once with an empty one.
  if (!read->stream) {
    BodyRead& r = *read;
    r.done(r, {});
    return;
  }
  read_more(std::move(read));
}

std::string GtkApp::stash_reply(const std::string& window, std::vector<std::uint8_t> bytes) {
  const gint64 now = g_get_monotonic_time();
  // Replies that were never fetched are dropped when the next one is stored, so no timer is
  // needed.
  std::erase_if(stash_, [now](const auto& entry) { return entry.second.expires_us < now; });
  auto token = os::random_hex(16);
  std::string t = token ? *token : fmt::format("{:x}", now);
  stash_[t] = Stashed{window, std::move(bytes), now + kStashLifetimeUs};
  return t;
}

void GtkApp::queue_page_event(std::string window, bridge::PageEvent event) {
  // Only the delivery that finds the queue empty schedules a flush; those arriving before take()
  // go out with it. The scheduling moves to the main thread, where last_flush_us_ is used.
  if (hub_.queue(EventHub::Delivery{std::move(window), std::move(event)}))
    g_main_context_invoke(
        nullptr,
        [](gpointer self) -> gboolean {
          static_cast<GtkApp*>(self)->schedule_flush();
          return G_SOURCE_REMOVE;
        },
        this);
}

void GtkApp::schedule_flush() {
  // With the last flush 5,000 µs ago, 11,000 µs remain and the timer is set to 11 ms. After a
  // quiet spell the result is negative and the flush runs when the loop is idle.
  const gint64 wait = last_flush_us_ + kFlushIntervalUs - g_get_monotonic_time();
  auto flush = [](gpointer self) -> gboolean {
    static_cast<GtkApp*>(self)->flush_events();
    return G_SOURCE_REMOVE;
  };
  // Rounded up to whole milliseconds, so that the timer does not fire early: 10,001 µs becomes 11
  // ms.
  if (wait <= 0) g_idle_add(flush, this);
  else g_timeout_add(static_cast<guint>((wait + 999) / 1000), flush, this);
}

void GtkApp::flush_events() {
  last_flush_us_ = g_get_monotonic_time();
  std::map<std::string, std::vector<bridge::PageEvent>> per_window;
  // Checked again because the page may have stopped listening or gone since the event was queued.
  // Grouping keeps the order of arrival within each window.
  for (auto& d : hub_.take())
    if (hub_.listens(d.window, d.event.event)) per_window[d.window].push_back(std::move(d.event));
  for (auto& [label, batch] : per_window) {
    GtkWindowImpl* w = window_impl(label);
    if (w && !w->key().empty()) w->run_script(bridge::delivery_script(w->key(), batch));
  }
}

void GtkApp::page_emitted(const std::string& source, const std::string& event, const nlohmann::json& payload,
                          const std::optional<std::string>& target) {
  // Serialized once, and the same text serves every listening window.
  const std::string text = bridge::dump(payload);
  for (const auto& window : hub_.listeners_of(event))
    if (!target || window == *target) queue_page_event(window, bridge::PageEvent{event, text, source});
  // The application's listeners are told even when target names a single window, and they get the
  // parsed payload.
  hub_.notify_app(event, payload, source);
}

}  // namespace lorvix::shell::gtk
