#include "platform/gui/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/bridge.hpp"
#include "platform/desktop_transfer.hpp"
#include "platform/dialog_closed.hpp"
#include "platform/long_answers.hpp"
#include "platform/main_queue.hpp"
#include "platform/secret_service.hpp"
#include "utils/error.hpp"
#include "utils/log.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "app_lib::platform::gui";
// Width of the band along the edges of a frameless window in which a press starts a resize.
constexpr int kResizeBorder = 5;
// Answers from this size on are fetched by the page under a one-time name below this path.
constexpr std::size_t kFetchedAnswerBytes = std::size_t{1} << 20;
constexpr std::string_view kLongAnswerPath = "/__answer/";
// How long events wait for the relay to take the replies made before them, when it does not say so.
constexpr guint kHeldEventsMaxMs = 5000;
// How long an answer waits to be fetched, and how often the answers are looked at for that.
constexpr auto kLongAnswerKept = std::chrono::minutes(2);
constexpr guint kLongAnswerSweepSeconds = 15;

class GtkShell;

struct WindowState {
  GtkShell* shell = nullptr;
  WindowConfig config;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // The test driver's frame watch: a tick callback while it runs.
  guint frame_watch = 0;
  int64_t frames = 0;
  int64_t last_frame_us = 0;
  int64_t longest_gap_us = 0;
  // The local files of the drag over the view, as its data arrived (the web view asks for it while the
  // drag moves); given to the page when the drag ends in a drop.
  GdkDragContext* drag = nullptr;
  std::vector<std::string> drag_uris;
  // The page shown now: a new number for every page the view commits (a reload included).
  uint64_t page = 0;
  // What goes to the page, in the order it was made. A reply reaches the page's relay later than a
  // script run after it, so events made after a reply wait until the relay has said that it took the
  // reply, and what was made after such events waits behind them. `unacknowledged`: replies handed to
  // the relay that it has not yet said it took.
  struct Reply {
    uint64_t id;
    uint64_t page;  // that made the call
    std::string text;
  };
  std::deque<std::variant<Reply, std::vector<QueuedEvent>>> outbox;
  unsigned unacknowledged = 0;
  guint held_timeout = 0;
};

// A call's reply channel into the page: answered once, on the loop thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // The page that made the call.
  std::string label;
  uint64_t page = 0;
};

void release(PendingReply& p) {
  webkit_script_message_reply_unref(p.reply);
  g_object_unref(p.context);
}

std::string current_uri(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

GtkFileFilter* make_filter(const FileFilter& f) {
  GtkFileFilter* filter = gtk_file_filter_new();
  std::string name = f.name;
  for (const auto& ext : f.extensions) {
    // Extensions match in any letter case.
    std::string pattern = "*.";
    for (char c : ext) {
      const char lo = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (lo == up) {
        if (c == '*' || c == '?' || c == '[' || c == ']') pattern += '\\';
        pattern += c;
      } else {
        pattern += '[';
        pattern += lo;
        pattern += up;
        pattern += ']';
      }
    }
    gtk_file_filter_add_pattern(filter, pattern.c_str());
  }
  gtk_file_filter_set_name(filter, name.c_str());
  return filter;
}

// The clipboard's local files (a file manager's copy) or, when it holds a picture and no text, the
// picture as PNG; empty when it holds neither (the web view's own paste then runs). Waits for the
// clipboard's owner inside the loop, as GTK's clipboard reads do.
DesktopTransfer clipboard_transfer() {
  DesktopTransfer out;
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  GdkAtom* targets = nullptr;
  gint count = 0;
  if (!gtk_clipboard_wait_for_targets(clipboard, &targets, &count)) return out;
  auto offered = [&](const char* name) {
    const GdkAtom atom = gdk_atom_intern_static_string(name);
    return std::find(targets, targets + count, atom) != targets + count;
  };
  auto contents = [&](const char* name) {
    std::string bytes;
    if (GtkSelectionData* d =
            gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern_static_string(name))) {
      gint length = 0;
      const guchar* data = gtk_selection_data_get_data_with_length(d, &length);
      if (data && length > 0)
        bytes.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
      gtk_selection_data_free(d);
    }
    return bytes;
  };
  for (const char* list : {"x-special/gnome-copied-files", "text/uri-list"}) {
    if (!offered(list)) continue;
    out.uris = local_file_uris(contents(list));
    if (!out.uris.empty()) break;
  }
  if (out.uris.empty() && !gtk_targets_include_text(targets, count) &&
      gtk_targets_include_image(targets, count, FALSE)) {
    std::string png = offered("image/png") ? contents("image/png") : std::string();
    if (png.empty()) {
      if (GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(clipboard)) {
        gchar* buffer = nullptr;
        gsize size = 0;
        if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr))
          png.assign(buffer, size);
        g_free(buffer);
        g_object_unref(pixbuf);
      }
    }
    if (!png.empty()) out.files.push_back({"clipboard.png", "image/png", std::move(png)});
  }
  g_free(targets);
  return out;
}

