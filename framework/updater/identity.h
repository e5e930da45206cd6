// The update client's own name: servers see it in the User-Agent
// ("<name>-updater/<version>"), and the working folders it leaves beside an
// installed bundle after a crash carry it (".<name>-update-XXXXXX"), so both
// can be told apart from anything else. It names this client, whatever the
// application that links it is called.
#pragma once

#include <string_view>

namespace framework::updater {

inline constexpr std::string_view kClientName = "quorvane";

}  // namespace framework::updater
