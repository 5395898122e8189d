// The JSON types nearly every file uses, compiled once. The precompiled
// headers include this, so a file built with them calls the members of these
// specializations instead of compiling its own copies; they were half of the
// code of a typical object file. json_instances.cpp holds the one copy.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#define LORVIX_JSON_SPECIALIZATIONS(kind)                                                                   \
  kind template class nlohmann::basic_json<>;                                                               \
  kind template class nlohmann::basic_json<nlohmann::ordered_map>;                                          \
  kind template class nlohmann::detail::serializer<nlohmann::json>;                                         \
  kind template class nlohmann::detail::serializer<nlohmann::ordered_json>;                                 \
  kind template class nlohmann::detail::json_ref<nlohmann::json>;                                           \
  kind template class nlohmann::byte_container_with_subtype<std::vector<std::uint8_t>>;                     \
  kind template class nlohmann::detail::output_string_adapter<char, std::string>;                           \
  kind template class nlohmann::detail::parser<                                                             \
      nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;               \
  kind template class nlohmann::detail::parser<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>; \
  kind template class nlohmann::detail::lexer<                                                              \
      nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;               \
  kind template class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>; \
  kind template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;                                \
  kind template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;                       \
  kind template class std::vector<nlohmann::json>;                                                          \
  kind template class std::map<std::string, nlohmann::json, std::less<>>;                                   \
  kind template class std::vector<nlohmann::ordered_json>;

LORVIX_JSON_SPECIALIZATIONS(extern)
