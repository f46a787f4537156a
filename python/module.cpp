// The Python module's native part: the same processor and block engine as the programs, driven
// from numpy arrays. The package around it (python/dunmorel) adds the batch renderer.
//
// Threads: the GIL is released while a simulator processes or a file renders; one simulator is
// used by one thread at a time (a lock per simulator makes a second caller wait), and separate
// simulators share nothing, so they run in parallel.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "audiogram/Audiogram.h"
#include "common/Globals.h"
#include "common/Settings.h"
#include "engine/Engine.h"
#include "processor/CSVio.h"
#include "processor/Processor.h"
#include "render/Render.h"

namespace py = pybind11;

namespace {

// Settings from what Python gave: None (neutral), a control-file path, or a mapping with "LR",
// "RFS" and "HL" (25 losses) or "audiogram" (text "FREQ:DB ...", read as dunmorel-audiogram does,
// LR and RFS on unless the mapping says otherwise).
Settings settingsFrom(const py::object& control) {
  Settings s;
  if (control.is_none()) {
    return s;
  }
  // Strings and os.PathLike objects both go through os.fspath, so a pathlib.Path works as well as
  // a plain name.
  if (py::isinstance<py::str>(control) || py::hasattr(control, "__fspath__")) {
    const std::string path = py::str(py::module_::import("os").attr("fspath")(control));
    // Opened only to find out whether the file can be read: the result of CSVreadInt is not looked
    // at, so an unreadable path has to raise here.
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
      throw py::value_error("cannot read the control file " + path);
    }
    std::fclose(f);
    CSVreadInt(path.c_str(), s);
    return s;
  }
  // Only dict and its subclasses pass; another mapping type has to be turned into a dict by the
  // caller.
  if (!py::isinstance<py::dict>(control)) {
    throw py::type_error("control must be None, a path or a mapping");
  }
  const auto d = control.cast<py::dict>();
  // Keys are checked before any value is read, so a misspelt key raises an error instead of
  // leaving its setting silently at the default.
  for (const auto& item : d) {
    const auto key = item.first.cast<std::string>();
    if (key != "LR" && key != "RFS" && key != "HL" && key != "audiogram") {
      throw py::value_error("unknown control key '" + key + "' (LR, RFS, HL, audiogram)");
    }
  }
  if (d.contains("HL") && d.contains("audiogram")) {
    throw py::value_error("give HL or audiogram, not both");
  }
  if (d.contains("audiogram")) {
    std::vector<AUDpoint> points;
    std::string error;
    const py::object a = d["audiogram"];
    if (py::isinstance<py::str>(a)) {
      if (!AUDparsePoints(a.cast<std::string>(), points, error)) throw py::value_error(error);
    } else {
      // Any iterable of two-number items will do, each in the order frequency, level. The text
      // form is checked by its parser; points built here need the separate AUDcheckPoints call
      // before losses are derived from them.
      for (const auto& p : a) {
        const auto pair = p.cast<std::pair<double, double>>();
        points.push_back(AUDpoint{pair.first, pair.second});
      }
      if (!AUDcheckPoints(points, error)) throw py::value_error(error);
    }
    const auto losses = AUDchannelLosses(points);
    for (int i = 0; i < kNumChannels; ++i) s.HL[static_cast<std::size_t>(i)] = losses[static_cast<std::size_t>(i)];
    // Defaults for an audiogram only. They must be set before LR and RFS are read from the mapping
    // below: {"audiogram": ..., "RFS": 0} ends with LR 1 and RFS 0.
    s.LR = 1;
    s.RFS = 1;
  }
  // Unlike an audiogram, HL alone does not switch anything on: LR and RFS keep the defaults of
  // Settings unless the mapping gives them.
  if (d.contains("HL")) {
    const auto hl = d["HL"].cast<std::vector<std::int32_t>>();
    if (hl.size() != static_cast<std::size_t>(kNumChannels)) {
      throw py::value_error("HL must hold 25 losses, one per channel, got " + std::to_string(hl.size()));
    }
    for (int i = 0; i < kNumChannels; ++i) {
      // Confined as the control file's losses are.
      const std::int32_t v = hl[static_cast<std::size_t>(i)];
      // Out-of-range losses are limited, not refused: -5 becomes 0, and anything above
      // kMaxHearingLoss becomes kMaxHearingLoss. Only a wrong number of losses raises an error.
      s.HL[static_cast<std::size_t>(i)] = v < 0 ? 0 : (v > kMaxHearingLoss ? kMaxHearingLoss : v);
    }
  }
  if (d.contains("LR")) s.LR = d["LR"].cast<std::int32_t>();
  if (d.contains("RFS")) s.RFS = d["RFS"].cast<std::int32_t>();
  return s;
}

