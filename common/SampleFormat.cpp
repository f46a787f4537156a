#include "common/SampleFormat.h"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

#if defined(__SSE2__)
// The values at least 32768 or at most -32769 among v's two, counted per 64-bit half into
// `clips` (an unordered compare is false, so not a number never counts).
inline void SampleCountClips(__m128d v, __m128i& clips) {
  const __m128d clipped =
      _mm_or_pd(_mm_cmpge_pd(v, _mm_set1_pd(32768.0)), _mm_cmple_pd(v, _mm_set1_pd(-32769.0)));
  clips = _mm_sub_epi64(clips, _mm_castpd_si128(clipped));
}

// Two values by the output rule, as two 32-bit values in the low half: a value that is not a
// number becomes +0 (the and with the ordered mask), the rest are limited to [-32768, 32767]
// (min and max take the limit only beyond it, so -0 and every value inside stay as they are)
// and truncated toward zero. Inside those limits the truncation loses nothing more than the
// rule's, and beyond them the rule gives the limit.
inline __m128i SampleTwo(__m128d v) {
  const __m128d ordered = _mm_and_pd(v, _mm_cmpord_pd(v, v));
  return _mm_cvttpd_epi32(
      _mm_max_pd(_mm_min_pd(ordered, _mm_set1_pd(32767.0)), _mm_set1_pd(-32768.0)));
}

// Eight values by the output rule, as eight 16-bit samples (all within range, so the saturating
// pack changes none), their clips counted.
inline __m128i SampleEight(__m128d a, __m128d b, __m128d c, __m128d d, __m128i& clips) {
  SampleCountClips(a, clips);
  SampleCountClips(b, clips);
  SampleCountClips(c, clips);
  SampleCountClips(d, clips);
  const __m128i ab = _mm_unpacklo_epi64(SampleTwo(a), SampleTwo(b));
  const __m128i cd = _mm_unpacklo_epi64(SampleTwo(c), SampleTwo(d));
  return _mm_packs_epi32(ab, cd);
}

// The products of eight 16-bit samples and the volume, exact (16 by 24 significant bits), as in
// SampleScale: each sample widened to 32 bits (sign copied down from the high half of each
// 32-bit pair), converted, multiplied.
struct SampleProducts {
  __m128d p0, p1, p2, p3;
};

inline SampleProducts SampleWidened(const std::int16_t* in) {
  const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(s, s), 16);
  const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(s, s), 16);
  return {_mm_cvtepi32_pd(lo), _mm_cvtepi32_pd(_mm_unpackhi_epi64(lo, lo)), _mm_cvtepi32_pd(hi),
          _mm_cvtepi32_pd(_mm_unpackhi_epi64(hi, hi))};
}

inline SampleProducts SampleTimes(const std::int16_t* in, __m128d volume) {
  const SampleProducts w = SampleWidened(in);
  return {_mm_mul_pd(w.p0, volume), _mm_mul_pd(w.p1, volume), _mm_mul_pd(w.p2, volume),
          _mm_mul_pd(w.p3, volume)};
}

std::uint64_t SampleClipsSum(__m128i clips) {
  alignas(16) std::array<std::uint64_t, 2> halves{};
  _mm_store_si128(reinterpret_cast<__m128i*>(halves.data()), clips);
  return halves[0] + halves[1];
}
#endif

double SampleProduct(std::int16_t sample, float volume) {
  return static_cast<double>(sample) * static_cast<double>(volume);
}

}  // namespace

void SampleWidenBlock(const std::int16_t* in, double* out, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 8 <= n; i += 8) {
    const SampleProducts w = SampleWidened(in + i);
    _mm_storeu_pd(out + i, w.p0);
    _mm_storeu_pd(out + i + 2, w.p1);
    _mm_storeu_pd(out + i + 4, w.p2);
    _mm_storeu_pd(out + i + 6, w.p3);
  }
#endif
  for (; i < n; ++i) {
    out[i] = static_cast<double>(in[i]);
  }
}

std::uint64_t SampleSaturateTruncateBlock(const double* in, std::int16_t* out, std::size_t n) {
  std::size_t i = 0;
  std::uint64_t clipped = 0;
#if defined(__SSE2__)
  __m128i clips = _mm_setzero_si128();
  for (; i + 8 <= n; i += 8) {
    const __m128i s = SampleEight(_mm_loadu_pd(in + i), _mm_loadu_pd(in + i + 2),
                                  _mm_loadu_pd(in + i + 4), _mm_loadu_pd(in + i + 6), clips);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), s);
  }
  clipped = SampleClipsSum(clips);
#endif
  for (; i < n; ++i) {
    clipped += SampleClips(in[i]) ? 1 : 0;
    out[i] = SampleSaturateTruncate(in[i]);
  }
  return clipped;
}

namespace {

// The volume on a block: how many products in[i] x volume SampleClips, and with `write` the
// samples SampleScale gives into out.
template <bool write>
std::uint64_t SampleScaleLoop(const std::int16_t* in, std::int16_t* out, std::size_t n,
                              float volume) {
  std::size_t i = 0;
  std::uint64_t clipped = 0;
#if defined(__SSE2__)
  const __m128d v = _mm_set1_pd(static_cast<double>(volume));
  __m128i clips = _mm_setzero_si128();
  for (; i + 8 <= n; i += 8) {
    const SampleProducts p = SampleTimes(in + i, v);
    if constexpr (write) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                       SampleEight(p.p0, p.p1, p.p2, p.p3, clips));
    } else {
      SampleCountClips(p.p0, clips);
      SampleCountClips(p.p1, clips);
      SampleCountClips(p.p2, clips);
      SampleCountClips(p.p3, clips);
    }
  }
  clipped = SampleClipsSum(clips);
#endif
  for (; i < n; ++i) {
    const double p = SampleProduct(in[i], volume);
    clipped += SampleClips(p) ? 1 : 0;
    if constexpr (write) {
      out[i] = SampleSaturateTruncate(p);
    }
  }
  return clipped;
}

}  // namespace

std::uint64_t SampleScaleBlock(const std::int16_t* in, std::int16_t* out, std::size_t n,
                               float volume) {
  return SampleScaleLoop<true>(in, out, n, volume);
}

std::uint64_t SampleScaleClips(const std::int16_t* in, std::size_t n, float volume) {
  return SampleScaleLoop<false>(in, nullptr, n, volume);
}
