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
#include "platform/atspi/placement.hpp"
#include "platform/atspi/requests.hpp"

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

}  // namespace mc::platform::atspi