// os.fspath raises TypeError for an object that is not a path, and that exception goes on to the
// caller unchanged.
std::string pathOrEmpty(const py::object& p) {
  if (p.is_none()) return {};
  return py::str(py::module_::import("os").attr("fspath")(p));
}

// full_scale_db: None for the model's own scale (no scaling), else a level the setting takes.
double inputGainFrom(const py::object& fullScaleDb) {
  if (fullScaleDb.is_none()) return 1.0;
  // Conversion follows Python's float(), so an int or a numeric string is accepted too. The error
  // message below quotes the repr of the original object, not the converted number.
  const double db = py::cast<double>(py::float_(fullScaleDb));
  if (const std::string why = ProcFullScaleRefusal(db); !why.empty()) {
    throw py::value_error("full_scale_db " + std::string(py::str(py::repr(fullScaleDb))) + " " + why);
  }
  return ProcFullScaleGain(db);
}

// threads: a whole number 1..kProcMaxThreads (Processor::threads).
std::size_t threadsFrom(const py::object& threads) {
  // Python's bool is a subclass of int, so without the second test True would count as 1 thread. A
  // float such as 2.0 is refused, not rounded.
  if (!py::isinstance<py::int_>(threads) || py::isinstance<py::bool_>(threads)) {
    throw py::type_error("threads must be a whole number, got " +
                         std::string(py::str(py::repr(threads))));
  }
  std::size_t count = 1;
  // Passed on as decimal text, so a Python int too large for any C++ type reaches the range check
  // as its digits instead of failing in a cast.
  const std::string text = py::str(threads);
  if (const std::string why = ProcThreadsParse(text, count); !why.empty()) {
    throw py::value_error("threads " + why);
  }
  return count;
}

// Builds a new dict with its own list of losses, so changing what Python receives does not change
// the simulator's settings.
py::dict settingsDict(const Settings& s) {
  py::dict d;
  d["LR"] = s.LR;
  d["RFS"] = s.RFS;
  d["HL"] = std::vector<std::int32_t>(s.HL.begin(), s.HL.end());
  return d;
}

