#include "run.h"

#include "app_context.h"
#include "framework/app.h"
#include "framework/facilities.h"
#include "framework/startup.h"
#include "supervisor.h"

namespace quorvane {

void run() {
  framework::Builder builder;
  builder.plugin(framework::selfUpdate())
      .plugin(framework::processControl())
      .plugin(framework::nativeDialog())
      .setup(setup);
  auto context = framework::buildContext([] { return makeContext(); });
  auto app = builder.build(std::move(context));
  if (!app) framework::fatal("error while building the desktop shell", app.error());
  app->run([](const framework::AppHandle& handle, framework::RunEvent event) {
    if (event == framework::RunEvent::Exit) stop(handle);
  });
}

}  // namespace quorvane
