// The camera through V4L2: mmap streaming, NV12, YUYV or MJPEG (decoded by libavcodec).
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include <fmt/format.h>

#include <kivra_win/dienste.hpp>
#include <kivra_win/kamera.hpp>

#include "kamera_umwandlung.hpp"

namespace kivra_win {

using kivra_laufzeit::Ergebnis;
using kivra_laufzeit::Fehler;

namespace {

constexpr const char* start_geht_nicht = "Kamera lässt sich nicht öffnen";

// What keeps this machine's camera closed: the device file's rights or another program.
std::string oeffnen_geht_nicht(const std::string& pfad, int fehler) {
  if (fehler == EBUSY)
    return fmt::format("Kamera lässt sich nicht öffnen ({} ist von einem anderen Programm belegt)", pfad);
  return fmt::format("Kamera lässt sich nicht öffnen (keine Rechte an {}; Mitglied der Gruppe video?)", pfad);
}
constexpr uint32_t breiteste = 1280;

// A signal can interrupt an ioctl before it has done its work; the call is then repeated, so
// callers see only other errors, through errno.
int xioctl(int fd, unsigned long anfrage, void* arg) {
  int r;
  do r = ioctl(fd, anfrage, arg);
  while (r < 0 && errno == EINTR);
  return r;
}

// oeffne finds the device, fixes the format and starts the stream in that order, since each step
// needs what the one before stored; lies then takes one picture per call. A failed oeffne leaves
// its partial state in the members, and the destructor releases whatever had been reached.
class V4l2Kamera final : public Kameraquelle {
 public:
  explicit V4l2Kamera(std::string pfad) : pfad_(std::move(pfad)) {}
  // The stream stops before the buffers are unmapped, so the driver no longer fills them, and the
  // descriptor closes after that. The libav free functions accept pointers that are still null, as
  // they are for formats other than MJPEG.
  ~V4l2Kamera() override {
    if (fd_ >= 0) {
      v4l2_buf_type typ = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      xioctl(fd_, VIDIOC_STREAMOFF, &typ);
    }
    for (auto& p : puffer_) munmap(p.daten, p.laenge);
    if (fd_ >= 0) close(fd_);
    av_frame_free(&rahmen_);
    av_packet_free(&paket_);
    avcodec_free_context(&mjpeg_);
  }

  Ergebnis<void> oeffne() override {
    sichere_codecs();
    if (auto r = finde_geraet(); !r) return r;
    if (auto r = waehle_format(); !r) return r;
    return starte_strom();
  }

