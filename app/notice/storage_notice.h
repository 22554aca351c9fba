// A notice of the status menu and the settings window: the short,
// actionable message shown when the account or its storage needs the user.
// The account setup builds one for its pending message; the storage status
// builds the rest from its observations. Views choose symbols and colours
// by severity, label the buttons and carry out the actions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace riduve {

struct RiduveStorageNotice {
  // What the notice is about, and its identity in a list (a list never holds
  // two notices of one kind).
  enum class Kind { connection, account, provider, ending, overLimit, capacity, maintenance, busy, uncertain };
  enum class Severity { warning, error };
  // The buttons a notice offers.
  enum class Action {
    retryConnection,  // retry connecting the account to the service
    refresh,          // refresh the storage status now
    enableProvider,   // open the settings that turn the file system on
    openFinder,       // open the volume in the file manager
    addStorage,       // go to adding storage (voucher redemption)
    recoverAccount,   // recover the account with a passkey or the recovery phrase
    signOut,          // sign this computer out
  };

  Kind kind = Kind::connection;
  std::string title;        // one line
  std::string explanation;  // one or more sentences
  std::vector<Action> actions;  // in display order

  friend bool operator==(const RiduveStorageNotice&, const RiduveStorageNotice&) = default;
};

// The raw value of a kind ("connection", "overLimit", ...), which is also
// what a kind hashes by.
std::string_view to_string(RiduveStorageNotice::Kind kind);
// The kind whose raw value is exactly `raw`, or nothing.
std::optional<RiduveStorageNotice::Kind> noticeKindFromText(std::string_view raw);

// Errors for connection, account and overLimit; warnings for the rest.
RiduveStorageNotice::Severity severity(RiduveStorageNotice::Kind kind);

}  // namespace riduve

template <>
struct std::hash<riduve::RiduveStorageNotice::Kind> {
  std::size_t operator()(riduve::RiduveStorageNotice::Kind kind) const noexcept {
    return std::hash<std::string_view>{}(riduve::to_string(kind));
  }
};
