// Fitting, area-average resampling and cropping.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "images/images.hpp"

namespace pm {

namespace {

// For each output index, the source indexes it covers and their share of its area.
struct Span {
  std::uint32_t first;
  std::vector<float> weights;
};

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
      out[i].weights.push_back(static_cast<float>(std::max(0.0, cover) / scale));
    }
  }
  return out;
}

template <class T>
void resize_samples(const Image& src, Image& dst) {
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
    for (std::size_t i = 0; i < acc.size(); ++i)
      orow[i] = static_cast<T>(std::clamp(std::floor(double(acc[i]) + 0.5), 0.0, top));
  }
}

}  // namespace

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
  if (src.width == 0 || src.height == 0) return dst;
  if (src.depth == 16)
    resize_samples<std::uint16_t>(src, dst);
  else
    resize_samples<std::uint8_t>(src, dst);
  return dst;
}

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

Image crop_centre_square(const Image& src) {
  std::uint32_t m = std::min(src.width, src.height);
  return crop(src, (src.width - m) / 2, (src.height - m) / 2, m, m);
}

Image fit_picture(const Image& src, std::uint32_t box) {
  auto [w, h] = fit_inside(src.width, src.height, box);
  return resize_area(src, w, h);
}

}  // namespace pm
