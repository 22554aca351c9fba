/*
 * Builds one JSON array from rows of three texts, joining their canonical arrays with commas; no
 * rows give "[]".
 */
#include "shared/foundation/account_statements.h"

#include "shared/foundation/canonical_statement.h"

namespace riduve {

std::string rowsJson(const std::vector<std::array<std::string, 3>>& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ',';
    out += NativeProfile::canonicalArray({rows[i].begin(), rows[i].end()});
  }
  out += ']';
  return out;
}

}  // namespace riduve