// Adds `dir` to the default icon theme's search path unless it is there already.
void add_icon_search_path(const fs::path& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  bool found = false;
  for (gint i = 0; i < count && !found; ++i) found = dir == paths[i];
  g_strfreev(paths);
  if (!found) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

// A dialog that can give no answer any more; each command says what that means to its caller.
DialogChannelClosed dialog_closed() {
  return DialogChannelClosed();
}

struct ChooserRequest {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title;
  std::vector<FileFilter> filters;
  std::string default_path;
  bool multiple = false;
};

// Shows a file chooser without waiting for it (no main loop of its own); `done` receives the chosen
// paths (none when cancelled) on the loop thread.
void show_file_chooser(GtkWindow* parent, const ChooserRequest& req,
                       std::function<void(std::vector<std::string>)> done) {
  using Done = std::function<void(std::vector<std::string>)>;
  const bool save = req.action == GTK_FILE_CHOOSER_ACTION_SAVE;
  const char* accept = save ? "_Save" : "_Open";
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(req.title.empty() ? nullptr : req.title.c_str(),
                                                             parent, req.action, accept, "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, req.multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  for (const auto& f : req.filters) gtk_file_chooser_add_filter(chooser, make_filter(f));
  if (!req.default_path.empty()) {
    std::error_code ec;
    fs::path p(req.default_path);
    if (fs::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else {
      if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec))
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      if (save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    }
  }
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        std::vector<std::string> out;
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
          for (GSList* it = files; it; it = it->next) {
            out.emplace_back(static_cast<char*>(it->data));
            g_free(it->data);
          }
          g_slist_free(files);
        }
        // The dialog's own reference goes once its signal is over.
        g_idle_add(
            +[](gpointer obj) -> gboolean {
              g_object_unref(obj);
              return G_SOURCE_REMOVE;
            },
            d);
        (*static_cast<Done*>(data))(std::move(out));
      }),
      new Done(std::move(done)), +[](gpointer data, GClosure*) { delete static_cast<Done*>(data); },
      GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Shows a message box without waiting for it; `done` runs on the loop thread when the user closes it.
void show_message(GtkWindow* parent, const MessageDialogOptions& o, std::function<void()> done) {
  using Done = std::function<void()>;
  const GtkMessageType type = o.kind == "error"     ? GTK_MESSAGE_ERROR
                              : o.kind == "warning" ? GTK_MESSAGE_WARNING
                                                    : GTK_MESSAGE_INFO;
  GtkWidget* d =
      gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", o.message.c_str());
  if (!o.title.empty()) gtk_window_set_title(GTK_WINDOW(d), o.title.c_str());
  g_signal_connect_data(
      d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint, gpointer data) {
        (*static_cast<Done*>(data))();
        gtk_widget_destroy(GTK_WIDGET(dialog));
      }),
      new Done(std::move(done)), +[](gpointer data, GClosure*) { delete static_cast<Done*>(data); },
      GConnectFlags(0));
  gtk_widget_show(d);
}

// A wait of another thread for one answer from the event loop; closed when the loop ends.
class LoopWait {
 public:
  virtual ~LoopWait() = default;
  virtual void close() = 0;
};

template <class T>
class LoopAnswer final : public LoopWait {
 public:
  void give(T value) {
    std::lock_guard lk(mu_);
    if (!value_ && !closed_) value_ = std::move(value);
    cv_.notify_all();
  }
  void close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // The answer; DialogChannelClosed when the loop ended without giving one.
  T take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return value_.has_value() || closed_; });
    if (!value_) throw dialog_closed();
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool closed_ = false;
};

