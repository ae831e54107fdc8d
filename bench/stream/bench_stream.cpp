// Stream cost per picture: capture, fingerprint, scale, I420 conversion, H.264 and JPEG encoding
// of a busy 1920 × 1080 desktop at stream widths 1280 and 1920 (medians over 200 pictures taken
// 50 ms apart, as the stream paces them, so that every picture has something new on it), the
// share of the cycle spent around the encoder, the CPU time per picture against ffmpeg capturing
// the same desktop with x11grab and encoding it with libx264 (ultrafast, zerolatency, baseline)
// or mjpeg, the CPU a stream of a still screen costs, and the resident memory of a process
// streaming 1080p H.264 over a soak.
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "screen/frame_scaler.h"
#include "screen/screen_capture.h"
#include "screen/simd_level.h"
#include "screenshot/jpeg_encoder.h"
#include "stream/fingerprint.h"
#include "stream/h264_encoder.h"
#include "stream/i420.h"
#include "stream/stream_worker.h"
#include "xvfb_server.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status  // Xlib's macro would hide the agent's Status type

extern char** environ;

namespace {

using namespace mero;
using Clock = std::chrono::steady_clock;

constexpr uint32_t DESK_W = 1920, DESK_H = 1080;
constexpr int PICTURES = 200;
constexpr uint32_t BITRATE = 2'000'000;

double seconds_of(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double process_cpu() { return seconds_of(CLOCK_PROCESS_CPUTIME_ID); }

double median_ms(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2] * 1000.0;
}

template <class F>
double timed(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A child process that keeps a large part of the desktop moving, like a busy screen: a static
// patchwork background and a 960 × 540 picture that scrolls and moves 25 times a second.
pid_t start_animator(const std::string& display) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) _exit(1);
  const Window root = DefaultRootWindow(dpy);
  Visual* visual = DefaultVisual(dpy, DefaultScreen(dpy));
  const int depth = DefaultDepth(dpy, DefaultScreen(dpy));
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    XSetForeground(dpy, gc, rng() & 0xFFFFFF);
    XFillRectangle(dpy, root, gc, static_cast<int>(rng() % DESK_W), static_cast<int>(rng() % DESK_H),
                   20 + rng() % 300, 10 + rng() % 120);
  }
  const unsigned pw = 1920, ph = 540;
  std::vector<uint32_t> pattern(std::size_t{pw} * ph);
  for (unsigned y = 0; y < ph; ++y) {
    for (unsigned x = 0; x < pw; ++x) {
      const uint32_t r = (x * 255 / pw), g = (y * 255 / ph), b = ((x / 16 + y / 16) % 2) * 200;
      pattern[std::size_t{y} * pw + x] = (r << 16) | (g << 8) | b | ((rng() % 8 == 0) ? 0x303030 : 0);
    }
  }
  XImage* image = XCreateImage(dpy, visual, static_cast<unsigned>(depth), ZPixmap, 0,
                               reinterpret_cast<char*>(pattern.data()), pw, ph, 32, 0);
  for (unsigned frame = 0;; ++frame) {
    const int src_x = static_cast<int>((frame * 24) % (pw - 960));
    const int dst_x = static_cast<int>((frame * 8) % (DESK_W - 960));
    const int dst_y = static_cast<int>((frame * 5) % (DESK_H - 540));
    XPutImage(dpy, root, gc, image, src_x, 0, dst_x, dst_y, 960, 540);
    XSync(dpy, False);
    usleep(40'000);
  }
}

constexpr auto PACE = std::chrono::milliseconds(50);

struct Stages {
  std::vector<double> capture, fingerprint, scale, i420, h264, jpeg;
  int unchanged = 0;  // H.264 cycles whose capture found nothing drawn
  double cpu_h264 = 0, cpu_jpeg = 0;  // process CPU seconds per picture of a whole cycle
  double cpu_encoder = 0;  // CPU seconds per picture inside the H.264 encoder (I420 and OpenH264)
  double cycle_h264 = 0, cycle_jpeg = 0;  // median wall seconds of a whole cycle
  uint32_t h264_w = 0, h264_h = 0, jpeg_w = 0, jpeg_h = 0;
};

