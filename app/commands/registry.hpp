// The table of named commands. A command is a plain function registered by
// name with the snake_case names of its parameters; invoke binds them from a
// JSON object of camelCase members and from managed state, runs the body and
// returns its JSON result or the value the interface is rejected with.
// Synchronous commands run on the caller's thread, asynchronous ones on the
// runtime's pool (runtime.hpp); with no runtime in managed state every body
// runs on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/base/runtime.hpp"
#include "app/commands/event_sink.hpp"
#include "app/commands/reply_sample.hpp"
#include "app/commands/state.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::commands {

using nlohmann::json;
// Results keep the key order their producer wrote (records use ordered_json).
using Reply = nlohmann::ordered_json;

// What every command may take besides its JSON arguments: the managed state
// and the way to the interface's events. A body that starts a worker thread
// copies `events` into it, so the sink outlives the call.
struct AppHandle {
  StateRegistry& states;
  std::shared_ptr<EventSink> events;

  void emit(std::string_view event, nlohmann::ordered_json payload) const {
    if (events) events->emit(event, std::move(payload));
  }
};

// The payload of a call: a JSON value, or raw bytes for byte-buffer bodies.
// A body that returns RawBytes answers with a byte body (a binary Reply).
struct RawBytes {
  std::vector<std::uint8_t> data;
};
using Payload = std::variant<json, RawBytes>;

// A reply written ahead of the answer (a large one, written side by side on
// the pool) that is still a T as far as the interface is concerned: the
// check of the interface's declarations reads T's shape.
template <class T>
struct WrittenAs {
  using value_type = T;
  Reply reply;
};

// Why a call was rejected: dispatch and binding failures are plain texts,
// failures of the body are AppErrors.
struct Failure {
  std::variant<std::string, AppError> value;

  // The value the interface's call is rejected with: a JSON string, or the
  // AppError's JSON object; bytes that are not UTF-8 in either are replaced.
  json payload() const;
  const AppError* app_error() const { return std::get_if<AppError>(&value); }
  const std::string* text() const { return std::get_if<std::string>(&value); }
};

enum class Mode : std::uint8_t { Sync, Async };

// The runtime in `states`, registered there on first use.
runtime::Runtime& ensure_runtime(StateRegistry& states);

// "lib_path" -> "libPath".
std::string camel_case(std::string_view snake);

// Reading one JSON value as a parameter type; the error is the reader's text
// (it names the expected and the found type).
namespace read {

std::string found(const json& j);
std::string invalid_type(const json& j, std::string_view expected);

template <class T> struct Reader;

template <class T>
Result<T, std::string> value(const json& j) { return Reader<T>::read(j); }

template <> struct Reader<json> {
  static Result<json, std::string> read(const json& j) { return j; }
};
template <> struct Reader<std::string> {
  static Result<std::string, std::string> read(const json& j) {
    if (!j.is_string()) return fail(invalid_type(j, "a string"));
    return j.get<std::string>();
  }
};
template <> struct Reader<bool> {
  static Result<bool, std::string> read(const json& j) {
    if (!j.is_boolean()) return fail(invalid_type(j, "a boolean"));
    return j.get<bool>();
  }
};
template <class T> requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Reader<T> {
  static std::string type_name() {
    return fmt::format("{}{}", std::is_signed_v<T> ? 'i' : 'u', sizeof(T) * 8);
  }
  static Result<T, std::string> read(const json& j) {
    if (j.is_number_unsigned()) {
      auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return fail(fmt::format("invalid value: integer `{}`, expected {}", v, type_name()));
      return static_cast<T>(v);
    }
    if (j.is_number_integer()) {
      auto v = j.get<std::int64_t>();
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
        return fail(fmt::format("invalid value: integer `{}`, expected {}", v, type_name()));
      return static_cast<T>(v);
    }
    return fail(invalid_type(j, type_name()));
  }
};
template <class T> requires std::is_floating_point_v<T>
struct Reader<T> {
  static Result<T, std::string> read(const json& j) {
    if (!j.is_number()) return fail(invalid_type(j, sizeof(T) == 4 ? "f32" : "f64"));
    return j.get<T>();
  }
};
template <class T> struct Reader<std::optional<T>> {
  static Result<std::optional<T>, std::string> read(const json& j) {
    if (j.is_null()) return std::optional<T>{};
    return std::optional<T>(TRY(value<T>(j)));
  }
};
template <class T> struct Reader<std::vector<T>> {
  static Result<std::vector<T>, std::string> read(const json& j) {
    if (!j.is_array()) return fail(invalid_type(j, "a sequence"));
    std::vector<T> out;
    out.reserve(j.size());
    for (const auto& e : j) out.push_back(TRY(value<T>(e)));
    return out;
  }
};
// Records with their own from_json: nlohmann's reader, its message as text.
// Records read by the strict reader (a read_value found next to the type):
// that reader and its message.
template <class T> struct Reader {
  static Result<T, std::string> read(const json& j) {
    if constexpr (requires { j.get<T>(); }) {
      try {
        return j.get<T>();
      } catch (const std::exception& e) {
        return fail(std::string(e.what()));
      }
    } else {
      return as_text(json_strict::from_value<T>(j));
    }
  }
};

}  // namespace read

