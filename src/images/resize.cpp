// Fitting, area-average resampling and cropping.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "images/images.hpp"
#include "images/parallel.hpp"

namespace pm {

namespace {

// For each output index, the source indexes it covers and their share of its area.
struct Span {
  std::uint32_t first;
  // One weight for each consecutive source index from first on; together they sum to about 1.
  std::vector<float> weights;
};

// Maps output i to the source interval from i * scale to (i + 1) * scale. For 5 samples made 2,
// scale is 2.5: output 0 starts at index 0 with weights 0.4, 0.4, 0.2, and output 1 starts at
// index 2 with 0.2, 0.4, 0.4. Sample 2 is thus shared between them.
std::vector<Span> spans(std::uint32_t src, std::uint32_t dst) {
  std::vector<Span> out(dst);
  const double scale = double(src) / dst;
  for (std::uint32_t i = 0; i < dst; ++i) {
    double lo = i * scale, hi = (i + 1) * scale;
    auto first = static_cast<std::uint32_t>(std::floor(lo));
    auto last = std::min<std::uint32_t>(src, static_cast<std::uint32_t>(std::ceil(hi)));
    if (last <= first) last = first + 1;
    out[i].first = first;
    for (std::uint32_t j = first; j < last; ++j) {
      double cover = std::min<double>(hi, j + 1) - std::max<double>(lo, j);
      // The overlap of sample j with the interval, as a share of the interval's length. Rounding
      // can make the overlap slightly negative, so it is held at zero.
      out[i].weights.push_back(static_cast<float>(std::max(0.0, cover) / scale));
    }
  }
  return out;
}

template <class T>
void resize_samples(const Image& src, Image& dst) {
  // T must match the picture's depth, and channels may be at most 4, the size of sum below.
  const std::size_t ch = src.channels;
  const auto xs = spans(src.width, dst.width);
  const auto ys = spans(src.height, dst.height);
  const T* in = reinterpret_cast<const T*>(src.pixels.data());
  T* out = reinterpret_cast<T*>(dst.pixels.data());
  const double top = double((1u << (8 * sizeof(T))) - 1);
  std::vector<float> row(std::size_t(dst.width) * ch), acc(row.size());
  for (std::uint32_t y = 0; y < dst.height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.f);
    const Span& sy = ys[y];
    // Each covered source row is first averaged horizontally into sum, then added to acc with its
    // vertical weight. A source row on the border of two output rows is worked through once for
    // each.
    for (std::size_t k = 0; k < sy.weights.size(); ++k) {
      const T* srow = in + std::size_t(sy.first + k) * src.width * ch;
      for (std::uint32_t x = 0; x < dst.width; ++x) {
        const Span& sx = xs[x];
        float sum[4] = {0, 0, 0, 0};
        const T* p = srow + std::size_t(sx.first) * ch;
        for (float wgt : sx.weights) {
          for (std::size_t c = 0; c < ch; ++c) sum[c] += wgt * p[c];
          p += ch;
        }
        for (std::size_t c = 0; c < ch; ++c) acc[x * ch + c] += sy.weights[k] * sum[c];
      }
    }
    T* orow = out + std::size_t(y) * dst.width * ch;
    // Rounds to nearest; the clamp catches float error that would carry a sample past the top of
    // T.
    for (std::size_t i = 0; i < acc.size(); ++i)
      orow[i] = static_cast<T>(std::clamp(std::floor(double(acc[i]) + 0.5), 0.0, top));
  }
}

}  // namespace

// The tighter side sets the ratio: 4000×3000 in 256 gives r = 0.064 and so 256×192. A small
// picture is enlarged: 10×5 in 100 becomes 100×50. The lower clamp keeps a thin one visible:
// 1000×1 in 100 would round to height 0 and gets 1.
std::pair<std::uint32_t, std::uint32_t> fit_inside(std::uint32_t w, std::uint32_t h, std::uint32_t n) {
  double r = std::min(double(n) / w, double(n) / h);
  auto side = [&](std::uint32_t v) {
    double s = std::round(v * r);  // halves away from zero
    return static_cast<std::uint32_t>(std::clamp(s, 1.0, 4294967295.0));
  };
  return {side(w), side(h)};
}

