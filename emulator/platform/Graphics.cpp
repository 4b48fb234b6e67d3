// Graphics Output on the console-out handle (where drivers look for it), with the scenario's
// modes and a real frame buffer, so what Blt draws can be read back.
//
// Settings (scenario key graphics:):
//   modes: [{width: 1024, height: 768}, {width: 1920, height: 1080}]   default: 800x600, 1024x768
//   mode: 0                                                             mode at the start of a boot
#include <cstring>

#include "emulator/core/Machine.h"
#include "emulator/core/Service.h"
#include "emulator/core/Settings.h"
#include "platform/uefi/protocol/GraphicsOutput.h"

namespace zkemu {
namespace {

// Keeps one current mode, described by info_ and mode_, with a frame buffer of matching size in
// frame_. Switch is the one place that changes them, and it changes them together; Pixel and the
// bounds checks in Blt depend on that.
class GraphicsPart : public Service {
 public:
  static constexpr uint64_t kSignature = 0x5055504F47454B5AULL;

  void Configure(const YAML::Node& s) override {
    CheckKeys(s, {"modes", "mode"}, "graphics");
    if (!s || s.IsNull())
      return;
    if (const YAML::Node list = s["modes"]) {
      RequireSequence(list, "graphics.modes");
      // Listed modes replace the defaults.
      modes_.clear();
      for (const YAML::Node& item : list) {
        CheckKeys(item, {"width", "height"}, "a graphics mode");
        RequireKeys(item, {"width", "height"}, "a graphics mode");
        // With both sides capped at 8192, the largest frame takes 8192 * 8192 * 4 bytes, or 256
        // MiB.
        const auto w = static_cast<uint32_t>(ReadUint(item["width"], 8192));
        const auto h = static_cast<uint32_t>(ReadUint(item["height"], 8192));
        if (w == 0 || h == 0)
          FailAt(item, "a graphics mode needs a width and a height");
        modes_.push_back({w, h});
      }
      if (modes_.empty())
        FailAt(list, "graphics.modes needs at least one mode");
    }
    // Read after the list, so the index is checked against the modes actually in use. The list is
    // not empty here, so size() - 1 cannot wrap.
    startMode_ = static_cast<uint32_t>(UintOr(s, "mode", 0, modes_.size() - 1));
  }

  void Install(Machine& machine) override {
    machine_ = &machine;
    block_.signature = kSignature;
    block_.owner = this;
    block_.table = {QueryModeThunk, SetModeThunk, BltThunk, &mode_};
    mode_ = {};
    mode_.MaxMode = static_cast<UINT32>(modes_.size());
    // Points at the member, so Switch can update info_ in place and drivers see the new mode
    // through the same pointer.
    mode_.Info = &info_;
    mode_.SizeOfInfo = sizeof info_;
    // Needs machine_, which is set above, for the frame's memory. It runs before the protocol is
    // installed, so drivers never find it without a frame buffer.
    Switch(startMode_);
    // The handle is the one ConsoleOutService stores in the system table, so the console has to be
    // installed before this service.
    EFI_HANDLE handle = machine.SystemTable()->ConsoleOutHandle;
    machine.InstallProtocol(&handle, gEfiGraphicsOutputProtocolGuid, &block_.table);
  }

 private:
  struct Mode {
    uint32_t width;
    uint32_t height;
  };

  // Null for a null protocol pointer; the three functions below turn that, or a service not yet
  // installed, into EFI_INVALID_PARAMETER.
  static GraphicsPart* Self(EFI_GRAPHICS_OUTPUT_PROTOCOL* This) {
    return This == nullptr ? nullptr : ServiceFrom<GraphicsPart>(This, kSignature);
  }
  static EFI_STATUS EFIAPI QueryModeThunk(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 mode, UINTN* size,
                                          EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) {
    GraphicsPart* s = Self(This);
    return s != nullptr && s->machine_ != nullptr ? s->QueryMode(mode, size, info) : EFI_INVALID_PARAMETER;
  }
  static EFI_STATUS EFIAPI SetModeThunk(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 mode) {
    GraphicsPart* s = Self(This);
    return s != nullptr && s->machine_ != nullptr ? s->SetMode(mode) : EFI_INVALID_PARAMETER;
  }
  static EFI_STATUS EFIAPI BltThunk(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* buffer,
                                    EFI_GRAPHICS_OUTPUT_BLT_OPERATION op, UINTN sx, UINTN sy, UINTN dx, UINTN dy,
                                    UINTN w, UINTN h, UINTN delta) {
    GraphicsPart* s = Self(This);
    return s != nullptr && s->machine_ != nullptr ? s->Blt(buffer, op, sx, sy, dx, dy, w, h, delta)
                                                  : EFI_INVALID_PARAMETER;
  }

  static EFI_GRAPHICS_OUTPUT_MODE_INFORMATION InfoOf(const Mode& m) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
    info.Version = 0;
    info.HorizontalResolution = m.width;
    info.VerticalResolution = m.height;
    info.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
    // Scan lines have no padding. Pixel uses the width as its row step, so the two must stay
    // equal.
    info.PixelsPerScanLine = m.width;
    return info;
  }

  // Expects an index below modes_.size(); SetMode and Configure check it. Each switch, even to the
  // same mode, allocates a new black frame, so a driver must read FrameBufferBase again
  // afterwards.
  void Switch(uint32_t mode) {
    mode_.Mode = mode;
    info_ = InfoOf(modes_[mode]);
    // Four bytes per pixel: 800x600 takes 1920000 bytes.
    const size_t bytes = static_cast<size_t>(modes_[mode].width) * modes_[mode].height * 4;
    frame_ = static_cast<uint8_t*>(machine_->AllocateBootMemory(bytes));
    std::memset(frame_, 0, bytes);
    mode_.FrameBufferBase = reinterpret_cast<uintptr_t>(frame_);
    mode_.FrameBufferSize = bytes;
  }