Stages measure_agent(uint32_t width) {
  Stages s;
  ScreenCapturer capturer;
  CapturedPicture picture;
  FrameScaler scaler;
  JpegEncoder jpeg;
  std::unique_ptr<VideoEncoder> encoder;
  std::vector<uint8_t> yuv;
  std::vector<double> cycles_h264, cycles_jpeg;
  uint64_t sink = 0;
  uint64_t fingerprint = 0;
  Fingerprinter fingerprinter;
  // What the stream thread does per picture: capture, fingerprint when something was drawn.
  auto capture_and_hash = [&](double& c, double& f) {
    c = timed([&] { (void)capturer.capture(picture); });
    f = timed([&] {
      fingerprint = fingerprinter.fingerprint(picture.pixels, picture.width, picture.height,
                                              std::size_t{picture.unchanged_rows} * picture.width);
    });
    sink += fingerprint;
  };
  // The rows drawn on since the previous picture, which the stream has the encoder convert when
  // it reads the picture in place (every picture here is encoded).
  auto drawn_rows = [&](const ScaledView& scaled, bool first) {
    if (first || !scaled.is_input) return RowSpan::all();
    if (!picture.changed) return RowSpan::none();
    return RowSpan{picture.unchanged_rows, picture.height - picture.unchanged_rows_below};
  };

  // H.264 cycles.
  double cpu0 = process_cpu();
  for (int i = 0; i < PICTURES + 5; ++i) {
    const auto start = Clock::now();
    double c = 0, f = 0, sc = 0, e = 0;
    capture_and_hash(c, f);
    const bool changed = picture.changed;
    ScaledView scaled;
    sc = timed([&] { scaled = scaler.scale(picture.pixels, picture.width, picture.height, width, H264_MAX_SIDE); });
    if (!encoder) {
      auto made = make_h264_encoder(scaled.width, scaled.height, BITRATE);
      encoder = std::move(*made);
      s.h264_w = scaled.width;
      s.h264_h = scaled.height;
    }
    const double encoder_cpu0 = seconds_of(CLOCK_THREAD_CPUTIME_ID);
    e = timed([&] { sink += (*encoder->encode(scaled.pixels, i == 0, drawn_rows(scaled, i == 0))).size(); });
    if (i >= 5) s.cpu_encoder += seconds_of(CLOCK_THREAD_CPUTIME_ID) - encoder_cpu0;
    std::this_thread::sleep_until(start + PACE);
    if (i < 5) {  // warm-up
      cpu0 = process_cpu();
      continue;
    }
    s.unchanged += changed ? 0 : 1;
    s.capture.push_back(c);
    s.fingerprint.push_back(f);
    s.scale.push_back(sc);
    s.h264.push_back(e);
    cycles_h264.push_back(c + f + sc + e);
  }
  s.cpu_h264 = (process_cpu() - cpu0) / PICTURES;
  s.cpu_encoder /= PICTURES;

  // The colour conversion alone, on pictures taken as the stream takes them, of the rows it
  // converts (whole pairs).
  for (int i = 0; i < PICTURES; ++i) {
    const auto start = Clock::now();
    (void)capturer.capture(picture);
    const ScaledView scaled = scaler.scale(picture.pixels, picture.width, picture.height, width, H264_MAX_SIDE);
    yuv.resize(std::size_t{scaled.width} * scaled.height * 3 / 2);
    const RowSpan drawn = drawn_rows(scaled, i == 0);
    const uint32_t first = std::min(drawn.first, scaled.height) & ~1u;
    const uint32_t end = (std::min(drawn.end, scaled.height - 1) + 1) & ~1u;
    const std::size_t w = scaled.width;
    uint8_t* y = yuv.data() + first * w;
    uint8_t* u = yuv.data() + w * scaled.height + first / 2 * (w / 2);
    uint8_t* v = yuv.data() + w * scaled.height * 5 / 4 + first / 2 * (w / 2);
    s.i420.push_back(timed([&] {
      if (end > first) bgrx_to_i420(scaled.pixels.data() + first * w * 4, scaled.width, end - first, y, u, v);
    }));
    std::this_thread::sleep_until(start + PACE);
  }

  // JPEG cycles: capture, fingerprint, then scale and encode at quality 55.
  cpu0 = process_cpu();
  for (int i = 0; i < PICTURES + 5; ++i) {
    const auto start = Clock::now();
    double c = 0, f = 0;
    capture_and_hash(c, f);
    const double e = timed([&] {
      auto bytes = jpeg.encode(picture.pixels, picture.width, picture.height, width, STREAM_JPEG_QUALITY);
      sink += bytes->size();
    });
    std::this_thread::sleep_until(start + PACE);
    if (i < 5) {
      cpu0 = process_cpu();
      continue;
    }
    s.jpeg.push_back(e);
    cycles_jpeg.push_back(c + f + e);
  }
  s.cpu_jpeg = (process_cpu() - cpu0) / PICTURES;
  const ScaledSize js = scaled_size(DESK_W, DESK_H, width, JPEG_MAX_SIDE);
  s.jpeg_w = js.width;
  s.jpeg_h = js.height;
  s.cycle_h264 = median_ms(cycles_h264);
  s.cycle_jpeg = median_ms(cycles_jpeg);
  if (sink == 42) std::puts("");
  return s;
}

