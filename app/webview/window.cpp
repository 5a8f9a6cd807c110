/*
 * Runs a GTK window around a WebKit view whose page comes from the application scheme, answered
 * from the embedded files on GLib worker threads. Calls posted by the relay script arrive through
 * the script message handler, pass bridge_allowed and are dispatched by handle_call. Every answer
 * and event, from any thread, goes into the shared PageQueue. Its waker posts drain() to the GUI
 * thread, which turns each message into one evaluation of __reply or __emit. App::run must come
 * first: it builds everything and blocks in gtk_main until the window is destroyed.
 */
#include "app/webview/window.hpp"

#include <cmath>
#include <map>
#include <optional>
#include <utility>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "app/webview/edges.hpp"
#include "app/webview/grant.hpp"
#include "app/webview/host_scripts.hpp"
#include "common/log.hpp"

// Defined only in the end-to-end test build of the launcher (app/webview/automation/): it lets
// WebDriver drive this context's one view. The shipped launcher has no definition, so it never
// allows automation.
extern "C" __attribute__((weak)) void zlv_webview_allow_automation(WebKitWebContext* context,
                                                                   WebKitWebView* const* view);

namespace zelv_launcher_lib::webview {

namespace {

constexpr std::string_view log_target = "zelv_launcher_lib::webview";

// ---- Application scheme ---------------------------------------------------------------------
// Requests are answered off the GUI thread (a GTask in GLib's pool decompresses the file) and
// finished back on it.

struct SchemeJob {
    // Held by value in the job, so the worker thread reads only the job and never the Impl.
    PageFiles files;
    std::string address;
    Answer answer;
};

// The boolean carries nothing. Completing the task is what makes its callback run in the main
// context the task was created in, with the answer left in the job.
void answer_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<SchemeJob*>(data);
    job->answer = answer_request(job->files, job->address, app_origin);
    g_task_return_boolean(task, TRUE);
}

// Builds the response on the GUI thread and logs any status other than 200 with its body.
void finish_scheme_request(GObject* source, GAsyncResult* result, gpointer) {
    auto* request = WEBKIT_URI_SCHEME_REQUEST(source);
    auto* job = static_cast<SchemeJob*>(g_task_get_task_data(G_TASK(result)));
    if (job->answer.status != 200) {
        zlv::log::warn(log_target, "{}: {}", job->address, job->answer.body);
    }
    // The body moves to a heap string that the GBytes owns and deletes with its last reference, so
    // the stream outlives the job without a copy.
    auto* body = new std::string(std::move(job->answer.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(job->answer.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, job->answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(app_origin).c_str());
    // Also as a header, so that the page's own fetches see the type the view uses.
    soup_message_headers_append(headers, "Content-Type", job->answer.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Drops only the local references; the request keeps what it needs.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// data is the &context.files registered in make_web_context. The job belongs to the task through
// its destroy notify. The task's source object is the request, which finish_scheme_request gets
// back as source, and running it in a thread keeps the task alive past the unref below.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* job = new SchemeJob{*static_cast<PageFiles*>(data), webkit_uri_scheme_request_get_uri(request), {}};
    GTask* task = g_task_new(request, nullptr, finish_scheme_request, nullptr);
    g_task_set_task_data(task, job, [](gpointer p) { delete static_cast<SchemeJob*>(p); });
    g_task_run_in_thread(task, answer_in_thread);
    g_object_unref(task);
}

// Maps each Edge to the GDK edge of the same name; a value outside the listed cases falls through
// to south-east.
GdkWindowEdge gdk_edge(Edge edge) {
    switch (edge) {
        case Edge::north_west:
            return GDK_WINDOW_EDGE_NORTH_WEST;
        case Edge::north:
            return GDK_WINDOW_EDGE_NORTH;
        case Edge::north_east:
            return GDK_WINDOW_EDGE_NORTH_EAST;
        case Edge::west:
            return GDK_WINDOW_EDGE_WEST;
        case Edge::east:
            return GDK_WINDOW_EDGE_EAST;
        case Edge::south_west:
            return GDK_WINDOW_EDGE_SOUTH_WEST;
        case Edge::south:
            return GDK_WINDOW_EDGE_SOUTH;
        case Edge::south_east:
            return GDK_WINDOW_EDGE_SOUTH_EAST;
    }
    return GDK_WINDOW_EDGE_SOUTH_EAST;
}

std::string js_bool(bool value) {
    return value ? "true" : "false";
}

// The icon's pixels as a pixbuf over them (they are used in place), or none when they do not
// make a picture of the stated size.
GdkPixbuf* icon_pixbuf(const Icon& art) {
    // The buffer must hold exactly width × height × 4 bytes, counted in size_t; a 16 × 16 icon
    // needs 1024. The pixbuf has no destroy function, so the Icon's pixels must outlive it.
    if (art.width <= 0 || art.height <= 0 ||
        art.rgba.size() != static_cast<std::size_t>(art.width) * static_cast<std::size_t>(art.height) * 4) {
        return nullptr;
    }
    return gdk_pixbuf_new_from_data(art.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, art.width, art.height,
                                    art.width * 4, nullptr, nullptr);
}

}  // namespace

// All of the window's state, owned by App; its address is the user data of every signal connected
// below.
struct App::Impl {
    AppContext context;
    // Referenced, not owned: the handler must outlive the window.
    CommandHandler& commands;
    std::shared_ptr<PageQueue> queue;

    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GdkPixbuf* icon = nullptr;

    // Each document the view commits gets a new generation; answers to calls of an earlier
    // document and its event subscriptions are dropped with it.
    std::uint64_t generation = 0;
    // Cleared at each committed load while next_subscription keeps counting from 1, so an id from
    // an earlier document never names a new subscription.
    std::map<std::uint64_t, std::string> subscriptions;  // id -> event name
    std::uint64_t next_subscription = 1;

    // The last press of a mouse button on the view: what a move or resize drag starts from.
    guint press_button = 0;
    // Recorded by press() for every press, including those that start no resize, and read later by
    // the page's drag requests.
    guint32 press_time = GDK_CURRENT_TIME;

    std::function<void()> page_loaded;
    // Read only in build(), so it has to be set before run().
    bool console_to_stdout = false;
    std::function<bool()> close_guard;

    // Lets a wake-up posted from a worker find out whether the window still exists.
    std::shared_ptr<Impl*> alive = std::make_shared<Impl*>(this);

    Impl(AppContext c, CommandHandler& h, std::shared_ptr<PageQueue> q)
        : context(std::move(c)), commands(h), queue(std::move(q)) {}

    // Nulls the shared pointer first, so a posted callback that runs later skips its work. Then it
    // detaches the waker so emits stop posting.
    ~Impl() {
        *alive = nullptr;
        queue->set_waker(nullptr);
        if (icon) g_object_unref(icon);
    }

    // ---- Building -----------------------------------------------------------------------------

    WebKitWebContext* make_web_context() {
        // Keeps website data and cache in one folder under the user data directory, named by the
        // identifier. The scheme's user data points at context.files, which lives as long as the
        // Impl. Marking the scheme secure and CORS-enabled lets the page fetch from it.
        gchar* folder = g_build_filename(g_get_user_data_dir(), context.identifier.c_str(), nullptr);
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", folder, "base-cache-directory", folder, nullptr);
        g_free(folder);
        WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        const std::string scheme(app_scheme);
        webkit_web_context_register_uri_scheme(web, scheme.c_str(), on_scheme_request, &context.files,
                                               nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        // The hook gets the address of the view member, which build() fills only after this
        // returns.
        if (zlv_webview_allow_automation) zlv_webview_allow_automation(web, &view);
        return web;
    }

    WebKitUserContentManager* make_content_manager() {
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // Only the granted window gets scripts and a message handler; any other window's page has
        // no __ORVIK_HOST__ at all.
        if (context.window.label != granted_window) return content;  // no grant, no bridge
        const std::string allowed = std::string(app_origin) + "/*";
        const gchar* allow_list[] = {allowed.c_str(), nullptr};
        WebKitUserScript* host =
            webkit_user_script_new(host_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        WebKitUserScript* relay = webkit_user_script_new_for_world(
            relay_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
            bridge_world, allow_list, nullptr);
        webkit_user_content_manager_add_script(content, host);
        webkit_user_content_manager_add_script(content, relay);
        webkit_user_script_unref(host);
        webkit_user_script_unref(relay);
        const std::string signal = std::string("script-message-received::") + bridge_handler;
        // The signal's detail names the handler, and registering it in bridge_world is what puts
        // messageHandlers.orvik in the relay's world.
        g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), this);
        webkit_user_content_manager_register_script_message_handler_in_world(content, bridge_handler,
                                                                             bridge_world);
        return content;
    }

    void build() {
        // The view takes its own references to the context, content manager and settings through
        // its construction properties, so the local ones are dropped right after.
        WebKitWebContext* web = make_web_context();
        WebKitUserContentManager* content = make_content_manager();
        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_enable_javascript(settings, TRUE);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, console_to_stdout);
        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation",
                                            zlv_webview_allow_automation != nullptr, nullptr));
        g_object_unref(settings);
        g_object_unref(content);
        g_object_unref(web);

        // Connected before the first load, so that load's commit already raises the generation.
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view, "create", G_CALLBACK(on_create), this);
        g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
        g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
        g_signal_connect(view, "touch-event", G_CALLBACK(on_touch), this);

