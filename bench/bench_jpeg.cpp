// What compressing a frame costs: encode time per frame and the bytes it
// gives, for the simulator's realistic scene (texture, edges, saturation,
// sensor noise) at the sizes a camera streams, JPEG quality 75 and 90,
// scale 1 and 2. One core, the encoder alone (no server, no network).
//
// Figures per case: time per frame (Google Benchmark's), `bytes` the
// encoded size per frame, `raw` the frame's own size, `ratio` raw / bytes,
// `cpu_at_30fps` the share of one core encoding at 30 frames per second.
#include <benchmark/benchmark.h>

#include <time.h>

#include <string>
#include <vector>

#include "mv_jpeg_encoder.h"
#include "sim_scene.h"

namespace {

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_EncodeTexture(benchmark::State& state) {
  const auto w = static_cast<uint32_t>(state.range(0));
  const auto h = static_cast<uint32_t>(state.range(1));
  const JpegSettings settings{static_cast<int>(state.range(2)), static_cast<int>(state.range(3))};
  const cssim::SimTextureScene scene(w, h);
  // A few different frames, so the noise is new each time, as from a sensor.
  std::vector<std::vector<uint8_t>> frames(4, std::vector<uint8_t>(static_cast<size_t>(w) * h));
  for (size_t i = 0; i < frames.size(); ++i) scene.fill(static_cast<uint32_t>(i + 1), frames[i].data());
  lssm_image_geometry g;
  g.width = w;
  g.height = h;
  g.stride = w;
  g.bytes_per_pixel = 1;
  g.format = lssm_pixel_format::GREY8;
  JpegEncoder encoder;
  std::vector<uint8_t> out;
  std::string error;
  size_t bytes = 0;
  size_t n = 0;
  const double cpu_start = thread_cpu_seconds();
  for (auto _ : state) {
    if (!encoder.encode(frames[n % frames.size()].data(), g, settings, out, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    bytes += out.size();
    ++n;
  }
  const double cpu = thread_cpu_seconds() - cpu_start;
  const double per_frame = n ? static_cast<double>(bytes) / static_cast<double>(n) : 0;
  state.counters["bytes"] = per_frame;
  state.counters["raw"] = static_cast<double>(w) * h;
  state.counters["ratio"] = per_frame > 0 ? static_cast<double>(w) * h / per_frame : 0;
  state.counters["cpu_at_30fps"] = n ? 30.0 * cpu / static_cast<double>(n) : 0;
}

void sizes(benchmark::internal::Benchmark* b) {
  for (auto [w, h] : {std::pair{1280, 720}, {1920, 1080}, {4096, 3000}})
    for (int quality : {75, 90})
      for (int scale : {1, 2}) b->Args({w, h, quality, scale});
}

}  // namespace

BENCHMARK(BM_EncodeTexture)->Apply(sizes)->ArgNames({"w", "h", "q", "scale"})->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
