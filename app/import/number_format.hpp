// A workbook cell's number format: the text a number shows in it, as the
// workbook's own program shows it (a date serial as its date, 0.25 under
// "0%" as 25%). Formats are read once per workbook and then applied to
// every cell of theirs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lorvix::import::number_format {

// The code of a format the workbook names only by its number (the built-in
// formats, as a Chinese edition shows them); nothing for General (0) and
// numbers with no format of their own.
std::optional<std::string_view> builtin_code(std::uint32_t id);

struct Compiled;
// One format code, read once.
class Format {
 public:
  // Nothing when the code shows a number as General does.
  static std::optional<Format> read(std::string_view code);
  Format(Format&&) noexcept;
  Format& operator=(Format&&) noexcept;
  ~Format();

  // The text `value` shows in this format, dates counted from 1900 (the
  // workbook's own reckoning, whose 29 February 1900 is day 60) or from
  // 1904. Nothing when the format has a part that is not read here (a
  // condition, other numerals) or the value is no date a date format shows:
  // the number is then written as General writes it.
  std::optional<std::string> show(double value, bool from_1904 = false) const;

 private:
  explicit Format(std::unique_ptr<Compiled> compiled);
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace lorvix::import::number_format