Image resize_area(const Image& src, std::uint32_t width, std::uint32_t height) {
  Image dst;
  dst.width = width;
  dst.height = height;
  dst.channels = src.channels;
  dst.depth = src.depth;
  dst.pixels.assign(dst.row_bytes() * height, 0);
  // An empty source has nothing to average, so the result keeps the requested size with all
  // samples zero.
  if (src.width == 0 || src.height == 0) return dst;
  if (src.depth == 16)
    resize_samples<std::uint16_t>(src, dst);
  else
    resize_samples<std::uint8_t>(src, dst);
  return dst;
}

// The rectangle is trimmed to the source: x 80 and width 50 on a picture 100 wide give 20 columns.
// The origin is clamped first, so that the subtractions from the source's size cannot wrap; an
// origin past the edge gives an empty picture.
Image crop(const Image& src, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  Image dst;
  dst.channels = src.channels;
  dst.depth = src.depth;
  x = std::min(x, src.width);
  y = std::min(y, src.height);
  dst.width = std::min(width, src.width - x);
  dst.height = std::min(height, src.height - y);
  dst.pixels.resize(dst.row_bytes() * dst.height);
  for (std::uint32_t r = 0; r < dst.height; ++r)
    std::memcpy(dst.pixels.data() + r * dst.row_bytes(),
                src.pixels.data() + std::size_t(y + r) * src.row_bytes() + std::size_t(x) * src.bytes_per_pixel(),
                dst.row_bytes());
  return dst;
}

// 1921×1080 gives a side of 1080 starting at column 420, since 841 / 2 is rounded down.
Image crop_centre_square(const Image& src) {
  std::uint32_t m = std::min(src.width, src.height);
  return crop(src, (src.width - m) / 2, (src.height - m) / 2, m, m);
}

Image fit_picture(const Image& src, std::uint32_t box) {
  auto [w, h] = fit_inside(src.width, src.height, box);
  return resize_area(src, w, h);
}

}  // namespace pm

namespace pm {

namespace {

double sinc(double x) {
  // The limit at zero, where the formula below would divide 0 by 0.
  if (x == 0) return 1;
  x *= M_PI;
  return std::sin(x) / x;
}

double lanczos3(double x) { return std::fabs(x) < 3 ? sinc(x) * sinc(x / 3) : 0; }

// The taps of each output sample: the first source index and the normalised weights.
struct Taps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

// Works between sample centres, hence the halves. For 8 samples made 4, ratio and scale are 2 and
// support is 6: output 0 has its centre at 1, reaches from -5 to 7, and is clipped to source
// indexes 0 to 6. When enlarging, scale stays 1 and the kernel keeps its three lobes on each side.
std::vector<Taps> lanczos_taps(std::uint32_t src, std::uint32_t dst) {
  std::vector<Taps> out(dst);
  double ratio = double(src) / dst;
  double scale = std::max(ratio, 1.0);  // widen the kernel when shrinking
  double support = 3 * scale;
  for (std::uint32_t i = 0; i < dst; ++i) {
    double centre = (i + 0.5) * ratio;
    auto lo = static_cast<std::int64_t>(std::floor(centre - support));
    auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(hi, src);
    Taps& t = out[i];
    t.first = static_cast<std::uint32_t>(lo);
    double sum = 0;
    for (std::int64_t j = lo; j < hi; ++j) {
      double w = lanczos3((j + 0.5 - centre) / scale);
      t.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    // Dividing by the sum makes up for taps clipped at the edges, so a flat area keeps its
    // brightness there. The test avoids dividing by zero when no taps exist, as for an empty
    // source.
    if (sum != 0)
      for (auto& w : t.weights) w = static_cast<float>(w / sum);
  }
  return out;
}

// The kernel's negative lobes can push a value below 0 or above 255, so it is clamped before the
// conversion. Adding a half then rounds, and the largest case, 255.5, truncates to 255.
std::uint8_t clamp_sample(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.f, 255.f) + 0.5f); }

// Whole pixels at a time: the channels of one pixel lie side by side. Rows y0 to y1.
template <std::size_t C>
void horizontal_pass(const std::vector<float>& mid, std::uint32_t src_width, const std::vector<Taps>& taps, Image& dst,
                     std::uint32_t y0, std::uint32_t y1) {
  for (std::uint32_t y = y0; y < y1; ++y) {
    const float* row = mid.data() + std::size_t(y) * src_width * C;
    std::uint8_t* out = dst.pixels.data() + std::size_t(y) * dst.row_bytes();
    for (std::uint32_t x = 0; x < dst.width; ++x) {
      const Taps& t = taps[x];
      // C is fixed at compile time, so the channel loops have a constant length and the sums need
      // no heap memory.
      float px[C] = {};
      const float* in = row + std::size_t(t.first) * C;
      const std::size_t n = t.weights.size();
      for (std::size_t k = 0; k < n; ++k, in += C) {
        float w = t.weights[k];
        for (std::size_t c = 0; c < C; ++c) px[c] += w * in[c];
      }
      for (std::size_t c = 0; c < C; ++c) out[x * C + c] = clamp_sample(px[c]);
    }
  }
}

}  // namespace