// The fingerprint of a 1080p picture: of a screen that cannot tell what was drawn (hashed in
// full), and of one that says only its last rows were drawn on.
void measure_change_detection() {
  ScreenCapturer capturer;
  CapturedPicture picture;
  (void)capturer.capture(picture);
  const std::vector<uint8_t> base(picture.pixels.begin(), picture.pixels.end());
  std::vector<uint8_t> other = base;
  other[(base.size() / 4 - 1) / FINGERPRINT_STEP * FINGERPRINT_STEP * 4] ^= 1;  // the last sampled pixel
  Fingerprinter fingerprinter;
  uint64_t sink = 0;
  auto median_of = [&](std::size_t same_pixels) {
    std::vector<double> t;
    for (int i = 0; i < PICTURES; ++i) {
      const std::vector<uint8_t>& next = i % 2 == 0 ? other : base;
      t.push_back(timed([&] { sink += fingerprinter.fingerprint(next, picture.width, picture.height, same_pixels); }));
    }
    return median_ms(t);
  };
  const uint32_t drawn_rows = 20;
  std::printf("\nFingerprint of a %ux%u picture (ms): nothing known of what was drawn %.2f; last %u rows drawn %.3f\n",
              picture.width, picture.height, median_of(0), drawn_rows,
              median_of(std::size_t{picture.height - drawn_rows} * picture.width));
  if (sink == 42) std::puts("");
}

// CPU seconds per picture of an ffmpeg run over the same desktop.
double measure_ffmpeg(const std::string& display, uint32_t out_w, uint32_t out_h, bool h264) {
  std::vector<std::string> args = {"ffmpeg", "-y", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-framerate", "20",
                                   "-video_size", std::to_string(DESK_W) + "x" + std::to_string(DESK_H), "-i",
                                   display + "+0,0", "-frames:v", std::to_string(PICTURES), "-vf",
                                   "scale=" + std::to_string(out_w) + ":" + std::to_string(out_h) +
                                       ":flags=fast_bilinear"};
  if (h264) {
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v",
                             "baseline", "-b:v", std::to_string(BITRATE), "-pix_fmt", "yuv420p", "-f", "h264"});
  } else {
    args.insert(args.end(), {"-c:v", "mjpeg", "-q:v", "5", "-pix_fmt", "yuvj420p", "-f", "mjpeg"});
  }
  args.push_back("/dev/null");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  return cpu / PICTURES;
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return -1;
}

// Runs the real stream thread until `deadline`, or until `stop_after` (asked after every picture
// with the count so far) says so.
void run_stream_thread(uint32_t width, StreamCodec codec, Clock::time_point deadline,
                       const std::function<bool(int)>& stop_after = {}) {
  StreamControl control{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false)};
  int pictures = 0;
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  StreamEnvironment env;
  env.spawn = [&](std::function<void()> body) {
    std::thread([body = std::move(body), &lock, &ended, &done] {
      body();
      std::lock_guard<std::mutex> hold(lock);
      done = true;
      ended.notify_all();
    }).detach();
  };
  start_stream(StreamSettings{width, BITRATE, codec}, control,
               [&](std::span<const uint8_t>) {
                 if (stop_after && stop_after(++pictures)) control.running->store(false);
                 return Status{};
               },
               env);
  // Asleep until the end, so that the waiting costs the process nothing.
  std::unique_lock<std::mutex> hold(lock);
  if (!ended.wait_until(hold, deadline, [&] { return done; })) {
    control.running->store(false);
    ended.wait(hold, [&] { return done; });
  }
}

// How far the process's peak resident memory rose above its resident size before the stream
// thread started, over 200 pictures, and how much of it was still resident once the thread ended.
std::string stream_thread_memory(uint32_t width, StreamCodec codec) {
  std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak at the current size
  const long before = status_kib("VmRSS:");
  run_stream_thread(width, codec, Clock::now() + std::chrono::hours(1), [](int n) { return n >= PICTURES; });
  char text[64];
  std::snprintf(text, sizeof text, "%5.1f (%.1f after)", static_cast<double>(status_kib("VmHWM:") - before) / 1024.0,
                static_cast<double>(status_kib("VmRSS:") - before) / 1024.0);
  return text;
}