class GtkShell final : public Shell,
                       public AppHandle,
                       public FacilityHost,
                       public Dialogs,
                       public ShellProbe {
 public:
  GtkShell(AppContext context, ShellHooks hooks, ShellOptions options)
      : context_(std::move(context)),
        hooks_(std::move(hooks)),
        options_(std::move(options)),
        queue_(std::make_shared<MainQueue>(
            [this] { g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::on_idle_drain, this, nullptr); })),
        bridge_(context_, *this, *this, hooks_.invoke, hooks_.is_sync_command),
        loop_thread_(std::this_thread::get_id()) {
    loop_ = g_main_loop_new(nullptr, FALSE);
    web_context_ = make_web_context();
  }

  ~GtkShell() override {
    // Dialogs waited for end with their error, the command running on the worker finishes and the
    // calls queued behind it are dropped; nothing posted from now on reaches this object.
    end_loop_waits();
    bridge_.stop_worker();
    queue_->close();
    // Calls whose answers will not come any more: their pages are closed with the windows below.
    for (auto& [id, reply] : pending_replies_) release(reply);
    pending_replies_.clear();
    if (answers_sweep_) g_source_remove(answers_sweep_);
    for (auto& w : windows_) {
      if (w->held_timeout) g_source_remove(w->held_timeout);
      if (w->window) gtk_widget_destroy(GTK_WIDGET(w->window));
      if (w->content) g_object_unref(w->content);
    }
    windows_.clear();
    if (drag_drop_hook_)
      g_signal_remove_emission_hook(g_signal_lookup("drag-drop", GTK_TYPE_WIDGET), drag_drop_hook_);
    if (tray_) g_object_unref(tray_);
    if (tray_menu_) gtk_widget_destroy(tray_menu_);
    if (session_bus_) g_object_unref(session_bus_);
    if (web_context_) g_object_unref(web_context_);
    // Let the destroyed widgets finish their pending work.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_main_loop_unref(loop_);
  }

  // ---- Shell
  AppHandle& handle() override { return *this; }
  const AppContext& context() const override { return context_; }

  int run() override {
    for (const auto& w : context_.config.windows)
      if (w.create) create_window(w);
    if (hooks_.setup) hooks_.setup(*this);
    if (!exit_requested_.load()) g_main_loop_run(loop_);
    end_loop_waits();
    return exit_code_.load();
  }

  void exit(int code) override {
    exit_code_.store(code);
    exit_requested_.store(true);
    queue_->post_task([this] { g_main_loop_quit(loop_); });
  }

  void post(std::function<void()> task) override { queue_->post_task(std::move(task)); }

  bool has_window(std::string_view label) const override { return find(label) != nullptr; }

  bool show_window(std::string_view label) override {
    auto* w = find(label);
    if (!w) return false;
    gtk_widget_show_all(GTK_WIDGET(w->window));
    gtk_window_deiconify(w->window);
    return true;
  }

  bool hide_window(std::string_view label) override {
    auto* w = find(label);
    if (!w) return false;
    gtk_widget_hide(GTK_WIDGET(w->window));
    return true;
  }

  bool focus_window(std::string_view label) override {
    auto* w = find(label);
    if (!w) return false;
    gtk_window_present_with_time(w->window, GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
    return true;
  }

  void create_tray(const TrayLayout& layout) override;
  ShellProbe* probe() override { return this; }

  // ---- ShellProbe (loop thread)
  bool activate_tray_item(std::string_view item_id) override;
  bool close_window(std::string_view label) override {
    auto* w = find(label);
    if (!w) return false;
    gtk_window_close(w->window);
    return true;
  }
  std::optional<nlohmann::ordered_json> window_state(std::string_view label) override;
  void evaluate(std::string_view label, const std::string& body, Done done) override;
  void snapshot(std::string_view label, const std::string& png_path, Done done) override;
  bool watch_frames(std::string_view label) override;
  std::optional<nlohmann::ordered_json> end_frame_watch(std::string_view label) override;

  // ---- AppHandle
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    queue_->post_event(std::string(event), event_payload_json(payload));
  }
  Dialogs& dialogs() override { return *this; }
  Opener& opener() override { return opener_; }

  // ---- Dialogs (any thread but the loop's; shown on the loop thread while the caller waits)
  std::optional<fs::path> pick_file(const std::vector<FileFilter>& filters) override {
    return chooser({GTK_FILE_CHOOSER_ACTION_OPEN, {}, filters, {}, false});
  }
  std::optional<fs::path> pick_folder() override {
    return chooser({GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, {}, {}, {}, false});
  }
  std::optional<fs::path> save_file(const std::string& default_name,
                                    const std::vector<FileFilter>& filters) override {
    return chooser({GTK_FILE_CHOOSER_ACTION_SAVE, {}, filters, default_name, false});
  }

  // ---- FacilityHost (loop thread)
  bool window_control(std::string_view label, WindowControl control) override;
  std::optional<nlohmann::ordered_json> window_query(std::string_view label, WindowQuery query) override;
  std::vector<std::string> window_labels() override {
    std::vector<std::string> out;
    for (auto& w : windows_) out.push_back(w->config.label);
    return out;
  }
  void open_dialog(const OpenDialogOptions& o, PathsDone done) override {
    show_file_chooser(main_gtk_window(),
                      {o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                       o.title, o.filters, o.default_path, o.multiple},
                      std::move(done));
  }
  void save_dialog(const SaveDialogOptions& o, PathDone done) override {
    show_file_chooser(main_gtk_window(),
                      {GTK_FILE_CHOOSER_ACTION_SAVE, o.title, o.filters, o.default_path, false},
                      [done = std::move(done)](std::vector<std::string> paths) {
                        done(paths.empty() ? std::nullopt : std::optional<std::string>(paths.front()));
                      });
  }
  void message_dialog(const MessageDialogOptions& o, ClosedDone done) override {
    show_message(main_gtk_window(), o, std::move(done));
  }

 private:
  WebKitWebContext* make_web_context();
  void create_window(const WindowConfig& config);
  void request_close(WindowState& w);
  void deliver_events(std::vector<QueuedEvent>& batch);

  WindowState* find(std::string_view label) const {
    for (auto& w : windows_)
      if (w->config.label == label) return w.get();
    return nullptr;
  }
  GtkWindow* main_gtk_window() const {
    auto* w = find("main");
    return w ? w->window : nullptr;
  }

  // From another thread: runs `start` on the loop thread with a callback for the answer and waits for
  // it, while the loop goes on. Throws DialogChannelClosed when the loop has ended or ends before the answer,
  // and on the loop thread itself, which cannot wait for its own work.
  template <class T>
  T on_loop_and_wait(std::function<void(std::function<void(T)>)> start) {
    if (std::this_thread::get_id() == loop_thread_) {
      log::error(kLogTarget, "a dialog was asked for on the event-loop thread, which cannot wait for it");
      throw dialog_closed();
    }
    auto wait = std::make_shared<LoopAnswer<T>>();
    {
      std::lock_guard lk(waits_mu_);
      if (loop_ended_) throw dialog_closed();
      std::erase_if(waits_, [](const auto& w) { return w.expired(); });
      waits_.push_back(wait);
    }
    queue_->post_task([wait, start = std::move(start)] { start([wait](T v) { wait->give(std::move(v)); }); });
    return wait->take();
  }

  // Ends every wait for the loop, and every later one, with DialogChannelClosed.
  void end_loop_waits() {
    std::vector<std::weak_ptr<LoopWait>> waits;
    {
      std::lock_guard lk(waits_mu_);
      loop_ended_ = true;
      waits.swap(waits_);
    }
    for (auto& w : waits)
      if (auto p = w.lock()) p->close();
  }

  std::optional<fs::path> chooser(ChooserRequest req) {
    auto paths = on_loop_and_wait<std::vector<std::string>>(
        [this, req = std::move(req)](std::function<void(std::vector<std::string>)> done) {
          show_file_chooser(main_gtk_window(), req, std::move(done));
        });
    return paths.empty() ? std::nullopt : std::optional<fs::path>(paths.front());
  }

  static gboolean on_idle_drain(gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    self->queue_->drain([self](std::vector<QueuedEvent>& batch) { self->deliver_events(batch); });
    return G_SOURCE_REMOVE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  // Keeps a long answer for the page to fetch; the short reply that names it, which the relay script
  // recognises ({"fetch": path}; answers of calls start with {"id":).
  std::string keep_long_answer(uint64_t page, std::string text);
  static gboolean on_answers_sweep(gpointer data);
  // Hands the page what may go now of what waits for it.
  void drain_outbox(WindowState& w);
  // Returns the reply to the call `id`; counted as unacknowledged when it goes to the window's page.
  void send_reply(uint64_t id, std::string text, WindowState* w);
  static gboolean on_held_timeout(gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer data);
  static gboolean on_view_button_press(GtkWidget*, GdkEventButton* event, gpointer data);
  static gboolean on_view_key_press(GtkWidget*, GdkEventKey* event, gpointer data);
  static void on_view_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                                guint, guint, gpointer user);
  static gboolean on_drag_drop_hook(GSignalInvocationHint*, guint n, const GValue* params, gpointer data);
  // Runs a script of the page's world in the window's page when it is one of the application's own.
  void run_in_page(WindowState& w, const std::string& body);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  AppContext context_;
  ShellHooks hooks_;
  ShellOptions options_;
  // Shared with the answers of calls still running, which may come after the shell has gone: they find
  // the queue closed and are dropped.
  std::shared_ptr<MainQueue> queue_;
  Bridge bridge_;
  XdgOpener opener_;
  std::thread::id loop_thread_;
  GMainLoop* loop_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::vector<std::unique_ptr<WindowState>> windows_;
  // The pages' calls waiting for their answers, by number (loop thread only).
  std::unordered_map<uint64_t, PendingReply> pending_replies_;
  // Long answers waiting for their pages to fetch them, and the timer that lets go of those not fetched.
  LongAnswers long_answers_{kLongAnswerKept};
  guint answers_sweep_ = 0;
  uint64_t last_page_ = 0;
  uint64_t last_reply_ = 0;
  AppIndicator* tray_ = nullptr;
  GtkWidget* tray_menu_ = nullptr;
  gulong drag_drop_hook_ = 0;
  // Held while the tray lives: the indicator's connection.
  GDBusConnection* session_bus_ = nullptr;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> exit_requested_{false};
  std::mutex waits_mu_;
  bool loop_ended_ = false;
  std::vector<std::weak_ptr<LoopWait>> waits_;
};

