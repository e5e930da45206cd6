#include "framework/updater/manifest.h"

#include "framework/base/expected.h"
#include "framework/url/url.h"

namespace framework::updater {
namespace {

using nlohmann::json;

std::expected<std::string, std::string> absoluteUrl(const json& value, std::string_view field) {
  if (!value.is_string()) return std::unexpected("manifest field `" + std::string(field) + "` must be a string");
  const auto url = TRY(withContext(parseUrl(value.get_ref<const std::string&>()),
                                   "manifest field `" + std::string(field) + "` is not an absolute URL: "));
  if (url.scheme != "https") return std::unexpected("manifest field `" + std::string(field) + "` is not an https URL");
  return value.get<std::string>();
}

// A string field that may also be null; absent and null both give nothing.
std::expected<std::optional<std::string>, std::string> optionalString(const json& obj, const char* field) {
  auto it = obj.find(field);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(std::string("manifest field `") + field + "` must be a string or null");
  return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace

std::optional<JsonBody> parseJsonBody(std::string_view body) {
  bool tooDeep = false;
  json::parser_callback_t limit = [&tooDeep](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxManifestDepth) {
      tooDeep = true;
      return false;  // skipped, not built
    }
    return true;
  };
  json value = json::parse(body, limit, false);
  if (value.is_discarded()) return std::nullopt;
  return JsonBody{std::move(value), tooDeep};
}

std::expected<Manifest, std::string> parseManifest(json input) {
  if (!input.is_object()) return std::unexpected("the manifest is not a JSON object");
  Manifest m;
  m.json = std::move(input);
  const json& j = m.json;

  auto version = j.find("version");
  auto name = j.find("name");
  if (version != j.end() && name != j.end()) return std::unexpected("the manifest has both `version` and `name`");
  auto v = version != j.end() ? version : name;
  if (v == j.end()) return std::unexpected("the manifest has no `version`");
  if (!v->is_string()) return std::unexpected("manifest field `" + v.key() + "` must be a string");
  std::string_view text = v->get_ref<const std::string&>();
  text.remove_prefix(std::min(text.find_first_not_of('v'), text.size()));
  m.version = TRY(withContext(SemVer::parse(text), "manifest version: "));
  m.notes = TRY(optionalString(j, "notes"));
  if (auto pubDate = TRY(optionalString(j, "pub_date")))
    m.pubDate = TRY(withContext(DateTime::parse(*pubDate), "manifest field `pub_date`: "));
  if (auto it = j.find("url"); it != j.end()) m.url = TRY(absoluteUrl(*it, "url"));
  if (auto it = j.find("signature"); it != j.end()) {
    if (!it->is_string()) return std::unexpected("manifest field `signature` must be a string");
    m.signature = it->get<std::string>();
  }

  auto platforms = j.find("platforms");
  if (platforms != j.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return std::unexpected("manifest field `platforms` must be an object or null");
    std::map<std::string, PlatformEntry> entries;
    for (const auto& [key, entry] : platforms->items()) {
      std::string where = "platform entry `" + key + "`";
      if (!entry.is_object()) return std::unexpected(where + " must be an object");
      auto u = entry.find("url");
      auto s = entry.find("signature");
      if (u == entry.end()) return std::unexpected(where + " has no `url`");
      if (s == entry.end()) return std::unexpected(where + " has no `signature`");
      auto url = TRY(absoluteUrl(*u, where + " url"));
      if (!s->is_string()) return std::unexpected(where + " `signature` must be a string");
      entries.emplace(key, PlatformEntry{std::move(url), s->get<std::string>()});
    }
    m.platforms = std::move(entries);
  } else {
    if (!m.url) return std::unexpected("the manifest has neither `platforms` nor `url`");
    if (!m.signature) return std::unexpected("the manifest has neither `platforms` nor `signature`");
  }
  return m;
}

std::optional<std::pair<std::string, PlatformEntry>> choosePackage(const Manifest& m,
                                                                   const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    if (m.platforms) {
      if (auto it = m.platforms->find(key); it != m.platforms->end()) return std::pair{key, it->second};
    } else if (m.url && m.signature) {
      return std::pair{key, PlatformEntry{*m.url, *m.signature}};
    }
  }
  return std::nullopt;
}

}  // namespace framework::updater
