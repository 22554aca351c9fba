// 128-bit identifiers (installations, temporary names) in their canonical
// text form: 8-4-4-4-12 hex digits, written upper-case.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace riduve {

class Uuid {
 public:
  Uuid() = default;  // all zero
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A fresh random (version 4) identifier from the system generator.
  static Uuid random();
  // Reads the 36-character form; hex digits of either case are accepted.
  static std::optional<Uuid> parse(std::string_view text);

  // The canonical upper-case text, e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
  std::string text() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace riduve