namespace detail {

// A parameter is the application handle, a managed state (taken as T&) or a
// JSON parameter (taken by value or const&).
template <class P>
constexpr bool is_app_param = std::is_same_v<P, AppHandle&>;
template <class P>
constexpr bool is_state_param =
    std::is_lvalue_reference_v<P> && !std::is_const_v<std::remove_reference_t<P>> && !is_app_param<P>;

template <class P>
using Slot = std::conditional_t<std::is_lvalue_reference_v<P> && !std::is_const_v<std::remove_reference_t<P>>,
                                std::reference_wrapper<std::remove_reference_t<P>>, std::decay_t<P>>;

template <class F> struct FnTraits : FnTraits<decltype(&F::operator())> {};
template <class R, class... A> struct FnTraits<R (*)(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
};
template <class R, class... A> struct FnTraits<R (&)(A...)> : FnTraits<R (*)(A...)> {};
template <class R, class... A> struct FnTraits<R(A...)> : FnTraits<R (*)(A...)> {};
template <class C, class R, class... A> struct FnTraits<R (C::*)(A...) const> : FnTraits<R (*)(A...)> {};
template <class C, class R, class... A> struct FnTraits<R (C::*)(A...)> : FnTraits<R (*)(A...)> {};

template <class... A>
constexpr std::size_t named_count() {
  return ((is_app_param<A> ? 0 : 1) + ... + 0);
}

std::string bad_args(std::string_view key, std::string_view command, std::string_view detail);
std::string missing_state(std::string_view param, std::string_view command);
[[noreturn]] void bad_registration(std::string_view name, std::string_view why);

struct CallContext {
  std::string_view command;
  const Payload* payload;
  AppHandle* app;
  const std::vector<std::string>* names;  // snake_case, in order, without the handle
  const std::vector<std::string>* keys;   // camelCase
};

template <class P>
bool bind_one(CallContext& cx, std::size_t& next_name, std::optional<Slot<P>>& slot, std::optional<Failure>& err) {
  if constexpr (is_app_param<P>) {
    slot.emplace(*cx.app);
    return true;
  } else if constexpr (is_state_param<P>) {
    const std::string& name = (*cx.names)[next_name++];
    auto* state = cx.app->states.find<std::remove_reference_t<P>>();
    if (!state) {
      err = Failure{missing_state(name, cx.command)};
      return false;
    }
    slot.emplace(*state);
    return true;
  } else {
    using T = std::decay_t<P>;
    const std::string& key = (*cx.keys)[next_name++];
    if (std::holds_alternative<RawBytes>(*cx.payload)) {
      err = Failure{bad_args(key, cx.command,
                             fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                         cx.command, key))};
      return false;
    }
    const json& obj = std::get<json>(*cx.payload);
    const json* member = nullptr;
    if (obj.is_object()) {
      auto it = obj.find(key);
      if (it != obj.end()) member = &*it;
    }
    if constexpr (is_optional<T>::value) {
      if (!member || member->is_null()) {
        slot.emplace(std::nullopt);
        return true;
      }
    } else if (!member) {
      err = Failure{bad_args(key, cx.command, fmt::format("command {} missing required key {}", cx.command, key))};
      return false;
    }
    auto v = read::value<T>(*member);
    if (!v) {
      err = Failure{bad_args(key, cx.command, v.error())};
      return false;
    }
    slot.emplace(std::move(*v));
    return true;
  }
}

// Whether the reply can be written as JSON text: every text in it is UTF-8.
bool writable(const Reply& reply);
// The rejection of a reply that cannot be: in our words and with a code (the
// JSON writer's own text reaches no one).
Failure unwritable_reply();

template <class T> struct is_written_as : std::false_type {};
template <class T> struct is_written_as<WrittenAs<T>> : std::true_type {};