        const WindowConfig& config = context.window;
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
        if (config.min_width > 0 || config.min_height > 0) {
            GdkGeometry hints{};
            hints.min_width = config.min_width;
            hints.min_height = config.min_height;
            gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
        gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
        icon = icon_pixbuf(context.icon);
        if (icon) gtk_window_set_icon(GTK_WINDOW(window), icon);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), this);

        // Each wake posts one drain through a weak pointer, so a wake that arrives after the Impl
        // is gone does nothing.
        queue->set_waker([weak = std::weak_ptr<Impl*>(alive)] { post(weak, [](Impl& self) { self.drain(); }); });

        gtk_widget_show_all(window);
        gtk_window_present(GTK_WINDOW(window));
        // The root page is the origin plus "/"; any other page is appended to it, e.g. "about"
        // gives app_origin + "/about".
        std::string address = std::string(app_origin) + "/";
        if (config.page != "index.html") address += config.page;
        webkit_web_view_load_uri(view, address.c_str());
        // The generation is still 0 and no subscription exists yet, so queued events are dropped
        // and only generation-0 answers are evaluated.
        drain();  // whatever was queued before the window existed
    }

    // Runs `work` on the GUI thread, from any thread; dropped when the Impl is gone by then.
    static void post(std::weak_ptr<Impl*> weak, std::function<void(Impl&)> work) {
        struct Posted {
            std::weak_ptr<Impl*> weak;
            std::function<void(Impl&)> work;
        };
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                auto* posted = static_cast<Posted*>(p);
                if (auto held = posted->weak.lock(); held && *held) posted->work(**held);
                return G_SOURCE_REMOVE;
            },
            new Posted{std::move(weak), std::move(work)}, [](gpointer p) { delete static_cast<Posted*>(p); });
    }

    // With no guard set, a close is never held back.
    bool guarded() const { return close_guard && close_guard(); }

    // ---- Delivery to the page -----------------------------------------------------------------

    bool subscribed(const std::string& event) const {
        for (const auto& [id, name] : subscriptions) {
            if (name == event) return true;
        }
        return false;
    }

    // Each message is its own script evaluation, so the page finishes reacting to one (an awaited
    // answer's continuation included) before the next arrives.
    void drain() {
        // Takes all messages even when the view is gone, so they are discarded rather than kept.
        // Answers from another generation are dropped, and so are events no subscription names. A
        // resolve of call 7 with text "[1]" becomes window.__ORVIK_HOST__.__reply(7,true,"[1]"),
        // which the page then parses.
        auto messages = queue->take_all();
        if (!view) return;
        for (auto& m : messages) {
            std::string script;
            switch (m.kind) {
                case PageMessage::Kind::resolve:
                case PageMessage::Kind::reject:
                    if (m.generation != generation) continue;
                    script = "window.__ORVIK_HOST__.__reply(" + std::to_string(m.call) + "," +
                             js_bool(m.kind == PageMessage::Kind::resolve) + "," + js_string(m.text) + ")";
                    break;
                case PageMessage::Kind::event:
                    if (!subscribed(m.name)) continue;
                    script = "window.__ORVIK_HOST__.__emit(" + js_string(m.name) + ",JSON.parse(" +
                             js_string(m.text) + "))";
                    break;
            }
            // No completion callback is given, so the evaluation's result is never read.
            webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
        }
    }

    // Answers made here go through a Responder and the queue like any other, so they keep their
    // order behind queued events and are checked against the generation in drain().
    void answer(std::uint64_t call, bool ok, std::string text) {
        Responder responder(queue, generation, call);
        if (ok) {
            responder.resolve(std::move(text));
        } else {
            responder.reject(std::move(text));
        }
    }

    // ---- Calls from the page ------------------------------------------------------------------

    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        // Checks the view's current address, not the sender's, so calls are refused once the view
        // is on a page outside the origin or in a window without the grant.
        auto* self = static_cast<Impl*>(data);
        const gchar* address = webkit_web_view_get_uri(self->view);
        if (!bridge_allowed(self->context.window.label, address ? address : "")) {
            zlv::log::warn(log_target, "a call from {} was refused", address ? address : "nowhere");
            return;
        }
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        auto item = [value](unsigned index) { return jsc_value_object_get_property_at_index(value, index); };
        // Shape is checked again here: element 0 must be a number and elements 1 to 3 strings, or
        // the call is dropped with no answer.
        if (!jsc_value_is_array(value)) return;
        JSCValue* id_value = item(0);
        JSCValue* parts[3] = {item(1), item(2), item(3)};
        std::optional<std::uint64_t> id;
        if (jsc_value_is_number(id_value)) {
            const double number = jsc_value_to_double(id_value);
            // Accepts only whole numbers from 0 to 2^53 − 1, the largest integer a double holds
            // exactly, so the cast is exact: 4097 passes, while 1.5 and −1 leave id empty.
            if (number >= 0 && number <= 9007199254740991.0 && std::floor(number) == number) {
                id = static_cast<std::uint64_t>(number);
            }
        }
        bool strings = true;
        std::string text[3];
        for (int i = 0; i < 3; ++i) {
            if (!jsc_value_is_string(parts[i])) {
                strings = false;
                continue;
            }
            gchar* s = jsc_value_to_string(parts[i]);
            text[i] = s;
            g_free(s);
        }
        // Each element read is a new reference, released here whether or not the call goes ahead.
        g_object_unref(id_value);
        for (auto* part : parts) g_object_unref(part);
        if (!id || !strings) return;
        self->handle_call(*id, text[0], std::move(text[1]), std::move(text[2]));
    }

    // listen answers with the new subscription id as JSON number text, e.g. "5". unlisten parses
    // args as decimal; text that is not a number gives 0, which no subscription has. An id whose
    // recorded name differs from name is left in place, and both cases still answer null.
    void handle_call(std::uint64_t id, const std::string& kind, std::string name, std::string args) {
        if (kind == "invoke") {
            // The command handler gets a Responder tied to the current generation and settles it,
            // on any thread, when it is done.
            invoke_command(commands, std::move(name), std::move(args), Responder(queue, generation, id));
        } else if (kind == "listen") {
            const std::uint64_t subscription = next_subscription++;
            subscriptions.emplace(subscription, std::move(name));
            answer(id, true, std::to_string(subscription));
        } else if (kind == "unlisten") {
            const auto subscription = std::strtoull(args.c_str(), nullptr, 10);
            if (auto it = subscriptions.find(subscription); it != subscriptions.end() && it->second == name) {
                subscriptions.erase(it);
            }
            answer(id, true, "null");
        } else if (kind == "window") {
            auto outcome = window_operation(name, args);
            answer(id, outcome.has_value(), outcome ? std::string("null") : std::move(outcome.error()));
        } else {
            answer(id, false, "unknown call kind " + kind);
        }
    }

    // close goes through gtk_window_close, so the delete handler and the close guard apply. Drags
    // need a press recorded by press(): they use its button and timestamp with the pointer's
    // current screen position.
    std::expected<void, std::string> window_operation(const std::string& name, const std::string& arg) {
        GtkWindow* w = GTK_WINDOW(window);
        if (name == "minimise") {
            gtk_window_iconify(w);
        } else if (name == "toggle_maximise") {
            if (gtk_window_is_maximized(w)) {
                gtk_window_unmaximize(w);
            } else {
                gtk_window_maximize(w);
            }
        } else if (name == "close") {
            gtk_window_close(w);
        } else if (name == "start_move_drag" || name == "start_resize_drag") {
            if (press_button == 0) return std::unexpected(std::string("no mouse button was pressed"));
            gint x = 0;
            gint y = 0;
            GdkDevice* pointer =
                gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(window)));
            if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
            if (name == "start_move_drag") {
                gtk_window_begin_move_drag(w, static_cast<gint>(press_button), x, y, press_time);
            } else {
                const auto edge = edge_from_name(arg);
                if (!edge) return std::unexpected("unknown resize direction " + arg);
                gtk_window_begin_resize_drag(w, gdk_edge(*edge), static_cast<gint>(press_button), x, y,
                                             press_time);
            }
        } else {
            return std::unexpected("unknown window operation " + name);
        }
        return {};
    }

    // ---- Signals ------------------------------------------------------------------------------

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
        // New-window requests are always refused, and navigations pass only if navigation_allowed
        // agrees. Returning FALSE leaves every other decision to WebKit's default.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const gchar* address = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (!navigation_allowed(address ? address : "")) {
                zlv::log::warn(log_target, "refused to navigate to {}", address ? address : "");
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        return FALSE;
    }

    // Returning no view means none is created for the page's requests to open one.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    static void on_view_close(WebKitWebView*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // A page's window.close() becomes a normal window close, guard included.
        if (self->window) gtk_window_close(GTK_WINDOW(self->window));
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // A committed load is a new document, so older answers and every subscription are
        // discarded.
        if (event == WEBKIT_LOAD_COMMITTED) {
            ++self->generation;
            self->subscriptions.clear();
        } else if (event == WEBKIT_LOAD_FINISHED && self->page_loaded) {
            self->page_loaded();
        }
    }

    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer) {
        zlv::log::error(log_target, "the web process ended ({})",
                        reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ran out of memory or was ended");
    }

    // Every close goes through here (gtk_window_close sends a delete event): while the guard
    // holds, the window is hidden instead, its page kept as it is.
    static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
        // Returning FALSE lets GTK destroy the window, which runs on_window_destroy and ends
        // gtk_main.
        if (!static_cast<Impl*>(data)->guarded()) return FALSE;
        gtk_widget_hide(widget);
        return TRUE;
    }

    static void on_window_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // With these null, drain, run_script, window_state and the other App methods do nothing
        // from here on.
        self->window = nullptr;
        self->view = nullptr;
        gtk_main_quit();
    }

    // The undecorated window's own resize band; the press still reaches the page.
    void press(guint button, guint32 time, double view_x, double view_y, double root_x, double root_y) {
        press_button = button;
        press_time = time;
        GtkWindow* w = GTK_WINDOW(window);
        // A resize starts here only for the primary button on an undecorated, resizable window
        // that is not maximised.
        if (button != GDK_BUTTON_PRIMARY || gtk_window_get_decorated(w) || !gtk_window_get_resizable(w) ||
            gtk_window_is_maximized(w)) {
            return;
        }
        gint x = 0;
        gint y = 0;
        // View coordinates are truncated to whole pixels, so x = 754.9 becomes 754 and misses the
        // east band that starts at 755 in a 760-pixel window.
        gtk_widget_translate_coordinates(GTK_WIDGET(view), window, static_cast<gint>(view_x),
                                         static_cast<gint>(view_y), &x, &y);
        gint width = 0;
        gint height = 0;
        gtk_window_get_size(w, &width, &height);
        const auto edge = resize_edge(x, y, width, height, gtk_widget_get_scale_factor(window));
        if (!edge) return;
        gtk_window_begin_resize_drag(w, gdk_edge(*edge), static_cast<gint>(button), static_cast<gint>(root_x),
                                     static_cast<gint>(root_y), time);
    }

    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
        // Skips the extra double- and triple-press events GTK adds, so each click is recorded
        // once. Returning FALSE lets the press reach the page too.
        if (event->type == GDK_BUTTON_PRESS) {
            static_cast<Impl*>(data)->press(event->button, event->time, event->x, event->y, event->x_root,
                                            event->y_root);
        }
        return FALSE;
    }

    static gboolean on_touch(GtkWidget*, GdkEvent* event, gpointer data) {
        // A touch start counts as a primary-button press at the touch point.
        if (event->type == GDK_TOUCH_BEGIN) {
            const auto& touch = event->touch;
            static_cast<Impl*>(data)->press(GDK_BUTTON_PRIMARY, touch.time, touch.x, touch.y, touch.x_root,
                                            touch.y_root);
        }
        return FALSE;
    }
};

