// The tool catalogue served by tools/list.
#pragma once

#include <string>
#include <vector>

#include "json.h"

namespace kelvane {

struct tool {
  std::string Name;
  std::string Description;
  JsonValue InputSchema;
};

// The 47 tools in catalogue order; filled by buildCatalogue().
extern std::vector<tool> toolTable;

// Builds toolTable, input schemas included. Called once at start-up.
void buildCatalogue();

// The catalogue as the value of "tools" in a tools/list result.
JsonValue catalogueJson();

}  // namespace kelvane
