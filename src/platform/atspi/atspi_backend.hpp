// The accessibility backend on AT-SPI 2.
//
// Mapping: the focused application is the one whose top-level window has the ACTIVE
// state (when the X server names an active window, the application with that
// window's pid); its focused window is that window. "AXTitle" is the accessible
// name, "AXDescription" its description, "AXRole" the role name ("push button",
// "check box", ...), "AXValue" the text of the Text interface (else the Value
// interface's current value written as a number, else nothing), "AXPosition" and
// "AXSize" the screen extents in points (placed by the window's own extents, see
// extents_placement), "AXChildren" the children. Every property is asked for with
// its own Properties.Get: Qt 5 crashes on GetAll.
//
// Speed: every attribute read is a round trip to the inspected application. The
// walk therefore takes the tree's shape, names, roles and interfaces from the
// application's org.a11y.atspi.Cache in one call and sends the remaining per-node
// reads (extents, text) all at once, reading the replies as they come. Where the
// cache is missing or out of date (a child count that differs, descendants an
// object manages itself) the children are asked for directly, level by level with
// all calls of a level in flight together.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/accessibility.hpp"
#include "platform/atspi/bus.hpp"

namespace mc::platform::atspi {

struct Hooks {
  // The pid of the application of the display server's active window, if known.
  std::function<std::optional<std::int64_t>()> frontmost_pid;
  // The main display's frame now.
  std::function<CoordinateFrame()> frame;
  // The display server's active window: its frame in root-window pixels, if known.
  std::function<std::optional<Rect>()> front_window_rect;
  // The same window's own area (its frame's decorations left out), if known.
  std::function<std::optional<Rect>()> front_window_client;
};

// How many root-window pixels one unit of an application's extents is, from its
// window's extents and that window's frame on the display server. GTK reports
// logical units (root pixels divided by its scale), browsers report root pixels, so
// the factor is measured per window: the whole ratio of the two sizes when width and
// height agree on it, else 1.
double extents_unit(double extents_width, double extents_height, const Rect& root_frame);

// Where one window's extents lie in root pixels: root = extents * unit + origin. The
// unit is extents_unit's, from the window's frame. The origin is the corner of the
// window's own area when the window reports its extents at (0, 0) with that area's
// size while the area lies elsewhere: GTK 4 knows no position on an X screen and
// reports every box relative to its window. Otherwise it is 0, 0 (a toolkit that
// reports its frame, decorations included, at (0, 0) is where it says).
struct ExtentsPlacement {
  double unit = 1.0;
  double origin_x = 0;
  double origin_y = 0;
};
ExtentsPlacement extents_placement(const std::vector<std::int32_t>& window_extents, const Rect& root_frame,
                                   const std::optional<Rect>& client_area);

// Extents (x, y, width, height) of an element of a window so placed, in points.
Rect extents_in_points(const std::vector<std::int32_t>& extents, const ExtentsPlacement& place,
                       const CoordinateFrame& f);

class AtspiBackend final : public Accessibility, public std::enable_shared_from_this<AtspiBackend> {
 public:
  // Connects lazily: a bus that is not there yet is looked for again on each call.
  static std::shared_ptr<AtspiBackend> create(Hooks hooks);

  bool is_trusted() override;
  AxElementRef system_wide() override;
  std::vector<AxRawNode> walk(const AxElementRef& window, std::size_t max_nodes,
                              std::uint64_t max_depth) override;

  // Tries to reach the bus now; fails with the reason when it cannot. (Result<Done>:
  // this header may be read after Xlib's.)
  Result<Done> probe();

  // --- used by the elements
  struct Focus {
    Ref app;
    std::optional<Ref> window;
    // The window's frame and its own area in root pixels when it is the display
    // server's active one.
    std::optional<Rect> root_frame;
    std::optional<Rect> client_area;
  };
  std::optional<Focus> find_focus();
  // The focused window as its elements share it: where its extents lie, worked out
  // from its own extents once, at the first geometry read of any of its elements.
  struct Window {
    Ref ref;
    std::optional<Rect> root_frame;
    std::optional<Rect> client_area;
    std::once_flag placed;
    ExtentsPlacement place;
  };
  // `window`: the window the object belongs to; nullptr reads extents unplaced.
  AxValue read(const Ref& object, std::string_view attribute, const std::shared_ptr<Window>& window = nullptr);

 private:
  explicit AtspiBackend(Hooks hooks) : hooks_(std::move(hooks)) {}
  // The bus, connected again when it went away; fails with the reason it cannot be.
  Result<std::shared_ptr<Bus>> reach_bus();
  // The same, nullptr when it cannot be reached.
  std::shared_ptr<Bus> bus();
  CoordinateFrame frame() const;

  Hooks hooks_;
  std::mutex mutex_;
  std::shared_ptr<Bus> bus_;
  // Web documents that stayed empty through a whole wait for their content.
  std::mutex empty_documents_mutex_;
  std::set<Ref> empty_documents_;
};

// The role name for an AT-SPI role number, as AT-SPI's own library names it
// ("push button", "check box"); "" for a number it does not know.
std::string role_name(std::uint32_t role);

}  // namespace mc::platform::atspi
