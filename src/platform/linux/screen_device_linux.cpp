// Screen capture on X11: MIT-SHM when the server offers it (one shared segment per size, kept
// while the size stays), plain XGetImage otherwise. The virtual desktop is the bounding box of
// the RandR monitors; parts of it outside the root window read as black. With DAMAGE, a copy
// into the shared segment takes only the rows drawn on since the previous one, and nothing at
// all when nothing was drawn; the segment is then read in place.
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

#include "platform/linux/screen_x11_connection.h"
#include "platform/linux/screen_x11_damage.h"
#include "platform/screen_device.h"

namespace mero::platform {
namespace {

// Position of a colour mask's lowest bit and its width in bits.
struct Channel {
  int shift = 0;
  int bits = 0;
};
Channel channel_of(unsigned long mask) {
  Channel c;
  if (mask == 0) return c;
  while (((mask >> c.shift) & 1) == 0) ++c.shift;
  while (c.shift + c.bits < 64 && ((mask >> (c.shift + c.bits)) & 1) != 0) ++c.bits;
  return c;
}
uint8_t channel_byte(unsigned long pixel, Channel c) {
  const unsigned long v = (pixel >> c.shift) & ((1ul << c.bits) - 1);
  if (c.bits >= 8) return static_cast<uint8_t>(v >> (c.bits - 8));
  return static_cast<uint8_t>(v * 255 / ((1ul << c.bits) - 1));
}

// 32 bits per pixel in the frame's own byte order: blue, green, red, unused.
bool is_frame_layout(const XImage* image) {
  return image != nullptr && image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
         image->red_mask == 0xff0000 && image->green_mask == 0xff00 && image->blue_mask == 0xff;
}

// Writes `image` into the B, G, R, X frame at (dst_x, dst_y); false for a format without
// colour masks (palette visuals).
bool convert_image(XImage* image, uint8_t* frame, uint32_t frame_width, uint32_t dst_x, uint32_t dst_y) {
  const std::size_t frame_stride = std::size_t{frame_width} * 4;
  const auto width = static_cast<uint32_t>(image->width);
  const auto height = static_cast<uint32_t>(image->height);
  if (is_frame_layout(image)) {
    for (uint32_t y = 0; y < height; ++y) {
      std::memcpy(frame + (dst_y + y) * frame_stride + std::size_t{dst_x} * 4,
                  image->data + std::size_t(y) * static_cast<std::size_t>(image->bytes_per_line),
                  std::size_t{width} * 4);
    }
    return true;
  }
  if (image->red_mask == 0 || image->green_mask == 0 || image->blue_mask == 0) return false;
  const Channel r = channel_of(image->red_mask), g = channel_of(image->green_mask), b = channel_of(image->blue_mask);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* out = frame + (dst_y + y) * frame_stride + std::size_t{dst_x} * 4;
    for (uint32_t x = 0; x < width; ++x, out += 4) {
      const unsigned long pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
      out[0] = channel_byte(pixel, b);
      out[1] = channel_byte(pixel, g);
      out[2] = channel_byte(pixel, r);
      out[3] = 0;
    }
  }
  return true;
}

class X11ScreenDevice final : public ScreenDevice {
 public:
  explicit X11ScreenDevice(std::unique_ptr<x11::Connection> connection) : x_(std::move(connection)) {
    int major = 0, minor = 0;
    Bool pixmaps = False;
    use_shm_ = XShmQueryVersion(x_->display(), &major, &minor, &pixmaps) == True;
    shm_info_.shmid = -1;
    if (use_shm_) damage_ = x11::DamageTracker::create(*x_);
  }

  ~X11ScreenDevice() override {
    damage_.reset();
    drop_plain_image();
    drop_shm_surface();
  }

  DeskMetrics metrics() override { return x_->desk_metrics(); }

  bool prepare_context() override {
    XWindowAttributes attributes;
    if (x_->broken() || !XGetWindowAttributes(x_->display(), x_->root(), &attributes) || x_->broken()) return false;
    visual_ = attributes.visual;
    depth_ = attributes.depth;
    root_width_ = attributes.width;
    root_height_ = attributes.height;
    return true;
  }