template <class R>
Result<Reply, Failure> to_reply(R&& r) {
  using T = std::decay_t<R>;
  try {
    Reply reply;
    if constexpr (std::is_same_v<T, RawBytes>) {
      // A byte body, not JSON: the dispatcher hands the bytes over as they are.
      reply = Reply::binary(std::move(r.data));
    } else if constexpr (is_optional<T>::value) {
      // Nothing is null; a value is written as it would be alone.
      if (!r) reply = nullptr;
      else return to_reply(std::move(*r));
    } else if constexpr (is_written_as<T>::value) {
      reply = std::move(r.reply);
    } else if constexpr (std::is_same_v<T, Reply>) {
      reply = std::forward<R>(r);
    } else if constexpr (std::is_same_v<T, json> || !std::is_constructible_v<Reply, T>) {
      // A record with only a plain to_json: its keys come out sorted.
      reply = Reply(json(std::forward<R>(r)));
    } else {
      reply = Reply(std::forward<R>(r));
    }
    if (!writable(reply)) return fail(unwritable_reply());
    return reply;
  } catch (const std::exception& e) {
    return fail(Failure{std::string(e.what())});
  }
}

// The shape of a reply as the body's return type tells it, for the check
// that holds the interface's declarations against the table: "string",
// "number", "boolean", "null", "bytes", "json" (untyped: no keys known),
// {"array": S}, {"nullable": S}, {"map": S}, {"tuple": [S…]}, {"oneOf": [S…]},
// and {"object": {key: S}} for a record: the keys its to_json writes for the
// sample records (reply_sample.hpp: their lists hold one element, their
// optional members a value, their variants each alternative in turn), so
// only a key written on some other condition is not seen.
template <class T> struct is_string_map : std::false_type {};
template <class T, class C, class A> struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};
template <class T> struct is_tuple : std::false_type {};
template <class... T> struct is_tuple<std::tuple<T...>> : std::true_type {};
template <class A, class B> struct is_tuple<std::pair<A, B>> : std::true_type {};

// The shape of a written value: what a record's probe shows of its members.
json shape_of_value(const Reply& v);
// One shape for two samples of a reply: where they differ (objects of other
// keys, values of other kinds), the alternatives of both as "oneOf".
json joined_shape(json a, json b);

template <class T>
json reply_shape() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_void_v<U> || std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::monostate>) return "null";
  else if constexpr (std::is_same_v<U, RawBytes>) return "bytes";
  else if constexpr (is_written_as<U>::value) return reply_shape<typename U::value_type>();
  else if constexpr (std::is_same_v<U, json> || std::is_same_v<U, Reply>) return "json";
  else if constexpr (std::is_same_v<U, bool>) return "boolean";
  else if constexpr (std::is_arithmetic_v<U>) return "number";
  else if constexpr (std::is_convertible_v<U, std::string_view>) return "string";
  else if constexpr (is_optional<U>::value) return json{{"nullable", reply_shape<typename U::value_type>()}};
  else if constexpr (is_vector<U>::value) return json{{"array", reply_shape<typename U::value_type>()}};
  else if constexpr (is_string_map<U>::value) return json{{"map", reply_shape<typename U::mapped_type>()}};
  else if constexpr (is_variant<U>::value || is_tuple<U>::value) {
    json parts = json::array();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      if constexpr (is_variant<U>::value) (parts.push_back(reply_shape<std::variant_alternative_t<I, U>>()), ...);
      else (parts.push_back(reply_shape<std::tuple_element_t<I, U>>()), ...);
    }(std::make_index_sequence<is_variant<U>::value ? std::variant_size_v<U> : std::tuple_size_v<U>>{});
    return json{{is_variant<U>::value ? "oneOf" : "tuple", std::move(parts)}};
  } else if constexpr (std::is_default_constructible_v<U>) {
    // One sample per alternative of the widest variant inside, their shapes joined.
    std::size_t widest = 1;
    json shape;
    for (std::size_t k = 0; k < widest; ++k) {
      auto written = to_reply(sample<U>(k, &widest));
      if (!written) return "json";
      shape = k == 0 ? shape_of_value(*written) : joined_shape(std::move(shape), shape_of_value(*written));
    }
    return shape;
  } else {
    return "json";
  }
}

template <class R>
json body_reply_shape() {
  if constexpr (std::is_void_v<R>) return "null";
  else if constexpr (requires { typename R::error_type; typename R::value_type; std::declval<R&>().has_value(); })
    return reply_shape<typename R::value_type>();
  else
    return reply_shape<R>();
}

