// platform gap: written, not compiled here
#include "framework/updater/client.h"

namespace framework::updater {

Target currentTarget() {
  return {"darwin", "x86_64", "app"};  // the product ships for x86-64 Macs only
}

}  // namespace framework::updater
