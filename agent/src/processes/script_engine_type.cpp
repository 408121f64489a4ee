/*
 * Finds script engines by number or by name in one table, whose first row also supplies the
 * fallback name.
 */
#include "processes/script_engine_type.h"

#include <cstddef>
#include <locale>

namespace process_tools {

namespace {

struct EngineRow {
  ScriptEngineType type;
  const char* name;
};

constexpr EngineRow kEngines[] = {
    {ScriptEngineType::Bash, "bash"},
    {ScriptEngineType::PowerShell, "PowerShell"},
    {ScriptEngineType::Cmd, "cmd"},
};

bool SameName(std::string_view a, std::string_view b, bool ignore_case) {
  if (a.size() != b.size()) {
    return false;
  }
  if (!ignore_case) {
    return a == b;
  }
  // A default-constructed locale copies the global C++ locale of this moment, so case folding
  // follows whatever the process has set.
  const std::locale locale;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && std::tolower(a[i], locale) != std::tolower(b[i], locale)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string GetEngineName(ScriptEngineType type) {
  for (const EngineRow& row : kEngines) {
    if (row.type == type) {
      return row.name;
    }
  }
  // Row 0 must stay bash, since a number such as 0 or 7 ends here.
  return kEngines[0].name;
}

bool GetEngineType(std::string_view name, ScriptEngineType& type, bool ignore_case) {
  for (const EngineRow& row : kEngines) {
    if (SameName(name, row.name, ignore_case)) {
      type = row.type;
      return true;
    }
  }
  // Overwrites the caller's earlier value even on failure.
  type = ScriptEngineType::Bash;
  return false;
}

}  // namespace process_tools