WebKitWebContext* GtkShell::make_web_context() {
  // Page storage (local storage, caches) lives beside the program's own files.
  WebKitWebsiteDataManager* data = nullptr;
  try {
    const fs::path base = app_data_dir() / "webview";
    const std::string cache = std::string(g_get_user_cache_dir()) + "/" + context_.config.identifier;
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  } catch (const AppError& e) {
    log::warn(kLogTarget, "page storage is not kept: " + e.to_text());
    data = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), &GtkShell::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return ctx;
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<ResolvedAsset> asset;
  if (is_app_url(uri) && path && std::string_view(path).starts_with(kLongAnswerPath)) {
    // A long answer, once (see keep_long_answer).
    if (auto text = self->long_answers_.take(std::string_view(path).substr(kLongAnswerPath.size()))) {
      asset = ResolvedAsset{};
      asset->bytes = std::move(*text);
      asset->mime_type = "application/json";
    }
  } else if (is_app_url(uri) && self->context_.assets) {
    asset = resolve_asset(*self->context_.assets, path ? path : "/");
  }
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = new std::string(std::move(asset->bytes));
  const auto size = static_cast<gint64>(bytes->size());
  GInputStream* stream =
      g_memory_input_stream_new_from_data(bytes->data(), static_cast<gssize>(bytes->size()), [](gpointer) {});
  // The buffer lives as long as the stream.
  g_object_set_data_full(G_OBJECT(stream), "corvane-bytes", bytes,
                         [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

std::string GtkShell::keep_long_answer(uint64_t page, std::string text) {
  const std::string path = std::string(kLongAnswerPath) +
                           long_answers_.keep(page, std::move(text), std::chrono::steady_clock::now());
  if (!answers_sweep_)
    answers_sweep_ = g_timeout_add_seconds(kLongAnswerSweepSeconds, &on_answers_sweep, this);
  return "{\"fetch\":\"" + path + "\"}";
}

gboolean GtkShell::on_answers_sweep(gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (self->long_answers_.expire(std::chrono::steady_clock::now())) return G_SOURCE_CONTINUE;
  self->answers_sweep_ = 0;
  return G_SOURCE_REMOVE;
}

void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // The page that was there has gone with everything it did not fetch.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* w = static_cast<WindowState*>(data);
  w->shell->long_answers_.drop_page(w->page);
  w->page = ++w->shell->last_page_;
  // The replies of the page that went are not taken any more; what waited goes on (its replies to the
  // page that went, its events to the new one).
  w->unacknowledged = 0;
  w->shell->drain_outbox(*w);
}

gboolean GtkShell::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                     WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  GtkShell* self = w->shell;
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  const std::string message = text ? text : "";
  g_free(text);

  if (message == kRelayTook) {
    // The relay has taken a reply: the events made after it may follow.
    if (w->unacknowledged > 0 && --w->unacknowledged == 0) self->drain_outbox(*w);
    JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, none);
    g_object_unref(none);
    return TRUE;
  }

  CallOrigin origin;
  origin.page_url = current_uri(w->view);
  origin.app_page = is_app_url(origin.page_url);
  origin.window_label = w->config.label;
  origin.webview_label = w->config.label;

  const uint64_t id = ++self->last_reply_;
  self->pending_replies_.emplace(
      id, PendingReply{webkit_script_message_reply_ref(reply),
                       JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), w->config.label, w->page});
  // The answer may come from any thread, also after the shell has gone; only the queue is used then.
  self->bridge_.handle(origin, message, [self, queue = self->queue_, id](std::string reply_text) {
    // Answers go through the same queue as events, so a page sees them in the order they were made.
    // The task runs only while the shell lives (a closed queue drops it).
    queue->post_task([self, id, text = std::move(reply_text)]() mutable {
      auto it = self->pending_replies_.find(id);
      if (it == self->pending_replies_.end()) return;
      WindowState* asker = self->find(it->second.label);
      if (asker && asker->page != it->second.page) asker = nullptr;  // its page has gone
      // A long answer is fetched by the page (the relay script) under a one-time name: handed over as a
      // message, its text would hold this thread and then the page's while it is copied across. The
      // answer to a page that has gone meanwhile is not kept.
      if (text.size() >= kFetchedAnswerBytes)
        text = asker ? self->keep_long_answer(it->second.page, std::move(text)) : std::string("null");
      if (asker && !asker->outbox.empty()) {
        asker->outbox.emplace_back(WindowState::Reply{id, asker->page, std::move(text)});
        return;
      }
      self->send_reply(id, std::move(text), asker);
    });
  });
  return TRUE;
}