Image resize_lanczos3(const Image& src, std::uint32_t width, std::uint32_t height) {
  Image dst;
  dst.channels = src.channels;
  dst.depth = 8;
  // A size of zero becomes 1, since lanczos_taps divides by it.
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  const std::size_t ch = src.channels;
  // Vertical pass into floats, then the horizontal pass, clamped once at the end. Both go by
  // bands of rows, on several threads when the picture is large (a screen shot).
  constexpr std::uint32_t kBand = 16;
  // Rounded up so the last rows get a band: height 100 makes 7 bands, the last holding rows 96 to
  // 99.
  const std::size_t bands = (std::size_t(height) + kBand - 1) / kBand;
  const unsigned threads = std::size_t(src.width) * src.height > 512 * 1024 ? codec::picture_threads() : 1;
  auto vt = lanczos_taps(src.height, height);
  const std::size_t row_floats = std::size_t(src.width) * ch;
  // The output's height by the source's width. Keeping floats here carries overshoot and fractions
  // unrounded into the second pass.
  std::vector<float> mid(row_floats * height);
  // Bands write separate rows of mid and only read the rest, so they need no lock. Taps and
  // buffers are made before the threads start: an exception leaving a thread would end the
  // program.
  codec::parallel_jobs(bands, threads, [&](std::size_t band) {
    std::uint32_t y1 = std::min<std::uint32_t>(height, std::uint32_t(band + 1) * kBand);
    for (std::uint32_t y = std::uint32_t(band) * kBand; y < y1; ++y) {
      float* acc = mid.data() + std::size_t(y) * row_floats;
      const Taps& t = vt[y];
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const std::uint8_t* row = src.pixels.data() + std::size_t(t.first + k) * src.row_bytes();
        float w = t.weights[k];
        // Adds a whole source row at a time, which walks memory in order instead of jumping down
        // columns.
        for (std::size_t i = 0; i < row_floats; ++i) acc[i] += w * row[i];
      }
    }
  });
  auto ht = lanczos_taps(src.width, width);
  dst.width = width;
  dst.height = height;
  dst.pixels.resize(dst.row_bytes() * height);
  // parallel_jobs joins its threads before returning, so mid is complete when this pass starts to
  // read it.
  codec::parallel_jobs(bands, threads, [&](std::size_t band) {
    std::uint32_t y0 = std::uint32_t(band) * kBand, y1 = std::min<std::uint32_t>(height, y0 + kBand);
    // Turns the channel count into the template argument; the default is the four-channel case.
    switch (ch) {
      case 1:
        horizontal_pass<1>(mid, src.width, ht, dst, y0, y1);
        break;
      case 2:
        horizontal_pass<2>(mid, src.width, ht, dst, y0, y1);
        break;
      case 3:
        horizontal_pass<3>(mid, src.width, ht, dst, y0, y1);
        break;
      default:
        horizontal_pass<4>(mid, src.width, ht, dst, y0, y1);
        break;
    }
  });
  return dst;
}

}  // namespace pm