App::App(AppContext context, CommandHandler& commands, std::shared_ptr<PageQueue> queue)
    : impl_(std::make_unique<Impl>(std::move(context), commands, std::move(queue))) {}

App::~App() {
    // Destroying a window that is still open runs on_window_destroy before the Impl goes.
    if (impl_->window) gtk_widget_destroy(impl_->window);
}

// Fails when there is no display; otherwise it builds the window and returns only after the window
// is destroyed.
std::expected<void, std::string> App::run() {
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected(std::string("cannot open the display"));
    }
    impl_->build();
    gtk_main();
    return {};
}

void App::set_close_guard(std::function<bool()> guard) {
    impl_->close_guard = std::move(guard);
}

// Posted, so it can be called from any thread. It shows a window the guard had hidden and then
// calls shown.
void App::present(std::function<void()> shown) {
    Impl::post(impl_->alive, [shown = std::move(shown)](Impl& self) {
        if (!self.window) return;
        gtk_widget_show(self.window);
        gtk_window_present(GTK_WINDOW(self.window));
        if (shown) shown();
    });
}

void App::close_if_hidden() {
    Impl::post(impl_->alive, [](Impl& self) {
        // Destroys only a hidden window whose guard no longer holds; a visible or still-guarded
        // window is left as it is.
        if (!self.window || gtk_widget_get_visible(self.window) || self.guarded()) return;
        gtk_widget_destroy(self.window);
    });
}

