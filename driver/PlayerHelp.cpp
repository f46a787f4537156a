/*
 * Answers the two command-line words that make the player print text instead of playing. The
 * return value says whether the argument was one of them, and `status` carries the exit status
 * that main then returns. The help and the version go out by different calls but share one flush
 * and error check, so a failed write turns into status 1 either way.
 */
#include "driver/PlayerHelp.h"

#include <cerrno>
#include <cstring>

#include "common/Version.h"

namespace {

constexpr char kHelp[] =
    "Usage: Dunmorel FILE\n"
    "  or:  Dunmorel --help | --version\n"
    "Play the sound FILE as a listener with a sensorineural hearing loss would hear\n"
    "it.\n"
    "\n"
    "Every 64 ms block runs through a 25-channel dynamic compressive gammachirp\n"
    "filterbank with loudness recruitment, reduced frequency selectivity and a\n"
    "hearing loss per channel. The settings are read from control.csv in the working\n"
    "directory before every block: edit the file while the sound plays to hear the\n"
    "change at the next block.\n"
    "\n"
    "FILE is any file libsndfile reads (WAV, FLAC, OGG/Vorbis, AIFF, ...). Files\n"
    "that are not 32000 Hz 16-bit are converted on the fly, and one line says so.\n"
    "A stereo file plays in stereo through two simulated ears, the left channel\n"
    "through the left ear and the right through the right, each with its own\n"
    "settings; a mono file too when either ear has a control file of its own.\n"
    "\n"
    "Exit status:\n"
    "  0    the file was played to its end; also after --help, --version and the\n"
    "       usage text\n"
    "  1    the file could not be played, or playback failed\n"
    "  130  interrupted (Ctrl-C, SIGTERM, SIGHUP or SIGPIPE)\n"
    "\n"
    "Options:\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Files:\n"
    "The working directory holds the files of a session.\n"
    "  control.csv        the settings: line 1 LR (loudness recruitment, 0 = off),\n"
    "                     line 2 RFS (reduced frequency selectivity, 0 = off),\n"
    "                     lines 3-27 the hearing loss in dB of each of the 25\n"
    "                     channels (100 Hz to 8000 Hz), 0..57. Only a line's\n"
    "                     position gives it its meaning; the text before '=' is a\n"
    "                     label. Created with neutral settings when missing.\n"
    "  control.left.csv   the left ear's settings, in the format of control.csv,\n"
    "                     read before every block; when absent, that ear reads\n"
    "                     control.csv.\n"
    "  control.right.csv  the same for the right ear.\n"
    "  gainLarge.csv      the gain matrix of the channels from 500 Hz up: 58\n"
    "                     hearing-loss rows x 121 levels. When absent, the copy\n"
    "                     installed with the program is used (share/dunmorel\n"
    "                     beside its bin folder).\n"
    "  gainSmall.csv      the same for the channels below 500 Hz.\n"
    "  output.csv         every output sample as text, written while the sound\n"
    "                     plays; with two ears frames interleaved left, right.\n"
    "Control files of common audiogram shapes are installed in\n"
    "share/dunmorel/presets, the sample sound in share/dunmorel/samples.\n"
    "\n"
    "Environment:\n"
    "  DUNMOREL_DEVICE=list  list the output devices and play nothing\n"
    "  DUNMOREL_DEVICE=NAME  play on the first output device whose name contains\n"
    "                        NAME, ignoring case\n"
    "  DUNMOREL_DEVICE=N     play on the device of index N in the list\n"
    "  DUNMOREL_VERBOSE=1    show the audio libraries' own diagnostics\n"
    "  DUNMOREL_FULL_SCALE_DB=X\n"
    "                        the level in dB SPL at which a full-scale sine of FILE\n"
    "                        is heard, 40 to 140 (default 87.3, the model's own\n"
    "                        scale): a loss then acts at the level stated\n"
    "  DUNMOREL_THREADS=N    share every block among N threads, 1 to 14 (default\n"
    "                        1); the sound is the same bit for bit\n"
    "\n"
    "Examples:\n"
    "  $ Dunmorel speech.wav\n"
    "  $ cp /usr/local/share/dunmorel/presets/noise-notch.control.csv control.csv\n"
    "\n"
    "See also: dunmorel-render(1), which writes the same sound to a file.\n";

}  // namespace

// The match is exact and case-sensitive, and `argument` must not be null. On false, `status` is
// left as the caller set it.
bool PlayerPrintInfo(const char* argument, std::FILE* out, std::FILE* errors, int& status) {
  const bool help = std::strcmp(argument, "--help") == 0;
  // Past this test `help` alone tells the two words apart: false can then mean nothing but
  // --version.
  if (!help && std::strcmp(argument, "--version") != 0) {
    return false;
  }
  if (help) {
    // The results of this call and of the fprintf below are not looked at, because a failure stays
    // in the stream's error indicator and is found by ferror.
    std::fputs(kHelp, out);
  } else {
    std::fprintf(out, "Dunmorel %s\n", kDunmorelVersion);
  }
  // A full disk or a closed pipe must not pass for a shown help.
  errno = 0;
  // A short text can sit in the stream's buffer, so a full disk may show itself no earlier than
  // this flush. ferror adds a failure from the printing itself; errno was cleared after that, so
  // if the flush then succeeds the message reads "write error".
  if (std::fflush(out) != 0 || std::ferror(out) != 0) {
    std::fprintf(errors, "Dunmorel: standard output: %s\n",
                 errno != 0 ? std::strerror(errno) : "write error");
    // The message goes to `errors`, since `out` is the stream that has just failed.
    status = 1;
  } else {
    status = 0;
  }
  // True even after a failed write: the word was recognised, and false would make main go on and
  // open it as a sound file.
  return true;
}