void GtkShell::send_reply(uint64_t id, std::string text, WindowState* w) {
  auto it = pending_replies_.find(id);
  if (it == pending_replies_.end()) return;
  // From the text's bytes: read as UTF-8 without a search for its end, into a string of one byte a
  // character where the text allows it.
  GBytes* bytes = g_bytes_new_static(text.data(), text.size());
  JSCValue* v = jsc_value_new_string_from_bytes(it->second.context, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(it->second.reply, v);
  g_object_unref(v);
  release(it->second);
  pending_replies_.erase(it);
  if (w) ++w->unacknowledged;
}

void GtkShell::deliver_events(std::vector<QueuedEvent>& batch) {
  if (batch.empty()) return;
  for (auto& w : windows_) {
    // Events are for the application's own pages only.
    if (!w->view || !is_app_url(current_uri(w->view))) continue;
    w->outbox.emplace_back(batch);
    drain_outbox(*w);
  }
}

void GtkShell::drain_outbox(WindowState& w) {
  // Through the relay, which hands the page its replies and events in the order they came to it (a long
  // reply that is still being fetched holds what came after it).
  const std::string world(kBridgeWorld);
  while (!w.outbox.empty()) {
    auto& next = w.outbox.front();
    if (auto* reply = std::get_if<WindowState::Reply>(&next)) {
      send_reply(reply->id, std::move(reply->text), reply->page == w.page ? &w : nullptr);
    } else {
      if (w.unacknowledged > 0) break;
      auto& batch = std::get<std::vector<QueuedEvent>>(next);
      if (w.view && is_app_url(current_uri(w.view))) {
        const std::string script = event_relay_script(batch);
        webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()),
                                            world.c_str(), nullptr, nullptr, nullptr, nullptr);
      }
    }
    w.outbox.pop_front();
  }
  if (w.outbox.empty() && w.held_timeout) {
    g_source_remove(w.held_timeout);
    w.held_timeout = 0;
  } else if (!w.outbox.empty() && !w.held_timeout) {
    w.held_timeout = g_timeout_add(kHeldEventsMaxMs, &on_held_timeout, &w);
  }
}

gboolean GtkShell::on_held_timeout(gpointer data) {
  // A relay that never says it took its replies (a page that broke) does not hold the rest for good.
  auto* w = static_cast<WindowState*>(data);
  w->held_timeout = 0;
  log::warn(kLogTarget, "the page did not say that it took its replies; what was made after them goes on");
  w->unacknowledged = 0;
  w->shell->drain_outbox(*w);
  return G_SOURCE_REMOVE;
}

void GtkShell::create_window(const WindowConfig& config) {
  auto state = std::make_unique<WindowState>();
  WindowState* w = state.get();
  w->shell = this;
  w->config = config;
  w->page = ++last_page_;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = GTK_WINDOW(window);
  gtk_window_set_title(w->window, config.title.c_str());
  gtk_window_set_default_size(w->window, config.width, config.height);
  GdkGeometry geometry{};
  int hints = 0;
  if (config.min_width || config.min_height) {
    geometry.min_width = config.min_width.value_or(0);
    geometry.min_height = config.min_height.value_or(0);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width || config.max_height) {
    geometry.max_width = config.max_width.value_or(G_MAXSHORT);
    geometry.max_height = config.max_height.value_or(G_MAXSHORT);
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(w->window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  gtk_window_set_decorated(w->window, config.decorations);
  gtk_window_set_resizable(w->window, config.resizable);
  gtk_window_set_deletable(w->window, config.closable);
  gtk_window_set_keep_above(w->window, config.always_on_top);
  gtk_window_set_keep_below(w->window, config.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(w->window, config.skip_taskbar);
  gtk_window_set_accept_focus(w->window, config.focusable);
  gtk_window_set_focus_on_map(w->window, config.focus);
  if (config.visible_on_all_workspaces) gtk_window_stick(w->window);
  if (config.x && config.y)
    gtk_window_move(w->window, *config.x, *config.y);
  else if (config.center)
    gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
  if (config.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
      gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  const WindowIcon& icon = context_.default_window_icon;
  if (!icon.rgba.empty()) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                 icon.height, icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(w->window, pixbuf);
    g_object_unref(pixbuf);
  }

  // The page's scripts: the shell's relay in its own world, then its interface and the extra scripts
  // in the page's world; main frame only.
  w->content = webkit_user_content_manager_new();
  const std::string world(kBridgeWorld), handler(kBridgeHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, handler.c_str(),
                                                                         world.c_str());
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(w->content, signal.c_str(), G_CALLBACK(&GtkShell::on_script_message), w);
  auto add_script = [&](std::string_view source, const char* world_name) {
    const std::string text(source);
    WebKitUserScript* s =
        world_name ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world_name,
                                                      nullptr, nullptr)
                   : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, s);
    webkit_user_script_unref(s);
  };
  add_script(bridge_relay_script(), world.c_str());
  add_script(bridge_page_script(), nullptr);
  for (const auto& s : options_.init_scripts) add_script(s, nullptr);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                            "user-content-manager", w->content, nullptr));
  w->view = WEBKIT_WEB_VIEW(view);
  if (config.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  g_signal_connect(view, "create", G_CALLBACK(&GtkShell::on_create), w);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkShell::on_web_process_terminated), w);
  g_signal_connect(view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), w);
  if (!config.decorations && config.resizable)
    g_signal_connect(view, "button-press-event", G_CALLBACK(&GtkShell::on_view_button_press), w);
  // Pictures and files from the desktop, which the web view gives its page without their data.
  g_signal_connect(view, "key-press-event", G_CALLBACK(&GtkShell::on_view_key_press), w);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(&GtkShell::on_view_drag_data), w);
  if (!drag_drop_hook_) {
    // The web view's own handler ends the drop's emission; a hook sees it first.
    drag_drop_hook_ = g_signal_add_emission_hook(g_signal_lookup("drag-drop", GTK_TYPE_WIDGET), 0,
                                                 &GtkShell::on_drag_drop_hook, this, nullptr);
  }
  gtk_container_add(GTK_CONTAINER(window), view);

  g_signal_connect(window, "delete-event", G_CALLBACK(&GtkShell::on_delete), w);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(&GtkShell::on_focus_change), w);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(&GtkShell::on_focus_change), w);

  webkit_web_view_load_uri(w->view, app_page_url(config.url).c_str());
  if (config.maximized) gtk_window_maximize(w->window);
  if (config.fullscreen) gtk_window_fullscreen(w->window);
  if (config.visible) {
    gtk_widget_show_all(window);
    if (config.focus) gtk_widget_grab_focus(view);
  }
  windows_.push_back(std::move(state));
}