void App::post(std::function<void()> work) {
    Impl::post(impl_->alive, [work = std::move(work)](Impl&) { work(); });
}

void App::on_page_loaded(std::function<void()> callback) {
    impl_->page_loaded = std::move(callback);
}

void App::set_console_to_stdout(bool on) {
    impl_->console_to_stdout = on;
}

void App::run_script(std::string body, std::function<void(std::expected<std::string, std::string>)> done) {
    using Done = std::function<void(std::expected<std::string, std::string>)>;
    // Without a view, the callback runs at once, before this returns.
    if (!impl_->view) {
        done(std::unexpected(std::string("no window")));
        return;
    }
    // The body runs as a function body in the view, and its result comes back as JSON text, or
    // "null" when no JSON is produced. The callback stays on the heap until the completion takes
    // it into a unique_ptr and frees it after one call.
    webkit_web_view_call_async_javascript_function(
        impl_->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Done> callback(static_cast<Done*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                                    result, &error);
            if (!value) {
                std::string message = error ? error->message : "the script failed";
                if (error) g_error_free(error);
                (*callback)(std::unexpected(std::move(message)));
                return;
            }
            gchar* json = jsc_value_to_json(value, 0);
            std::string text = json ? json : "null";
            g_free(json);
            g_object_unref(value);
            (*callback)(std::move(text));
        },
        new Done(std::move(done)));
}