  EFI_STATUS QueryMode(UINT32 mode, UINTN* size, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) {
    if (size == nullptr || info == nullptr || mode >= modes_.size())
      return EFI_INVALID_PARAMETER;
    // The answer is a separate pool buffer that the caller frees, as UEFI specifies. It is
    // allocated only after the arguments pass, and the outputs are written only once the
    // allocation has succeeded.
    auto* out = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(machine_->AllocateDriverPool(sizeof **info));
    if (out == nullptr)
      return EFI_OUT_OF_RESOURCES;
    *out = InfoOf(modes_[mode]);
    *size = sizeof **info;
    *info = out;
    return EFI_SUCCESS;
  }

  EFI_STATUS SetMode(UINT32 mode) {
    if (mode >= modes_.size())
      return EFI_UNSUPPORTED;
    Switch(mode);
    machine_->trace().Record({0,
                              0,
                              0,
                              TraceKind::Graphics,
                              "graphics",
                              "mode " + std::to_string(mode) + " (" + std::to_string(modes_[mode].width) + "x" +
                                  std::to_string(modes_[mode].height) + ")",
                              {{"mode", std::to_string(mode)}}});
    return EFI_SUCCESS;
  }

  // Works in pixels, not bytes: at width 1024, x 10 and y 2 give pixel 2058, which is byte 8232.
  // It does no bounds check, so Blt calls fits first.
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Pixel(UINTN x, UINTN y) {
    return reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(frame_) + y * info_.HorizontalResolution + x;
  }

  EFI_STATUS Blt(EFI_GRAPHICS_OUTPUT_BLT_PIXEL* buffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION op, UINTN sx, UINTN sy,
                 UINTN dx, UINTN dy, UINTN w, UINTN h, UINTN delta) {
    if (op >= EfiGraphicsOutputBltOperationMax || w == 0 || h == 0)
      return EFI_INVALID_PARAMETER;
    if (buffer == nullptr && op != EfiBltVideoToVideo)
      return EFI_INVALID_PARAMETER;
    const UINTN W = info_.HorizontalResolution, H = info_.VerticalResolution;
    // Subtracts instead of adding, so a huge w or h cannot wrap past the check, and x <= W is
    // tested first so that W - x cannot wrap either. At width 800 and x 790, a w of 10 fits and 11
    // does not.
    auto fits = [&](UINTN x, UINTN y) { return x <= W && y <= H && w <= W - x && h <= H - y; };
    // A delta of 0 means tightly packed rows, so w 10 gives 40 bytes per row.
    if (delta == 0)
      delta = w * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
    // The row step is in bytes and the column step in pixels, since a buffer row may be longer
    // than the rectangle.
    auto buf = [&](UINTN x, UINTN y) {
      return reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(reinterpret_cast<uint8_t*>(buffer) + y * delta) + x;
    };
    switch (op) {
      // The buffer is a single pixel here; the source position and delta play no part.
      case EfiBltVideoFill:
        if (!fits(dx, dy))
          return EFI_INVALID_PARAMETER;
        for (UINTN y = 0; y < h; ++y)
          for (UINTN x = 0; x < w; ++x)
            *Pixel(dx + x, dy + y) = *buffer;
        break;
      // Only the screen side can be checked, as the call carries no buffer size. The caller's
      // buffer must hold rows dy to dy + h - 1, each delta bytes apart.
      case EfiBltVideoToBltBuffer:
        if (!fits(sx, sy))
          return EFI_INVALID_PARAMETER;
        for (UINTN y = 0; y < h; ++y)
          std::memcpy(buf(dx, dy + y), Pixel(sx, sy + y), w * 4);
        break;
      // The mirror case: the destination is checked against the screen, and the caller vouches for
      // the source rows in the buffer.
      case EfiBltBufferToVideo:
        if (!fits(dx, dy))
          return EFI_INVALID_PARAMETER;
        for (UINTN y = 0; y < h; ++y)
          std::memcpy(Pixel(dx, dy + y), buf(sx, sy + y), w * 4);
        break;
      case EfiBltVideoToVideo:
        if (!fits(sx, sy) || !fits(dx, dy))
          return EFI_INVALID_PARAMETER;
        // Moving three rows from y 0 to y 1 copies rows 2, 1, 0; going downwards would overwrite
        // row 1 before it was read. When dy equals sy the overlap lies within a row, which memmove
        // handles.
        for (UINTN i = 0; i < h; ++i) {
          const UINTN y = dy > sy ? h - 1 - i : i;  // Overlapping rectangles copy in the safe order.
          std::memmove(Pixel(dx, dy + y), Pixel(sx, sy + y), w * 4);
        }
        break;
      default:
        return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
  }

  Machine* machine_ = nullptr;
  InterfaceBlock<GraphicsPart, EFI_GRAPHICS_OUTPUT_PROTOCOL> block_{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode_{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info_{};
  std::vector<Mode> modes_ = {{800, 600}, {1024, 768}};
  uint32_t startMode_ = 0;
  // Boot memory, replaced by each Switch; the service never frees it itself.
  uint8_t* frame_ = nullptr;
};

}  // namespace

ZKEMU_REGISTER_SERVICE("graphics", GraphicsPart);

}  // namespace zkemu