// Share of one core that the stream thread of a still screen takes, over `seconds`.
// The first two seconds (the encoder's set-up and the first pictures) are left out.
double still_screen_core_share(uint32_t width, int seconds) {
  const auto measured_from = Clock::now() + std::chrono::seconds(2);
  const auto measured_to = measured_from + std::chrono::seconds(seconds);
  std::thread stream([&] { run_stream_thread(width, StreamCodec::H264, measured_to + std::chrono::milliseconds(100)); });
  std::this_thread::sleep_until(measured_from);
  const double cpu0 = process_cpu();
  std::this_thread::sleep_until(measured_to);
  const double share = (process_cpu() - cpu0) / seconds;
  stream.join();
  return share;
}

// The resident KiB of every mapping of this process, largest first, those of one name added up.
std::vector<std::pair<long, std::string>> resident_by_mapping() {
  std::ifstream in("/proc/self/smaps");
  std::vector<std::pair<long, std::string>> found;
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.rfind("Rss:", 0) == 0) {
      const long kib = std::atol(line.c_str() + 4);
      auto same = std::find_if(found.begin(), found.end(), [&](const auto& f) { return f.second == name; });
      if (same != found.end()) {
        same->first += kib;
      } else {
        found.emplace_back(kib, name);
      }
    } else if (const auto first_space = line.find(' ');
               first_space != std::string::npos && first_space > 0 && line[first_space - 1] != ':') {
      // "start-end perms offset dev inode [path]": the path, or "[anonymous]".
      std::istringstream fields(line);
      std::string skip;
      for (int i = 0; i < 5; ++i) fields >> skip;
      name.clear();
      std::getline(fields >> std::ws, name);
      const auto slash = name.rfind('/');
      if (slash != std::string::npos && name.rfind("/SYSV", 0) != 0) name = name.substr(slash + 1);
      if (name.empty()) name = "[anonymous]";
    }
  }
  std::sort(found.begin(), found.end(), std::greater<>());
  return found;
}

// In a child process of its own (nothing else allocated in it): resident memory before a 1080p
// H.264 stream and after every 100 of its pictures, and where the last sample lies.
void soak_resident_memory(int pictures) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    const long idle = status_kib("VmRSS:");
    std::vector<long> samples;
    long anon = 0, shared = 0, files = 0;
    std::vector<std::pair<long, std::string>> mappings;
    struct mallinfo2 heap {};
    run_stream_thread(1920, StreamCodec::H264, Clock::now() + std::chrono::hours(1), [&](int n) {
      if (n % 100 == 0) {
        samples.push_back(status_kib("VmRSS:"));
        anon = status_kib("RssAnon:");
        shared = status_kib("RssShmem:");
        files = status_kib("RssFile:");
        mappings = resident_by_mapping();
        heap = mallinfo2();
      }
      return n >= pictures;
    });
    std::printf("idle %.1f MiB; while streaming, every 100 pictures:", static_cast<double>(idle) / 1024.0);
    long most = 0;
    for (const long kib : samples) {
      std::printf(" %.1f", static_cast<double>(kib) / 1024.0);
      most = std::max(most, kib);
    }
    std::printf("\nmost %.1f MiB (%.1f MB), %.1f MiB above idle (last: anonymous %.1f, shared %.1f, files %.1f)\n",
                static_cast<double>(most) / 1024.0, static_cast<double>(most) * 1024.0 / 1e6,
                static_cast<double>(most - idle) / 1024.0, static_cast<double>(anon) / 1024.0,
                static_cast<double>(shared) / 1024.0, static_cast<double>(files) / 1024.0);
    std::printf("largest mappings (MiB):");
    for (std::size_t i = 0; i < mappings.size() && i < 8; ++i) {
      std::printf(" %s %.1f;", mappings[i].second.c_str(), static_cast<double>(mappings[i].first) / 1024.0);
    }
    std::printf("\nmalloc: arenas %.1f MiB (%.1f in use, %.1f free but kept), %.1f MiB in %zu blocks of their own\n",
                static_cast<double>(heap.arena) / 1048576.0, static_cast<double>(heap.uordblks) / 1048576.0,
                static_cast<double>(heap.fordblks) / 1048576.0, static_cast<double>(heap.hblkhd) / 1048576.0,
                heap.hblks);
    std::fflush(stdout);
    _exit(0);
  }
  waitpid(child, nullptr, 0);
}

void print_soak() {
  std::printf("\nResident memory of a process streaming 1080p H.264 (1200 pictures, MiB)\n");
  soak_resident_memory(1200);
}

// A still screen: the animator stops drawing.
void print_still_screen(pid_t animator) {
  kill(animator, SIGTERM);
  waitpid(animator, nullptr, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::printf("\nStill 1080p screen streamed as H.264 (20 s each after 2 s of start), share of one core\n");
  for (const uint32_t width : {1280u, 1920u}) {
    std::printf("width %-5u %5.2f%%\n", width, 100.0 * still_screen_core_share(width, 20));
  }
}

}  // namespace

