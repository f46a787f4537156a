// Shared by every program: where the programs find the default data installed with them (the
// gain tables), and the console lines that tell the user what the processor found at start.
#pragma once

#include <cstdio>
#include <span>
#include <string>

#include "engine/Engine.h"
#include "processor/Processor.h"

// <folder of the running executable>/../share/dunmorel, the same in the build tree and in an
// installation; empty when the executable's location cannot be found.
std::string EngineInstalledDataDir();

// One console line for each thing at start that the user should know about: a gain table taken
// from the installation or missing (and which channels that silences), passed over (not a
// regular file of sane size) or invalid (file, line, column and reason), a control file or
// output log that could not be created, something at control.csv that is no usable file; a
// control file created with neutral settings is silent. When ProcStartFailed(proc.report) the
// program then stops with status 1.
void EngineReportStart(const Processor& proc, std::FILE* info, std::FILE* warnings);

// The lines for what the processor noticed while polling control.csv since the last call (each
// thing once), then forgets them. Called by a program after each block; prints and allocates
// only when there is something to tell.
void EngineReportEvents(Processor& proc, std::FILE* warnings);

// The same for one control file polled on its own (the two ears' files and control.csv).
void EngineReportControlEvents(ProcControl& control, std::span<const double> fc, std::FILE* warnings);

// The line at the end of a run: how many of the samples played or written the engine's output
// clipped to 16 bits, when any were.
void EngineReportEnd(const Engine& engine, std::FILE* info);

// The line at start when a full-scale calibration is in force: the level stated and the gain it
// puts on the model's level axis.
std::string FullScaleStartText(double fullScaleDb);
