// Options for a render inside a test: the build's installed gain tables (DUNMOREL_DATA_DIR, set
// for every test target that renders) and the console and the errors into temporary files of
// their own, which a test may read back and closes when it is done with them.
#pragma once

#include <cstdio>

#include "render/Render.h"

inline RenderOptions QuietRenderOptions() {
  RenderOptions o;
  o.installedDataDir = DUNMOREL_DATA_DIR;
  o.console = std::tmpfile();
  o.errors = std::tmpfile();
  return o;
}
