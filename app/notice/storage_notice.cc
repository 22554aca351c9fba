/*
 * Maps notice kinds to their raw text and severity, and text back to kinds, through one constant
 * table that is indexed by kind and scanned by text.
 */
#include "app/notice/storage_notice.h"

#include <array>
#include <utility>

namespace riduve {
namespace {

using Kind = RiduveStorageNotice::Kind;
using Severity = RiduveStorageNotice::Severity;

struct KindRow {
  Kind kind;
  std::string_view raw;
  Severity severity;
};

// Rows must stand in the enum's order, because rowOf uses the kind's number as the index:
// overLimit is 4, so it must be the fifth row.
constexpr std::array<KindRow, 9> kKinds{{
    {Kind::connection, "connection", Severity::error},
    {Kind::account, "account", Severity::error},
    {Kind::provider, "provider", Severity::warning},
    {Kind::ending, "ending", Severity::warning},
    {Kind::overLimit, "overLimit", Severity::error},
    {Kind::capacity, "capacity", Severity::warning},
    {Kind::maintenance, "maintenance", Severity::warning},
    {Kind::busy, "busy", Severity::warning},
    {Kind::uncertain, "uncertain", Severity::warning},
}};

const KindRow& rowOf(Kind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view to_string(Kind kind) { return rowOf(kind).raw; }

// Compares whole strings with case, so "overlimit" falls through to nothing.
std::optional<Kind> noticeKindFromText(std::string_view raw) {
  for (const KindRow& row : kKinds) {
    if (row.raw == raw) return row.kind;
  }
  return std::nullopt;
}

Severity severity(Kind kind) { return rowOf(kind).severity; }

}  // namespace riduve
