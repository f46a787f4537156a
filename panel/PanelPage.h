// The page's files (HTML, script, styles), built into the program.
#pragma once

#include <string_view>
#include <vector>

struct PanelPageFile {
  std::string_view name;     // e.g. "index.html"
  std::string_view content;
};

const std::vector<PanelPageFile>& PanelPageFiles();
