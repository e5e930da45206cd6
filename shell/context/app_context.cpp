#include "shell/context/app_context.h"

#include "build_settings.h"
#include "shell/context/embedded.h"
#include "shell/context/permissions.h"
#include "framework/url/url.h"

namespace quorvane {

BuildSettings builtInSettings() {
  return {
      .version = settings::version,
      .updateEndpoint = settings::updateEndpoint,
      .updatePubkey = settings::updatePubkey,
      .devUrl = "http://localhost:41777/",
  };
}

std::expected<framework::Context, std::string> makeContext(const BuildSettings& s) {
  auto version = framework::SemVer::parse(s.version);
  if (!version) {
    return std::unexpected("version \"" + std::string(s.version) +
                           "\" is not a semantic version: " + version.error());
  }
  auto devUrl = framework::parseUrl(s.devUrl);
  if (!devUrl) {
    return std::unexpected("development address \"" + std::string(s.devUrl) +
                           "\" is not a URL: " + devUrl.error());
  }

  framework::Context ctx;
  ctx.config.productName = "Quorvane";
  ctx.config.version = std::string(s.version);
  ctx.config.identifier = "marrowfen.quorvane";
  ctx.config.devUrl = std::move(devUrl->text);
  ctx.config.frontendDist = "../dist";
  ctx.config.plugins = {
      {"updater",
       {
           {"endpoints", nlohmann::json::array({std::string(s.updateEndpoint)})},
           {"pubkey", std::string(s.updatePubkey)},
       }},
  };

  ctx.package = {
      .name = ctx.config.productName,
      .version = std::move(*version),
      .authors = "you",
      .description = "A small app",
      .sourcePackageName = "app",
  };

  ctx.permissions = permissions();

  ctx.assets = framework::Assets({{"/index.html", embedded::indexHtml, embedded::indexHtml_size}});

  ctx.defaultIcon.width = embedded::defaultIcon_width;
  ctx.defaultIcon.height = embedded::defaultIcon_height;
  ctx.defaultIcon.rgba.assign(embedded::defaultIcon, embedded::defaultIcon + embedded::defaultIcon_size);
  return ctx;
}

std::expected<framework::Context, std::string> makeContext() { return makeContext(builtInSettings()); }

}  // namespace quorvane