WindowState App::window_state() const {
    WindowState state;
    if (!impl_->window) return state;
    GtkWindow* w = GTK_WINDOW(impl_->window);
    gtk_window_get_size(w, &state.width, &state.height);
    // Frame extents and the iconified state need the window's GDK window, which exists only once
    // the window is realised.
    if (GdkWindow* gdk = gtk_widget_get_window(impl_->window)) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        state.frame_x = frame.x;
        state.frame_y = frame.y;
        state.frame_width = frame.width;
        state.frame_height = frame.height;
        state.iconified = (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }
    const gchar* title = gtk_window_get_title(w);
    state.title = title ? title : "";
    state.decorated = gtk_window_get_decorated(w);
    state.maximized = gtk_window_is_maximized(w);
    state.visible = gtk_widget_get_visible(impl_->window);
    state.active = gtk_window_is_active(w);
    if (GdkPixbuf* icon = gtk_window_get_icon(w)) {
        state.icon_width = gdk_pixbuf_get_width(icon);
        state.icon_height = gdk_pixbuf_get_height(icon);
    }
    const gchar* address = webkit_web_view_get_uri(impl_->view);
    state.address = address ? address : "";
    return state;
}

void App::request_size(int width, int height) {
    if (impl_->window) gtk_window_resize(GTK_WINDOW(impl_->window), width, height);
}

void App::quit() {
    // Closes through the delete event, so a close guard can turn this into a hide.
    if (impl_->window) gtk_window_close(GTK_WINDOW(impl_->window));
}

// Shows a modal message box on its own, outside any App. gtk_dialog_run runs its own loop until
// the box is dismissed, and the function returns false when there is no display.
bool show_message(const std::string& title, const std::string& text, const Icon& icon) {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    if (GdkPixbuf* pixbuf = icon_pixbuf(icon)) {
        gtk_window_set_icon(GTK_WINDOW(dialog), pixbuf);
        g_object_unref(pixbuf);  // the window keeps its own reference
    }
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return true;
}

}  // namespace zelv_launcher_lib::webview
