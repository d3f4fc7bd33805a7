// The player's view in the main window: its rectangle on the page and what the host keeps of it.
#pragma once

namespace tavrin::shell::player::view {

// The view's rectangle in page pixels, and the page's scale.
struct Frame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale = 1;
  bool operator==(const Frame&) const = default;
};

}  // namespace tavrin::shell::player::view

namespace tavrin::shell::player {

// The view as the host last placed it, in device pixels; all zero or false at first and after a stop.
struct ViewState {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool attached = false;
  bool performing = false;
  bool visible = false;
  bool operator==(const ViewState&) const = default;
};

}  // namespace tavrin::shell::player