// "bench_stream soak" measures the resident memory only, "bench_stream still" the still screen only.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  setvbuf(stdout, nullptr, _IOLBF, 0);
  auto server = test::XvfbServer::start(std::to_string(DESK_W) + "x" + std::to_string(DESK_H) + "x24");
  if (!server) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  setenv("DISPLAY", server->display().c_str(), 1);
  const pid_t animator = start_animator(server->display());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  if (only == "soak") {
    print_soak();
    kill(animator, SIGTERM);
    waitpid(animator, nullptr, 0);
    return 0;
  }
  if (only == "still") {
    print_still_screen(animator);
    return 0;
  }
  std::printf("Pixel loops use %s\n", simd_level_name(simd_level()));
  std::printf("Stream cost on a %ux%u desktop, medians over %d pictures 50 ms apart (ms)\n", DESK_W, DESK_H,
              PICTURES);
  std::printf("%-7s %8s %8s %8s %8s %9s %9s %9s %9s\n", "width", "capture", "hash", "scale", "i420", "h264+i420",
              "jpeg", "cycle264", "cycleJPG");
  struct Row {
    uint32_t width;
    Stages s;
  };
  std::vector<Row> rows;
  for (const uint32_t width : {1280u, 1920u}) {
    Stages s = measure_agent(width);
    std::printf("%-7u %8.2f %8.2f %8.2f %8.2f %9.2f %9.2f %9.2f %9.2f\n", width, median_ms(s.capture),
                median_ms(s.fingerprint), median_ms(s.scale), median_ms(s.i420), median_ms(s.h264),
                median_ms(s.jpeg), s.cycle_h264, s.cycle_jpeg);
    rows.push_back({width, std::move(s)});
  }
  measure_change_detection();

  std::printf("\nShare of the H.264 cycle around the encoder (capture, fingerprint, scale, I420)\n");
  for (const Row& r : rows) {
    const double around = median_ms(r.s.capture) + median_ms(r.s.fingerprint) + median_ms(r.s.scale) +
                          median_ms(r.s.i420);
    const double cycle = around + median_ms(r.s.h264) - median_ms(r.s.i420);
    std::printf("width %-5u %5.1f%%  (%.2f of %.2f ms; %d of %d captures found nothing drawn)\n", r.width,
                cycle > 0 ? 100.0 * around / cycle : 0.0, around, cycle, r.s.unchanged, PICTURES);
  }

  std::printf("\nCPU time per picture, agent against ffmpeg (x11grab, same size, %u bps, 20 fps)\n", BITRATE);
  std::printf("%-7s %-6s %-10s %10s %10s %7s   %s\n", "width", "mode", "size", "agent ms", "ffmpeg ms", "ratio",
              "(H.264: of which in the encoder, I420 and OpenH264)");
  for (const Row& r : rows) {
    const double x264 = measure_ffmpeg(server->display(), r.s.h264_w, r.s.h264_h, true);
    const double mjpeg = measure_ffmpeg(server->display(), r.s.jpeg_w, r.s.jpeg_h, false);
    auto line = [&](const char* mode, uint32_t w, uint32_t h, double agent, double ffmpeg) {
      std::printf("%-7u %-6s %4ux%-5u %10.2f %10.2f %7.2f", r.width, mode, w, h, agent * 1000, ffmpeg * 1000,
                  ffmpeg > 0 ? agent / ffmpeg : 0.0);
    };
    line("H.264", r.s.h264_w, r.s.h264_h, r.s.cpu_h264, x264);
    std::printf("   %.2f ms, ratio %.2f\n", r.s.cpu_encoder * 1000, x264 > 0 ? r.s.cpu_encoder / x264 : 0.0);
    line("JPEG", r.s.jpeg_w, r.s.jpeg_h, r.s.cpu_jpeg, mjpeg);
    std::printf("\n");
  }

  std::printf("\nPeak resident memory of a running stream thread (%d pictures, MiB above idle; and once it ended)\n",
              PICTURES);
  for (const uint32_t width : {1280u, 1920u}) {
    const std::string h264 = stream_thread_memory(width, StreamCodec::H264);
    const std::string jpeg = stream_thread_memory(width, StreamCodec::Jpeg);
    std::printf("width %-5u H.264 %s   JPEG %s\n", width, h264.c_str(), jpeg.c_str());
  }

  print_soak();
  print_still_screen(animator);
  return 0;
}
