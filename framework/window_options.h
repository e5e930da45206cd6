// What a window is made with: the application's createWindow takes it, the
// window keeps what it needs of it.
#pragma once

#include <string>

namespace framework {

struct WindowOptions {
  std::string label;
  std::string url;
  std::string title;
  double width = 800;   // inner size, logical pixels
  double height = 600;
  // Hidden windows get their web view (and the web engine its processes)
  // now; showWindow puts them on screen. Visible ones come on screen with
  // their first page, as showWindow.
  bool visible = true;
};

}  // namespace framework
