// The web engine's share of the user's disk on WebKitGTK: its folders and
// cookies, and the downloads pages start.
#include "framework/engine.h"

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/toplevel.h>
#include <wx/weakref.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "framework/base/expected.h"
#include "framework/modal.h"

namespace framework::engine {

namespace fs = std::filesystem;

namespace {

// The top-level window that holds view, or null.
wxWindow* windowOf(WebKitWebView* view) {
  if (!view) return nullptr;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  for (wxWindow* window : wxTopLevelWindows)
    if (window->GetHandle() == top) return window;
  return nullptr;
}

// Where the save dialog starts: the user's Downloads folder.
fs::path downloadsFolder() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return dir;
  return fs::path(g_get_home_dir()) / "Downloads";
}

// One download: the path the user chose, and the temporary name beside it
// that the engine writes, so the chosen name never holds a partial file.
struct Destination {
  fs::path chosen, partial;
  bool failed = false;
};

constexpr const char* kDestination = "framework-destination";

// The partial files of downloads under way; main thread only.
std::set<fs::path> unfinished;

Destination& destinationOf(WebKitDownload* download) {
  return *static_cast<Destination*>(g_object_get_data(G_OBJECT(download), kDestination));
}

// Shown from the event loop, not inside the engine's signal.
void tell(WebKitDownload* download, const std::string& message) {
  wxWeakRef<wxWindow> parent = windowOf(webkit_download_get_web_view(download));
  wxTheApp->CallAfter([parent, message] {
    wxMessageDialog box(parent.get(), wxString::FromUTF8(message), "Download", wxOK | wxICON_ERROR);
    showModal(box);
  });
}

void choose(WebKitDownload* download, const std::string& suggested) {
  Destination& dest = destinationOf(download);
  wxFileDialog dialog(windowOf(webkit_download_get_web_view(download)), "Save Download",
                      wxString::FromUTF8(downloadsFolder().string()),
                      wxString::FromUTF8(suggested.empty() ? "download" : suggested), wxFileSelectorDefaultWildcardStr,
                      wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
  if (showModal(dialog) != wxID_OK) {
    webkit_download_cancel(download);
    return;
  }
  const fs::path chosen = dialog.GetPath().utf8_string();
  std::string partial = (chosen.parent_path() / ("." + chosen.filename().string() + ".XXXXXX")).string();
  // Made here, 0600, so the name is ours; the engine writes over it.
  const int fd = ::mkstemp(partial.data());
  if (fd < 0) {
    const int err = errno;
    webkit_download_cancel(download);
    tell(download, "The download cannot be saved in " + chosen.parent_path().string() + ": " + std::strerror(err));
    return;
  }
  ::close(fd);
  dest.chosen = chosen;
  dest.partial = partial;
  unfinished.insert(dest.partial);
  gchar* uri = g_filename_to_uri(partial.c_str(), nullptr, nullptr);
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
}

gboolean onDecideDestination(WebKitDownload* download, gchar* suggested, gpointer) {
  // The dialog runs a loop of its own: not inside the engine's signal. The
  // download waits for its destination meanwhile.
  g_object_ref(download);
  wxTheApp->CallAfter([download, name = std::string(suggested ? suggested : "")] {
    choose(download, fs::path(name).filename().string());
    g_object_unref(download);
  });
  return TRUE;
}

// The partial file goes in onFinished; the user learns why, unless it was
// their own cancel.
void onFailed(WebKitDownload* download, GError* error, gpointer) {
  Destination& dest = destinationOf(download);
  dest.failed = true;
  if (!dest.partial.empty() && !g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
    tell(download, "The download could not be saved as " + dest.chosen.string() + ": " + error->message);
}

// After "failed" too, so the outcome is settled here.
void onFinished(WebKitDownload* download, gpointer) {
  Destination& dest = destinationOf(download);
  if (dest.partial.empty()) return;
  unfinished.erase(dest.partial);
  if (dest.failed) {
    ::unlink(dest.partial.c_str());
    return;
  }
  if (::rename(dest.partial.c_str(), dest.chosen.c_str()) != 0) {
    const int err = errno;
    ::unlink(dest.partial.c_str());
    tell(download, "The download cannot be saved as " + dest.chosen.string() + ": " + std::strerror(err));
  }
}

void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_object_set_data_full(G_OBJECT(download), kDestination, new Destination,
                         [](gpointer p) { delete static_cast<Destination*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(onFailed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(onFinished), nullptr);
}

std::expected<void, std::string> prepareWebKit() {
  // The engine keeps its folders under the program's name in the user's
  // cache and data folders; they hold the pages' cookies, storage and cache.
  const char* name = g_get_prgname();
  if (!name) return std::unexpected("the program has no name to keep the web engine's data under");
  const fs::path cache = fs::path(g_get_user_cache_dir()) / name;
  const fs::path data = fs::path(g_get_user_data_dir()) / name;
  TRY(withContext(privateDir(cache), "the web engine's cache folder "));
  TRY(withContext(privateDir(data), "the web engine's data folder "));
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(context);
  // Kept across launches, as the local storage is.
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                               (data / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_signal_connect(context, "download-started", G_CALLBACK(onDownloadStarted), nullptr);
  return {};
}

}  // namespace

void dropUnfinished() {
  // The engine writes to a name of its own beside the destination first.
  for (const auto& partial : unfinished)
    for (const auto& file : {partial, fs::path(partial.string() + ".wkdownload")}) ::unlink(file.c_str());
  unfinished.clear();
}

std::expected<void, std::string> prepare() {
  static const std::expected<void, std::string> done = prepareWebKit();
  return done;
}

}  // namespace framework::engine