  // An empty Lesung means no picture yet: the time ran out or a signal cut the wait short.
  Ergebnis<Lesung> lies(std::chrono::milliseconds frist) override {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(frist.count()));
    if (r < 0 && errno != EINTR) return kivra_laufzeit::fehler(Fehler::aus_errno("Warten auf die Kamera", errno));
    if (r <= 0) return Lesung{};
    if (p.revents & (POLLERR | POLLHUP)) return kivra_laufzeit::fehler("Kamera ist weg");
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_DQBUF, &b) < 0) {
      // poll can report readiness without a finished buffer being there; the descriptor is
      // nonblocking, so that shows as EAGAIN instead of a hang.
      if (errno == EAGAIN) return Lesung{};
      return kivra_laufzeit::fehler(Fehler::aus_errno("Kamerabild", errno));
    }
    Lesung l;
    l.art = Lesung::Art::Bild;
    if (b.index < puffer_.size()) {
      // bytesused comes from the driver and is capped at the mapped length, so the span does not
      // run past the mapping. wandle reads the mapped memory itself, hence the buffer goes back to
      // the driver only afterwards.
      std::span<const uint8_t> daten(static_cast<const uint8_t*>(puffer_[b.index].daten),
                                     std::min<size_t>(b.bytesused, puffer_[b.index].laenge));
      l.bild = wandle(daten);
    }
    xioctl(fd_, VIDIOC_QBUF, &b);
    return l;
  }

 private:
  struct Puffer {
    void* daten;
    size_t laenge;
  };

  // `capabilities` describes the whole device, `device_caps` just this node when the flag is set.
  // One camera can have several nodes, and those without capture or streaming are turned down
  // here.
  static bool kann_aufnehmen(int fd) {
    v4l2_capability cap{};
    if (xioctl(fd, VIDIOC_QUERYCAP, &cap) < 0) return false;
    uint32_t faehig = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    return (faehig & V4L2_CAP_VIDEO_CAPTURE) && (faehig & V4L2_CAP_STREAMING);
  }

  Ergebnis<void> finde_geraet() {
    std::vector<std::string> kandidaten;
    if (!pfad_.empty()) kandidaten.push_back(pfad_);
    else
      for (int i = 0; i < 64; ++i) kandidaten.push_back(fmt::format("/dev/video{}", i));
    int verweigert = 0;
    std::string verweigert_pfad;
    // A refused node does not end the search: with /dev/video0 refused and /dev/video1 usable the
    // camera opens. The last refusal is kept and reported if no candidate fits, as it says more
    // than `keine Kamera gefunden`.
    for (auto& k : kandidaten) {
      int fd = ::open(k.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        if (errno == EACCES || errno == EPERM || errno == EBUSY) {
          verweigert = errno;
          verweigert_pfad = k;
        }
        continue;
      }
      if (kann_aufnehmen(fd)) {
        fd_ = fd;
        return {};
      }
      close(fd);
    }
    if (verweigert)
      return kivra_laufzeit::fehler(Fehler::aus_errno(oeffnen_geht_nicht(verweigert_pfad, verweigert), verweigert));
    return kivra_laufzeit::fehler("keine Kamera gefunden");
  }

  // NV12 first, then YUYV, then MJPEG; the widest size up to 1,280 pixels.
  Ergebnis<void> waehle_format() {
    const uint32_t vorzug[] = {V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG};
    std::vector<uint32_t> angeboten;
    v4l2_fmtdesc d{};
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    for (d.index = 0; xioctl(fd_, VIDIOC_ENUM_FMT, &d) == 0; ++d.index) angeboten.push_back(d.pixelformat);
    uint32_t format = 0;
    for (uint32_t f : vorzug)
      if (!format && std::find(angeboten.begin(), angeboten.end(), f) != angeboten.end()) format = f;
    if (!format)
      return kivra_laufzeit::fehler(Fehler("weder NV12 noch YUYV noch MJPEG").mit_kontext("Kamera liefert kein NV12"));

    // Stays 0 when the driver lists no size or only discrete ones above the limit; the size it
    // currently has is then requested again.
    uint32_t b = 0, h = 0;
    v4l2_frmsizeenum g{};
    g.pixel_format = format;
    for (g.index = 0; xioctl(fd_, VIDIOC_ENUM_FRAMESIZES, &g) == 0; ++g.index) {
      // A range of sizes comes as a single entry, so there is nothing more to enumerate. The width
      // is capped and the height set to 16:9: a maximum of 1920 gives 1280 by 720, one of 640
      // gives 640 by 360.
      if (g.type != V4L2_FRMSIZE_TYPE_DISCRETE) {
        b = std::min(breiteste, g.stepwise.max_width);
        h = b * 9 / 16;
        break;
      }
      // Of 640, 1280 and 1920 this keeps 1280; of two entries with the same width the first stays.
      if (g.discrete.width <= breiteste && g.discrete.width > b) {
        b = g.discrete.width;
        h = g.discrete.height;
      }
    }
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_G_FMT, &f) < 0)
      return kivra_laufzeit::fehler(Fehler::aus_errno("Kamera liefert kein NV12", errno));
    f.fmt.pix.pixelformat = format;
    if (b) {
      f.fmt.pix.width = b;
      f.fmt.pix.height = h;
    }
    f.fmt.pix.field = V4L2_FIELD_ANY;
    if (xioctl(fd_, VIDIOC_S_FMT, &f) < 0)
      return kivra_laufzeit::fehler(Fehler::aus_errno("Kamera liefert kein NV12", errno));
    // S_FMT may adjust the request, so the members take what the driver wrote back, and the pixel
    // format is checked again.
    format_ = f.fmt.pix.pixelformat;
    breite_ = f.fmt.pix.width;
    hoehe_ = f.fmt.pix.height;
    schritt_ = f.fmt.pix.bytesperline;
    if (format_ != V4L2_PIX_FMT_NV12 && format_ != V4L2_PIX_FMT_YUYV && format_ != V4L2_PIX_FMT_MJPEG)
      return kivra_laufzeit::fehler(
          Fehler("Format nach der Einstellung geändert").mit_kontext("Kamera liefert kein NV12"));
    // Bytes per row if the driver names none: YUYV needs two per pixel, 2560 at width 1280, the
    // luma plane of NV12 one.
    if (schritt_ == 0) schritt_ = format_ == V4L2_PIX_FMT_YUYV ? 2 * breite_ : breite_;
    if (format_ == V4L2_PIX_FMT_MJPEG) {
      const AVCodec* c = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
      mjpeg_ = c ? avcodec_alloc_context3(c) : nullptr;
      paket_ = av_packet_alloc();
      rahmen_ = av_frame_alloc();
      if (!mjpeg_ || !paket_ || !rahmen_ || avcodec_open2(mjpeg_, c, nullptr) < 0)
        return kivra_laufzeit::fehler(Fehler("kein MJPEG-Decoder").mit_kontext("Kamera liefert kein NV12"));
    }
    return {};
  }

  Ergebnis<void> starte_strom() {
    v4l2_requestbuffers anf{};
    anf.count = 4;
    anf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    anf.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_REQBUFS, &anf) < 0 || anf.count == 0)
      return kivra_laufzeit::fehler(Fehler::aus_errno(start_geht_nicht, errno ? errno : ENOMEM));
    // The driver may grant another number than the four asked for. Pushing in index order makes
    // puffer_[i] the mapping of driver buffer i, which lies depends on.
    for (uint32_t i = 0; i < anf.count; ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      if (xioctl(fd_, VIDIOC_QUERYBUF, &b) < 0)
        return kivra_laufzeit::fehler(Fehler::aus_errno(start_geht_nicht, errno));
      void* p = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, b.m.offset);
      if (p == MAP_FAILED) return kivra_laufzeit::fehler(Fehler::aus_errno(start_geht_nicht, errno));
      // Stored before queueing, so the destructor unmaps it even if the next call fails.
      puffer_.push_back({p, b.length});
      if (xioctl(fd_, VIDIOC_QBUF, &b) < 0) return kivra_laufzeit::fehler(Fehler::aus_errno(start_geht_nicht, errno));
    }
    v4l2_buf_type typ = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_STREAMON, &typ) < 0)
      return kivra_laufzeit::fehler(Fehler::aus_errno(start_geht_nicht, errno));
    return {};
  }

  kivra_core::Nv12Bild wandle(std::span<const uint8_t> daten) {
    if (format_ == V4L2_PIX_FMT_NV12) return detail::nv12_aus_nv12(daten, schritt_, breite_, hoehe_);
    if (format_ == V4L2_PIX_FMT_YUYV) return detail::nv12_aus_yuyv(daten, schritt_, breite_, hoehe_);
    // MJPEG: a broken frame is a black picture, as a short buffer is.
    kivra_core::Nv12Bild schwarz = kivra_core::erzeuge_nv12_bild(breite_ & ~1u, hoehe_ & ~1u);
    // libavcodec may read beyond the end of its input, so the data is copied with zeroed padding
    // behind it; `size` leaves the padding out.
    std::vector<uint8_t> kopie(daten.begin(), daten.end());
    kopie.resize(daten.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    paket_->data = kopie.data();
    paket_->size = static_cast<int>(daten.size());
    bool ok = avcodec_send_packet(mjpeg_, paket_) >= 0 && avcodec_receive_frame(mjpeg_, rahmen_) >= 0;
    av_packet_unref(paket_);
    if (!ok) return schwarz;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(rahmen_->format));
    kivra_core::Nv12Bild bild = schwarz;
    // Takes only planar 8-bit YUV of exactly the negotiated size. A grey picture has one component
    // and, like one of another size, ends up black.
    if (d && !(d->flags & AV_PIX_FMT_FLAG_RGB) && d->nb_components == 3 && (d->flags & AV_PIX_FMT_FLAG_PLANAR) &&
        d->comp[0].depth == 8 && static_cast<uint32_t>(rahmen_->width) == breite_ &&
        static_cast<uint32_t>(rahmen_->height) == hoehe_) {
      bool voll = rahmen_->color_range == AVCOL_RANGE_JPEG || rahmen_->format == AV_PIX_FMT_YUVJ420P ||
                  rahmen_->format == AV_PIX_FMT_YUVJ422P || rahmen_->format == AV_PIX_FMT_YUVJ444P;
      detail::Ebenen e{rahmen_->data[0],     rahmen_->data[1],     rahmen_->data[2],
                       rahmen_->linesize[0], rahmen_->linesize[1], rahmen_->linesize[2]};
      bild = detail::nv12_aus_planar(e, breite_, hoehe_, d->log2_chroma_w, d->log2_chroma_h, voll);
    }
    av_frame_unref(rahmen_);
    return bild;
  }

  std::string pfad_;
  int fd_ = -1;
  uint32_t format_ = 0, breite_ = 0, hoehe_ = 0, schritt_ = 0;
  std::vector<Puffer> puffer_;
  AVCodecContext* mjpeg_ = nullptr;
  AVPacket* paket_ = nullptr;
  AVFrame* rahmen_ = nullptr;
};

}  // namespace

std::unique_ptr<Kameraquelle> v4l2_kamera(std::string pfad) { return std::make_unique<V4l2Kamera>(std::move(pfad)); }

}  // namespace kivra_win
