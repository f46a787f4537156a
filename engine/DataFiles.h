// Shared by every program: where the programs find the default data installed with them (the
// gain tables), and the console lines that tell the user what the processor found at start.
#pragma once

#include <cstdio>
#include <string>

#include "processor/Processor.h"

// <folder of the running executable>/../share/dunmorel, the same in the build tree and in an
// installation; empty when the executable's location cannot be found.
std::string EngineInstalledDataDir();

// One console line for each thing at start that the user should know about: a gain table taken
// from the installation or missing (and which channels that silences), a control file or output
// log that could not be created, a control file created with neutral settings is silent.
void EngineReportStart(const Processor& proc, std::FILE* info, std::FILE* warnings);