  bool prepare_surface(uint32_t width, uint32_t height) override {
    width_ = width;
    height_ = height;
    if (use_shm_ && (shm_image_ == nullptr || shm_width_ != width || shm_height_ != height)) {
      drop_shm_surface();
      // A server that cannot share memory with us (another host, another IPC namespace) still
      // answers plain image requests.
      if (!make_shm_surface(width, height)) use_shm_ = false;
    }
    return !x_->broken();
  }

  bool copy_area(int32_t left, int32_t top, uint32_t width, uint32_t height) override {
    drop_plain_image();
    const bool had_whole = whole_;
    whole_ = false;
    unchanged_ = false;
    unchanged_top_ = unchanged_bottom_ = 0;
    const int64_t x0 = std::max<int64_t>(left, 0), y0 = std::max<int64_t>(top, 0);
    const int64_t x1 = std::min<int64_t>(int64_t{left} + width, root_width_);
    const int64_t y1 = std::min<int64_t>(int64_t{top} + height, root_height_);
    if (use_shm_ && shm_image_ != nullptr && x0 == left && y0 == top && x1 == int64_t{left} + width &&
        y1 == int64_t{top} + height) {
      // Rows [first, end) of the area are copied: all of them unless the segment already holds
      // this area and the server says what was drawn since.
      const bool same_area = had_whole && tracked_ && left == copied_left_ && top == copied_top_;
      tracked_ = false;
      int64_t first = 0, end = height;
      if (damage_) {
        const std::optional<x11::DrawnBox> drawn = damage_->take();
        if (!drawn) {
          damage_.reset();  // the next copies take everything
        } else if (same_area) {
          first = std::clamp<int64_t>(drawn->top - top, 0, height);
          end = std::clamp<int64_t>(drawn->bottom - top, 0, height);
          if (drawn->right <= left || drawn->left >= int64_t{left} + width) end = first;
        }
      }
      unchanged_top_ = static_cast<uint32_t>(end > first ? first : height);
      unchanged_bottom_ = static_cast<uint32_t>(end > first ? height - end : height);
      if (end > first) {
        XImage rows = *shm_image_;
        rows.height = static_cast<int>(end - first);
        rows.data = shm_image_->data + static_cast<std::size_t>(first) * static_cast<std::size_t>(rows.bytes_per_line);
        const Bool ok = XShmGetImage(x_->display(), x_->root(), &rows, left, static_cast<int>(top + first), AllPlanes);
        if (x_->take_error() != 0 || x_->broken() || !ok) return false;
        // The reply's colour masks are the same for every part of the root window.
        shm_image_->red_mask = rows.red_mask;
        shm_image_->green_mask = rows.green_mask;
        shm_image_->blue_mask = rows.blue_mask;
      } else {
        unchanged_ = true;
      }
      whole_ = true;
      tracked_ = damage_ != nullptr;
      copied_left_ = left;
      copied_top_ = top;
      return true;
    }
    if (x1 <= x0 || y1 <= y0) return !x_->broken();  // nothing of the desktop is on the screen
    plain_image_ = XGetImage(x_->display(), x_->root(), static_cast<int>(x0), static_cast<int>(y0),
                             static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
    if (x_->take_error() != 0 || x_->broken() || plain_image_ == nullptr) return false;
    plain_x_ = static_cast<uint32_t>(x0 - left);
    plain_y_ = static_cast<uint32_t>(y0 - top);
    return true;
  }

  bool unchanged_since_last_copy() const override { return unchanged_; }
  uint32_t rows_unchanged_at_top() const override { return unchanged_top_; }
  uint32_t rows_unchanged_at_bottom() const override { return unchanged_bottom_; }

  std::span<const uint8_t> surface_pixels() const override {
    if (!whole_ || !is_frame_layout(shm_image_) ||
        static_cast<std::size_t>(shm_image_->bytes_per_line) != std::size_t{width_} * 4 ||
        static_cast<uint32_t>(shm_image_->width) != width_ || static_cast<uint32_t>(shm_image_->height) != height_) {
      return {};
    }
    return {reinterpret_cast<const uint8_t*>(shm_image_->data), std::size_t{width_} * height_ * 4};
  }

  bool read_pixels(std::span<uint8_t> out) override {
    if (out.size() != std::size_t{width_} * height_ * 4) return false;
    if (whole_) return convert_image(shm_image_, out.data(), width_, 0, 0);
    std::fill(out.begin(), out.end(), uint8_t{0});
    if (plain_image_ == nullptr) return true;
    return convert_image(plain_image_, out.data(), width_, plain_x_, plain_y_);
  }

 private:
  bool make_shm_surface(uint32_t width, uint32_t height) {
    shm_info_ = {};
    shm_info_.shmid = -1;
    shm_image_ = XShmCreateImage(x_->display(), visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr, &shm_info_,
                                 width, height);
    if (shm_image_ == nullptr) return false;
    const std::size_t bytes = static_cast<std::size_t>(shm_image_->bytes_per_line) * height;
    shm_info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shm_info_.shmid < 0) return drop_shm_surface(), false;
    void* address = shmat(shm_info_.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) return drop_shm_surface(), false;
    shm_info_.shmaddr = shm_image_->data = static_cast<char*>(address);
    shm_info_.readOnly = False;
    if (!XShmAttach(x_->display(), &shm_info_)) return drop_shm_surface(), false;
    shm_attached_ = true;
    const int error = x_->sync();
    // Once both sides are attached the segment can be marked for removal: it then goes away
    // with the last detach, even if this process dies.
    shmctl(shm_info_.shmid, IPC_RMID, nullptr);
    if (error != 0) return drop_shm_surface(), false;
    shm_width_ = width;
    shm_height_ = height;
    return true;
  }