void GtkShell::request_close(WindowState& w) {
  WindowEvent event{WindowEvent::Kind::CloseRequested};
  if (hooks_.window_event) hooks_.window_event(*this, w.config.label, event);
  if (event.prevent_close) return;
  WindowEvent destroyed{WindowEvent::Kind::Destroyed};
  if (hooks_.window_event) hooks_.window_event(*this, w.config.label, destroyed);
  long_answers_.drop_page(w.page);
  if (w.held_timeout) g_source_remove(w.held_timeout);
  gtk_widget_destroy(GTK_WIDGET(w.window));
  g_object_unref(w.content);
  std::erase_if(windows_, [&](const auto& p) { return p.get() == &w; });
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  w->shell->request_close(*w);
  return TRUE;  // the window is destroyed by request_close when nothing kept it
}

gboolean GtkShell::on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  WindowEvent e{event->in ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused};
  if (w->shell->hooks_.window_event) w->shell->hooks_.window_event(*w->shell, w->config.label, e);
  return FALSE;
}

gboolean GtkShell::on_view_button_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (event->button != 1 || event->type != GDK_BUTTON_PRESS || gtk_window_is_maximized(w->window))
    return FALSE;
  const int width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
  const bool left = event->x < kResizeBorder, right = event->x >= width - kResizeBorder;
  const bool top = event->y < kResizeBorder, bottom = event->y >= height - kResizeBorder;
  GdkWindowEdge edge;
  if (top && left)
    edge = GDK_WINDOW_EDGE_NORTH_WEST;
  else if (top && right)
    edge = GDK_WINDOW_EDGE_NORTH_EAST;
  else if (bottom && left)
    edge = GDK_WINDOW_EDGE_SOUTH_WEST;
  else if (bottom && right)
    edge = GDK_WINDOW_EDGE_SOUTH_EAST;
  else if (top)
    edge = GDK_WINDOW_EDGE_NORTH;
  else if (bottom)
    edge = GDK_WINDOW_EDGE_SOUTH;
  else if (left)
    edge = GDK_WINDOW_EDGE_WEST;
  else if (right)
    edge = GDK_WINDOW_EDGE_EAST;
  else
    return FALSE;
  gtk_window_begin_resize_drag(w->window, edge, static_cast<gint>(event->button),
                               static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                               event->time);
  return TRUE;
}

void GtkShell::run_in_page(WindowState& w, const std::string& body) {
  if (!is_app_url(current_uri(w.view))) return;
  webkit_web_view_call_async_javascript_function(w.view, body.c_str(), static_cast<gssize>(body.size()),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean GtkShell::on_view_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
  const bool paste =
      (mods == GDK_CONTROL_MASK && (event->keyval == GDK_KEY_v || event->keyval == GDK_KEY_V)) ||
      (mods == GDK_SHIFT_MASK && event->keyval == GDK_KEY_Insert);
  if (!paste || !is_app_url(current_uri(w->view))) return FALSE;
  DesktopTransfer transfer = clipboard_transfer();
  if (transfer.empty()) return FALSE;
  w->shell->run_in_page(*w, paste_event_script(transfer));
  return TRUE;
}

void GtkShell::on_view_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                                 guint, guint, gpointer user) {
  auto* w = static_cast<WindowState*>(user);
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;
  std::string list;
  for (gchar** u = uris; *u; ++u) list += std::string(*u) + "\n";
  g_strfreev(uris);
  w->drag = context;
  w->drag_uris = local_file_uris(list);
}