template <class F, class... A>
Result<Reply, Failure> call(const F& fn, CallContext& cx, std::tuple<A...>*) {
  std::tuple<std::optional<Slot<A>>...> slots;
  std::optional<Failure> err;
  std::size_t next_name = 0;
  bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (bind_one<A>(cx, next_name, std::get<I>(slots), err) && ...);
  }(std::index_sequence_for<A...>{});
  if (!ok) return fail(std::move(*err));

  auto invoke_body = [&]<std::size_t... I>(std::index_sequence<I...>) -> decltype(auto) {
    return fn(static_cast<A>([&]() -> decltype(auto) {
      auto& s = *std::get<I>(slots);
      if constexpr (std::is_lvalue_reference_v<A> && !std::is_const_v<std::remove_reference_t<A>>) return s.get();
      else return std::move(s);
    }())...);
  };
  using R = std::invoke_result_t<const F&, A...>;
  if constexpr (std::is_void_v<R>) {
    invoke_body(std::index_sequence_for<A...>{});
    return Reply(nullptr);
  } else {
    R r = invoke_body(std::index_sequence_for<A...>{});
    if constexpr (requires { r.has_value(); r.error(); typename R::error_type; }) {
      if (!r) {
        // AppError from the body, or the plain error text some commands answer with.
        if constexpr (std::is_same_v<typename R::error_type, AppError>) return fail(Failure{std::move(r).error()});
        else return fail(Failure{std::string(std::move(r).error())});
      }
      if constexpr (std::is_void_v<typename R::value_type>) return Reply(nullptr);
      else return to_reply(std::move(*r));
    } else {
      return to_reply(std::move(r));
    }
  }
}

}  // namespace detail

struct Command {
  std::string name;
  Mode mode = Mode::Sync;
  std::vector<std::string> params;  // snake_case names, in binding order
  std::vector<std::string> keys;    // their camelCase keys
  std::function<Result<Reply, Failure>(const Command&, const Payload&, AppHandle&)> run;
  // The keys read from the call's JSON object (managed state left out), and
  // whether each may be left out: what the interface's declaration must match.
  struct Arg {
    std::string key;
    bool optional = false;
  };
  std::vector<Arg> args;
  // The shape of its reply, from the body's return type (detail::reply_shape).
  json (*reply_shape)() = nullptr;
};

class Registry {
 public:
  // Registers `fn` under `name`. `params` names every parameter except the
  // AppHandle, in order. A body returns a value, nothing, or
  // Result<…, AppError>; values are written with their to_json.
  template <class F>
  void add(std::string_view name, Mode mode, std::initializer_list<std::string_view> params, F fn) {
    using Traits = detail::FnTraits<std::decay_t<F>>;
    using Args = typename Traits::Args;
    constexpr std::size_t named = []<class... A>(std::tuple<A...>*) {
      return detail::named_count<A...>();
    }(static_cast<Args*>(nullptr));
    if (params.size() != named) detail::bad_registration(name, "parameter names do not match the function");
    Command c{std::string(name), mode, {}, {}, {}, {}, &detail::body_reply_shape<typename Traits::Ret>};
    for (auto p : params) {
      c.params.emplace_back(p);
      c.keys.push_back(camel_case(p));
    }
    [&c]<class... A>(std::tuple<A...>*) {
      [[maybe_unused]] std::size_t next = 0;
      [[maybe_unused]] auto note = [&]<class P>() {
        if constexpr (!detail::is_app_param<P>) {
          if constexpr (!detail::is_state_param<P>)
            c.args.push_back({c.keys[next], detail::is_optional<std::decay_t<P>>::value});
          ++next;
        }
      };
      (note.template operator()<A>(), ...);
    }(static_cast<Args*>(nullptr));
    c.run = [fn = std::move(fn)](const Command& self, const Payload& payload, AppHandle& app) {
      detail::CallContext cx{self.name, &payload, &app, &self.params, &self.keys};
      return detail::call(fn, cx, static_cast<Args*>(nullptr));
    };
    insert(std::move(c));
  }

  // Exact whole-name match only.
  const Command* find(std::string_view name) const;

  // Binds and runs the command and returns its answer: a synchronous one on
  // this thread, an asynchronous one on the pool while this thread waits.
  // Unknown names are rejected with "Command {name} not found".
  Result<Reply, Failure> invoke(std::string_view name, const Payload& payload, AppHandle& app) const;

  using ReplyFn = std::function<void(Result<Reply, Failure>)>;
  // The dispatcher of an interface that must not wait: false for an unknown
  // name (`reply` is not called). A synchronous command has replied when this
  // returns; an asynchronous one is handed to the pool whole, binding
  // included, and replies from there later.
  bool dispatch(std::string_view name, Payload payload, AppHandle app, ReplyFn reply) const;

  std::vector<std::string> names() const;

 private:
  void insert(Command c);
  std::map<std::string, Command, std::less<>> commands_;
};

}  // namespace lorvix::commands
