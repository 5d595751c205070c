// Thumbnails and project icons. Each figure has a floor beside it: reading the same file, and
// (for the thumbnail) decoding the JPEG at full size, which is what a thumbnail would cost without
// the decoder's reduced-scale path.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <sstream>

#include "images/images.hpp"
#include "pictures.hpp"
#include "projects/attachments.hpp"
#include "projects/icon.hpp"

namespace fs = std::filesystem;
using namespace pm;

namespace {

struct Fixture {
  fs::path dir;
  fs::path jpeg;
  fs::path project;
  fs::path favicon;
  fs::path empty_project;
  Fixture() {
    dir = fs::temp_directory_path() / ("pm-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // A photo-like picture: a gradient with noise, so the JPEG is not unrealistically small.
    Image img = test::gradient(4000, 3000);
    std::mt19937 rng(7);
    for (auto& b : img.pixels) b = static_cast<std::uint8_t>(b + rng() % 24);
    jpeg = dir / "photo.jpg";
    write(jpeg, test::jpeg_bytes(img, 85));
    // A web project: the first candidates are missing, public/favicon.png (512×512) is found.
    project = dir / "web";
    favicon = project / "public" / "favicon.png";
    fs::create_directories(favicon.parent_path());
    fs::create_directories(project / ".pellow-marsk");
    write(favicon, test::png_bytes(test::gradient(512, 512, 4)));
    empty_project = dir / "bare";
    fs::create_directories(empty_project / ".pellow-marsk");
  }
  ~Fixture() { fs::remove_all(dir); }
  static void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void BM_FileThumb_Jpeg4000x3000(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto url = make_thumbnail(f.jpeg, 300);
    if (!url.ok()) state.SkipWithError(url.error().c_str());
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_FileThumb_Jpeg4000x3000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Floor_ReadJpeg(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(read_all(f.jpeg));
}
BENCHMARK(BM_Floor_ReadJpeg)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Floor_FullJpegDecode(benchmark::State& state) {
  auto& f = fixture();
  auto bytes = read_all(f.jpeg);
  for (auto _ : state) benchmark::DoNotOptimize(decode_picture(bytes, PictureFormat::Jpeg));
}
BENCHMARK(BM_Floor_FullJpegDecode)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ProjectIcon_WebProject(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(project_icon_info(f.project));
}
BENCHMARK(BM_ProjectIcon_WebProject)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Floor_ReadFavicon(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(read_all(f.favicon));
}
BENCHMARK(BM_Floor_ReadFavicon)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ProjectIcon_NoCandidate(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(project_icon_info(f.empty_project));
}
BENCHMARK(BM_ProjectIcon_NoCandidate)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The floor of a search that finds nothing: one stat per candidate.
void BM_Floor_Stat23(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state)
    for (int i = 0; i < 23; ++i) {
      struct stat st {};
      benchmark::DoNotOptimize(::stat((f.empty_project / "favicon.ico").c_str(), &st));
    }
}
BENCHMARK(BM_Floor_Stat23)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
