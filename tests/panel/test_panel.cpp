// The control panel's server, in process over the loopback interface: what it refuses (and
// that a refused request changes no file), what it writes, the A/B switch and the level meter.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "audiogram/Audiogram.h"
#include "panel/Panel.h"
#include "support/ScopedWorkDir.h"

using nlohmann::json;

namespace {

// Reads in binary so comparisons are byte for byte. A file that can't be opened gives an empty
// string, not an error, and a symbolic link is followed to its target.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes it, so
// the text is in the file before the next request is sent. Old content is replaced.
void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Sorted because directory iteration has no set order, and two listings are compared as vectors.
// It doesn't descend, so a change inside presets would not show.
std::vector<std::string> Listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Expected file contents come from AUDcontrolText instead of literals, so the tests hold the panel
// to that function's exact format. Text(0, 0), with its zero losses, is the neutral file.
std::string Text(int lr, int rfs, std::array<std::int32_t, kAUDchannels> losses = {}) {
  return AUDcontrolText(lr != 0, rfs != 0, losses);
}

// Puts `first` in the first channel and zero in the rest: 40 gives [40,0,...,0] with kAUDchannels
// entries. The value isn't checked, so refused ones such as 58 or -1 can be built too.
std::string LossesJson(int first) {
  std::string s = "[" + std::to_string(first);
  for (int i = 1; i < kAUDchannels; ++i) {
    s += ",0";
  }
  return s + "]";
}

// A panel serving a fresh folder, stopped and joined at the end of the test.
class PanelServer : public ::testing::Test {
 protected:
  // The files are written before the panel starts. Port 0 lets the system pick a free port, so the
  // client can be made only after PanelStart, when boundPort is known.
  void SetUp() override {
    std::filesystem::create_directory(dir_.path() / "presets");
    WriteFile(dir_.path() / "presets" / "flat.control.csv", Text(1, 0, Flat(30)));
    WriteFile(dir_.path() / "control.csv", Text(0, 0));
    panel_.config.folder = dir_.path().string();
    panel_.config.presetsDir = (dir_.path() / "presets").string();
    panel_.config.port = 0;
    std::string error;
    ASSERT_TRUE(PanelStart(panel_, error)) << error;
    thread_ = std::thread([this] { PanelServe(panel_); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", panel_.boundPort);
    client_->set_connection_timeout(5);
    client_->set_read_timeout(5);
    // Waits at most 500 x 2 ms, about a second, for the serving thread to come up. Running out of
    // tries is not reported here; it would show in the test's own requests.
    for (int i = 0; i < 500 && !panel_.server->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // PanelServe occupies the thread until PanelStop, so joining first would hang. The join must
  // also come before the members go, since the thread uses panel_ and destroying a joinable
  // std::thread ends the program. If PanelStart failed in SetUp, this still runs with no thread
  // begun, hence the joinable check.
  void TearDown() override {
    client_.reset();
    PanelStop(panel_);
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  static std::array<std::int32_t, kAUDchannels> Flat(int db) {
    std::array<std::int32_t, kAUDchannels> a{};
    a.fill(db);
    return a;
  }
  // The headers of a request that should be accepted. Returned by value, so a test can spoil one
  // header without touching the next request.
  httplib::Headers Good() const {
    return {{"X-Dunmorel-Key", panel_.config.key},
            {"Host", "127.0.0.1:" + std::to_string(panel_.boundPort)}};
  }
  // Returns the HTTP status, or -1 when no response came, which no expected status can equal;
  // `reply` is then left as it was. A body that isn't JSON becomes a discarded value instead of an
  // exception.
  int Post(const std::string& path, const std::string& body, httplib::Headers headers,
           const char* type = "application/json", json* reply = nullptr) {
    auto res = client_->Post(path.c_str(), headers, body, type);
    if (!res) {
      return -1;
    }
    if (reply != nullptr) {
      *reply = json::parse(res->body, nullptr, false);
    }
    return res->status;
  }
  std::filesystem::path Control() const { return dir_.path() / "control.csv"; }

  // Declared first, so destroyed last: the folder object outlives the panel and client that work
  // in it.
  ScopedWorkDir dir_;
  Panel panel_;
  std::thread thread_;
  std::unique_ptr<httplib::Client> client_;
};

struct RefusedCase {
  const char* name;
  const char* method;  // GET or POST
  const char* path;
  std::string body;
  // How the request departs from Good(). Each case has one departure, in its headers or in its
  // path or body, so the status can be traced to one check.
  enum { goodHeaders, noKey, wrongKey, shortKey, foreignHost, otherPort, foreignOrigin, plainText } how;
  int status;
};

TEST_F(PanelServer, RefusedRequestsChangeNothing) {
  // A body that would be accepted with good headers. It differs from the Text(0, 0) on disk in
  // both switches and the first loss, so a write that slipped through would change the file.
  const std::string valid = R"({"file":"control.csv","lr":true,"rfs":true,"losses":)" + LossesJson(40) + "}";
  // Limits are tried one step outside: 58 against a top of 57, -1 against 0, and kPanelMaxBody + 1
  // bytes.
  const RefusedCase cases[] = {
      {"no key", "POST", "/api/settings", valid, RefusedCase::noKey, 403},
      {"wrong key", "POST", "/api/settings", valid, RefusedCase::wrongKey, 403},
      {"key of another length", "POST", "/api/settings", valid, RefusedCase::shortKey, 403},
      {"no key for the page", "GET", "/", "", RefusedCase::noKey, 403},
      {"no key for the state", "GET", "/api/state", "", RefusedCase::noKey, 403},
      {"foreign Host (DNS rebinding)", "POST", "/api/settings", valid, RefusedCase::foreignHost, 421},
      {"Host with another port", "GET", "/api/state", "", RefusedCase::otherPort, 421},
      {"another site's page", "POST", "/api/settings", valid, RefusedCase::foreignOrigin, 403},
      {"a form post (text/plain)", "POST", "/api/settings", valid, RefusedCase::plainText, 415},
      {"bad JSON", "POST", "/api/settings", "{\"file\": ", RefusedCase::goodHeaders, 400},
      {"JSON not an object", "POST", "/api/settings", "[1,2]", RefusedCase::goodHeaders, 400},
      {"a file outside the three", "POST", "/api/settings",
       R"({"file":"../control.csv","lr":true,"rfs":true,"losses":)" + LossesJson(40) + "}",
       RefusedCase::goodHeaders, 400},
      {"output.csv as the file", "POST", "/api/settings",
       R"({"file":"output.csv","lr":true,"rfs":true,"losses":)" + LossesJson(40) + "}",
       RefusedCase::goodHeaders, 400},
      {"24 losses", "POST", "/api/settings",
       R"({"file":"control.csv","lr":true,"rfs":true,"losses":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})",
       RefusedCase::goodHeaders, 400},
      {"a loss above 57", "POST", "/api/settings",
       R"({"file":"control.csv","lr":true,"rfs":true,"losses":)" + LossesJson(58) + "}", RefusedCase::goodHeaders, 400},
      {"a negative loss", "POST", "/api/settings",
       R"({"file":"control.csv","lr":true,"rfs":true,"losses":)" + LossesJson(-1) + "}", RefusedCase::goodHeaders, 400},
      {"a fractional loss", "POST", "/api/settings",
       R"({"file":"control.csv","lr":true,"rfs":true,"losses":)" + LossesJson(0) + "}" , RefusedCase::goodHeaders, 400},
      {"LR as a number", "POST", "/api/settings",
       R"({"file":"control.csv","lr":1,"rfs":true,"losses":)" + LossesJson(40) + "}", RefusedCase::goodHeaders, 400},
      {"oversized body", "POST", "/api/settings", std::string(kPanelMaxBody + 1, ' '), RefusedCase::goodHeaders, 413},
      {"bad audiogram", "POST", "/api/audiogram", R"({"file":"control.csv","points":"1000:loud"})",
       RefusedCase::goodHeaders, 400},
      {"preset outside the folder", "POST", "/api/preset", R"({"file":"control.csv","name":"../presets/flat"})",
       RefusedCase::goodHeaders, 400},
      {"unknown path", "POST", "/api/delete", "{}", RefusedCase::goodHeaders, 404},
  };
  // Taken once, before the loop, so a file changed by one case also fails the cases after it; the
  // first name reported is the one to look at.
  const std::string before = ReadFile(Control());
  const auto listing = Listing(dir_.path());
  for (RefusedCase c : cases) {
    if (std::string(c.name) == "a fractional loss") {
      // LossesJson takes only integers, so the fraction is spliced in: [0,0,... becomes
      // [12.5,0,... The number of losses stays right, leaving the fraction as the only ground for
      // refusal.
      c.body.replace(c.body.find("[0"), 2, "[12.5");
    }
    httplib::Headers h = Good();
    const char* type = "application/json";
    switch (c.how) {
      case RefusedCase::noKey: h.erase("X-Dunmorel-Key"); break;
      // Flips the lowest bit of the first character, so the key keeps its length and is wrong in
      // one place. The next case drops the last character, leaving a true prefix of the key.
      case RefusedCase::wrongKey: h.find("X-Dunmorel-Key")->second[0] ^= 1; break;
      case RefusedCase::shortKey: h.find("X-Dunmorel-Key")->second.pop_back(); break;
      // The port stays right so that only the name is wrong; the next case does the reverse.
      case RefusedCase::foreignHost: h.find("Host")->second = "attacker.example:" + std::to_string(panel_.boundPort); break;
      case RefusedCase::otherPort: h.find("Host")->second = "127.0.0.1:1"; break;
      // Key and Host stay valid, so the Origin header alone must cause the refusal.
      case RefusedCase::foreignOrigin: h.emplace("Origin", "http://attacker.example"); break;
      case RefusedCase::plainText: type = "text/plain"; break;
      case RefusedCase::goodHeaders: break;
    }
    int status = -1;
    if (std::string(c.method) == "GET") {
      auto res = client_->Get(c.path, h);
      status = res ? res->status : -1;
    } else {
      status = Post(c.path, c.body, h, type);
    }
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(ReadFile(Control()), before) << c.name;
    EXPECT_EQ(Listing(dir_.path()), listing) << c.name;
  }
}

TEST_F(PanelServer, WritesWhatThePlayerReads) {
  json reply;
  const std::string body = R"({"file":"control.csv","lr":true,"rfs":false,"losses":)" + LossesJson(40) + "}";
  ASSERT_EQ(Post("/api/settings", body, Good(), "application/json", &reply), 200);
  std::array<std::int32_t, kAUDchannels> losses{};
  losses[0] = 40;
  EXPECT_EQ(ReadFile(Control()), Text(1, 0, losses));
  EXPECT_EQ(reply["files"][0]["losses"][0], 40);

  // The page itself, with the key from the address; Host may be localhost too.
  httplib::Headers h = {{"Host", "localhost:" + std::to_string(panel_.boundPort)}};
  auto page = client_->Get(("/?key=" + panel_.config.key).c_str(), h);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // A script element can't send the key header, so the page has to carry the key in the script's
  // address.
  EXPECT_NE(page->body.find("panel.js?key=" + panel_.config.key), std::string::npos);
  // The key is part of the page's address, and this policy keeps that address out of Referer
  // headers.
  EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");

  // Presets and audiograms go through the same writer.
  ASSERT_EQ(Post("/api/preset", R"({"file":"control.right.csv","name":"flat"})", Good()), 200);
  // The preset brings its switches along with its losses: LR 1, RFS 0 and 30 dB throughout, as
  // SetUp wrote it.
  EXPECT_EQ(ReadFile(dir_.path() / "control.right.csv"), Text(1, 0, Flat(30)));
  ASSERT_EQ(Post("/api/audiogram", R"({"file":"control.left.csv","points":"125:44 8000:44"})", Good()), 200);
  // Both points are 44 dB, so the expected value is 44 in every channel without working out any
  // interpolation. An audiogram also turns both switches on.
  EXPECT_EQ(ReadFile(dir_.path() / "control.left.csv"), Text(1, 1, Flat(44)));
  ASSERT_EQ(Post("/api/audiogram", R"({"file":"control.csv","points":"1000:80"})", Good(), "application/json", &reply), 200);
  EXPECT_EQ(reply.value("note", ""), "thresholds above 57 dB are simulated as 57 dB");

  // With both per-ear files, control.csv is read by neither ear and not offered.
  auto state = client_->Get("/api/state", Good());
  ASSERT_TRUE(state);
  const json files = json::parse(state->body)["files"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["name"], "control.left.csv");
  EXPECT_EQ(files[1]["role"], "right ear");
}

// A plain open of a FIFO for writing waits for a reader, so the kind of file has to be known
// first. A panel stuck there would show as -1 after the client's 5 second read timeout.
TEST_F(PanelServer, WhatIsNotARegularFileIsLeftAlone) {
  const std::string edit = R"({"file":"control.left.csv","lr":true,"rfs":true,"losses":)" + LossesJson(5) + "}";
  const std::filesystem::path left = dir_.path() / "control.left.csv";
  ASSERT_EQ(::mkfifo(left.c_str(), 0644), 0);
  EXPECT_EQ(Post("/api/settings", edit, Good()), 409);
  EXPECT_TRUE(std::filesystem::is_fifo(left));
  // Frees the name so that the link below can take it.
  std::filesystem::remove(left);

  WriteFile(dir_.path() / "elsewhere.csv", "LR = 0\n");
  std::filesystem::create_symlink("elsewhere.csv", left);
  EXPECT_EQ(Post("/api/settings", edit, Good()), 409);
  // Two ways of going wrong are told apart: replacing the link with a file fails here, writing
  // through it fails on the next line.
  EXPECT_TRUE(std::filesystem::is_symlink(left));
  EXPECT_EQ(ReadFile(dir_.path() / "elsewhere.csv"), "LR = 0\n");
}

TEST_F(PanelServer, CompareWritesNeutralAndPutsTheLossBack) {
  // Deliberately not in the form AUDcontrolText writes, so the comparison must put back the saved
  // bytes; writing the parsed settings anew would lose the remark.
  const std::string withLoss = "LR = 1\nRFS = 1\n100 Hz = 30, as the audiologist set it\n";
  WriteFile(Control(), withLoss);
  ASSERT_EQ(Post("/api/compare", R"({"neutral":true})", Good()), 200);
  EXPECT_EQ(ReadFile(Control()), Text(0, 0));
  const std::string edit = R"({"file":"control.csv","lr":true,"rfs":true,"losses":)" + LossesJson(5) + "}";
  // An edit during the comparison is refused with 409 and the neutral file stays, so the saved
  // loss is still what comes back.
  EXPECT_EQ(Post("/api/settings", edit, Good()), 409);
  EXPECT_EQ(ReadFile(Control()), Text(0, 0));
  ASSERT_EQ(Post("/api/compare", R"({"neutral":false})", Good()), 200);
  EXPECT_EQ(ReadFile(Control()), withLoss);  // byte for byte, comment and all

  // An outside edit while neutral ends the comparison: the edit is kept, not overwritten.
  ASSERT_EQ(Post("/api/compare", R"({"neutral":true})", Good()), 200);
  WriteFile(Control(), Text(1, 0, Flat(12)));
  json reply;
  ASSERT_EQ(Post("/api/compare", R"({"neutral":false})", Good(), "application/json", &reply), 200);
  EXPECT_FALSE(reply["comparing"].get<bool>());
  EXPECT_EQ(ReadFile(Control()), Text(1, 0, Flat(12)));
}

TEST_F(PanelServer, MeterFollowsTheGrowthOfTheLog) {
  auto meter = [&] {
    auto res = client_->Get("/api/state", Good());
    return res ? json::parse(res->body)["meter"] : json();
  };
  WriteFile(dir_.path() / "output.csv", "5, 5, ");
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(10);
  // Set ten seconds back so that the log looks left over from a finished run.
  std::filesystem::last_write_time(dir_.path() / "output.csv", old);
  EXPECT_FALSE(meter()["playing"].get<bool>());  // a log of an earlier run is not playing
  std::string block;
  for (int i = 0; i < 4096; ++i) {
    block += "16384, ";
  }
  std::ofstream(dir_.path() / "output.csv", std::ios::app) << block;
  const json m = meter();
  ASSERT_TRUE(m["playing"].get<bool>());
  // All 4096 new samples are 16384, so the RMS is 0.5 of full scale, about -6.02 dB. The tolerance
  // is tight enough that counting the two old 5s would fail: they would lower it by about 0.002
  // dB.
  EXPECT_NEAR(m["levelDb"].get<double>(), 20.0 * std::log10(0.5), 1e-9);  // half of full scale
}

TEST(PanelPieces, TailLevel) {
  struct Case {
    const char* tail;
    // False means the text may begin inside a number, so its first number can't be used. In the
    // second case 8192 goes for that reason and the unfinished 10 at the end goes too, leaving 100
    // and -100: RMS 100, about -50.3 dB.
    bool whole;
    double expectedDb;  // NAN: no level
  };
  const Case cases[] = {
      {"16384, -16384, ", true, 20.0 * std::log10(0.5)},
      {"8192, 100, -100, 10", false, 20.0 * std::log10(100.0 / 32768.0)},  // cut at both ends
      {"3, 4, ", true, 20.0 * std::log10(std::sqrt(12.5) / 32768.0)},
      {"0, 0, 0, ", true, -100.0},
      {"1234", false, NAN},
      {"", true, NAN},
  };
  for (const Case& c : cases) {
    const auto level = PanelTailLevel(c.tail, c.whole, 4096);
    if (std::isnan(c.expectedDb)) {
      EXPECT_FALSE(level.has_value()) << c.tail;
    } else {
      ASSERT_TRUE(level.has_value()) << c.tail;
      EXPECT_NEAR(*level, c.expectedDb, c.expectedDb <= -100.0 ? 1e-6 : 1e-9) << c.tail;
    }
  }
  // Only the last samples count: a loud start and a quiet end read as the quiet end.
  std::string text;
  for (int i = 0; i < 100; ++i) text += "30000, ";
  for (int i = 0; i < 50; ++i) text += "300, ";
  // A window of 50 holds just the quiet samples: 300 / 32768 is about -40.8 dB.
  EXPECT_NEAR(*PanelTailLevel(text, true, 50), 20.0 * std::log10(300.0 / 32768.0), 1e-9);
}

TEST(PanelPieces, HostAndKey) {
  EXPECT_TRUE(PanelHostAllowed("127.0.0.1:8531", 8531));
  EXPECT_TRUE(PanelHostAllowed("LocalHost:8531", 8531));
  // The near misses rule out prefix matching: 85310 and 853 against 8531, and a longer name that
  // starts with localhost.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:85310", "127.0.0.1:853", "evil.example:8531",
                          "localhost.evil.example:8531", "127.0.0.2:8531", ":8531", ""}) {
    EXPECT_FALSE(PanelHostAllowed(bad, 8531)) << bad;
  }
  EXPECT_TRUE(PanelKeyMatches("abc", "abc"));
  EXPECT_FALSE(PanelKeyMatches("abd", "abc"));
  // Two empty keys don't match, so a panel whose key was left empty would accept no request.
  EXPECT_FALSE(PanelKeyMatches("", ""));
  const std::string a = PanelMakeKey();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, PanelMakeKey());
}

TEST(PanelPieces, ReadsOnlyBoundedRegularFiles) {
  ScopedWorkDir dir;
  ASSERT_EQ(::mkfifo("control.csv", 0644), 0);  // would block a plain read for ever
  std::filesystem::create_directory("control.left.csv");
  // One byte over the limit, and nothing but line ends, so size is the only thing to object to.
  WriteFile("control.right.csv", std::string(kPanelMaxControlFile + 1, '\n'));
  for (const char* name : {"control.csv", "control.left.csv", "control.right.csv"}) {
    const PanelControlFile f = PanelReadControl(".", name);
    EXPECT_TRUE(f.exists) << name;
    EXPECT_FALSE(f.problem.empty()) << name;
    EXPECT_EQ(f.settings.LR, 0) << name;
  }
  // Notes number lines from 1 and appear only where the value read differs from the text: "on"
  // reads as 0 and 75 is held to 57, while RFS = 1 gets none.
  WriteFile("control.right.csv", "LR = on\nRFS = 1\n100 Hz = 75\n");
  const PanelControlFile f = PanelReadControl(".", "control.right.csv");
  EXPECT_TRUE(f.problem.empty());
  EXPECT_EQ(f.settings.LR, 0);      // as the player reads it
  EXPECT_EQ(f.settings.RFS, 1);
  EXPECT_EQ(f.settings.HL[0], 57);
  ASSERT_EQ(f.notes.size(), 2u);    // and saying so
  EXPECT_EQ(f.notes[0], "line 1 \"LR = on\" reads as 0");
  EXPECT_EQ(f.notes[1], "line 3 \"100 Hz = 75\" reads as 57");
}

}  // namespace
