#include "run.h"

#include "app_context.h"
#include "framework/app.h"
#include "framework/dialog/dialog.h"
#include "framework/process/process.h"
#include "framework/startup.h"
#include "framework/updater/facility.h"
#include "supervisor.h"

namespace quorvane {

void run() {
  framework::Builder builder;
  builder.plugin(framework::updater::facility())
      .plugin(framework::process::facility())
      .plugin(framework::dialog::facility())
      .setup(setup);
  auto context = framework::buildContext([] { return makeContext(); });
  auto app = builder.build(std::move(context));
  if (!app) framework::fatal("error while building the desktop shell", app.error());
  app->run([](const framework::AppHandle& handle, framework::RunEvent event) {
    if (event == framework::RunEvent::Exit) stop(handle);
  });
}

}  // namespace quorvane