gboolean GtkShell::on_drag_drop_hook(GSignalInvocationHint*, guint n, const GValue* params, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (n < 4) return TRUE;
  auto* widget = g_value_get_object(&params[0]);
  auto* context = static_cast<GdkDragContext*>(g_value_get_object(&params[1]));
  for (auto& w : self->windows_) {
    if (static_cast<gpointer>(w->view) != widget || w->drag != context || w->drag_uris.empty()) continue;
    DesktopTransfer transfer;
    transfer.uris = std::move(w->drag_uris);
    w->drag = nullptr;
    w->drag_uris.clear();
    // After the web view's own drop, which the page sees without the files.
    self->run_in_page(*w,
                      drop_event_script(transfer, g_value_get_int(&params[2]), g_value_get_int(&params[3])));
  }
  return TRUE;  // stays installed
}

void GtkShell::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                         gpointer) {
  log::error(kLogTarget, "the page's web process ended (reason " + std::to_string(static_cast<int>(reason)) +
                             "); reloading");
  webkit_web_view_reload(view);
}

bool GtkShell::window_control(std::string_view label, WindowControl control) {
  WindowState* w = find(label);
  if (!w) return false;
  switch (control) {
    case WindowControl::StartDragging: {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w->window));
      GdkSeat* seat = gdk_display_get_default_seat(display);
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return true;
      gint x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(w->window, 1, x, y, GDK_CURRENT_TIME);
      return true;
    }
    case WindowControl::Minimize:
      gtk_window_iconify(w->window);
      return true;
    case WindowControl::Maximize:
      gtk_window_maximize(w->window);
      return true;
    case WindowControl::Unmaximize:
      gtk_window_unmaximize(w->window);
      return true;
    case WindowControl::ToggleMaximize:
      if (gtk_window_is_maximized(w->window))
        gtk_window_unmaximize(w->window);
      else
        gtk_window_maximize(w->window);
      return true;
    case WindowControl::Close:
      // Handled like the window manager's close button; leave the call first.
      post([this, l = std::string(label)] {
        if (WindowState* ws = find(l)) request_close(*ws);
      });
      return true;
    case WindowControl::SetFocus:
      return focus_window(label);
  }
  return false;
}

std::optional<nlohmann::ordered_json> GtkShell::window_query(std::string_view label, WindowQuery query) {
  WindowState* w = find(label);
  if (!w) return std::nullopt;
  GtkWidget* widget = GTK_WIDGET(w->window);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
  const int scale = gtk_widget_get_scale_factor(widget);
  using J = nlohmann::ordered_json;
  auto size = [&](int width, int height) { return J{{"width", width * scale}, {"height", height * scale}}; };
  switch (query) {
    case WindowQuery::IsMaximized:
      return J(static_cast<bool>(gtk_window_is_maximized(w->window)));
    case WindowQuery::IsMinimized:
      return J((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    case WindowQuery::IsFocused:
      return J(static_cast<bool>(gtk_window_is_active(w->window)));
    case WindowQuery::IsVisible:
      return J(static_cast<bool>(gtk_widget_get_visible(widget)));
    case WindowQuery::IsDecorated:
      return J(static_cast<bool>(gtk_window_get_decorated(w->window)));
    case WindowQuery::IsResizable:
      return J(static_cast<bool>(gtk_window_get_resizable(w->window)));
    case WindowQuery::IsFullscreen:
      return J((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    case WindowQuery::IsMaximizable:
      return J(w->config.maximizable);
    case WindowQuery::IsMinimizable:
      return J(w->config.minimizable);
    case WindowQuery::IsClosable:
      return J(w->config.closable);
    case WindowQuery::Title:
      return J(std::string(gtk_window_get_title(w->window) ? gtk_window_get_title(w->window) : ""));
    case WindowQuery::InnerSize:
      return size(gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
    case WindowQuery::OuterSize: {
      GdkRectangle r{0, 0, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget)};
      if (gdk) gdk_window_get_frame_extents(gdk, &r);
      return size(r.width, r.height);
    }
    case WindowQuery::InnerPosition:
    case WindowQuery::OuterPosition: {
      gint x = 0, y = 0;
      gtk_window_get_position(w->window, &x, &y);
      return J{{"x", x * scale}, {"y", y * scale}};
    }
    case WindowQuery::ScaleFactor:
      return J(static_cast<double>(scale));
  }
  return std::nullopt;
}

void GtkShell::create_tray(const TrayLayout& layout) {
  if (layout.icon.rgba.empty()) throw std::runtime_error("the tray needs an icon");
  // Indicator hosts are reached over the session bus. Where none runs (a minimal desktop, a su shell,
  // a build machine) the program runs without a tray instead of leaving the indicator to find out.
  if (!secret_service::session_bus_configured()) {
    log::warn(kLogTarget, "no D-Bus session bus: the program runs without a tray icon");
    return;
  }
  GError* bus_error = nullptr;
  session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
  if (!session_bus_) {
    log::warn(kLogTarget, std::string("the D-Bus session bus does not answer (") +
                              (bus_error ? bus_error->message : "unknown error") +
                              "): the program runs without a tray icon");
    if (bus_error) g_error_free(bus_error);
    return;
  }
  // The indicator takes its icon from a file: the pixels are written as a PNG into a private folder.
  const fs::path dir = fs::path(g_get_user_runtime_dir()) / (context_.config.identifier + "-tray");
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::permissions(dir, fs::perms::owner_all, ec);
  const std::string icon_name = "corvane-tray";
  const fs::path icon_path = dir / (icon_name + ".png");
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(layout.icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, layout.icon.width,
                               layout.icon.height, layout.icon.width * 4, nullptr, nullptr);
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, icon_path.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error("cannot write the tray icon: " + text);
  }

  tray_menu_ = gtk_menu_new();
  g_object_ref_sink(tray_menu_);
  GtkWidget* first = nullptr;
  for (const auto& item : layout.items) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
    if (!first) first = mi;
    g_object_set_data_full(G_OBJECT(mi), "corvane-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                       auto* self = static_cast<GtkShell*>(data);
                       const char* id =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "corvane-id"));
                       if (self->hooks_.tray_menu && id) self->hooks_.tray_menu(*self, id);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_), mi);
  }
  gtk_widget_show_all(tray_menu_);

  // Where no indicator host answers, the indicator falls back to a status icon, which looks for the
  // folder of its icon in the icon theme's search path and, when the folder is not there, reads on past
  // the end of that list (a heap over-read that crashes or compares garbage). With the folder in the
  // search path first, that lookup ends at it.
  add_icon_search_path(dir);
  tray_ = app_indicator_new_with_path(context_.config.identifier.c_str(), icon_name.c_str(),
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
  if (!tray_) throw std::runtime_error("cannot create the tray icon");
  app_indicator_set_title(tray_, layout.tooltip.c_str());
  app_indicator_set_menu(tray_, GTK_MENU(tray_menu_));
  // Indicator hosts open the menu on a left click; a middle click runs the first item (show).
  if (first) app_indicator_set_secondary_activate_target(tray_, first);
  app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
}

