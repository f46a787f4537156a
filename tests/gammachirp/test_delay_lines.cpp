// Cyclic delay lines (two slots, four slots, any length) and the two filter sections built on
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "gammachirp/CyclicBuffer.h"
#include "gammachirp/CyclicBuffer2.h"
#include "gammachirp/CyclicBuffer4.h"

namespace {

// One interface over the three delay lines, so that one table of sequences drives them all.
void Init(CyclicBuffer2& cb, std::int32_t) { CB2initiate(cb); }
void Init(CyclicBuffer4& cb, std::int32_t) { CB4initiate(cb); }
void Init(CyclicBuffer& cb, std::int32_t length) { CBinitiate(cb, length); }
double Read(CyclicBuffer2& cb) { double d = -1.0; CB2read(cb, &d); return d; }
double Read(CyclicBuffer4& cb) { double d = -1.0; CB4read(cb, &d); return d; }
double Read(CyclicBuffer& cb) { double d = -1.0; CBread(cb, &d); return d; }
void Write(CyclicBuffer2& cb, double x) { CB2write(cb, x); }
void Write(CyclicBuffer4& cb, double x) { CB4write(cb, x); }
void Write(CyclicBuffer& cb, double x) { CBwrite(cb, x); }
void Save(CyclicBuffer2& cb) { CB2save(cb); }
void Save(CyclicBuffer4& cb) { CB4save(cb); }
void Save(CyclicBuffer& cb) { CBsave(cb); }
void Reload(CyclicBuffer2& cb) { CB2reload(cb); }
void Reload(CyclicBuffer4& cb) { CB4reload(cb); }
void Reload(CyclicBuffer& cb) { CBreload(cb); }

struct Step {
  char op;       // 'w': write value; 'r': read, expecting value
  double value;
};

struct SequenceCase {
  const char* name;
  std::int32_t length;
  std::vector<Step> steps;
};

const std::vector<SequenceCase>& Sequences() {
  static const std::vector<SequenceCase> cases = {
      // Write 5: reads give 5 then 0; write 7: 7 then 5; a third read wraps back to 7.
      {"two_slots", 2,
       {{'r', 0}, {'r', 0}, {'w', 5}, {'r', 5}, {'r', 0}, {'w', 7}, {'r', 7}, {'r', 5}, {'r', 7}}},
      // 1, 2, 3, 4 read back as 4, 3, 2, 1; then the fifth read wraps; the write cursor wraps too.
      {"four_slots", 4,
       {{'r', 0}, {'w', 1}, {'w', 2}, {'w', 3}, {'w', 4}, {'r', 4}, {'r', 3}, {'r', 2}, {'r', 1},
        {'r', 4}, {'w', 5}, {'r', 5}, {'r', 4}, {'r', 3}, {'r', 2}, {'r', 5}}},
      {"one_slot", 1, {{'r', 0}, {'w', 9}, {'r', 9}, {'r', 9}, {'w', 3}, {'r', 3}, {'r', 3}}},
      {"three_slots", 3,
       {{'w', 1}, {'w', 2}, {'r', 2}, {'r', 1}, {'r', 0}, {'r', 2}, {'w', 3}, {'w', 4}, {'r', 4},
        {'r', 3}, {'r', 2}, {'r', 4}}},
      {"five_slots", 5,
       {{'w', 1}, {'w', 2}, {'w', 3}, {'w', 4}, {'w', 5}, {'w', 6}, {'w', 7}, {'r', 7}, {'r', 6},
        {'r', 5}, {'r', 4}, {'r', 3}, {'r', 7}}},
  };
  return cases;
}

template <class Line>
void RunSequence(Line& cb, const SequenceCase& c, const char* kind) {
  Init(cb, c.length);
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    if (s.op == 'w') {
      Write(cb, s.value);
    } else {
      EXPECT_EQ(Read(cb), s.value) << kind << ", " << c.name << ", step " << i;
    }
  }
}

TEST(DelayLines, ReadWriteSequences) {
  for (const SequenceCase& c : Sequences()) {
    CyclicBuffer general;
    RunSequence(general, c, "CyclicBuffer");
    CBdestroy(general);
    if (c.length == 2) {
      CyclicBuffer2 two;
      RunSequence(two, c, "CyclicBuffer2");
    }
    if (c.length == 4) {
      CyclicBuffer4 four;
      RunSequence(four, c, "CyclicBuffer4");
    }
  }
}

// The filters' pattern: `reads` reads, then one write, per sample. Returns everything read.
template <class Line>
std::vector<double> RunSamples(Line& cb, int reads, int samples, double seed) {
  std::vector<double> got;
  for (int n = 0; n < samples; ++n) {
    for (int k = 0; k < reads; ++k) {
      got.push_back(Read(cb));
    }
    Write(cb, seed + 0.37 * n * n - 1.5 * n);
  }
  return got;
}

template <class Line>
void CheckSaveReload(Line& cb, std::int32_t length, const char* kind) {
  Init(cb, length);
  RunSamples(cb, length, 7, 1.0);  // some history, cursors away from 0
  Read(cb);                        // and the read cursor off the write cursor
  Save(cb);
  const std::vector<double> expected = RunSamples(cb, length, 9, 100.0);
  RunSamples(cb, length, 13, -50.0);  // disturb it some more
  Reload(cb);
  EXPECT_EQ(RunSamples(cb, length, 9, 100.0), expected) << kind;
}