// Joins a Processor to a one-channel Engine for Python. process() pushes samples into the engine,
// which calls back processBlock for the signal processing and collect for the output; collect
// gathers the frames in out_, from which process() makes the returned array. The engine keeps a
// raw pointer to this object, so a Simulator must stay at one address, which is why copying is
// deleted.
class Simulator {
 public:
  Simulator(const py::object& control, const py::object& gainLarge, const py::object& gainSmall,
            const std::string& order, const std::string& dataDir, const py::object& fullScaleDb,
            const py::object& threads)
      : proc_(std::make_unique<Processor>()) {
    // Checked first, so that the choice of EngineOrder further down can take anything other than
    // "aligned" to mean "as_played".
    if (order != "aligned" && order != "as_played") {
      throw py::value_error("order must be 'aligned' or 'as_played'");
    }
    settings_ = settingsFrom(control);
    proc_->inputGain = inputGainFrom(fullScaleDb);
    proc_->threads = threadsFrom(threads);
    // The settings come from settings_, which processBlock hands over with each block, so the
    // processor is told not to read a control file of its own.
    proc_->readControlFile = false;
    proc_->writeOutputLog = false;
    proc_->installedDataDir = dataDir;
    // Without a name, the installed tables: a simulator does not depend on the working directory.
    proc_->gainLargeFile = gainLarge.is_none() ? dataDir + "/gainLarge.csv" : pathOrEmpty(gainLarge);
    proc_->gainSmallFile = gainSmall.is_none() ? dataDir + "/gainSmall.csv" : pathOrEmpty(gainSmall);
    ProcInitiate(*proc_);
    // A table that is there but is none (NaN, a short row, ...): its file, line and column.
    for (const std::string* fault : {&proc_->report.gainLargeFault, &proc_->report.gainSmallFault}) {
      if (!fault->empty()) {
        // fault points into proc_->report, so the text is copied before ProcDestroy works on the
        // processor. The destructor does not run when a constructor throws, hence the explicit
        // call.
        const std::string what = *fault;
        ProcDestroy(*proc_);
        throw py::value_error(what);
      }
    }
    if (proc_->report.gainLargeSource == ProcTableSource::missing) {
      throw py::value_error("cannot read the gain table " + proc_->gainLargeFile);
    }
    if (proc_->report.gainSmallSource == ProcTableSource::missing) {
      throw py::value_error("cannot read the gain table " + proc_->gainSmallFile);
    }
    engine_.channels = 1;
    engine_.order = order == "aligned" ? EngineOrder::aligned : EngineOrder::asPlayed;
    engine_.process = &Simulator::processBlock;
    engine_.processUser = this;
    engine_.write = &Simulator::collect;
    engine_.writeUser = this;
    EngineInitiate(engine_);
  }
  ~Simulator() { ProcDestroy(*proc_); }
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // forcecast converts other sample types as numpy does, without scaling: a float array in -1..1
  // becomes almost all zeros (0.5 gives 0), so callers scale to int16 first. c_style makes a
  // strided view such as x[::2] contiguous, which the span over x.data() depends on.
  py::array_t<std::int16_t> process(const py::array_t<std::int16_t, py::array::c_style | py::array::forcecast>& x,
                                    bool last) {
    if (x.ndim() != 1) {
      throw py::value_error("process takes a 1-D array of int16 samples (mono, 32000 Hz)");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (engine_.finished) {
      throw py::value_error("the simulator has been flushed; make a new one for a new signal");
    }
    const std::span<const std::int16_t> in(x.data(), static_cast<std::size_t>(x.size()));
    out_.clear();
    int status = 0;
    {
      // No Python object may be touched in this scope. The span refers to plain memory that x
      // keeps alive, and both engine callbacks work on C++ members only.
      py::gil_scoped_release release;
      // Only a size hint to spare reallocations; collect can still grow out_ beyond it.
      out_.reserve(in.size() + EngineBlockSamples(engine_) * 2);
      status = EnginePush(engine_, in);
      // The flush follows only a push that succeeded, so its status cannot hide an earlier
      // failure.
      if (status == 0 && last) status = EngineFinish(engine_);
    }
    if (status != 0) {
      throw std::runtime_error("processing failed");
    }
    // Sized by what the engine wrote during this call, which need not equal x.size(). The samples
    // are copied because out_ is cleared and reused by the next call.
    py::array_t<std::int16_t> result(static_cast<py::ssize_t>(out_.size()));
    std::copy(out_.begin(), out_.end(), result.mutable_data());
    return result;
  }

  // Replaces the settings as a whole, with no merging: after {"LR": 1} the earlier losses are gone
  // and HL is back at its defaults. A control that is refused throws before settings_ is assigned,
  // so the old settings stay.
  void setControl(const py::object& control) {
    const Settings s = settingsFrom(control);
    std::lock_guard<std::mutex> lock(mutex_);
    settings_ = s;
  }

  py::dict settings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return settingsDict(settings_);
  }
  std::int64_t framesIn() const { return engine_.position; }
  std::int64_t framesOut() const { return engine_.written; }
  bool finished() const { return engine_.finished; }
  std::uint64_t inputClipped() const { return proc_->inputClippedSamples; }

 private:
  // Static, because the engine holds a plain function and a user pointer, which is cast back here.
  // settings_ is read anew for each block, so a new control applies from the next block processed,
  // without a restart.
  static void processBlock(void* user, std::span<std::int16_t> block) {
    auto* self = static_cast<Simulator*>(user);
    ProcProcessWith(*self->proc_, self->settings_, block);
  }
  static int collect(void* user, std::span<const std::int16_t> frames) {
    auto* self = static_cast<Simulator*>(user);
    self->out_.insert(self->out_.end(), frames.begin(), frames.end());
    return 0;
  }

  std::unique_ptr<Processor> proc_;
  Engine engine_;
  Settings settings_;
  std::vector<std::int16_t> out_;
  std::mutex mutex_;
};

// Takes the text form only, while a control mapping also accepts pairs under "audiogram".
py::array_t<std::int32_t> audiogramLosses(const std::string& text) {
  std::vector<AUDpoint> points;
  std::string error;
  if (!AUDparsePoints(text, points, error)) throw py::value_error(error);
  const auto losses = AUDchannelLosses(points);
  py::array_t<std::int32_t> result(kNumChannels);
  std::copy(losses.begin(), losses.end(), result.mutable_data());
  return result;
}

// A FILE* whose text ends up in a string: the renderer's lines, for the exception's message.
struct CapturedStream {
  char* text = nullptr;
  std::size_t size = 0;
  // text and size must be declared before f: open_memstream gets their addresses, and initializers
  // running after it would overwrite what it had stored there.
  std::FILE* f = open_memstream(&text, &size);
  ~CapturedStream() {
    // Closing comes before freeing, since fclose may still move the buffer and update text. The
    // buffer itself belongs to the caller of open_memstream.
    if (f != nullptr) std::fclose(f);
    std::free(text);
  }
  std::string str() {
    // The stream brings text and size up to date only on a flush or a close, so without this the
    // string could miss the latest lines.
    if (f != nullptr) std::fflush(f);
    return text != nullptr ? std::string(text, size) : std::string();
  }
};