  void drop_shm_surface() {
    whole_ = false;
    tracked_ = false;
    if (shm_attached_) {
      if (!x_->broken()) {
        XShmDetach(x_->display(), &shm_info_);
        x_->sync();
      }
      shm_attached_ = false;
    }
    if (shm_info_.shmaddr != nullptr) {
      shmdt(shm_info_.shmaddr);
      shm_info_.shmaddr = nullptr;
    }
    if (shm_info_.shmid >= 0) {
      shmctl(shm_info_.shmid, IPC_RMID, nullptr);
      shm_info_.shmid = -1;
    }
    if (shm_image_ != nullptr) {
      shm_image_->data = nullptr;
      XDestroyImage(shm_image_);
      shm_image_ = nullptr;
    }
    shm_width_ = shm_height_ = 0;
  }

  void drop_plain_image() {
    if (plain_image_ != nullptr) XDestroyImage(plain_image_);
    plain_image_ = nullptr;
  }

  std::unique_ptr<x11::Connection> x_;
  bool use_shm_ = false;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  int root_width_ = 0, root_height_ = 0;
  uint32_t width_ = 0, height_ = 0;

  XImage* shm_image_ = nullptr;
  XShmSegmentInfo shm_info_{};
  bool shm_attached_ = false;
  uint32_t shm_width_ = 0, shm_height_ = 0;
  bool whole_ = false;  // the segment holds the whole area of the last copy
  std::unique_ptr<x11::DamageTracker> damage_;
  bool tracked_ = false;  // damage has been followed since the segment was last filled
  bool unchanged_ = false;
  uint32_t unchanged_top_ = 0;  // rows above the first one drawn on since the copy before
  uint32_t unchanged_bottom_ = 0;  // rows below the last one drawn on
  int32_t copied_left_ = 0, copied_top_ = 0;

  XImage* plain_image_ = nullptr;
  uint32_t plain_x_ = 0, plain_y_ = 0;
};

}  // namespace

std::unique_ptr<ScreenDevice> open_screen_device() {
  auto connection = x11::Connection::open();
  if (!connection) return nullptr;
  return std::make_unique<X11ScreenDevice>(std::move(connection));
}

DeskMetrics read_desk_metrics() {
  auto connection = x11::Connection::open();
  if (!connection) return {};
  return connection->desk_metrics();
}

}  // namespace mero::platform