TEST(DelayLines, ReloadRestoresTheSavedBehaviour) {
  CyclicBuffer2 two;
  CheckSaveReload(two, 2, "CyclicBuffer2");
  CyclicBuffer4 four;
  CheckSaveReload(four, 4, "CyclicBuffer4");
  for (std::int32_t length : {1, 3, 6}) {
    CyclicBuffer general;
    CheckSaveReload(general, length, ("CyclicBuffer of " + std::to_string(length)).c_str());
    CBdestroy(general);
  }
}

// The fixed-size lines keep their shadow copy through an initiation; the general one starts
// with a zero shadow copy.
TEST(DelayLines, InitiationAndTheShadowCopy) {
  CyclicBuffer2 two;
  CB2initiate(two);
  CB2write(two, 1.0);
  CB2write(two, 2.0);
  CB2save(two);
  CB2initiate(two);
  CB2reload(two);
  EXPECT_EQ(Read(two), 2.0);
  EXPECT_EQ(Read(two), 1.0);

  CyclicBuffer4 four;
  CB4initiate(four);
  for (double x : {1.0, 2.0, 3.0}) {
    CB4write(four, x);
  }
  CB4save(four);
  CB4initiate(four);
  CB4reload(four);
  EXPECT_EQ(Read(four), 3.0);
  EXPECT_EQ(Read(four), 2.0);
  EXPECT_EQ(Read(four), 1.0);
  EXPECT_EQ(Read(four), 0.0);

  CyclicBuffer general;
  CBinitiate(general, 3);
  CBwrite(general, 4.0);
  CBsave(general);
  CBinitiate(general, 3);
  CBwrite(general, 5.0);
  CBreload(general);
  EXPECT_EQ(Read(general), 0.0);
  EXPECT_EQ(Read(general), 0.0);
  EXPECT_EQ(Read(general), 0.0);
  CBdestroy(general);
}

// A general line that could not be set up, or was destroyed, reads 0 and ignores writes.
TEST(DelayLines, EmptyGeneralLineIsInert) {
  CyclicBuffer cb;
  for (std::int32_t bad : {0, -4}) {
    testing::internal::CaptureStderr();
    CBinitiate(cb, bad);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("CBinitiate"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(cb.length, 0);
    EXPECT_TRUE(cb.values.empty());
    CBwrite(cb, 3.0);
    CBsave(cb);
    CBreload(cb);
    EXPECT_EQ(Read(cb), 0.0);
  }
  CBinitiate(cb, 4);
  CBwrite(cb, 3.0);
  CBdestroy(cb);
  EXPECT_EQ(cb.length, 0);
  EXPECT_TRUE(cb.values.empty());
  EXPECT_TRUE(cb.savedValues.empty());
  CBwrite(cb, 3.0);
  EXPECT_EQ(Read(cb), 0.0);
}

// Second-order section with poles at rho e^{+-j theta}: the recursive part has the impulse
// response w[n] = rho^n sin((n+1) theta) / sin(theta), and the output is
// y[n] = w[n] + b1 w[n-1] + b2 w[n-2].
TEST(FilterSections, SecondOrderSectionImpulseResponse) {
  const double rho = 0.9;
  const double theta = 0.3;
  const double a1 = -2.0 * rho * std::cos(theta);
  const double a2 = rho * rho;
  const double b1 = -0.5;
  const double b2 = 0.25;
  auto w = [&](int n) {
    return n < 0 ? 0.0 : std::pow(rho, n) * std::sin((n + 1) * theta) / std::sin(theta);
  };
  CyclicBuffer2 cb;
  CB2initiate(cb);
  for (int n = 0; n < 60; ++n) {
    const double y = CB2section(cb, n == 0 ? 1.0 : 0.0, b1, b2, a1, a2);
    const double expected = w(n) + b1 * w(n - 1) + b2 * w(n - 2);
    EXPECT_NEAR(y, expected, 1e-13) << "n = " << n;
  }
}

// All-pole step with a = coefficients of (1 - r z^-1)^4: impulse response C(n+3, 3) r^n, and
// the value handed back is the output of four steps earlier.
TEST(FilterSections, AllPoleStepImpulseResponse) {
  const double r = 0.8;
  const std::array<double, 4> a = {-4.0 * r, 6.0 * r * r, -4.0 * r * r * r, r * r * r * r};
  auto h = [&](int n) {
    return n < 0 ? 0.0 : (n + 1.0) * (n + 2.0) * (n + 3.0) / 6.0 * std::pow(r, n);
  };
  CyclicBuffer4 cb;
  CB4initiate(cb);
  for (int n = 0; n < 80; ++n) {
    double old4 = -1.0;
    const double y = CB4allPoleStep(cb, n == 0 ? 1.0 : 0.0, a, &old4);
    EXPECT_NEAR(y, h(n), 1e-12 * (1.0 + h(n))) << "n = " << n;
    EXPECT_NEAR(old4, h(n - 4), 1e-12 * (1.0 + h(n - 4))) << "n = " << n;
  }
}

}  // namespace
