// Test support: a PasskeyAccount whose calls wait until the test answers
// them, oldest first, and a few fixed entries and credentials. Main actor
// (the test's PlainLoop or the Qt test application).
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/passkeys/settings/passkey_account.h"
#include "shared/foundation/native_mnemonic.h"

namespace riduve::testing {

using Entries = std::vector<NativePasskeyEntry>;

// The list is loaded on the first call and kept until the process ends, so references handed out
// earlier stay valid.
inline const RecoveryWordList& wordList() {
  static const RecoveryWordList list = NativeMnemonic::wordList(NativeMnemonic::bundledWordListResource());
  return list;
}

// The published test entropy (sixteen zero bytes): "abandon" eleven times,
// then "about".
inline crypto::SecretBytes testEntropy() { return crypto::SecretBytes(16); }

// The id fills both byte fields: entry(3, name) holds sixteen bytes of 3 and ninety-two bytes of
// 3, so entries made with different ids never share a credential.
inline NativePasskeyEntry entry(std::uint8_t id, std::optional<std::string> name, double created = 1'765'584'000) {
  return {crypto::Bytes(16, id), created, 1, crypto::Bytes(92, id), std::move(name)};
}

// Of the byte fields only the first follows the id; the 32 bytes of 7 and the 16 zero bytes are
// the same in each credential made here.
inline NativePasskeyCredential credential(std::uint8_t id, bool securityKey = false) {
  return {crypto::Bytes(16, id), "ed25519", crypto::Bytes(32, 7), crypto::Bytes(16, 0), securityKey};
}

template <class R>
using Reply = PasskeyAccount::Reply<R>;

// An account whose calls wait until the test answers them, in order.
class ScriptedAccount final : public PasskeyAccount {
 public:
  std::optional<crypto::Bytes> accountID() const override { return account; }
  // The qualifier matters: a plain wordList() would find this member again and recurse without
  // end.
  const RecoveryWordList& wordList() const override { return testing::wordList(); }
  std::optional<NativePasskeyActivity> passkeyActivity() const override { return activity; }
  // Keeps the whole history, nullopt included, while passkeyActivity() returns just the latest
  // value. Observers in changes are not notified from here.
  void setPasskeyActivity(std::optional<NativePasskeyActivity> value) override {
    activity = value;
    activities.push_back(value);
  }
  void cancelPasskeySheet() override { ++cancels; }
  Observation observeChanges(std::function<void()> changed) override { return changes.add(std::move(changed)); }

  void fetchPasskeys(Reply<Entries> done) override { lists.push_back(std::move(done)); }
  void unlockKeysWithPasskey(Reply<crypto::SecretBytes> done) override { unlocks.push_back(std::move(done)); }
  // Shares unlocks with the passkey route, so replies queue in call order across both. After one
  // passkey unlock and one phrase unlock, unlocks holds two replies but phrases one string.
  void unlockKeys(std::string phrase, Reply<crypto::SecretBytes> done) override {
    phrases.push_back(phrase);
    unlocks.push_back(std::move(done));
  }
  void registerPasskey(Entries existing, Reply<NativePasskeyCredential> done) override {
    registered.push_back(std::move(existing));
    registrations.push_back(std::move(done));
  }
  void addPasskey(NativePasskeyCredential added, std::string name, crypto::SecretBytes entropy,
                  Reply<Entries> done) override {
    addedNames.push_back(name);
    // Copied out as plain bytes so that a test can still compare them after the secret parameter
    // is gone.
    addedEntropy.push_back(crypto::Bytes(entropy.view().begin(), entropy.view().end()));
    (void)added;
    changes_.push_back(std::move(done));
  }
  void renamePasskey(NativePasskeyEntry renamed, std::string name, Reply<Entries> done) override {
    renames.emplace_back(renamed.credential, name);
    changes_.push_back(std::move(done));
  }
  void removePasskey(NativePasskeyEntry removed, Reply<Entries> done) override {
    removals.push_back(removed.credential);
    changes_.push_back(std::move(done));
  }

  // Answers the oldest waiting call of the kind.
  template <class R>
  static void answer(std::vector<Reply<R>>& waiting, R value) {
    ASSERT_FALSE(waiting.empty()) << "no call waits";
    // Taken out of the queue before it runs: the reply may start another call, whose push_back
    // could reallocate the vector under a reference to its front.
    Reply<R> reply = std::move(waiting.front());
    waiting.erase(waiting.begin());
    // The value is a local, so the pointer holds only until the reply returns.
    reply(&value, nullptr);
  }
  template <class R, class E>
  static void fail(std::vector<Reply<R>>& waiting, E error) {
    ASSERT_FALSE(waiting.empty()) << "no call waits";
    Reply<R> reply = std::move(waiting.front());
    waiting.erase(waiting.begin());
    // The exception is stored as the static type E, so an error passed through a base reference
    // would lose its derived part.
    reply(nullptr, std::make_exception_ptr(error));
  }

  std::optional<crypto::Bytes> account = crypto::Bytes(32, 0xab);
  std::optional<NativePasskeyActivity> activity;
  std::vector<std::optional<NativePasskeyActivity>> activities;
  int cancels = 0;
  ObserverList<> changes;
  std::vector<Reply<Entries>> lists;
  std::vector<Reply<crypto::SecretBytes>> unlocks;
  std::vector<std::string> phrases;
  std::vector<Entries> registered;
  std::vector<Reply<NativePasskeyCredential>> registrations;
  std::vector<std::string> addedNames;
  std::vector<crypto::Bytes> addedEntropy;
  std::vector<std::pair<crypto::Bytes, std::string>> renames;
  std::vector<crypto::Bytes> removals;
  std::vector<Reply<Entries>> changes_;  // add, rename and remove, in call order
};

}  // namespace riduve::testing