bool GtkShell::activate_tray_item(std::string_view item_id) {
  if (!tray_menu_) return false;
  GList* items = gtk_container_get_children(GTK_CONTAINER(tray_menu_));
  GtkWidget* found = nullptr;
  for (GList* it = items; it && !found; it = it->next) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(it->data), "corvane-id"));
    if (id && item_id == id) found = GTK_WIDGET(it->data);
  }
  g_list_free(items);
  if (!found) return false;
  gtk_menu_item_activate(GTK_MENU_ITEM(found));
  return true;
}

std::optional<nlohmann::ordered_json> GtkShell::window_state(std::string_view label) {
  WindowState* w = find(label);
  if (!w) return std::nullopt;
  const char* title = gtk_window_get_title(w->window);
  const char* page_title = webkit_web_view_get_title(w->view);
  nlohmann::ordered_json state = nlohmann::ordered_json::object();
  state["visible"] = static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w->window)));
  state["focused"] = static_cast<bool>(gtk_window_is_active(w->window));
  state["url"] = current_uri(w->view);
  state["title"] = title ? title : "";
  state["page_title"] = page_title ? page_title : "";
  state["loading"] = static_cast<bool>(webkit_web_view_is_loading(w->view));
  state["long_answers"] = long_answers_.count();
  return state;
}

void GtkShell::evaluate(std::string_view label, const std::string& body, Done done) {
  WindowState* w = find(label);
  if (!w) return done(false, "no window " + std::string(label));
  auto* pending = new Done(std::move(done));
  webkit_web_view_call_async_javascript_function(
      w->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string text = error ? error->message : "the script failed";
          if (error) g_error_free(error);
          return (*done)(false, text);
        }
        nlohmann::ordered_json out;
        if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
          char* json = jsc_value_to_json(value, 0);
          if (json) out = nlohmann::ordered_json::parse(json, nullptr, false);
          g_free(json);
          if (out.is_discarded()) out = nullptr;
        }
        g_object_unref(value);
        (*done)(true, out);
      },
      pending);
}

void GtkShell::snapshot(std::string_view label, const std::string& png_path, Done done) {
  WindowState* w = find(label);
  if (!w) return done(false, "no window " + std::string(label));
  struct Job {
    Done done;
    std::string path;
  };
  auto* job = new Job{std::move(done), png_path};
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
          std::string text = error ? error->message : "no snapshot";
          if (error) g_error_free(error);
          return job->done(false, text);
        }
        const int width = cairo_image_surface_get_width(surface),
                  height = cairo_image_surface_get_height(surface);
        const cairo_status_t status = cairo_surface_write_to_png(surface, job->path.c_str());
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS)
          return job->done(false,
                           std::string("cannot write the snapshot: ") + cairo_status_to_string(status));
        job->done(true, nlohmann::ordered_json{{"width", width}, {"height", height}});
      },
      job);
}

bool GtkShell::watch_frames(std::string_view label) {
  WindowState* w = find(label);
  if (!w) return false;
  if (w->frame_watch) gtk_widget_remove_tick_callback(GTK_WIDGET(w->window), w->frame_watch);
  // The first gap runs from now: a loop held up from the start draws its first frame late.
  w->frames = 0;
  w->last_frame_us = g_get_monotonic_time();
  w->longest_gap_us = 0;
  // A tick callback keeps the frame clock drawing while it is installed.
  w->frame_watch = gtk_widget_add_tick_callback(
      GTK_WIDGET(w->window),
      +[](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
        auto* ws = static_cast<WindowState*>(data);
        const int64_t now = g_get_monotonic_time();
        ws->longest_gap_us = std::max(ws->longest_gap_us, now - ws->last_frame_us);
        ws->last_frame_us = now;
        ++ws->frames;
        return G_SOURCE_CONTINUE;
      },
      w, nullptr);
  return true;
}

std::optional<nlohmann::ordered_json> GtkShell::end_frame_watch(std::string_view label) {
  WindowState* w = find(label);
  if (!w || !w->frame_watch) return std::nullopt;
  gtk_widget_remove_tick_callback(GTK_WIDGET(w->window), w->frame_watch);
  w->frame_watch = 0;
  return nlohmann::ordered_json{{"frames", w->frames},
                                {"longest_gap_ms", static_cast<double>(w->longest_gap_us) / 1000.0}};
}

}  // namespace

std::unique_ptr<Shell> make_gtk_shell(AppContext context, ShellHooks hooks, ShellOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open the display");
  g_set_prgname(context.config.identifier.c_str());
  g_set_application_name(context.config.product_name.c_str());
  return std::make_unique<GtkShell>(std::move(context), std::move(hooks), std::move(options));
}

}  // namespace corvane
