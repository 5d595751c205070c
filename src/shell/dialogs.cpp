/*
 * Asks the person for folders, files or a yes or no, in two interchangeable ways. The GTK way
 * posts the dialog to the main thread and blocks the caller on a future that the dialog's response
 * handler fulfils, so it has to be called from another thread: the main loop must stay free to
 * deliver the answer. The canned way shows nothing: it takes the next answer from a JSON array in
 * a file and logs the question beside it. In both, a cancelled chooser comes back as an empty
 * result.
 */
#include "shell/dialogs.hpp"

#include <gtk/gtk.h>

#include <fstream>
#include <future>
#include <sstream>

#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/atomic.hpp"
#include "shell/main_thread.hpp"

namespace pm::gtk {
namespace {

// Null when none of the program's windows has the focus; the dialog then has no parent.
GtkWindow* active_window() {
  GList* list = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = list; l; l = l->next)
    if (gtk_window_is_active(GTK_WINDOW(l->data))) found = GTK_WINDOW(l->data);
  // Only the list is ours to free, the windows in it are not.
  g_list_free(list);
  return found;
}

// Shows a native chooser on the main thread and waits for its answer on the calling thread.
std::vector<fs::path> choose(const std::string& title, GtkFileChooserAction action,
                             const std::optional<FileFilter>& filter, bool multiple) {
  // Shared, because a promise cannot be copied into the closure, and because the waiting thread
  // may wake and drop its copy while set_value is still returning on the main thread.
  auto promise = std::make_shared<std::promise<std::vector<fs::path>>>();
  auto future = promise->get_future();
  post_main([=] {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), active_window(), action, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
    if (filter) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, filter->name.c_str());
      // Extensions come without their dot: "png" becomes "*.png".
      for (const auto& ext : filter->extensions) gtk_file_filter_add_pattern(f, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), f);
    }
    // A lambda used as a C callback captures nothing, so the promise travels as a heap copy that
    // the response handler deletes.
    auto* p = new std::shared_ptr<std::promise<std::vector<fs::path>>>(promise);
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                       auto* pp = static_cast<std::shared_ptr<std::promise<std::vector<fs::path>>>*>(data);
                       std::vector<fs::path> out;
                       // Any other response, Cancel or a closed chooser, leaves the list empty.
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         for (GSList* l = files; l; l = l->next) {
                           out.emplace_back(static_cast<char*>(l->data));
                           g_free(l->data);
                         }
                         g_slist_free(files);
                       }
                       (*pp)->set_value(std::move(out));
                       delete pp;
                       // A native chooser is no widget: dropping the reference from its creation
                       // is what ends it.
                       g_object_unref(d);
                     }),
                     p);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  return future.get();
}

bool ask(const std::string& title, const std::string& text, bool question) {
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  post_main([=] {
    // The text goes through "%s" so that a percent sign in it is shown as it is.
    GtkWidget* dialog = gtk_message_dialog_new(
        active_window(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, question ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
        text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    auto* p = new std::shared_ptr<std::promise<bool>>(promise);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                       auto* pp = static_cast<std::shared_ptr<std::promise<bool>>*>(data);
                       (*pp)->set_value(response == GTK_RESPONSE_OK);
                       delete pp;
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     p);
    gtk_widget_show(dialog);
  });
  return future.get();
}

}  // namespace

std::optional<fs::path> GtkDialogs::pick_folder(const std::string& title) {
  auto r = choose(title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, std::nullopt, false);
  if (r.empty()) return std::nullopt;
  return r.front();
}

std::vector<fs::path> GtkDialogs::pick_files(const std::string& title, const std::optional<FileFilter>& filter,
                                             bool multiple) {
  return choose(title, GTK_FILE_CHOOSER_ACTION_OPEN, filter, multiple);
}

void GtkDialogs::message(const std::string& title, const std::string& text) { ask(title, text, false); }
bool GtkDialogs::confirm(const std::string& title, const std::string& text) { return ask(title, text, true); }

// Answers are used strictly in order, whatever their kind: with
// [{"folder":"/a"},{"confirm":true}], the first call returns the folder and leaves
// [{"confirm":true}]. An answer that does not fit the question is used up all the same.
json CannedDialogs::next(const std::string& kind, const std::string& title, const std::string& text) {
  // Held from reading to rewriting, so that two threads cannot take the same answer.
  std::lock_guard lock(m_);
  {
    // Written before the answers are read, so a question that finds none is still logged.
    std::ofstream log(file_.string() + ".log", std::ios::app);
    log << to_compact(json{{"kind", kind}, {"title", title}, {"text", text}}) << "\n";
  }
  std::ifstream in(file_, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  auto parsed = parse_strict(ss.str());
  if (!parsed.ok() || !parsed->is_array() || parsed->empty()) return nullptr;
  // Copied out first, since the erase destroys the element.
  json answer = (*parsed)[0];
  parsed->erase(parsed->begin());
  (void)write_atomic(file_, to_compact(*parsed));
  return answer;
}

std::optional<fs::path> CannedDialogs::pick_folder(const std::string& title) {
  auto a = next("folder", title, "");
  if (a.is_object() && a.contains("folder") && a["folder"].is_string()) return fs::path(a["folder"].get<std::string>());
  return std::nullopt;
}

// The filter and the multiple flag have no effect here: every string in the array is returned,
// other values are skipped.
std::vector<fs::path> CannedDialogs::pick_files(const std::string& title, const std::optional<FileFilter>&, bool) {
  auto a = next("files", title, "");
  std::vector<fs::path> out;
  if (a.is_object() && a.contains("files") && a["files"].is_array())
    for (const auto& f : a["files"])
      if (f.is_string()) out.emplace_back(f.get<std::string>());
  return out;
}

// The answer is ignored but still consumed, so the array needs an entry for each message too.
void CannedDialogs::message(const std::string& title, const std::string& text) { (void)next("message", title, text); }

bool CannedDialogs::confirm(const std::string& title, const std::string& text) {
  auto a = next("confirm", title, text);
  return a.is_object() && a.value("confirm", json(false)).is_boolean() && a["confirm"].get<bool>();
}

}  // namespace pm::gtk