// A failed render is returned as a status with the captured error text, not raised, so the caller
// has to check the status. Bad arguments still raise, before the render starts.
std::pair<int, std::string> renderFile(const std::string& in, const std::string& out,
                                       const py::object& control, bool log, const py::object& gainLarge,
                                       const py::object& gainSmall, bool asPlayed, const std::string& dataDir,
                                       const py::object& fullScaleDb, const py::object& threads) {
  RenderOptions o;
  o.threads = threadsFrom(threads);
  if (!fullScaleDb.is_none()) {
    inputGainFrom(fullScaleDb);  // refused with the module's own message, before any file is touched
    // The level itself is passed on, not the gain computed above, because the render options take
    // decibels.
    o.fullScaleDb = py::cast<double>(py::float_(fullScaleDb));
  }
  o.writeLog = log;
  o.asPlayed = asPlayed;
  o.progress = false;
  o.installedDataDir = dataDir;
  o.settings = settingsFrom(control);
  o.gainLargeFile = gainLarge.is_none() ? dataDir + "/gainLarge.csv" : pathOrEmpty(gainLarge);
  o.gainSmallFile = gainSmall.is_none() ? dataDir + "/gainSmall.csv" : pathOrEmpty(gainSmall);
  CapturedStream console;
  CapturedStream errors;
  if (console.f == nullptr || errors.f == nullptr) throw std::bad_alloc();
  // The ordinary lines are captured only to keep them off the process's standard output; just the
  // error text is returned.
  o.console = console.f;
  o.errors = errors.f;
  int status = 0;
  {
    // By now the options hold only C++ values converted from the Python arguments, so the render
    // needs no interpreter.
    py::gil_scoped_release release;
    status = RenderFile(in.c_str(), out.c_str(), o);
  }
  return {status, errors.str()};
}

}  // namespace

PYBIND11_MODULE(_dunmorel, m) {
  m.doc() = "Native part of the dunmorel package: the hearing-loss simulator's processor.";
  // These globals are shared by the whole process. They are set on import, before Python can
  // create a Simulator or call render.
  CNUMSAMPLESINBUFFER = kBlockSamples;
  CTS = 1.0 / kSampleRate;
  m.attr("SAMPLE_RATE") = static_cast<int>(kSampleRate);
  m.attr("BLOCK_FRAMES") = kBlockSamples;
  m.attr("DELAY_FRAMES") = EngineDelayFrames();
  m.attr("PLAY_VOLUME") = kEnginePlayVolume;

  py::class_<Simulator>(m, "Simulator")
      .def(py::init<const py::object&, const py::object&, const py::object&, const std::string&,
                    const std::string&, const py::object&, const py::object&>(),
           py::arg("control"), py::arg("gain_large"), py::arg("gain_small"), py::arg("order"),
           py::arg("data_dir"), py::arg("full_scale_db") = py::none(), py::arg("threads") = 1)
      .def("process", &Simulator::process, py::arg("x"), py::arg("last") = false)
      .def("set_control", &Simulator::setControl, py::arg("control"))
      .def_property_readonly("settings", &Simulator::settings)
      .def_property_readonly("frames_in", &Simulator::framesIn)
      .def_property_readonly("frames_out", &Simulator::framesOut)
      .def_property_readonly("finished", &Simulator::finished)
      .def_property_readonly("input_clipped", &Simulator::inputClipped);

  // Both paths are bound as strings, so a pathlib.Path must be converted by the caller, whereas
  // control and the gain tables accept path objects.
  m.def("render", &renderFile, py::arg("in_path"), py::arg("out_path"), py::arg("control"),
        py::arg("log"), py::arg("gain_large"), py::arg("gain_small"), py::arg("as_played"),
        py::arg("data_dir"), py::arg("full_scale_db") = py::none(), py::arg("threads") = 1);
  m.def("channel_losses", &audiogramLosses, py::arg("audiogram"),
        "The 25 channel losses (dB) that an audiogram 'FREQ:DB ...' gives, as dunmorel-audiogram reads it.");
  m.def("channel_frequencies", []() {
    std::vector<std::pair<double, double>> v;
    for (const auto& c : AUDchannels()) v.emplace_back(c.nominalHz, c.actingHz);
    return v;
  }, "(nominal Hz, acting Hz) of the 25 channels.");
}
