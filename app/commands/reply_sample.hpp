// A sample of a reply record for the check of the interface's declarations:
// every member filled, so that what its to_json writes shows the keys inside
// its lists and optional members too. A list of the sample holds one
// element and an optional member a value, each filled the same way; a record
// met again inside itself (a folder's children) is left empty there, so the
// sample ends. A variant holds one alternative: the k-th sample holds the
// k-th (the last one when it has fewer), so the samples up to the widest
// variant met show each alternative. Records are aggregates: their members
// are found by how many values they can be made of and a structured binding
// of that many; other classes keep their defaults.
#pragma once

#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace lorvix::commands::detail {

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_variant : std::false_type {};
template <class... T> struct is_variant<std::variant<T...>> : std::true_type {};

namespace sample_parts {

// Stands for a value of any member type while a record's members are counted.
struct AnyMember {
  template <class T>
  operator T() const;
};

template <class T, std::size_t... I>
constexpr bool made_of(std::index_sequence<I...>) {
  return requires { T{((void)I, AnyMember{})...}; };
}

inline constexpr std::size_t kMostMembers = 32;

// How many values the aggregate T is made of, up to one past the most.
template <class T, std::size_t N = 0>
constexpr std::size_t member_count() {
  if constexpr (N > kMostMembers || !made_of<T>(std::make_index_sequence<N + 1>{})) return N;
  else return member_count<T, N + 1>();
}

template <class T>
concept TupleLike = requires { std::tuple_size<T>::value; };
template <class T>
concept Record = std::is_class_v<T> && std::is_aggregate_v<T> && !TupleLike<T>;

// The records being filled, outermost first, by a tag of each type.
using Open = std::vector<const void*>;

// Which alternative the variants of this sample hold, and the most
// alternatives of a variant met so far.
struct Picks {
  std::size_t k = 0;
  std::size_t widest = 1;
};

template <class T>
const void* tag_of() {
  static const char tag = 0;
  return &tag;
}

template <class T>
bool is_open(const Open& open) {
  if constexpr (Record<T>) {
    for (const void* t : open)
      if (t == tag_of<T>()) return true;
  }
  return false;
}

template <class F, class... M>
void each(F& f, M&... members) {
  (f(members), ...);
}

#define LORVIX_SAMPLE_MEMBERS(N, ...) \
  else if constexpr (count == N) {    \
    auto& [__VA_ARGS__] = v;          \
    each(f, __VA_ARGS__);             \
  }

// Calls f on each member of the record v.
template <class T, class F>
void for_each_member(T& v, F f) {
  constexpr std::size_t count = member_count<T>();
  static_assert(count <= kMostMembers, "a reply record with more members than a sample fills: raise kMostMembers");
  if constexpr (count == 0) {
  }
  LORVIX_SAMPLE_MEMBERS(1, m0)
  LORVIX_SAMPLE_MEMBERS(2, m0, m1)
  LORVIX_SAMPLE_MEMBERS(3, m0, m1, m2)
  LORVIX_SAMPLE_MEMBERS(4, m0, m1, m2, m3)
  LORVIX_SAMPLE_MEMBERS(5, m0, m1, m2, m3, m4)
  LORVIX_SAMPLE_MEMBERS(6, m0, m1, m2, m3, m4, m5)
  LORVIX_SAMPLE_MEMBERS(7, m0, m1, m2, m3, m4, m5, m6)
  LORVIX_SAMPLE_MEMBERS(8, m0, m1, m2, m3, m4, m5, m6, m7)
  LORVIX_SAMPLE_MEMBERS(9, m0, m1, m2, m3, m4, m5, m6, m7, m8)
  LORVIX_SAMPLE_MEMBERS(10, m0, m1, m2, m3, m4, m5, m6, m7, m8, m9)
  LORVIX_SAMPLE_MEMBERS(11, m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10)
  LORVIX_SAMPLE_MEMBERS(12, m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11)
  LORVIX_SAMPLE_MEMBERS(13, m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12)
  LORVIX_SAMPLE_MEMBERS(14, m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13)
  LORVIX_SAMPLE_MEMBERS(15, m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14)
  LORVIX_SAMPLE_MEMBERS(16, m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15)
  LORVIX_SAMPLE_MEMBERS(17, m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16)
  LORVIX_SAMPLE_MEMBERS(18, m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17)
  LORVIX_SAMPLE_MEMBERS(19, m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18)
  LORVIX_SAMPLE_MEMBERS(20, m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19)
  LORVIX_SAMPLE_MEMBERS(21, m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
                        m20)
  LORVIX_SAMPLE_MEMBERS(22, m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
                        m20, m21)
  LORVIX_SAMPLE_MEMBERS(23, m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
                        m20, m21, m22)
  LORVIX_SAMPLE_MEMBERS(24, m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
                        m20, m21, m22, m23)
  LORVIX_SAMPLE_MEMBERS(25, m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
                        m20, m21, m22, m23, m24)
  LORVIX_SAMPLE_MEMBERS(26, m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
                        m20, m21, m22, m23, m24, m25)
  LORVIX_SAMPLE_MEMBERS(27, m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
                        m20, m21, m22, m23, m24, m25, m26)
  LORVIX_SAMPLE_MEMBERS(28, m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
                        m20, m21, m22, m23, m24, m25, m26, m27)
  LORVIX_SAMPLE_MEMBERS(29, m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
                        m20, m21, m22, m23, m24, m25, m26, m27, m28)
  LORVIX_SAMPLE_MEMBERS(30, m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
                        m20, m21, m22, m23, m24, m25, m26, m27, m28, m29)
  LORVIX_SAMPLE_MEMBERS(31, m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
                        m20, m21, m22, m23, m24, m25, m26, m27, m28, m29, m30)
  LORVIX_SAMPLE_MEMBERS(32, m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
                        m20, m21, m22, m23, m24, m25, m26, m27, m28, m29, m30, m31)
}

#undef LORVIX_SAMPLE_MEMBERS

// Makes the variant v hold its alternative `index` (default-made), when
// that one can be made so.
template <class V, std::size_t... I>
void hold(V& v, std::size_t index, std::index_sequence<I...>) {
  (void)((I == index && std::is_default_constructible_v<std::variant_alternative_t<I, V>>
              ? (v.template emplace<I>(), true)
              : false) ||
         ...);
}

template <class T>
void fill(T& v, Open& open, Picks& picks) {
  if constexpr (std::is_const_v<T>) {
    return;
  } else if constexpr (is_optional<T>::value || is_vector<T>::value) {
    using U = typename T::value_type;
    if constexpr (std::is_default_constructible_v<U>) {
      if (is_open<U>(open)) return;
      U element{};
      fill(element, open, picks);
      if constexpr (is_optional<T>::value) v = std::move(element);
      else v.push_back(std::move(element));
    }
  } else if constexpr (is_variant<T>::value) {
    constexpr std::size_t n = std::variant_size_v<T>;
    if (n > picks.widest) picks.widest = n;
    hold(v, picks.k < n ? picks.k : n - 1, std::make_index_sequence<n>{});
    std::visit([&](auto& held) { fill(held, open, picks); }, v);
  } else if constexpr (TupleLike<T>) {
    std::apply([&](auto&... parts) { (fill(parts, open, picks), ...); }, v);
  } else if constexpr (Record<T>) {
    open.push_back(tag_of<T>());
    for_each_member(v, [&](auto& member) { fill(member, open, picks); });
    open.pop_back();
  }
}

}  // namespace sample_parts

// A default-made T with every member filled, its variants holding their
// k-th alternative; `widest` is raised to the most alternatives of a
// variant it holds.
template <class T>
T sample(std::size_t k = 0, std::size_t* widest = nullptr) {
  T v{};
  sample_parts::Open open;
  sample_parts::Picks picks{.k = k, .widest = 1};
  sample_parts::fill(v, open, picks);
  if (widest && picks.widest > *widest) *widest = picks.widest;
  return v;
}

}  // namespace lorvix::commands::detail
