// The two failures the native layer throws for reasons of its own.
//
// NativeFailure says that something the layer was given or needs is wrong or
// missing. A `validation` failure names the check that fired as a (unit, line)
// pair written as constants at the check site, e.g.
//   throw NativeFailure::validation("NativeEndpoint", 90);
// Nothing in the system parses or compares the pair; it exists so logs and
// tests can tell two checks of one operation apart. Callers distinguish only
// the kind.
//
// NativeStorageFailure names a condition of the service that the user is
// shown (busy, full storage, ...). It compares, hashes and codes to JSON by
// its raw text.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace riduve {

class NativeFailure : public std::exception {
 public:
  enum class Kind {
    validation,        // a specific check failed; unit() and line() name it
    invalidInput,      // input has the wrong shape
    unavailable,       // something required is absent
    conflict,          // a competing change is held by the service or locally
    uncertain,         // the outcome cannot be decided
    providerDisabled,  // the file-system provider is installed but unusable
  };

  // `unit` is the source unit of the check (e.g. "NativeProfile"), `line`
  // the line the check is known by.
  static NativeFailure validation(std::string_view unit, unsigned line);
  static NativeFailure invalidInput() { return NativeFailure(Kind::invalidInput); }
  static NativeFailure unavailable() { return NativeFailure(Kind::unavailable); }
  static NativeFailure conflict() { return NativeFailure(Kind::conflict); }
  static NativeFailure uncertain() { return NativeFailure(Kind::uncertain); }
  static NativeFailure providerDisabled() { return NativeFailure(Kind::providerDisabled); }

  Kind kind() const { return kind_; }
  // Empty and 0 unless kind() is validation.
  const std::string& unit() const { return unit_; }
  unsigned line() const { return line_; }

  // A diagnostic form such as "validation (NativeEndpoint, 90)"; not for users.
  const char* what() const noexcept override { return text_.c_str(); }

  // Deliberately no comparison: callers tell failures apart by kind() only.

 private:
  explicit NativeFailure(Kind kind);
  NativeFailure(std::string_view unit, unsigned line);

  Kind kind_;
  std::string unit_;
  unsigned line_ = 0;
  std::string text_;
};

// The name of a kind, e.g. "invalidInput".
std::string_view to_string(NativeFailure::Kind kind);

class NativeStorageFailure : public std::exception {
 public:
  enum class Case { capacity, busy, maintenance, authentication, uncertain, transport };

  explicit NativeStorageFailure(Case value) : case_(value) {}

  // The case whose raw text is exactly `raw`, or nothing ("Busy" is nothing).
  static std::optional<NativeStorageFailure> fromRawValue(std::string_view raw);

  Case value() const { return case_; }
  // "capacity", "busy", "maintenance", "authentication", "uncertain", "transport".
  std::string_view rawValue() const;
  const char* what() const noexcept override;

  friend bool operator==(const NativeStorageFailure& a, const NativeStorageFailure& b) {
    return a.case_ == b.case_;
  }

 private:
  Case case_;
};

// What `failure` says, for a log or detail line: what() of a
// std::exception, else "unknown failure".
std::string describeFailure(const std::exception_ptr& failure);

}  // namespace riduve

// JSON coding: a single JSON string holding the raw value. Reading any other
// value (another type, an unknown word) throws NativeFailure::invalidInput.
template <>
struct nlohmann::adl_serializer<riduve::NativeStorageFailure> {
  template <typename BasicJson>
  static void to_json(BasicJson& json, const riduve::NativeStorageFailure& failure) {
    json = std::string(failure.rawValue());
  }
  template <typename BasicJson>
  static riduve::NativeStorageFailure from_json(const BasicJson& json) {
    if (!json.is_string()) throw riduve::NativeFailure::invalidInput();
    auto failure = riduve::NativeStorageFailure::fromRawValue(json.template get_ref<const std::string&>());
    if (!failure) throw riduve::NativeFailure::invalidInput();
    return *failure;
  }
};

// Hashes by the raw text, so equal values hash equal.
template <>
struct std::hash<riduve::NativeStorageFailure> {
  std::size_t operator()(const riduve::NativeStorageFailure& failure) const noexcept {
    return std::hash<std::string_view>{}(failure.rawValue());
  }
};
